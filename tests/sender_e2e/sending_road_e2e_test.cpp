// A sending road over real loopback QUIC: the test signal -> the road's
// session orchestrator with the real H.264 encoder -> the stream sender the
// road's transport service makes in the room -> the local relay -> a relay
// receiver. The orchestrator's periodic tasks run on virtual time.
//
// The relay is connected before the session starts, so its mode reaches
// the session only through the road's replay: frames are stamped for the
// relay and the health task finds the relay tier usable. A relay gone for
// good is asked for again through the transport service. An editorial
// room's road opens no direct side. A source's loss ends the road once.
// The viewer's quality reports move the encoder's target when the road
// adapts its bitrate, and change nothing when it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/test_signal_source.hpp"
#include "platform/runtime/log.hpp"
#include "sender_e2e/sending_road_rig.hpp"
#include "services/streamer/adaptive_bitrate_controller.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/session_bitrate_policy.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/transport_service.hpp"
#include "streamer/real_encoder_frames.hpp"
#include "support/log_capture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace sending_road_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using services::AdaptiveBitrateController;
using services::streamer::SendingRoad;
using services::streamer::SendingRoadAdaptiveBitrate;
using services::streamer::SendingRoadEnd;
using services::streamer::SendingSource;
using services::streamer::SendingSourceSignals;
using test_video_pipeline::realConfig;

constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 180;

class SendingRoadE2ETest : public SendingRoadRig {
 protected:
  // The test signal, live, without sound; `signals` gets what its kind
  // would tell the road.
  SendingSource testSignal(SendingSourceSignals* signals = nullptr) {
    auto video = realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8, kWidth,
                            kHeight, 2'000'000);
    SendingSource source;
    source.video = std::make_shared<capture::TestSignalSource>(capture::TestSignalPattern::smpteBars, kWidth, kHeight,
                                                               25.0, video);
    source.videoConfig = video;
    source.description = "test signal";
    if (signals) source.connect = [signals](SendingSourceSignals given) { *signals = std::move(given); };
    return source;
  }

  // The bitrates the encoder confirmed from here on.
  void watchEncoderBitrate() {
    auto callbacks = road_->orchestrator()->callbacks();
    callbacks.onEffectiveBitrateChanged = [this](std::int64_t bitrateBps, const std::string&) {
      const std::lock_guard lock(mutex_);
      encoderBitrates_.push_back(bitrateBps);
    };
    road_->orchestrator()->setCallbacks(std::move(callbacks));
  }
  std::optional<std::int64_t> encoderBitrate() {
    const std::lock_guard lock(mutex_);
    if (encoderBitrates_.empty()) return std::nullopt;
    return encoderBitrates_.back();
  }
  std::optional<std::int64_t> lastEncoderBitrateScheduled() {
    return road_->orchestrator()->bitratePolicy().locked(
        [](const services::SessionBitratePolicy::State& state) { return state.lastEncoderBitrateBps; });
  }

  struct Reception {
    double lossPercent = 0;
    double jitterMs = 5;
    double throughputMbps = 0;
    int bufferLevel = 0;
  };
  // The viewer's report on the control topic.
  void say(const Reception& reception) {
    sendControl(
        fmt::format(
            R"({{"type":"quality-report","jitterMs":{},"throughputMbps":{},"packetLossPercent":{},"bufferLevel":{}}})",
            reception.jitterMs, reception.throughputMbps, reception.lossPercent, reception.bufferLevel),
        road_->sender()->topics().control);
  }
  // The report, once the controller took it: every report of these tests
  // moves a smoothed value or the target.
  AdaptiveBitrateController::Stats report(const AdaptiveBitrateController& adaptive, const Reception& reception) {
    const auto before = adaptive.stats();
    say(reception);
    EXPECT_TRUE(eventually([&] { return adaptive.stats() != before; }));
    return adaptive.stats();
  }

  transport::HybridTransportMode sessionMode() {
    return road_->orchestrator()->bitratePolicy().locked(
        [](const services::SessionBitratePolicy::State& state) { return state.activeTransportMode; });
  }

  test_support::LogCapture log_{platform::logger("qel.services.orchestrator")};
  std::vector<std::int64_t> encoderBitrates_;  // mutex_
};

