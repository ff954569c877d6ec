// One room of the list a streamer key may publish to, and the body that
// identifies a running streamer session to the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/json.hpp"
#include "services/connection_error.hpp"
#include "services/room_info.hpp"
#include "services/streamer_quality.hpp"

namespace qel::services {

struct StreamerRoomInfo {
  std::string id;
  std::string name;
  std::string roomKey;
  std::string roomType;  // the service's word, not converted
  bool isLive = false;
  std::int64_t viewers = 0;

  // All six keys required.
  static platform::JsonResult<StreamerRoomInfo> fromJson(const platform::Json& value, std::string_view path = {});
  // Writes "id", "name", "viewers", "room_key", "room_type", "is_live", in
  // that order.
  std::string toJsonText() const;

  friend bool operator==(const StreamerRoomInfo&, const StreamerRoomInfo&) = default;
};

// The room list reply: {"rooms": [...]}.
platform::JsonResult<std::vector<StreamerRoomInfo>> streamerRoomsFromReply(const platform::Json& value);

struct StreamerSessionRequest {
  std::string roomKey;
  std::string roomName;
  std::string sessionSecret;
  std::string participantID;
  std::optional<StreamerQualityWindow> window;

  // invalidResponse unless the description's role is exactly "streamer" and
  // its session secret and participant identity are present and not empty.
  static std::expected<StreamerSessionRequest, ConnectionError> make(const RoomInfo& info,
                                                                     std::optional<StreamerQualityWindow> window);

  // "room_key", "room_name", "session_secret", "participant_id" and, only
  // when there is a window, "window".
  std::expected<platform::Json, std::string> toJson() const;
  // The same as compact text in that order, the window's signal in its own
  // order (StreamerQualityWindow::toJsonText).
  std::expected<std::string, std::string> toJsonText() const;
};

}  // namespace qel::services
