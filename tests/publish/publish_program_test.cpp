// qel_publish as a process beside the relay program, as scripts/relay and
// scripts/publish run them: a live stream an in-process viewer reads, a
// clean stop on SIGTERM, and one-line errors with status 1 for a refused
// token and 2 for a bad argument.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/serial_queue.hpp"
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE
#include "service/local_service.hpp"
#endif
#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;


class PublishProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder_.path() / "cert"), "");
    port_ = test::freeLoopbackUdpPort();
    relay_ = std::make_unique<test::ChildProcess>(
        test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", port_), folder_.path() / "relay");
    ASSERT_TRUE(relay_->started());
  }

  void TearDown() override {
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    if (relay_) {
      relay_->signal(SIGTERM);
      EXPECT_EQ(relay_->wait(), 0) << relay_->err();
    }
  }

  std::string relayUrl() const { return "https://127.0.0.1:" + std::to_string(port_ - 1); }

  void startViewer() {
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
    receiver_ = std::make_unique<transport::QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::automatic,
                                                  .programmeFeedback = true},
        std::move(services));
    subscription_ = receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      if (frame.frameId == frames_) ++frames_;  // counts frames arriving in order from 0
    });
    receiver_->connect(relayUrl(), "dev-viewer", "dev");
    ASSERT_TRUE(test::eventually([&] { return receiver_->state() == transport::QUICRelayReceiverState::connected; }));
  }

  std::vector<std::string> publish(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{QEL_PUBLISH_PROGRAM, "--relay", relayUrl(), "--size", "320x180",
                                       "--threads", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  platform::gpu::testing::TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  // In-process relays of other suites name their own anchors there.
  test::TrustAnchorsRestorer anchors_;
  std::unique_ptr<test::ChildProcess> relay_;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::unique_ptr<transport::QUICRelayReceiver> receiver_;
  std::atomic<std::uint32_t> frames_{0};
  platform::Subscription subscription_;
};

TEST_F(PublishProgram, StreamsToAViewerStopsOnSigtermAndRefusesWithOneLine) {
  startViewer();
  // Real time until stopped: a viewer sees the frames, SIGTERM ends it cleanly.
  test::ChildProcess live(publish({}), folder_.path() / "live");
  ASSERT_TRUE(test::eventually([&] { return frames_ >= 40; })) << live.err();
  live.signal(SIGTERM);
  EXPECT_EQ(live.wait(), 0) << live.err();
  EXPECT_NE(live.out().find("frames 30 sent 30"), std::string::npos) << live.out();

  struct Refusal {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  const std::vector<Refusal> refusals{
      {{"--token", "not-the-token", "--duration", "1"}, 1, "refused the publisher"},
      {{"--codec", "mpeg2"}, 2, "unknown codec: mpeg2"},
      {{"--rate", "120"}, 2, "unknown rate: 120"},
      {{"--room-url", "qel-room://127.0.0.1:4446/dev"}, 2, "--room-url and --room-token go together"},
      {{"--room-url", "https://127.0.0.1:4446/dev", "--room-token", "t"}, 2, "not a room service URL"},
      {{"--room-url", "qel-room://192.0.2.1:4446/dev", "--room-token", "t"}, 2, "is not on this machine"},
      {{"--room-url", "qel-room://127.0.0.1:1/dev", "--room-token", "t"}, 1, "cannot join the room"},
  };
  for (const auto& refusal : refusals) {
    test::ChildProcess child(publish(refusal.arguments), folder_.path() / "refused");
    EXPECT_EQ(child.wait(), refusal.status) << refusal.message;
    const std::string err = child.err();
    EXPECT_NE(err.find(refusal.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

#ifdef QEL_TEST_HAVE_LOCAL_SERVICE
// Through the service: the streamer connect's refusal, and a room the
// publisher then cannot use, are each one line with status 1, and the key
// is in no output, whether given on the command line or in the environment.
TEST_F(PublishProgram, ThroughTheServiceRefusalsAreOneLineWithoutTheKey) {
  constexpr std::string_view kWrongKey = "sk-wrong-key-4711";
  constexpr std::string_view kKey = "sk-publish-key-0815";
  service::LocalServiceOptions options;
  service::ServiceRoom noRoomService;
  noRoomService.key = "dev";
  noRoomService.relayURL = relayUrl();
  service::ServiceRoom unreachable = noRoomService;
  unreachable.key = "far";
  unreachable.serverURL = "qel-room://127.0.0.1:1/far";
  service::ServiceRoom noRelay;
  noRelay.key = "dry";
  noRelay.serverURL = "qel-room://127.0.0.1:1/dry";
  options.rooms.rooms = {noRoomService, unreachable, noRelay};
  options.rooms.streamerKeys = {{std::string(kKey), {"*"}}};
  auto started = service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  const auto& localService = *started;

  struct Case {
    std::string room;
    std::optional<std::string_view> lineKey;
    std::optional<std::string_view> environmentKey;
    std::string message;
  };
  const std::vector<Case> cases{
      {"dev", kWrongKey, std::nullopt, "Invalid streamer key"},
      {"dev", std::nullopt, kWrongKey, "Invalid streamer key"},
      {"dev", kKey, std::nullopt, "the service's room cannot be used: not a room service URL"},
      {"far", std::nullopt, kKey, "cannot join the room"},
      {"dry", kKey, std::nullopt, "the service's room dry has no relay for the streamer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--service", localService->baseURL(), "--room-key", c.room, "--duration", "1"};
    if (c.lineKey) arguments.insert(arguments.end(), {"--streamer-key", std::string(*c.lineKey)});
    std::optional<test::ScopedEnvironmentVariable> environment;
    if (c.environmentKey) environment.emplace("QEL_STREAMER_KEY", std::string(*c.environmentKey));
    test::ChildProcess child(publish(arguments), folder_.path() / "through-service");
    environment.reset();
    EXPECT_EQ(child.wait(), 1) << c.message;
    const std::string err = child.err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const auto key : {kWrongKey, kKey}) EXPECT_EQ((child.out() + err).find(key), std::string::npos) << err;
  }
}
#endif

}  // namespace
}  // namespace qel::publish
