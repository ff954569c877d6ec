// What the local service knows: its rooms, the streamer keys and the user
// accounts, read from a JSON room file or given in memory.
//
// Room file:
//   {
//     "rooms": [{
//       "key": "demo",                      required, 1 to 1024 bytes
//       "name": "Demo room",                the room's name (default: the key)
//       "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",   default: a fresh UUID
//       "password": "secret",               absent or empty: none asked
//       "live": true,                       whether a streamer is on (default false;
//                                           a streamer connect sets it)
//       "type": "editorial",                sent as room_type, verbatim (default "editorial")
//       "stream_codes": ["1234"],           absent or empty: any code is accepted
//       "relay_url": "https://127.0.0.1:4443",
//       "relay_room": "demo",               the room name the relay's tokens are for
//                                           (default: the key)
//       "server_url": "wss://127.0.0.1:7880",   the room service (default: the service's)
//       "media_policy": {...},              sent verbatim (default: none)
//       "viewer_watermark_policy": {...},   sent verbatim; when its "enabled" is true a
//                                           connect must carry the watermark contract
//       "credential_lifetime_seconds": 3600,    1 to 31536000
//       "viewer_roles": ["player", "viewer"],   roles a viewer may connect with
//       "tenant_suspended": false           viewer refreshes are refused with TENANT_SUSPENDED
//       "review_presenter_roles": ["owner", "admin"]   roles that may present in session review
//       "code_roles": [{"code": "4321", "role": "owner"}]
//                                           a viewer joining with this stream code is in the
//                                           room with this role ("owner", "admin" or
//                                           "presenter"); the code is one of the room's codes
//     }],
//     "streamer_keys": [{"key": "sk-1", "rooms": ["demo"]}],     "*" for every room
//     "accounts": [{"email": "a@example.com", "password": "pw"}]
//   }
// Unknown members are refused (a misspelt member would otherwise be ignored
// silently). Errors name the member, never a secret's value.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::service {

// A stream code that brings its holder into the room with a review role:
// how a development room names its moderator or presenter, since the
// viewer's connect names no account.
struct CodeRole {
  std::string code;
  std::string role;
};

struct ServiceRoom {
  std::string key;
  std::string name;  // empty: the key
  std::string id;    // empty: a fresh UUID
  std::string password;
  bool live = false;
  std::string type = "editorial";
  std::vector<std::string> streamCodes;
  std::optional<std::string> relayURL;
  std::string relayRoom;  // empty: the key
  std::optional<std::string> serverURL;
  std::optional<std::string> mediaPolicyJson;            // a JSON object's text
  std::optional<std::string> viewerWatermarkPolicyJson;  // a JSON object's text
  std::int64_t credentialLifetimeSeconds = 3600;
  std::vector<std::string> viewerRoles{"player", "viewer"};
  std::vector<std::string> reviewPresenterRoles{"owner", "admin"};
  std::vector<CodeRole> codeRoles;
  bool tenantSuspended = false;

  const std::string& relayRoomName() const { return relayRoom.empty() ? key : relayRoom; }
  bool watermarkRequired() const;
};

struct StreamerKey {
  std::string key;
  std::vector<std::string> rooms;  // room keys; "*" for every room

  bool allows(std::string_view roomKey) const;
};

struct ServiceAccount {
  std::string email;
  std::string password;
};

struct ServiceRooms {
  std::vector<ServiceRoom> rooms;
  std::vector<StreamerKey> streamerKeys;
  std::vector<ServiceAccount> accounts;

  const ServiceRoom* find(std::string_view key) const;
  ServiceRoom* find(std::string_view key);
};

// Checks rooms made in memory as a room file's are checked (keys, ids,
// relay room names, lifetimes, streamer keys), giving rooms without an id a
// fresh one and rooms without a name their key. Errors are one line.
std::expected<void, std::string> completeServiceRooms(ServiceRooms& rooms);

// Errors are one line.
std::expected<ServiceRooms, std::string> parseServiceRooms(std::string_view text);
std::expected<ServiceRooms, std::string> readServiceRoomsFile(const std::filesystem::path& path);

}  // namespace qel::service
