/*
 * Sends control messages as data on a room topic. The two codec publishers first have the format
 * list read on a shared serial queue, then ask the hardware flags, build the bytes and await
 * publish; the keyframe and metadata requests go straight to publish. The queue and probesStarted
 * are process-wide, and waitForDecodeProbes uses both to drain reads that are still pending.
 */
#include "transport/control/native_playback_control_publisher.hpp"

#include <atomic>

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/control/native_playback_control_message.hpp"

namespace qel::transport {

namespace {

// Reliable, to everyone, on `topic`.
asio::awaitable<void> publish(const std::shared_ptr<platform::room::Room>& room, std::string topic,
                              std::vector<std::uint8_t> message) {
  if (!room) throw platform::room::RoomError(platform::room::RoomErrorCode::notConnected, "no room");
  // Made before the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  platform::room::DataPublishOptions options{std::move(topic), true, {}};
  // The bytes are a parameter held in this coroutine's frame, so they stay alive until the await
  // below has finished.
  auto publishing = room->localParticipant()->publishData(message, std::move(options));
  co_await std::move(publishing);
}

// Tells waitForDecodeProbes whether a queue exists. It is atomic because publishing and waiting
// may happen on different threads.
std::atomic<bool> probesStarted{false};

// Where the format lists are read, one at a time.
platform::SerialQueue& probeQueue() {
  static platform::SerialQueue probes("qel.transport.playback.probes", "probes");
  probesStarted = true;
  return probes;
}

// The format list, read off the caller's executor: its first use in the
// process decodes the probe samples.
asio::awaitable<std::vector<codecs::HardwareVideoFormat>> decodedFormats(
    const PlaybackDecodeCapabilities& capabilities) {
  using Formats = std::vector<codecs::HardwareVideoFormat>;
  // The job on the queue gets its own copy of the function, so it does not depend on the caller's
  // capabilities object staying alive.
  auto read = capabilities.decodedFormats;
  auto start = [&read](platform::Completer<Formats> done) {
    // An unset function completes with an empty list, which the messages then report as no
    // hardware formats.
    probeQueue().post([read, done] { done(read ? read() : Formats{}); });
    return platform::CompletionCleanup{};
  };
  auto reading = platform::awaitCompletion<Formats>(std::move(start));
  co_return co_await std::move(reading);
}

// An unset question counts as "no"; calling an empty std::function would throw.
bool ask(const std::function<bool()>& question) { return question && question(); }

}  // namespace

asio::awaitable<void> NativePlaybackControlPublisher::publishKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                                             std::string controlTopic,
                                                                             std::string client, double timestamp) {
  auto publishing =
      publish(room, std::move(controlTopic), NativePlaybackControlMessage::keyframeRequestData(client, timestamp));
  co_await std::move(publishing);
}

asio::awaitable<void> NativePlaybackControlPublisher::publishMetadataRequest(std::shared_ptr<platform::room::Room> room,
                                                                             std::string controlTopic,
                                                                             std::string client) {
  auto publishing = publish(room, std::move(controlTopic), NativePlaybackControlMessage::metadataRequestData(client));
  co_await std::move(publishing);
}

asio::awaitable<void> NativePlaybackControlPublisher::publishCodecCapabilities(
    std::shared_ptr<platform::room::Room> room, std::string controlTopic, std::string client,
    PlaybackDecodeCapabilities capabilities) {
  auto reading = decodedFormats(capabilities);
  const auto formats = co_await std::move(reading);
  // The flags are asked only after the list has been read. They are arguments of one call, so the
  // language leaves their order among themselves open and they must not rely on one another.
  auto message = NativePlaybackControlMessage::codecCapabilitiesData(
      client, ask(capabilities.av1Hardware), ask(capabilities.hevcHardware), ask(capabilities.h264Hardware),
      kMaxVideoBitrate, formats);
  auto publishing = publish(room, std::move(controlTopic), std::move(message));
  co_await std::move(publishing);
}

asio::awaitable<void> NativePlaybackControlPublisher::publishAV1Fallback(std::shared_ptr<platform::room::Room> room,
                                                                         std::optional<core::SessionType> sessionType,
                                                                         std::string client, int sourceBitDepth,
                                                                         PlaybackDecodeCapabilities capabilities) {
  // The list is read even if HEVC turns out not to decode in hardware; the request then names
  // H.264 at 8 bits and the list has no effect on it.
  auto reading = decodedFormats(capabilities);
  const auto formats = co_await std::move(reading);
  auto message =
      NativePlaybackControlMessage::codecRequestData(client, sourceBitDepth, ask(capabilities.hevcHardware), formats);
  auto publishing = publish(room, std::string(av1FallbackTopic(sessionType)), std::move(message));
  co_await std::move(publishing);
}

void NativePlaybackControlPublisher::waitForDecodeProbes() {
  // Without the flag test, waiting would itself create the queue in a program that never asked for
  // formats. The empty job runs behind the reads already posted, so its completion means they are
  // done.
  if (probesStarted) probeQueue().sync([] {});
}

std::string_view NativePlaybackControlPublisher::av1FallbackTopic(std::optional<core::SessionType> sessionType) {
  // An absent session type compares unequal to editorial and so takes the general topic.
  return sessionType == core::SessionType::editorial ? "editorial/control" : "qel/control";
}

}  // namespace qel::transport
