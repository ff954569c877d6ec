#include "service/service_rooms.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/text_file.hpp"
#include "platform/data/uuid.hpp"

namespace qel::service {
namespace {

using platform::Json;

// Room files are written by hand and small; a larger one is a mistake.
constexpr std::size_t kMaximumRoomFileBytes = 4u << 20;
constexpr std::size_t kMaximumKeyBytes = 1024;
constexpr std::int64_t kMaximumLifetimeSeconds = 365 * 24 * 3600;

using Result = std::expected<void, std::string>;

Result refuseUnknownMembers(const Json& object, std::string_view path, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return std::unexpected(platform::joinJsonPath(path, name) + ": unknown member");
    }
  }
  return {};
}

std::string describe(const platform::JsonError& error) { return error.description(); }

// A nested object kept as its JSON text, to be sent verbatim.
platform::JsonResult<std::string> objectText(const Json& value, std::string_view path) {
  if (!value.is_object()) return std::unexpected(platform::JsonError::typeMismatch(path, "an object"));
  auto text = platform::dumpJson(value);
  if (!text) return std::unexpected(platform::JsonError::dataCorrupted(path, "cannot be written back as JSON"));
  return *text;
}

// Only the review roles: a code must not make its holder a streamer.
constexpr std::string_view kCodeRoles[] = {"owner", "admin", "presenter"};

Result readCodeRoles(const Json& room, const std::string& path, std::vector<CodeRole>& into) {
  const auto it = room.find("code_roles");
  if (it == room.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(path + ": expected an array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& entry = (*it)[i];
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (!entry.is_object()) return std::unexpected(at + ": expected an object");
    if (auto known = refuseUnknownMembers(entry, at, {"code", "role"}); !known) return known;
    CodeRole made;
    platform::JsonObjectReader reader(entry, at);
    reader.required("code", platform::jsonString, made.code);
    reader.required("role", platform::jsonString, made.role);
    if (auto status = reader.status(); !status) return std::unexpected(describe(status.error()));
    if (made.code.empty()) return std::unexpected(at + ".code: must not be empty");
    if (std::ranges::find(kCodeRoles, made.role) == std::end(kCodeRoles)) {
      return std::unexpected(at + ".role: must be \"owner\", \"admin\" or \"presenter\"");
    }
    into.push_back(std::move(made));
  }
  return {};
}

std::expected<ServiceRoom, std::string> readRoom(const Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(path + ": expected an object");
  if (auto known = refuseUnknownMembers(value, path,
                                        {"key", "name", "id", "password", "live", "type", "stream_codes", "relay_url",
                                         "relay_room", "server_url", "media_policy", "viewer_watermark_policy",
                                         "credential_lifetime_seconds", "viewer_roles", "tenant_suspended",
                                         "review_presenter_roles", "code_roles"});
      !known) {
    return std::unexpected(known.error());
  }
  ServiceRoom room;
  std::optional<std::string> name, id, password, type, relayRoom;
  std::optional<bool> live, suspended;
  std::optional<std::vector<std::string>> codes, roles, presenterRoles;
  std::optional<std::int64_t> lifetime;
  platform::JsonObjectReader reader(value, path);
  reader.required("key", platform::jsonString, room.key);
  reader.optional("name", platform::jsonString, name);
  reader.optional("id", platform::jsonString, id);
  reader.optional("password", platform::jsonString, password);
  reader.optional("live", platform::jsonBool, live);
  reader.optional("type", platform::jsonString, type);
  reader.optional("stream_codes", platform::jsonArrayOf(platform::jsonString), codes);
  reader.optional("relay_url", platform::jsonString, room.relayURL);
  reader.optional("relay_room", platform::jsonString, relayRoom);
  reader.optional("server_url", platform::jsonString, room.serverURL);
  reader.optional("media_policy", objectText, room.mediaPolicyJson);
  reader.optional("viewer_watermark_policy", objectText, room.viewerWatermarkPolicyJson);
  reader.optional("credential_lifetime_seconds", platform::jsonInteger<std::int64_t>, lifetime);
  reader.optional("viewer_roles", platform::jsonArrayOf(platform::jsonString), roles);
  reader.optional("tenant_suspended", platform::jsonBool, suspended);
  reader.optional("review_presenter_roles", platform::jsonArrayOf(platform::jsonString), presenterRoles);
  if (auto status = reader.status(); !status) return std::unexpected(describe(status.error()));
  if (auto read = readCodeRoles(value, path + ".code_roles", room.codeRoles); !read) return std::unexpected(read.error());

  room.name = name.value_or(room.key);
  room.id = id.value_or("");
  room.password = password.value_or("");
  room.live = live.value_or(false);
  room.type = type.value_or("editorial");
  room.streamCodes = codes.value_or(std::vector<std::string>{});
  room.relayRoom = relayRoom.value_or("");
  if (lifetime) room.credentialLifetimeSeconds = *lifetime;
  if (roles) room.viewerRoles = *roles;
  if (presenterRoles) room.reviewPresenterRoles = *presenterRoles;
  room.tenantSuspended = suspended.value_or(false);
  return room;
}

std::expected<StreamerKey, std::string> readStreamerKey(const Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(path + ": expected an object");
  if (auto known = refuseUnknownMembers(value, path, {"key", "rooms"}); !known) return std::unexpected(known.error());
  StreamerKey key;
  platform::JsonObjectReader reader(value, path);
  reader.required("key", platform::jsonString, key.key);
  reader.required("rooms", platform::jsonArrayOf(platform::jsonString), key.rooms);
  if (auto status = reader.status(); !status) return std::unexpected(describe(status.error()));
  return key;
}

std::expected<ServiceAccount, std::string> readAccount(const Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(path + ": expected an object");
  if (auto known = refuseUnknownMembers(value, path, {"email", "password"}); !known) {
    return std::unexpected(known.error());
  }
  ServiceAccount account;
  platform::JsonObjectReader reader(value, path);
  reader.required("email", platform::jsonString, account.email);
  reader.required("password", platform::jsonString, account.password);
  if (auto status = reader.status(); !status) return std::unexpected(describe(status.error()));
  return account;
}

template <class T, class Read>
Result readList(const Json& root, std::string_view member, Read read, std::vector<T>& into) {
  const auto it = root.find(member);
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(std::string(member) + ": expected an array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto element = read((*it)[i], std::string(member) + "[" + std::to_string(i) + "]");
    if (!element) return std::unexpected(element.error());
    into.push_back(std::move(*element));
  }
  return {};
}

}  // namespace

