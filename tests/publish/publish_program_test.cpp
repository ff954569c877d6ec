// qel_publish as a process beside the relay program, as scripts/relay and
// scripts/publish run them: a live stream an in-process viewer reads, a
// clean stop on SIGTERM, one-line errors with status 1 for a refused
// token and 2 for a bad argument, and a healthy session's report.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"
#include "platform/runtime/serial_queue.hpp"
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

TEST_F(PublishProgram, AHealthyRunOnTheRelayNeedsNoReconnection) {
  // The session's report is written where the program's temporary files go.
  const auto reports = folder_.path() / "reports";
  std::filesystem::create_directories(reports);
  std::optional<test::ScopedEnvironmentVariable> temporaryFolder;
  temporaryFolder.emplace("TMPDIR", reports.string());
  test::ChildProcess run(publish({"--duration", "8", "--quiet", "--log-level", "info"}), folder_.path() / "healthy");
  temporaryFolder.reset();
  ASSERT_EQ(run.wait(), 0) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("Session stopped, report written to"), std::string::npos) << err;
  EXPECT_EQ(err.find("Transport unhealthy"), std::string::npos) << err;

  std::vector<std::filesystem::path> written;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) {
    if (entry.path().filename().string().starts_with("qel-session-")) written.push_back(entry.path());
  }
  ASSERT_EQ(written.size(), 1U);
  std::ifstream file(written.front());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto report = platform::parseJson(text);
  ASSERT_TRUE(report.has_value()) << text;
  ASSERT_TRUE(report->contains("reconnectAttempts")) << text;
  EXPECT_EQ((*report)["reconnectAttempts"], 0) << text;
  EXPECT_GT((*report)["totalFramesSent"].get<std::uint64_t>(), 0U) << text;
}

}  // namespace
}  // namespace qel::publish
