// The keyframe request published on the room's data channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/player_view_model_internal.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/log.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kKeyframeRequestClient = "qel-native-player";

}  // namespace

// Room and topic are taken by value, so the coroutine frame owns them while it is suspended;
// references could dangle once the launching lambda has returned.
asio::awaitable<void> PlayerViewModel::publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                                    std::string topic) {
  // Holds the model through the suspension below, whatever other owners do.
  const auto self = shared_from_this();
  static const auto log = platform::logger("qel.app.playback");
  // Fractional seconds since the clock's epoch: 1,500 ms becomes 1.5.
  const double seconds = std::chrono::duration<double>(runtime_.clocks->wallNow().time_since_epoch()).count();
  // The ordered type keeps insertion order, so the text starts with "type", then "timestamp", then
  // "client".
  nlohmann::ordered_json request;
  request["type"] = "keyframe-request";
  request["timestamp"] = seconds;
  request["client"] = kKeyframeRequestClient;
  const std::string text = request.dump();
  const std::vector<std::uint8_t> payload(text.begin(), text.end());

  std::optional<std::string> failure;
  // A null room takes the same path as a room without a participant: nothing is sent and the
  // failure is logged.
  const auto local = room ? room->localParticipant() : nullptr;
  if (!local) {
    failure = "the room has no local participant";
  } else {
    try {
      platform::room::DataPublishOptions options;
      // Copied, not moved, because both log lines below still need the topic.
      options.topic = topic;
      options.reliable = true;
      auto publish = local->publishData(payload, std::move(options));
      co_await std::move(publish);
    } catch (const platform::room::RoomError& error) {
      failure = error.what();
    }
  }
  if (failure) {
    log->info("[Player] Failed to publish native keyframe request on {}: {}", topic, *failure);
  } else {
    log->info("[Player] Published native keyframe request on {}", topic);
  }
}

}  // namespace qel::app
