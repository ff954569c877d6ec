/*
 * Checks the two parsers that set up the room server: one turns JSON text into rooms, grants and
 * limits, the other turns program arguments into options. Both return either a value or an error
 * string, so a good input is followed by a table of bad ones. The config test matches each error
 * against the member it must name. The command line test first writes real files into a temporary
 * folder, because the arguments carry paths, and expects errors of a single line.
 */
#include "room/room_command_line.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "room/room_config.hpp"
#include "support/temporary_folder.hpp"

namespace qel::room_server {
namespace {

TEST(RoomConfig, ReadsRoomsAndGrantsAndNamesTheMemberAtFault) {
  const auto config = parseRoomConfig(R"({
    "max_data_payload_bytes": 1024,
    "rooms": [{"name": "review", "metadata": "m"}],
    "grants": [{"token": "t", "room": "review", "identity": "viewer-1", "name": "Viewer",
                "attributes": {"qel.role": "viewer"},
                "permissions": {"can_publish": false, "can_update_metadata": true}}]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->maximumDataPayloadBytes, 1024u);
  ASSERT_EQ(config->grants.size(), 1u);
  // The grant is held by reference into config, which has to outlive the checks below.
  const auto& grant = config->grants[0].grant;
  EXPECT_EQ(grant.attributes.at("qel.role"), "viewer");
  EXPECT_FALSE(grant.permissions.canPublish);
  // The JSON sets only can_publish and can_update_metadata, so this pins the default: a permission
  // left out of a grant stays allowed.
  EXPECT_TRUE(grant.permissions.canPublishData);
  EXPECT_TRUE(grant.permissions.canUpdateMetadata);

  struct Case {
    const char* text;
    const char* names;
  };
  // Each text has one mistake, and names is a part of the message that must point to it. Paths
  // count from zero, so a bad value in the first grant's attribute k is reported as
  // grants[0].attributes.k.
  const Case cases[] = {
      {"[]", "rooms file"},
      {R"({"room": []})", "unknown member \"room\""},
      {R"({"grants": [{"room": "r", "identity": "i"}]})", "grants[0].token"},
      {R"({"grants": [{"token": "t", "room": "r", "identity": "i", "permissions": {"can_fly": true}}]})",
       "grants[0].permissions"},
      {R"({"grants": [{"token": "t", "room": "r", "identity": "i", "attributes": {"k": 1}}]})",
       "grants[0].attributes.k"},
      {R"({"max_data_payload_bytes": 0})", "max_data_payload_bytes"},
      {R"({"rooms": [{"name": ""}]})", "rooms[0].name"},
  };
  for (const auto& c : cases) {
    const auto refused = parseRoomConfig(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_NE(refused.error().find(c.names), std::string::npos) << refused.error();
  }
}

TEST(RoomCommandLine, ReadsItsFilesAndRefusesMistakesInOneLine) {
  platform::gpu::testing::TemporaryFolder folder;
  // Returns the full path as a string, so that the result can stand directly in an argument list.
  // The stream is a temporary, so the file is closed before its path is used.
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(folder.path() / name) << text;
    return (folder.path() / name).string();
  };
  const auto cert = write("cert.pem", "certificate");
  const auto key = write("key.pem", "key");
  const auto secret = write("secret", "a-secret-long-enough\n");
  const auto shortSecret = write("short", "short\n");

  // Port uses the --name=value form while the others pass the value as the next argument, so both
  // forms are covered. Port 0 must be accepted.
  const auto command = parseRoomCommandLine({"--cert", cert, "--key", key, "--port=0", "--admin-secret-file", secret});
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->options.port, 0);
  EXPECT_EQ(command->options.listenAddress, "127.0.0.1");
  // The file ends in a line break, which must not become part of the secret.
  EXPECT_EQ(command->options.adminSecret, "a-secret-long-enough");
  EXPECT_EQ(parseRoomCommandLine({"--help"})->action, RoomCommand::Action::help);

  // One mistake per entry: a missing key, a port one above the 16-bit maximum of 65535, a host
  // name where an address is wanted, and so on. The last entry ends before its option's value.
  const std::vector<std::vector<std::string>> mistakes = {
      {"--cert", cert},
      {"--cert", cert, "--key", key, "--port", "65536"},
      {"--cert", cert, "--key", key, "--listen", "example.org"},
      {"--cert", cert, "--key", key, "--admin-secret-file", shortSecret},
      {"--cert", cert, "--key", key, "--rooms", (folder.path() / "missing.json").string()},
      {"--cert", cert, "--key", key, "--log-level", "loud"},
      {"--cert", cert, "--key", key, "--frobnicate"},
      {"--cert"},
  };
  for (const auto& arguments : mistakes) {
    const auto refused = parseRoomCommandLine(arguments);
    ASSERT_FALSE(refused.has_value()) << ::testing::PrintToString(arguments);
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    EXPECT_EQ(refused.error().find("a-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::room_server
