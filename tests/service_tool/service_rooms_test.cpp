// Reading the local service's room file.
#include "service/service_rooms.hpp"

#include <gtest/gtest.h>

#include "platform/data/uuid.hpp"

namespace qel::service_tool_test {
namespace {

// One room sets nearly everything and the other gives only a key, so a single parse shows given
// values carried over and the defaults that fill the gaps.
TEST(ServiceRoomFile, AFullFileReadsWithItsDefaults) {
  auto rooms = service::parseServiceRooms(R"({
    "rooms": [
      {"key": "demo", "name": "Demo", "id": "3F2504E0-4F89-41D3-9A0C-0305E82C3301", "password": "pw", "live": true,
       "type": "colour", "stream_codes": ["1234", "5678"], "relay_url": "https://127.0.0.1:4443",
       "relay_room": "demo-relay", "server_url": "wss://127.0.0.1:7999",
       "media_policy": {"version": 1}, "viewer_watermark_policy": {"version": 1, "enabled": true},
       "credential_lifetime_seconds": 600, "viewer_roles": ["viewer"], "tenant_suspended": true,
       "code_roles": [{"code": "4321", "role": "owner"}, {"code": "8765", "role": "presenter"}]},
      {"key": "plain"}
    ],
    "streamer_keys": [{"key": "sk", "rooms": ["demo"]}, {"key": "all", "rooms": ["*"]}],
    "accounts": [{"email": "ann@example.com", "password": "pw"}]
  })");
  // The result is dereferenced from here on, so a failed parse must end the test, with the
  // parser's message in the output.
  ASSERT_TRUE(rooms) << rooms.error();
  ASSERT_EQ(rooms->rooms.size(), 2u);
  const service::ServiceRoom& demo = rooms->rooms[0];
  EXPECT_EQ(demo.name, "Demo");
  // The file gives this id in upper case and it is stored in lower case, so later comparisons can
  // be plain string compares.
  EXPECT_EQ(demo.id, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(demo.password, "pw");
  EXPECT_TRUE(demo.live);
  EXPECT_EQ(demo.type, "colour");
  EXPECT_EQ(demo.streamCodes, (std::vector<std::string>{"1234", "5678"}));
  EXPECT_EQ(demo.relayRoomName(), "demo-relay");
  EXPECT_EQ(demo.serverURL, "wss://127.0.0.1:7999");
  // The policy is kept as JSON text written out again in compact form: `{"version": 1}` loses its
  // blank and becomes `{"version":1}`.
  EXPECT_EQ(demo.mediaPolicyJson, R"({"version":1})");
  EXPECT_TRUE(demo.watermarkRequired());
  EXPECT_EQ(demo.credentialLifetimeSeconds, 600);
  EXPECT_EQ(demo.viewerRoles, (std::vector<std::string>{"viewer"}));
  EXPECT_TRUE(demo.tenantSuspended);
  ASSERT_EQ(demo.codeRoles.size(), 2u);
  EXPECT_EQ(demo.codeRoles[1].code, "8765");
  EXPECT_EQ(demo.codeRoles[1].role, "presenter");

  const service::ServiceRoom& plain = rooms->rooms[1];
  // With only a key given, the name falls back to the key and an id is generated: 32 hex digits
  // and 4 hyphens make 36 characters.
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.id.size(), 36u);
  EXPECT_TRUE(plain.password.empty());
  EXPECT_FALSE(plain.live);
  EXPECT_EQ(plain.type, "editorial");
  // The relay room falls back to the key as well, which is why a key has to obey the relay's
  // naming rules when no relay_room is given.
  EXPECT_EQ(plain.relayRoomName(), "plain");
  EXPECT_FALSE(plain.watermarkRequired());
  EXPECT_EQ(plain.viewerRoles, (std::vector<std::string>{"player", "viewer"}));

