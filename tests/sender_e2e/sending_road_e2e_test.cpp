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
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/test_signal_source.hpp"
#include "platform/runtime/log.hpp"
#include "sender_e2e/sending_road_rig.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/transport_service.hpp"
#include "streamer/real_encoder_frames.hpp"
#include "support/log_capture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace sending_road_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using services::streamer::SendingRoad;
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

  transport::HybridTransportMode sessionMode() {
    return road_->orchestrator()->bitratePolicy().locked(
        [](const services::SessionBitratePolicy::State& state) { return state.activeTransportMode; });
  }

  test_support::LogCapture log_{platform::logger("qel.services.orchestrator")};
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

}  // namespace sending_road_e2e_test
}  // namespace qel::transport
