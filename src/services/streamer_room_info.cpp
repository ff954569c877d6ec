#include "services/streamer_room_info.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/data/json_object_reader.hpp"

namespace qel::services {

platform::JsonResult<StreamerRoomInfo> StreamerRoomInfo::fromJson(const platform::Json& value,
                                                                  std::string_view path) {
  StreamerRoomInfo room;
  platform::JsonObjectReader reader(value, path);
  reader.required("id", platform::jsonString, room.id);
  reader.required("name", platform::jsonString, room.name);
  reader.required("room_key", platform::jsonString, room.roomKey);
  reader.required("room_type", platform::jsonString, room.roomType);
  reader.required("is_live", platform::jsonBool, room.isLive);
  reader.required("viewers", platform::jsonInteger<std::int64_t>, room.viewers);
  return reader.finish(std::move(room));
}

std::string StreamerRoomInfo::toJsonText() const {
  // nlohmann sorts keys; the order is part of this record's written form.
  const auto text = [](const std::string& s) { return platform::Json(s).dump(-1, ' ', false, platform::Json::error_handler_t::replace); };
  return fmt::format(R"({{"id":{},"name":{},"viewers":{},"room_key":{},"room_type":{},"is_live":{}}})", text(id),
                     text(name), viewers, text(roomKey), text(roomType), isLive ? "true" : "false");
}

platform::JsonResult<std::vector<StreamerRoomInfo>> streamerRoomsFromReply(const platform::Json& value) {
  std::vector<StreamerRoomInfo> rooms;
  platform::JsonObjectReader reader(value, "");
  const auto readRoom = [](const platform::Json& v, std::string_view p) { return StreamerRoomInfo::fromJson(v, p); };
  reader.required("rooms", platform::jsonArrayOf(readRoom), rooms);
  return reader.finish(std::move(rooms));
}

std::expected<StreamerSessionRequest, ConnectionError> StreamerSessionRequest::make(
    const RoomInfo& info, std::optional<StreamerQualityWindow> window) {
  if (info.role != "streamer" || !info.sessionSecret || info.sessionSecret->empty() || !info.participantID ||
      info.participantID->empty()) {
    return std::unexpected(ConnectionError::invalidResponse());
  }
  return StreamerSessionRequest{info.roomKey, info.roomName, *info.sessionSecret, *info.participantID,
                                std::move(window)};
}

std::expected<platform::Json, std::string> StreamerSessionRequest::toJson() const {
  platform::Json body = {
      {"room_key", roomKey}, {"room_name", roomName}, {"session_secret", sessionSecret}, {"participant_id", participantID}};
  if (window) {
    auto written = window->toJson();
    if (!written) return std::unexpected(written.error());
    body["window"] = std::move(*written);
  }
  return body;
}

std::expected<std::string, std::string> StreamerSessionRequest::toJsonText() const {
  const std::pair<std::string_view, const std::string*> members[] = {{"room_key", &roomKey},
                                                                     {"room_name", &roomName},
                                                                     {"session_secret", &sessionSecret},
                                                                     {"participant_id", &participantID}};
  std::string written = "{";
  for (const auto& [key, value] : members) {
    const auto text = platform::dumpJson(platform::Json(*value));
    if (!text) return std::unexpected(std::string("a text member is not valid UTF-8"));
    written += fmt::format(R"({}"{}":{})", written.size() > 1 ? "," : "", key, *text);
  }
  if (window) {
    auto text = window->toJsonText();
    if (!text) return std::unexpected(text.error());
    written += R"(,"window":)" + *text;
  }
  return written + "}";
}

}  // namespace qel::services