  // A streamer key opens the rooms it lists by key, and "*" stands for any room: "sk" lists just
  // "demo", so "plain" is refused.
  EXPECT_TRUE(rooms->streamerKeys[0].allows("demo"));
  EXPECT_FALSE(rooms->streamerKeys[0].allows("plain"));
  EXPECT_TRUE(rooms->streamerKeys[1].allows("plain"));
  // find compares the key with case and returns a pointer to the element inside the vector, not to
  // a copy. Adding rooms could move the elements and leave such a pointer dangling.
  EXPECT_EQ(rooms->find("plain"), &rooms->rooms[1]);
  EXPECT_EQ(rooms->find("Plain"), nullptr);
  // Each of the top-level sections may be left out, so an empty object is a valid file.
  EXPECT_TRUE(service::parseServiceRooms("{}"));
}

// An error starts with the path of the member at fault, with indexes counted from zero, and must
// not quote the values that were given.
TEST(ServiceRoomFile, MistakesNameTheMemberAndNeverASecret) {
  // Each pair holds the file text and how its error must begin. "hunter2" and "secret-key" are
  // planted as values so the loop can search the messages for them.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "the top level must be an object"},
      {"{", "not JSON: "},
      {R"({"room": []})", "room: unknown member"},
      {R"({"rooms": {}})", "rooms: expected an array"},
      {R"({"rooms": [{"key": "a", "pasword": "hunter2"}]})", "rooms[0].pasword: unknown member"},
      {R"({"rooms": [{"name": "a"}]})", "rooms[0].key"},
      {R"({"rooms": [{"key": ""}]})", "rooms[0].key: must be 1 to 1024 bytes"},
      {R"({"rooms": [{"key": "a", "id": "not-a-uuid"}]})", "rooms[0].id: not a UUID"},
      {R"({"rooms": [{"key": "a", "live": "yes"}]})", "rooms[0].live"},
      {R"({"rooms": [{"key": "a", "media_policy": []}]})", "rooms[0].media_policy"},
      {R"({"rooms": [{"key": "a", "credential_lifetime_seconds": 0}]})",
       "rooms[0].credential_lifetime_seconds: must be 1 to 31536000"},
      {R"({"rooms": [{"key": "a b"}]})",
       "rooms[0].key: a relay room name must be 1 to 256 bytes without blanks (give relay_room)"},
      {R"({"rooms": [{"key": "a", "relay_room": "x y"}]})",
       "rooms[0].relay_room: a relay room name must be 1 to 256 bytes without blanks (give relay_room)"},
      {R"({"rooms": [{"key": "secret-key"}, {"key": "secret-key"}]})", "rooms[1].key: the same key as rooms[0]"},
      {R"({"rooms": [{"key": "a", "code_roles": [{"code": "secret-key", "role": "streamer"}]}]})",
       "rooms[0].code_roles[0].role: must be \"owner\", \"admin\" or \"presenter\""},
      {R"({"rooms": [{"key": "a", "code_roles": [{"code": "", "role": "owner"}]}]})",
       "rooms[0].code_roles[0].code: must not be empty"},
      {R"({"rooms": [{"key": "a", "code_roles": [{"code": "secret-key", "rank": "owner"}]}]})",
       "rooms[0].code_roles[0].rank: unknown member"},
      {R"({"streamer_keys": [{"key": "sk"}]})", "streamer_keys[0].rooms"},
      {R"({"accounts": [{"email": "a", "password": 5}]})", "accounts[0].password"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto rooms = service::parseServiceRooms(text);
    // A case that parses has no error to read, so it ends the test here instead of going on to the
    // checks below.
    ASSERT_FALSE(rooms);
    // Only the beginning is compared, so an entry can stop at the path or at "not JSON: " and
    // leave the wording after it free.
    EXPECT_TRUE(rooms.error().starts_with(error)) << rooms.error();
    EXPECT_EQ(rooms.error().find("hunter2"), std::string::npos);
    // The duplicate key case shows how this is kept: the message points to rooms[0] by index
    // instead of repeating the key.
    EXPECT_EQ(rooms.error().find("secret-key"), std::string::npos);
    EXPECT_EQ(rooms.error().find('\n'), std::string::npos);
  }
  auto missing = service::readServiceRoomsFile("/nonexistent/rooms.json");
  ASSERT_FALSE(missing);
  // A file that cannot be read is reported with its path, since there is no member to name.
  EXPECT_NE(missing.error().find("/nonexistent/rooms.json"), std::string::npos);
}

}  // namespace
}  // namespace qel::service_tool_test

namespace qel::service_tool_test {
namespace {

// Rooms built in code go through the same checks, with the same messages, as those parsed from
// text. completeServiceRooms changes its argument in place, filling in the id and the name.
TEST(ServiceRoomFile, RoomsMadeInMemoryAreCheckedAndCompletedLikeAFile) {
  service::ServiceRooms rooms;
  service::ServiceRoom room;
  room.key = "memory";
  rooms.rooms.push_back(room);
  ASSERT_TRUE(service::completeServiceRooms(rooms));
  EXPECT_TRUE(platform::Uuid::parse(rooms.rooms[0].id));
  EXPECT_EQ(rooms.rooms[0].name, "memory");

  // No relay_room is set, so the relay name still follows the key after the first completion, and
  // the error is placed on the key.
  rooms.rooms[0].key = "two words";
  EXPECT_EQ(service::completeServiceRooms(rooms).error(),
            "rooms[0].key: a relay room name must be 1 to 256 bytes without blanks (give relay_room)");
  // The good key goes back first, otherwise the room's error could be reported in place of the
  // streamer key's. It also shows that a completed set can be completed again.
  rooms.rooms[0].key = "memory";
  rooms.streamerKeys.push_back({"", {"*"}});
  EXPECT_EQ(service::completeServiceRooms(rooms).error(), "streamer_keys[0].key: must be 1 to 1024 bytes");
}

}  // namespace
}  // namespace qel::service_tool_test
