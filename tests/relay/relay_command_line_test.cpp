// The program's flags: what they set, and the one-line errors for what is
// missing or wrong.
#include "relay/relay_command_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace qel::relay {
namespace {

// Runs the parser on argument lists without starting a relay, and checks the options it fills in
// or the exact error it returns. Every test gets a directory of its own with a newly written
// certificate and key, because the parser loads the files that --cert and --key name. A helper
// appends those two flags, so that a test spells out just the flags it is about.
class RelayCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests running at the same time in separate processes
    // don't remove each other's files.
    directory_ = std::filesystem::temp_directory_path() /
                 ("qel-relay-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left the same directory behind.
    std::filesystem::remove_all(directory_);
    // Gives back the certificate's path; the key lies beside it under a fixed name. If this fails,
    // the fatal assertion keeps the test body from running.
    auto written = writeDevelopmentCertificate(directory_.string());
    ASSERT_TRUE(written) << written.error();
    cert_ = *written;
    key_ = (directory_ / "relay-key.pem").string();
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The identity goes at the end, so a flag that is to be the last argument, with its value
  // missing, can't be tested through this helper.
  std::vector<std::string> withIdentity(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--cert", cert_, "--key", key_});
    return arguments;
  }

  std::filesystem::path directory_;
  std::string cert_;
  std::string key_;
};

TEST_F(RelayCommandLineTest, FlagsSetTheOptions) {
  const auto tokenFile = directory_ / "tokens";
  // The temporary stream is closed at the end of the statement, so the line is on disk before the
  // parser opens the file.
  std::ofstream(tokenFile) << "publisher r2 p2\n";
  // Both spellings are covered: a value as the next argument, and one joined to its flag with an
  // equals sign.
  auto command = parseRelayCommandLine(
      withIdentity({"--port", "5001", "--listen=::1", "--publisher-token", "r1=p1", "--subscriber-token", "*=s",
                    "--token-file", tokenFile.string(), "--queue-capacity", "64", "--queue-max-bytes", "1000000",
                    "--queue-max-age-ms", "750", "--fault", "close-mid-record", "--refuse-above-version", "2"}));
  ASSERT_TRUE(command) << command.error();
  const RelayOptions& options = command->options;
  EXPECT_EQ(command->action, RelayCommand::Action::run);
  EXPECT_EQ(options.port, 5001);
  EXPECT_EQ(options.listenAddress, "::1");
  EXPECT_TRUE(options.tokens.accepts(RelayRole::publisher, "r1", "p1"));
  // Tokens from the file are added to those given as flags; neither source replaces the other.
  EXPECT_TRUE(options.tokens.accepts(RelayRole::publisher, "r2", "p2"));
  // The "*" stands for any room, so a name never mentioned in the flags is accepted.
  EXPECT_TRUE(options.tokens.accepts(RelayRole::subscriber, "x", "s"));
  EXPECT_EQ(options.queueCapacity, 64u);
  EXPECT_EQ(options.queueMaxBytes, 1000000u);
  EXPECT_EQ(options.queueMaxAge, std::chrono::milliseconds(750));
  EXPECT_EQ(options.fault, RelayFault::closeMidRecord);
  EXPECT_EQ(options.refuseAboveVersion, std::optional<std::uint8_t>(2));
  // The options carry the PEM text itself, not the path that was given.
  EXPECT_NE(options.identity.certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(RelayCommandLineTest, DefaultsToLoopbackOnTheRelayPort) {
  // An identity and one token are the least the parser accepts for a run.
  auto command = parseRelayCommandLine(withIdentity({"--subscriber-token", "r=s"}));
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->options.listenAddress, "127.0.0.1");
  EXPECT_EQ(command->options.port, 4444);
  EXPECT_FALSE(command->options.fault.has_value());
  EXPECT_EQ(command->logLevel, spdlog::level::info);
}

TEST_F(RelayCommandLineTest, LogLevelTakesEachLevelByName) {
  // The table is needed because the names differ from spdlog's identifiers: "error" stands for
  // err.
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : cases) {
    auto command = parseRelayCommandLine(withIdentity({"--subscriber-token", "r=s", "--log-level", name}));
    ASSERT_TRUE(command) << name << ": " << command.error();
    EXPECT_EQ(command->logLevel, level) << name;
    command = parseRelayCommandLine(withIdentity({"--subscriber-token", "r=s", std::string("--log-level=") + name}));
    ASSERT_TRUE(command) << name << ": " << command.error();
    EXPECT_EQ(command->logLevel, level) << name;
  }
  EXPECT_NE(relayUsage().find("--log-level LEVEL"), std::string::npos);
}

TEST_F(RelayCommandLineTest, HelpStopsReadingFlags) {
  // Arguments are read from left to right, so the order of these two decides the outcome.
  auto command = parseRelayCommandLine({"--bogus", "--help"});
  ASSERT_FALSE(command);  // an unknown flag before --help is still an error
  // Help also gets by without an identity or tokens, which a run would need.
  command = parseRelayCommandLine({"--help", "--bogus"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->action, RelayCommand::Action::help);
  EXPECT_NE(relayUsage().find("--generate-cert"), std::string::npos);
}

struct CliError {
  std::vector<std::string> arguments;
  const char* message;
};

TEST_F(RelayCommandLineTest, MistakesGiveClearErrors) {
  // Each of the first two cases lacks one thing, so each meets one check. The first --frobnicate
  // case has no tokens either, yet the unknown option is what gets reported: mistakes in the flags
  // come before what is missing.
  const std::vector<CliError> cases = {
      {{"--subscriber-token", "r=s"}, "--cert and --key are required (qel_relay --generate-cert DIR makes a pair)"},
      {withIdentity({}), "no tokens: give --publisher-token, --subscriber-token or --token-file"},
      {withIdentity({"--port", "70000", "--subscriber-token", "r=s"}),
       "--port needs a whole number from 0 to 65535, not \"70000\""},
      {withIdentity({"--listen", "localhost", "--subscriber-token", "r=s"}),
       "--listen needs an IP address, not \"localhost\""},
      {withIdentity({"--fault", "crash", "--subscriber-token", "r=s"}),
       "--fault must be refuse-auth, silent, close-mid-record, bad-length or mid-gop-start, not \"crash\""},
      {withIdentity({"--refuse-above-version", "3", "--subscriber-token", "r=s"}),
       "--refuse-above-version needs a whole number from 1 to 2, not \"3\""},
      // Only the names listed: spdlog's own spellings and case are not taken.
      {withIdentity({"--log-level", "warning", "--subscriber-token", "r=s"}),
       "--log-level must be trace, debug, info, warn, error or off, not \"warning\""},
      {withIdentity({"--log-level=INFO", "--subscriber-token", "r=s"}),
       "--log-level must be trace, debug, info, warn, error or off, not \"INFO\""},
      {{"--cert", cert_, "--key", key_, "--subscriber-token"}, "--subscriber-token needs a value"},
      {withIdentity({"--frobnicate", "1"}), "unknown option \"--frobnicate\" (see --help)"},
      {withIdentity({"--subscriber-token", "r=s", "--frobnicate"}), "unknown option \"--frobnicate\" (see --help)"},
      {{"stray", "--cert", cert_, "--key", key_, "--subscriber-token", "r=s"},
       "unexpected argument \"stray\" (see --help)"},
  };
  for (const CliError& c : cases) {
    const auto command = parseRelayCommandLine(c.arguments);
    ASSERT_FALSE(command) << c.message;
    // Compared whole, so changing the wording of a message means changing it here too.
    EXPECT_EQ(command.error(), c.message);
  }
  const auto missing =
      parseRelayCommandLine({"--cert", "/nonexistent/cert.pem", "--key", key_, "--subscriber-token", "r=s"});
  ASSERT_FALSE(missing);
  // Just the prefix is fixed, which tells the user which flag named the unreadable file.
  EXPECT_TRUE(missing.error().starts_with("--cert: ")) << missing.error();
}

}  // namespace
}  // namespace qel::relay
