/*
 * Sends the player's control messages to a room's data channel. Each publishing coroutine builds
 * its payload with NativePlaybackControlMessage and passes it to the shared publish helper. The
 * two that describe the decoders first await the format list from a process-wide probe queue, then
 * ask the hardware questions, then build the message. Nothing is caught here, so a failure reaches
 * the awaiting caller.
 */
#include "transport/playback/native_playback_control_publisher.hpp"

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/playback/native_playback_control_message.hpp"

namespace qel::transport {

namespace {

// Reliable, to everyone, on `topic`.
asio::awaitable<void> publish(const std::shared_ptr<platform::room::Room>& room, std::string topic,
                              std::vector<std::uint8_t> message) {
  // Checked only at the point of sending, so with a null room the capability messages still run
  // their probes before this throws.
  if (!room) throw platform::room::RoomError(platform::room::RoomErrorCode::notConnected, "no room");
  // The message is a by-value parameter and lives in this coroutine's frame, so its bytes stay
  // valid while the send is suspended.
  co_await room->localParticipant()->publishData(message, {std::move(topic), true, {}});
}

// The format list, read off the caller's executor: its first use in the
// process decodes the probe samples.
asio::awaitable<std::vector<codecs::HardwareVideoFormat>> decodedFormats(
    const PlaybackDecodeCapabilities& capabilities) {
  // One queue shared by concurrent callers, created on the first call.
  static platform::SerialQueue probes("qel.transport.playback.probes", "probes");
  using Formats = std::vector<codecs::HardwareVideoFormat>;
  // Copied here and again into the posted task, so the task owns its callable and does not depend
  // on this frame.
  auto read = capabilities.decodedFormats;
  co_return co_await platform::awaitCompletion<Formats>([&read](platform::Completer<Formats> done) {
    // An unset reader yields an empty list; calling an empty std::function would throw.
    probes.post([read, done] { done(read ? read() : Formats{}); });
    return platform::CompletionCleanup{};
  });
}

// An unset question counts as no.
bool ask(const std::function<bool()>& question) { return question && question(); }

}  // namespace

asio::awaitable<void> NativePlaybackControlPublisher::publishKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                                             std::string controlTopic,
                                                                             std::string client, double timestamp) {
  co_await publish(room, std::move(controlTopic), NativePlaybackControlMessage::keyframeRequestData(client, timestamp));
}

asio::awaitable<void> NativePlaybackControlPublisher::publishMetadataRequest(std::shared_ptr<platform::room::Room> room,
                                                                             std::string controlTopic,
                                                                             std::string client) {
  co_await publish(room, std::move(controlTopic), NativePlaybackControlMessage::metadataRequestData(client));
}

asio::awaitable<void> NativePlaybackControlPublisher::publishCodecCapabilities(
    std::shared_ptr<platform::room::Room> room, std::string controlTopic, std::string client,
    PlaybackDecodeCapabilities capabilities) {
  const auto formats = co_await decodedFormats(capabilities);
  // The questions run in this coroutine, not on the probe queue. C++ leaves the order of argument
  // evaluation open, so they must not depend on one another.
  auto message = NativePlaybackControlMessage::codecCapabilitiesData(
      client, ask(capabilities.av1Hardware), ask(capabilities.hevcHardware), ask(capabilities.h264Hardware),
      kMaxVideoBitrate, formats);
  co_await publish(room, std::move(controlTopic), std::move(message));
}

asio::awaitable<void> NativePlaybackControlPublisher::publishAV1Fallback(std::shared_ptr<platform::room::Room> room,
                                                                         std::optional<core::SessionType> sessionType,
                                                                         std::string client, int sourceBitDepth,
                                                                         PlaybackDecodeCapabilities capabilities) {
  const auto formats = co_await decodedFormats(capabilities);
  auto message =
      NativePlaybackControlMessage::codecRequestData(client, sourceBitDepth, ask(capabilities.hevcHardware), formats);
  co_await publish(room, std::string(av1FallbackTopic(sessionType)), std::move(message));
}

std::string_view NativePlaybackControlPublisher::av1FallbackTopic(std::optional<core::SessionType> sessionType) {
  // An absent session type compares unequal to editorial and so gets the general topic.
  return sessionType == core::SessionType::editorial ? "editorial/control" : "qel/control";
}

}  // namespace qel::transport
