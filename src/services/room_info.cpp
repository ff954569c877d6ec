#include "services/room_info.hpp"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::services {

namespace {

using platform::Json;

std::optional<std::string> textMember(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nonEmptyTextMember(const Json& object, std::string_view key) {
  auto text = textMember(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<platform::SystemTime> expiryMember(const Json& object) {
  const auto text = nonEmptyTextMember(object, "expires_at");
  if (!text) return std::nullopt;
  return platform::parseIso8601(*text);
}

core::SessionType roomTypeMember(const Json& object) {
  const auto text = textMember(object, "room_type");
  return text && (*text == "colour" || *text == "p2p") ? core::SessionType::colour : core::SessionType::editorial;
}

// The reply's media policy, only when it is exactly a policy the player
// would have chosen itself for this room type; the standard one otherwise.
core::MediaPolicy acceptedMediaPolicy(const Json& object, core::SessionType roomType) {
  const auto it = object.find("media_policy");
  if (it == object.end() || !it->is_object()) return core::MediaPolicy::standard(roomType);
  auto policy = core::MediaPolicy::fromJson(*it);
  if (!policy || policy->version != 1 || policy->roomType != roomType || !policy->matchesStandard()) {
    return core::MediaPolicy::standard(roomType);
  }
  return std::move(*policy);
}

std::expected<core::ViewerWatermarkPolicy, RoomInfoReadError> watermarkMember(
    const Json& object, const core::ViewerWatermarkPolicy& fallback) {
  const auto it = object.find(core::ViewerWatermarkPolicy::roomInformationKey);
  const Json* member = it == object.end() ? nullptr : &*it;
  auto policy = core::ViewerWatermarkPolicy::fromJsonObject(member, fallback);
  if (!policy) return std::unexpected(RoomInfoReadError(policy.error()));
  return std::move(*policy);
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isCanonicalUUIDString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                    : i == 14                                 ? (c >= '1' && c <= '8')
                    : i == 19 ? (c == '8' || c == '9' || c == 'a' || c == 'b' || c == 'A' || c == 'B')
                              : isHexDigit(c);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> canonicalRoomID(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(*text);
  if (!isCanonicalUUIDString(trimmed)) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

RoomInfo RoomInfo::make(Fields fields) {
  RoomInfo info;
  info.roomID = canonicalRoomID(fields.roomID);
  info.roomName = fields.roomName ? std::move(*fields.roomName) : fields.roomKey;
  info.roomKey = std::move(fields.roomKey);
  info.roomType = fields.roomType;
  info.token = std::move(fields.token);
  info.serverURL = std::move(fields.serverURL);
  info.streamCode = std::move(fields.streamCode);
  info.metadata = std::move(fields.metadata);
  info.role = std::move(fields.role);
  info.expiresAt = fields.expiresAt;
  info.sessionSecret = std::move(fields.sessionSecret);
  info.participantID = std::move(fields.participantID);
  info.relayURL = std::move(fields.relayURL);
  info.relayPublisherToken = std::move(fields.relayPublisherToken);
  info.relaySubscriberToken = std::move(fields.relaySubscriberToken);
  info.mediaPolicy = fields.mediaPolicy ? std::move(*fields.mediaPolicy) : core::MediaPolicy::standard(info.roomType);
  info.viewerWatermarkPolicy = std::move(fields.viewerWatermarkPolicy);
  return info;
}

bool RoomInfo::hasNoRemotePrefix() const { return !roomName.starts_with("remote-"); }

std::optional<std::string> roomIDFromObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"room_id", "roomId", "id"}) {
    if (auto id = canonicalRoomID(textMember(object, key))) return id;
  }
  const auto room = object.find("room");
  if (room != object.end() && room->is_object()) {
    for (const char* key : {"id", "room_id"}) {
      if (auto id = canonicalRoomID(textMember(*room, key))) return id;
    }
  }
  return std::nullopt;
}

std::expected<RoomInfo, RoomInfoReadError> roomInfoFromConnectReply(const Json& reply,
                                                                   const RoomInfoRequestDefaults& defaults) {
  if (!reply.is_object()) return std::unexpected(RoomInfoReadError());
  auto token = nonEmptyTextMember(reply, "token");
  auto serverURL = nonEmptyTextMember(reply, "server_url");
  if (!token || !serverURL) return std::unexpected(RoomInfoReadError());
  auto watermark = watermarkMember(reply, core::ViewerWatermarkPolicy::disabled());
  if (!watermark) return std::unexpected(watermark.error());

  const auto roomType = roomTypeMember(reply);
  RoomInfo::Fields fields;
  fields.roomID = roomIDFromObject(reply);
  fields.roomKey = defaults.roomKey;
  if (defaults.roomKeyFromReply) {
    if (auto key = textMember(reply, "room_key")) fields.roomKey = std::move(*key);
  }
  fields.roomType = roomType;
  fields.token = std::move(*token);
  fields.serverURL = std::move(*serverURL);
  fields.streamCode = textMember(reply, "stream_code");
  fields.roomName = textMember(reply, "room_name").value_or(defaults.roomName);
  fields.role = textMember(reply, "role").value_or(defaults.role);
  fields.expiresAt = expiryMember(reply);
  fields.sessionSecret = textMember(reply, "session_secret");
  fields.participantID = textMember(reply, "participant_id");
  fields.relayURL = textMember(reply, "relay_url");
  fields.relayPublisherToken = textMember(reply, "relay_publisher_token");
  fields.relaySubscriberToken = textMember(reply, "relay_subscriber_token");
  fields.mediaPolicy = acceptedMediaPolicy(reply, roomType);
  fields.viewerWatermarkPolicy = std::move(*watermark);
  return RoomInfo::make(std::move(fields));
}

std::expected<RoomInfo, RoomInfoReadError> roomInfoUpdatedFromRefreshReply(const RoomInfo& current,
                                                                          const Json& reply) {
  if (!reply.is_object()) return std::unexpected(RoomInfoReadError());
  auto token = nonEmptyTextMember(reply, "token");
  const auto expiresAt = expiryMember(reply);
  if (!token || !expiresAt) return std::unexpected(RoomInfoReadError());
  auto watermark = watermarkMember(reply, current.viewerWatermarkPolicy);
  if (!watermark) return std::unexpected(watermark.error());

  RoomInfo updated = current;
  updated.token = std::move(*token);
  updated.expiresAt = expiresAt;
  updated.relayPublisherToken = textMember(reply, "relay_publisher_token");
  updated.relaySubscriberToken = textMember(reply, "relay_subscriber_token");
  updated.viewerWatermarkPolicy = std::move(*watermark);
  auto id = roomIDFromObject(reply);
  updated.roomID = canonicalRoomID(id ? id : current.roomID);
  return updated;
}

}  // namespace qel::services
