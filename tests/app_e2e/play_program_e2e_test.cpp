// qel_play, the headless player, as a program against the local service,
// relay and publisher on 127.0.0.1: ended by --seconds, or by SIGTERM while
// it joins (its decoder probe may still be running then), it disconnects
// and returns from main with every static destructor run. Exit status 0
// says so; in the sanitizer build LeakSanitizer checks the program's end
// and would end it with another status.
#include <gtest/gtest.h>

#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM)

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The service, the relay and the publisher for one room "dev".
class PlayProgramRoad {
 public:
  PlayProgramRoad() {
    if (const char* earlier = std::getenv("XDG_DATA_HOME")) earlierDataHome_ = earlier;
    setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    const auto cert = folder_.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    const auto relayPort = qel::test::freeLoopbackUdpPort();
    const auto relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    std::ofstream(folder_.path() / "rooms.json")
        << R"({"rooms":[{"key":"dev","name":"Play room","live":true,"stream_codes":["1234"],"relay_room":"dev",)"
        << R"("server_url":"loopback://room-service/dev","relay_url":")" << relayURL << R"("}]})";
    const auto tokens = folder_.path() / "relay-tokens";
    service_ = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_SERVICE_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--rooms",
                                 (folder_.path() / "rooms.json").string(), "--port", "0", "--token-file",
                                 tokens.string()},
        folder_.path() / "service");
    if (!qel::test::eventually(
            [&] { return service_->out().contains("listening on ") && std::filesystem::exists(tokens); }, 60s))
      return;
    const auto out = service_->out();
    const auto from = out.find("listening on ") + 13;
    serviceURL_ = out.substr(from, out.find_first_of(",\n", from) - from);
    relay_ = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_RELAY_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--port", std::to_string(relayPort),
                                 "--token-file", tokens.string(), "--publisher-token", "dev=dev-publisher",
                                 "--log-level", "warn"},
        folder_.path() / "relay");
    publisher_ = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_PUBLISH_PROGRAM, "--relay", relayURL, "--room", "dev", "--token",
                                 "dev-publisher", "--codec", "h264", "--size", "320x180", "--rate", "30",
                                 "--threads", "1", "--quiet"},
        folder_.path() / "publish");
  }

  ~PlayProgramRoad() {
    for (auto* child : {publisher_.get(), relay_.get(), service_.get()}) {
      if (!child) continue;
      child->signal(SIGTERM);
      child->wait(20s);
    }
    if (earlierDataHome_) {
      setenv("XDG_DATA_HOME", earlierDataHome_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  bool ready() const { return !serviceURL_.empty() && relay_->started() && publisher_->started(); }
  std::string why() const { return service_ ? service_->err() : "no relay certificate"; }

  std::unique_ptr<qel::test::ChildProcess> play(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{QEL_PLAY_PROGRAM, "--service",     serviceURL_, "--room-key",
                                       "dev",            "--stream-code", "1234",      "--no-audio"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_.path() / name);
  }

 private:
  platform::gpu::testing::TemporaryFolder folder_;
  qel::test::TrustAnchorsRestorer anchors_;
  std::optional<std::string> earlierDataHome_;
  std::string serviceURL_;
  std::unique_ptr<qel::test::ChildProcess> service_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
};

TEST(PlayProgramEndToEnd, EndsWithStatusZeroAfterItsSecondsAndOnSigtermWhileJoining) {
  PlayProgramRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  {
    SCOPED_TRACE("--seconds 2");
    const auto play = road.play("play-seconds", {"--seconds", "2"});
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
    EXPECT_TRUE(play->out().contains("stopping: --seconds")) << play->out();
  }
  {
    SCOPED_TRACE("SIGTERM at the first state");
    const auto play = road.play("play-sigterm", {});
    ASSERT_TRUE(qel::test::eventually([&] { return play->out().contains("state: "); }, 120s)) << play->err();
    play->signal(SIGTERM);
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
    EXPECT_TRUE(play->out().contains("stopping: SIGTERM")) << play->out();
  }
}

}  // namespace
}  // namespace qel::app

#endif
