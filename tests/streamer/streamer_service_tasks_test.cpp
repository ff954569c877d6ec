// The service session's tasks for a running stream, against the local
// service over loopback and real TLS: the publisher token of a refresh (the
// service issues eight-second credentials, so the first refresh falls due
// within three seconds) reaches the sender's transport on its main loop,
// and a window sampled from the session's counters and the sender reaches
// the service, with the encoder's configuration, the source's rate and the
// viewers present.
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/session_diagnostics.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "service/local_service.hpp"
#include "services/curl_http_transport.hpp"
#include "services/service_error.hpp"
#include "services/streamer/streamer_service_session.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_config.hpp"

namespace qel::services::streamer {
namespace {

using namespace std::chrono_literals;
using service::ServiceEndpoint;

constexpr std::string_view kStreamerKey = "sk-streamer-tasks-0815";

// Runs the fixture's loop until `done`, within a minute (a bound, not a
// timing).
template <class Done>
bool runUntil(platform::ManualExecutor& loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  for (;;) {
    loop.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class StreamerServiceTasksTest : public transport::hybrid_fakes::HybridRoomFixture {
 protected:
  void SetUp() override {
    service::ServiceRoom brief;
    brief.key = "brief";
    brief.relayURL = "https://127.0.0.1:4443";
    brief.credentialLifetimeSeconds = 8;
    service::LocalServiceOptions options;
    options.rooms.rooms = {brief};
    options.rooms.streamerKeys = {{std::string(kStreamerKey), {"brief"}}};
    auto started = service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    localService_ = std::move(*started);
  }
  void TearDown() override {
    if (session_) session_->stop();
  }

  std::unique_ptr<service::LocalService> localService_;
  platform::SerialQueue queue_{"qel.test.streamer-tasks"};
  std::shared_ptr<StreamerServiceSession> session_;
};

TEST_F(StreamerServiceTasksTest, ARefreshedTokenReachesTheTransportAndTheStreamsWindowsReachTheService) {
  StreamerServiceSession::Options options;
  options.serviceURL = localService_->baseURL();
  options.streamerKey = std::string(kStreamerKey);
  options.roomKey = "brief";
  // Due at once instead of on the ten-second grid.
  options.nextQualitySample = [](platform::WallClock::time_point now) { return now + 10ms; };
  session_ = StreamerServiceSession::create(queue_, std::make_shared<CurlHttpTransport>(), std::move(options));
  const auto connected = session_->connect();
  ASSERT_TRUE(connected) << describe(connected.error());
  ASSERT_TRUE(connected->relayPublisherToken);
  const std::string first = *connected->relayPublisherToken;

  transport::HybridTransportConfig config;
  config.disableP2P = true;
  config.relayPublisherToken = first;
  host = makeTransport("host", config);
  const auto sender = transport::HybridStreamSender::make(members.at("host").room,
                                                          transport::SenderConfig::editorialSession(), host, loop);
  core::VideoEncoderConfig encoder;
  encoder.codec = core::VideoCodec::h264;
  encoder.width = 320;
  encoder.height = 180;
  encoder.frameRate = 25;
  encoder.bitrate = 1'000'000;
  const auto diagnostics = std::make_shared<core::SessionDiagnostics>();
  StreamerServiceTasks tasks(session_, {.sender = sender,
                                        .diagnostics = diagnostics,
                                        .config = [encoder] { return encoder; },
                                        .sourceFps = [] { return std::optional<double>(29.97); }});

  ASSERT_TRUE(runUntil(loop, [&] { return host->orchestrator()->config.relayPublisherToken != first; }));
  ASSERT_TRUE(session_->room());
  EXPECT_EQ(host->orchestrator()->config.relayPublisherToken, session_->room()->relayPublisherToken);
  ASSERT_TRUE(runUntil(loop, [&] { return !localService_->requests(ServiceEndpoint::sessionQuality).empty(); }));
  tasks.stop();

  const auto body = localService_->requests(ServiceEndpoint::sessionQuality).front().json().value();
  const auto& window = body["window"];
  EXPECT_EQ(window["signal"]["codec"], "h264");
  EXPECT_EQ(window["signal"]["width"], 320);
  EXPECT_EQ(window["metrics"]["target_fps"], 25.0);
  EXPECT_EQ(window["metrics"]["target_kbps"], 1000.0);
  EXPECT_EQ(window["metrics"]["source_fps"], 29.97);
  EXPECT_EQ(window["metrics"]["viewers"], static_cast<double>(sender->viewerParticipants().size()));
  EXPECT_EQ(body["room_key"], "brief");
}

}  // namespace
}  // namespace qel::services::streamer

#endif