TEST_F(SendingRoadE2ETest, TheRelayReachedBeforeTheStartIsTheSessionsTierAndIsAskedForAgainWhenLost) {
  // A colour session's first tier is the direct path: until the session
  // hears of the relay it would stamp its frames direct.
  open(core::SessionType::colour);
  ASSERT_EQ(road_->sender()->transportMode(), HybridTransportMode::quicRelay) << "connected before the start";
  ASSERT_TRUE(road_->start(testSignal()));
  ASSERT_TRUE(eventually([&] { return framesReceived() >= 10; }));

  // The mode came before the session started and was handed to it after.
  EXPECT_EQ(sessionMode(), HybridTransportMode::quicRelay);
  EXPECT_EQ(road_->orchestrator()->diagnostics()->transportMode.load(), 2) << "stamped for the relay";
  auto& attempts = road_->orchestrator()->diagnostics()->reconnectAttempts;
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 0U) << "a usable relay tier";
  EXPECT_EQ(std::ranges::count(log_.messages(), std::string("Transport unhealthy, requesting escalation")), 0);

  // The relay goes for good; once it is back nothing connects by itself
  // until the health task asks the transport service to try again.
  dialer_->refusing = true;
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return sessionMode() == HybridTransportMode::disconnected; }));
  dialer_->refusing = false;
  ASSERT_TRUE(relay_->restart().has_value());
  receiver_->disconnect();
  receiver_->connect(relay_->receiverUrl(), kViewerToken, kRoom);
  ASSERT_TRUE(eventually([&] { return receiver_->state() == QUICRelayReceiverState::connected; }));
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 1U);
  ASSERT_TRUE(eventually([&] { return sessionMode() == HybridTransportMode::quicRelay; }));
  const auto framesAtReturn = framesReceived();
  EXPECT_TRUE(eventually([&] { return framesReceived() >= framesAtReturn + 5; }));
}

TEST_F(SendingRoadE2ETest, TheRoomsTypeDecidesWhetherTheSenderOpensADirectSide) {
  struct Case {
    core::SessionType type;
    bool direct;
  };
  for (const auto& [type, direct] :
       {Case{core::SessionType::editorial, false}, Case{core::SessionType::colour, true}}) {
    SCOPED_TRACE(direct ? "colour" : "editorial");
    open(type);
    EXPECT_EQ(road_->sender()->transport()->config().disableP2P, !direct);
    EXPECT_EQ(road_->orchestrator(), nullptr) << "no session before the start";
    if (!direct) {
      ASSERT_TRUE(road_->start(testSignal()));
      ASSERT_TRUE(eventually([&] { return framesReceived() >= 5; }));
      EXPECT_EQ(road_->orchestrator()->profile().type, core::SessionType::editorial);
      EXPECT_EQ(road_->sender()->transport()->currentDirectTransport(), nullptr);
    }
    road_->stop();
    road_.reset();
  }
}

TEST_F(SendingRoadE2ETest, ALostSourceEndsTheRoadOnceWithAFailure) {
  open(core::SessionType::editorial);
  SendingSourceSignals signals;
  ASSERT_TRUE(road_->start(testSignal(&signals)));
  ASSERT_TRUE(signals.lost);
  EXPECT_EQ(road_->waitUntilEnded(0s), std::nullopt);

  signals.lost("unplugged");
  signals.lost("unplugged again");
  signals.ended();
  const SendingRoadEnd expected{1, "test signal was lost: unplugged"};
  EXPECT_EQ(road_->waitUntilEnded(1min), expected);
  road_->stop();
  EXPECT_EQ(road_->end(), expected);
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(ends_, std::vector{expected});
}

