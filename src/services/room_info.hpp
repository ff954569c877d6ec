// The room description a successful connect returns, and how it is read from
// the service's connect and refresh replies.
//
// Every description read from a reply has a non-empty token and server URL,
// a room identifier (when present) in canonical form, and a media policy of
// its own room type. A plain value, safe to copy between threads.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/media_policy.hpp"
#include "core/session_profile.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "platform/data/calendar_fields.hpp"
#include "platform/data/json.hpp"

namespace qel::services {

// A UUID text of exactly 36 characters, hyphens at 8, 13, 18 and 23,
// hexadecimal digits elsewhere (either case), a version digit 1 to 8 at 14
// and the RFC 4122 variant (8, 9, a, b) at 19. Nothing is trimmed. The one
// rule for room ids, request ids and session review ids.
bool isCanonicalUUIDString(std::string_view text);

// A trimmed UUID text with a version digit 1 to 8 and the RFC 4122 variant,
// in lower case; absent for anything else.
std::optional<std::string> canonicalRoomID(const std::optional<std::string>& text);

struct RoomInfo {
  std::optional<std::string> roomID;
  std::string roomKey;
  core::SessionType roomType = core::SessionType::editorial;
  std::string token;
  std::string serverURL;
  std::optional<std::string> streamCode;
  std::map<std::string, std::string> metadata;
  std::string roomName;
  std::string role;
  std::optional<platform::SystemTime> expiresAt;
  std::optional<std::string> sessionSecret;
  std::optional<std::string> participantID;
  std::optional<std::string> relayURL;
  std::optional<std::string> relayPublisherToken;
  std::optional<std::string> relaySubscriberToken;
  core::MediaPolicy mediaPolicy = core::MediaPolicy::standard(core::SessionType::editorial);
  core::ViewerWatermarkPolicy viewerWatermarkPolicy = core::ViewerWatermarkPolicy::disabled();

  // The member-wise form: the identifier goes through canonicalRoomID, an
  // absent room name becomes the room key, an absent media policy the
  // standard one of the room type.
  struct Fields {
    std::optional<std::string> roomID;
    std::string roomKey;
    core::SessionType roomType = core::SessionType::editorial;
    std::string token;
    std::string serverURL;
    std::optional<std::string> streamCode;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> roomName;
    std::string role;
    std::optional<platform::SystemTime> expiresAt;
    std::optional<std::string> sessionSecret;
    std::optional<std::string> participantID;
    std::optional<std::string> relayURL;
    std::optional<std::string> relayPublisherToken;
    std::optional<std::string> relaySubscriberToken;
    std::optional<core::MediaPolicy> mediaPolicy;
    core::ViewerWatermarkPolicy viewerWatermarkPolicy;
  };
  static RoomInfo make(Fields fields);

  // True when the room name does not begin with "remote-".
  bool hasNoRemotePrefix() const;

  friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// Why a reply could not become a description: it lacks what the request
// needs (the client reports invalidResponse), or its watermark policy is
// unreadable (that error, unchanged).
using RoomInfoReadError = std::variant<std::monostate, core::ViewerWatermarkPolicyError>;
inline bool isInvalidReply(const RoomInfoReadError& error) { return std::holds_alternative<std::monostate>(error); }

// What a connect request carried, and the defaults its reply falls back to.
struct RoomInfoRequestDefaults {
  std::string roomKey;   // the description's room key (unless the reply's wins)
  std::string role;      // when the reply names none
  std::string roomName;  // when the reply names none
  bool roomKeyFromReply = false;  // the streamer connect takes the reply's "room_key" when it is a text
};

// A connect reply's object (any other JSON value is an invalid reply).
std::expected<RoomInfo, RoomInfoReadError> roomInfoFromConnectReply(const platform::Json& reply,
                                                                   const RoomInfoRequestDefaults& defaults);

// `current` with the short-lived credentials of a refresh reply.
std::expected<RoomInfo, RoomInfoReadError> roomInfoUpdatedFromRefreshReply(const RoomInfo& current,
                                                                          const platform::Json& reply);

// The room identifier of a reply or of room metadata: "room_id", "roomId",
// "id", then the object "room" with "id" or "room_id"; the first text that is
// a canonical identifier wins.
std::optional<std::string> roomIDFromObject(const platform::Json& object);

}  // namespace qel::services