bool ServiceRoom::watermarkRequired() const {
  if (!viewerWatermarkPolicyJson) return false;
  const auto policy = platform::parseJson(*viewerWatermarkPolicyJson);
  if (!policy) return false;
  const auto enabled = policy->find("enabled");
  return enabled != policy->end() && enabled->is_boolean() && enabled->get<bool>();
}

bool StreamerKey::allows(std::string_view roomKey) const {
  return std::any_of(rooms.begin(), rooms.end(),
                     [&](const std::string& room) { return room == "*" || room == roomKey; });
}

const ServiceRoom* ServiceRooms::find(std::string_view key) const {
  for (const ServiceRoom& room : rooms) {
    if (room.key == key) return &room;
  }
  return nullptr;
}

ServiceRoom* ServiceRooms::find(std::string_view key) {
  return const_cast<ServiceRoom*>(static_cast<const ServiceRooms&>(*this).find(key));
}

std::expected<void, std::string> completeServiceRooms(ServiceRooms& rooms) {
  for (std::size_t i = 0; i < rooms.rooms.size(); ++i) {
    ServiceRoom& room = rooms.rooms[i];
    const std::string path = "rooms[" + std::to_string(i) + "]";
    if (room.key.empty() || room.key.size() > kMaximumKeyBytes) {
      return std::unexpected(path + ".key: must be 1 to 1024 bytes");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (rooms.rooms[j].key == room.key) {
        return std::unexpected(path + ".key: the same key as rooms[" + std::to_string(j) + "]");
      }
    }
    if (room.id.empty()) {
      room.id = platform::Uuid::generate().lowercaseString();
    } else {
      const auto uuid = platform::Uuid::parse(room.id);
      if (!uuid) return std::unexpected(path + ".id: not a UUID");
      room.id = uuid->lowercaseString();
    }
    if (room.name.empty()) room.name = room.key;
    const std::string& relayRoom = room.relayRoomName();
    if (relayRoom.size() > 256 || relayRoom.find_first_of(" \t\r\n") != std::string::npos) {
      // The relay token file separates its words with blanks, and the relay
      // refuses longer room names.
      return std::unexpected(path + (room.relayRoom.empty() ? ".key" : ".relay_room") +
                             ": a relay room name must be 1 to 256 bytes without blanks (give relay_room)");
    }
    if (room.credentialLifetimeSeconds < 1 || room.credentialLifetimeSeconds > kMaximumLifetimeSeconds) {
      return std::unexpected(path + ".credential_lifetime_seconds: must be 1 to 31536000");
    }
  }
  for (std::size_t i = 0; i < rooms.streamerKeys.size(); ++i) {
    const std::string& key = rooms.streamerKeys[i].key;
    if (key.empty() || key.size() > kMaximumKeyBytes) {
      return std::unexpected("streamer_keys[" + std::to_string(i) + "].key: must be 1 to 1024 bytes");
    }
  }
  return {};
}

std::expected<ServiceRooms, std::string> parseServiceRooms(std::string_view text) {
  auto root = platform::parseJson(text);
  if (!root) return std::unexpected("not JSON: " + root.error().description());
  if (!root->is_object()) return std::unexpected("the top level must be an object");
  if (auto known = refuseUnknownMembers(*root, "", {"rooms", "streamer_keys", "accounts"}); !known) {
    return std::unexpected(known.error());
  }
  ServiceRooms rooms;
  if (auto read = readList(*root, "rooms", readRoom, rooms.rooms); !read) return std::unexpected(read.error());
  if (auto read = readList(*root, "streamer_keys", readStreamerKey, rooms.streamerKeys); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = readList(*root, "accounts", readAccount, rooms.accounts); !read) return std::unexpected(read.error());
  if (auto complete = completeServiceRooms(rooms); !complete) return std::unexpected(complete.error());
  return rooms;
}

std::expected<ServiceRooms, std::string> readServiceRoomsFile(const std::filesystem::path& path) {
  auto text = platform::readUtf8TextFile(path, kMaximumRoomFileBytes);
  if (!text) return std::unexpected(text.error().description());
  auto rooms = parseServiceRooms(*text);
  if (!rooms) return std::unexpected("room file " + path.string() + ": " + rooms.error());
  return rooms;
}

}  // namespace qel::service
