// Publishes the player's control messages (native_playback_control_message.hpp)
// reliably to every participant of the room, on the given topic. Errors of
// the JSON writer and of the room's publish reach the caller unchanged;
// nothing is retried here. Stateless: any coroutine may call these.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "codecs/hardware_video_format.hpp"
#include "core/session_profile.hpp"
#include "platform/room/room.hpp"

namespace qel::transport {

// What this machine decodes in hardware, as the control messages report it.
struct PlaybackDecodeCapabilities {
  // The candidate formats that decode in hardware, in candidate order. Its
  // first call in a process may run decode probes, so it is called off the
  // caller's executor.
  std::function<std::vector<codecs::HardwareVideoFormat>()> decodedFormats;
  std::function<bool()> av1Hardware;
  std::function<bool()> hevcHardware;
  std::function<bool()> h264Hardware;
};

// The codec layer's answers for this process.
PlaybackDecodeCapabilities machineDecodeCapabilities();

struct NativePlaybackControlPublisher {
  // What the sending side is told the player takes at most.
  static constexpr std::int64_t kMaxVideoBitrate = 400000000;

  static asio::awaitable<void> publishKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                      std::string controlTopic, std::string client, double timestamp);
  static asio::awaitable<void> publishMetadataRequest(std::shared_ptr<platform::room::Room> room,
                                                      std::string controlTopic, std::string client);
  static asio::awaitable<void> publishCodecCapabilities(
      std::shared_ptr<platform::room::Room> room, std::string controlTopic, std::string client,
      PlaybackDecodeCapabilities capabilities = machineDecodeCapabilities());
  // On "editorial/control" in an editorial room, else on "qel/control".
  static asio::awaitable<void> publishAV1Fallback(
      std::shared_ptr<platform::room::Room> room, std::optional<core::SessionType> sessionType, std::string client,
      int sourceBitDepth, PlaybackDecodeCapabilities capabilities = machineDecodeCapabilities());

  // Waits until every format list asked for so far has been read. A program
  // calls it before it returns from main: a probe still running then would
  // use statics of the codec layer that the program's end destroys.
  static void waitForDecodeProbes();

  static std::string_view av1FallbackTopic(std::optional<core::SessionType> sessionType);
};

}  // namespace qel::transport
