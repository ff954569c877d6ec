/*
 * Reads the JSON rooms file into a RoomConfig and refuses members it does not know.
 * parseRoomConfig() checks the top level and walks the rooms and grants lists; grant() and
 * permissions() read the nested objects with small helpers for texts. Paths are passed down, so an
 * error names the exact place, such as "grants[2].permissions.can_publish: must be true or false".
 * The first error ends the reading, and no partial config is returned. Absent optional members
 * leave the defaults of their fields alone.
 */
#include "room/room_config.hpp"

#include <initializer_list>

#include "platform/data/json.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/utf8_validation.hpp"
#include "platform/room/network/room_wire.hpp"

namespace qel::room_server {
namespace {

using platform::Json;
using Error = std::unexpected<std::string>;

// Run before an object's members are looked up, as it is also the check that the value is an
// object at all. An unknown name is an error so that a misspelt "can_publsh" is reported instead
// of silently leaving the default.
std::expected<void, std::string> onlyKnownMembers(const Json& object, const std::string& path,
                                                  std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return Error(path + ": must be an object");
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const auto name : known) found = found || key == name;
    if (!found) return Error(path + ": unknown member \"" + key + "\"");
  }
  return {};
}

// For members that must be there: absent, null and non-text values get the same message. The error
// gives the path and not the value, which for "token" is a secret.
std::expected<std::string, std::string> text(const Json& object, const std::string& path, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return Error(path + "." + std::string(key) + ": must be a text");
  auto value = found->get<std::string>();
  // size() counts bytes, not characters: "é" takes two in UTF-8.
  if (value.empty() || value.size() > platform::room::wire::kMaxTextBytes) {
    return Error(path + "." + std::string(key) + ": must not be empty or longer than " +
                 std::to_string(platform::room::wire::kMaxTextBytes) + " bytes");
  }
  return value;
}

std::expected<std::optional<std::string>, std::string> optionalText(const Json& object, const std::string& path,
                                                                    std::string_view key) {
  const auto found = object.find(key);
  // This is success with an empty optional, not an error. An empty text, unlike in text(), is let
  // through as a value.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string() || found->get_ref<const std::string&>().size() > platform::room::wire::kMaxTextBytes) {
    return Error(path + "." + std::string(key) + ": must be a text");
  }
  return found->get<std::string>();
}

std::expected<platform::room::ParticipantPermissions, std::string> permissions(const Json& object,
                                                                               const std::string& path) {
  platform::room::ParticipantPermissions result;
  if (auto known =
          onlyKnownMembers(object, path, {"can_publish", "can_publish_data", "can_subscribe", "can_update_metadata"});
      !known) {
    return Error(known.error());
  }
  // An absent member leaves `into` as ParticipantPermissions set it; null is not absent and is
  // refused as not boolean.
  const auto flag = [&](std::string_view key, bool& into) -> std::expected<void, std::string> {
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (!found->is_boolean()) return Error(path + "." + std::string(key) + ": must be true or false");
    into = found->get<bool>();
    return {};
  };
  // A new permission needs an entry here as well as in the list of known members above: missing
  // here, it would be accepted and ignored.
  for (auto [key, into] : {std::pair<std::string_view, bool*>{"can_publish", &result.canPublish},
                           {"can_publish_data", &result.canPublishData},
                           {"can_subscribe", &result.canSubscribe},
                           {"can_update_metadata", &result.canUpdateMetadata}}) {
    if (auto ok = flag(key, *into); !ok) return Error(ok.error());
  }
  return result;
}

std::expected<GrantDefinition, std::string> grant(const Json& object, const std::string& path) {
  if (auto known = onlyKnownMembers(object, path, {"token", "room", "identity", "name", "attributes", "permissions"});
      !known) {
    return Error(known.error());
  }
  GrantDefinition result;
  auto token = text(object, path, "token");
  auto room = text(object, path, "room");
  auto identity = text(object, path, "identity");
  auto name = optionalText(object, path, "name");
  // All three are read before any is checked, so when several are wrong the order here decides:
  // token, then room, then identity.
  for (const auto* failed : {&token, &room, &identity}) {
    if (!*failed) return Error(failed->error());
  }
  // Taken only for a wrong name; an absent one is a success that holds nullopt.
  if (!name) return Error(name.error());
  result.token = *token;
  result.grant.room = *room;
  result.grant.identity = *identity;
  result.grant.name = *name;
  if (const auto attributes = object.find("attributes"); attributes != object.end()) {
    // null is refused here, unlike for "name"; to give no attributes, use an empty object or leave
    // the member out.
    if (!attributes->is_object() || attributes->size() > platform::room::wire::kMaxAttributes) {
      return Error(path + ".attributes: must be an object of at most " +
                   std::to_string(platform::room::wire::kMaxAttributes) + " texts");
    }
    for (const auto& [key, value] : attributes->items()) {
      if (!value.is_string() || key.size() > platform::room::wire::kMaxTextBytes ||
          value.get_ref<const std::string&>().size() > platform::room::wire::kMaxTextBytes) {
        return Error(path + ".attributes." + key + ": must be a text");
      }
      result.grant.attributes[key] = value.get<std::string>();
    }
  }
  if (const auto rights = object.find("permissions"); rights != object.end()) {
    auto read = permissions(*rights, path + ".permissions");
    if (!read) return Error(read.error());
    result.grant.permissions = *read;
  }
  return result;
}

}  // namespace

std::expected<RoomConfig, std::string> parseRoomConfig(std::string_view contents) {
  auto parsed = platform::parseJson(contents);
  if (!parsed) return Error("not JSON: " + parsed.error().description());
  const Json& root = *parsed;
  if (auto known = onlyKnownMembers(root, "rooms file", {"max_data_payload_bytes", "rooms", "grants"}); !known) {
    return Error(known.error());
  }
  RoomConfig config;
  if (const auto limit = root.find("max_data_payload_bytes"); limit != root.end()) {
    // A negative number, 1.5 or a text is not unsigned and is refused before get() is tried. 16u
    // << 20 is 16 * 1048576 = 16777216, which is itself allowed.
    if (!limit->is_number_unsigned() || limit->get<std::uint64_t>() < 1 || limit->get<std::uint64_t>() > (16u << 20)) {
      return Error("max_data_payload_bytes: must be a whole number from 1 to 16777216");
    }
    config.maximumDataPayloadBytes = limit->get<std::size_t>();
  }
  if (const auto rooms = root.find("rooms"); rooms != root.end()) {
    if (!rooms->is_array()) return Error("rooms: must be a list");
    for (std::size_t i = 0; i < rooms->size(); ++i) {
      const std::string path = "rooms[" + std::to_string(i) + "]";
      const Json& room = (*rooms)[i];
      if (auto known = onlyKnownMembers(room, path, {"name", "metadata"}); !known) return Error(known.error());
      auto name = text(room, path, "name");
      if (!name) return Error(name.error());
      auto metadata = optionalText(room, path, "metadata");
      if (!metadata) return Error(metadata.error());
      config.rooms.push_back({*name, *metadata});
    }
  }
  if (const auto grants = root.find("grants"); grants != root.end()) {
    if (!grants->is_array()) return Error("grants: must be a list");
    for (std::size_t i = 0; i < grants->size(); ++i) {
      auto read = grant((*grants)[i], "grants[" + std::to_string(i) + "]");
      if (!read) return Error(read.error());
      // Grants keep the order of the file; nothing here checks that a grant's room is also in the
      // rooms list.
      config.grants.push_back(std::move(*read));
    }
  }
  return config;
}

}  // namespace qel::room_server