TEST_F(SendingRoadE2ETest, TheViewersQualityReportsMoveTheEncodersTargetWithinTheControllersHolds) {
  // The session's time stands still unless the test moves it: a change that
  // waits for the hold waits for the test.
  constexpr std::int64_t kAsked = 2'000'000;
  open(core::SessionType::editorial,
       SendingRoadAdaptiveBitrate{.initialBps = kAsked, .floorBps = 500'000, .ceilingBps = kAsked});
  ASSERT_TRUE(road_->start(testSignal()));
  ASSERT_TRUE(eventually([&] { return framesReceived() >= 5; }));
  watchEncoderBitrate();
  const auto adaptive = road_->orchestrator()->adaptiveBitrate();
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->stats().targetBps, kAsked);
  EXPECT_EQ(adaptive->stats().floorBps, 500'000);

  // 10 % loss at the target's throughput is severe: cut to 75 % at once.
  const Reception lossy{.lossPercent = 10, .jitterMs = 5, .throughputMbps = 2.0, .bufferLevel = 0};
  auto stats = report(*adaptive, lossy);
  EXPECT_EQ(stats.totalDownshifts, 1);
  EXPECT_EQ(stats.targetBps, kAsked * 3 / 4);
  EXPECT_EQ(lastEncoderBitrateScheduled(), kAsked * 3 / 4);
  EXPECT_TRUE(eventually([&] { return encoderBitrate() == kAsked * 3 / 4; })) << encoderBitrate().value_or(0);

  // Clean reports: the smoothed loss falls through stress (urgent cuts,
  // held moderate ones) to clean; every probe upward is held while no time
  // passes, and so is one 0.7 s after the last change (any three clean
  // reports in a row hold one probe).
  const Reception clean{.lossPercent = 0, .jitterMs = 5, .throughputMbps = 2.0, .bufferLevel = 0};
  for (int i = 0; i < 20; ++i) stats = report(*adaptive, clean);
  EXPECT_LT(stats.smoothedLossPercent, 0.3) << "clean";
  EXPECT_EQ(stats.totalUpshifts, 0);
  tasks_.advance(700ms);
  for (int i = 0; i < 3; ++i) stats = report(*adaptive, clean);
  EXPECT_EQ(stats.totalUpshifts, 0);
  const auto held = stats.targetBps;
  EXPECT_LT(held, kAsked * 3 / 4);
  EXPECT_TRUE(eventually([&] { return encoderBitrate() == held; })) << encoderBitrate().value_or(0);

  // At the hold's end the next probe raises it by its step (12 % of the
  // ceiling, at least 500 kb/s).
  tasks_.advance(50ms);
  for (int i = 0; i < 3 && stats.totalUpshifts == 0; ++i) stats = report(*adaptive, clean);
  EXPECT_EQ(stats.totalUpshifts, 1);
  EXPECT_EQ(stats.targetBps, std::min(held + 500'000, kAsked));
  EXPECT_TRUE(eventually([&] { return encoderBitrate() == stats.targetBps; })) << encoderBitrate().value_or(0);
}

TEST_F(SendingRoadE2ETest, WithoutAdaptiveBitrateTheViewersQualityReportsChangeNothing) {
  open(core::SessionType::editorial);
  ASSERT_TRUE(road_->start(testSignal()));
  ASSERT_TRUE(eventually([&] { return framesReceived() >= 5; }));
  EXPECT_EQ(road_->orchestrator()->adaptiveBitrate(), nullptr);
  for (int i = 0; i < 3; ++i) say({.lossPercent = 10, .jitterMs = 5, .throughputMbps = 2.0, .bufferLevel = 0});
  // The viewer's messages are handled in order: once its capability report
  // reached the session, so had the quality reports.
  sendControl(R"({"type":"codec-capabilities","hevcRext444":"none","hevcRext422":"none",)"
              R"("hevcMain10":"none","hevcMain":"hardware","h264":"hardware"})",
              road_->sender()->topics().control);
  ASSERT_TRUE(eventually([&] {
    return road_->orchestrator()->bitratePolicy().locked([](const services::SessionBitratePolicy::State& state) {
      return state.negotiatedViewerCapabilities.has_value();
    });
  }));
  EXPECT_EQ(lastEncoderBitrateScheduled(), 2'000'000);
  EXPECT_EQ(road_->orchestrator()->videoPipeline()->encoderConfig().bitrate, 2'000'000);
}

}  // namespace sending_road_e2e_test
}  // namespace qel::transport
