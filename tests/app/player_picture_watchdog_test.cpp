// The picture watchdog as the statistics task samples it, on virtual time:
// a relay receiver connected to a scripted relay through in-memory QUIC on
// the view model's ManualExecutor, pictures counted by hand. Keyframes
// asked for once per stall, reconnects through the receiver's stall check
// with their reasons and limits, the silent-relay probe, a fresh watchdog
// per pipeline; and the statistics' receiver totals across a counter reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "app/base/player_picture_watchdog.hpp"
#include "app/session/player_transport_sample.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/support/idle_display_link.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/session/player_session.hpp"
#include "app_test_support.hpp"
#include "core/session_diagnostics.hpp"
#include "media/media_playback_clock.hpp"
#include "media/video_presenter.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/receivers/relay/receiver_fixture.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using transport::ProgrammeReconnectReason;
using transport::QUICRelayReceiverState;

// ---- Totals over a receiver's runs ----

TEST(ConnectionCounterTotalTest, ATotalNeverGoesDownWhenItsCounterStartsAgain) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> totals;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"one run", {0, 3, 3, 9}, {0, 3, 3, 9}},
      {"restarts", {3, 5, 2, 4, 0, 0, 7}, {3, 5, 7, 9, 9, 9, 16}},
      {"restart to the same count is not seen", {4, 4}, {4, 4}},
      {"saturates", {kMax - 1, 5}, {kMax - 1, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCounterTotal total;
    std::vector<std::uint64_t> seen;
    for (const auto count : c.counts) seen.push_back(total.add(count));
    EXPECT_EQ(seen, c.totals);
  }
}

// ---- The watchdog through the statistics task ----

class WatchdogIdleDecoder final : public media::PlayerVideoDecoder {
 public:
  asio::awaitable<Result> decode(codecs::DecoderInputFrame) override {
    co_return std::unexpected(
        codecs::VideoDecoderError(codecs::DecodingError{codecs::DecodingError::Kind::decodeFailed}));
  }
  void reset() override {}
  asio::awaitable<std::optional<codecs::VideoDecoderRuntimeDiagnostics>> runtimeDiagnostics() override {
    co_return std::nullopt;
  }
};

class PictureWatchdogTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = rig.runtime();
    runtime.makeVideoDecoder = [](const codecs::DecoderConfig&) { return std::make_shared<WatchdogIdleDecoder>(); };
    model = test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    generation = pipeline->start(attempt, std::make_shared<test::IdleDisplayLink>());
    model->session().setActiveConnectionAttempt(attempt);

    transport::QUICRelayReceiverServices services;
    services.mainLoop = rig.loop.get();
    // Not owning: a timer of the receiver's connection still pending when
    // the test ends would otherwise keep the loop and the receiver alive.
    services.networkLoop = std::shared_ptr<platform::RunLoop>(rig.loop.get(), [](platform::RunLoop*) {});
    services.dialer = dialer;
    services.relayV2Switch = false;
    services.unitDraw = [] { return 0.5; };  // no jitter: reconnects 1 s, 2 s ... after the verdict
    services.makePathMonitor = [] { return nullptr; };
    services.makeNativeAdapter = [](transport::NativeRelayQueuePolicy) { return nullptr; };
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    receiver = std::make_shared<transport::QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::orderedStream,
                                                  .programmeFeedback = true},
        std::move(services));
    receiver->setOnStateChange([this](QUICRelayReceiverState state) {
      if (state == QUICRelayReceiverState::reconnecting) reconnectsAt.push_back(now());
    });
    receiver->setOnFailure(
        [this](const transport::QELTransportFailure& failure) { failures.push_back(failure.message); });
    model->session().state().quicRelayReceiver = receiver;
    model->mainState().requestKeyframeForDecodeRecovery = [this] { ++keyframeRequests; };
    receiver->connect("https://127.0.0.1:4443", "viewer-token", "room-1");
    rig.loop->advance(100ms);
    ASSERT_EQ(receiver->state(), QUICRelayReceiverState::connected);
    model->session().startStatsTask(generation, attempt);
  }
  void TearDown() override {
    if (model->session().state().statsTask) model->session().state().statsTask->cancel();
    model->session().state().quicRelayReceiver.reset();
    receiver.reset();
    pipeline.reset();
    rig.loop->runUntilIdle();
  }

  double now() const {
    return std::chrono::duration<double>(rig.loop->clocks().monotonicNow().time_since_epoch()).count();
  }

  // Tenths of a second of virtual time; each tenth a picture when playing,
  // and a record from the relay at each half second when it sends.
  void run(double seconds, bool pictures, bool records) {
    const auto tenths = static_cast<int>(seconds * 10 + 0.5);
    for (int i = 0; i < tenths; ++i) {
      if (pictures) presentOne();
      if (records && ++tenth % 10 == 5 && relay.last() && relay.last()->accepted) relay.sendV1({0x02, 0x00});
      rig.loop->advance(100ms);
    }
  }

  // A picture through the presenter's hand-off and a refresh that shows the
  // one due (from the third on: the playback clock's latency is 0.2 s).
  void presentOne() {
    auto& presenter = model->videoRoad().presenter();
    const auto ticket = presenter.issueTicket(pipeline->generation(), attempt);
    ASSERT_TRUE(ticket);
    auto picture =
        platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2).value();
    presenter.accept(*ticket, std::move(picture), platform::MediaTime(pictureUs, 1'000'000),
                     pipeline->clock()->hostNow(), std::nullopt);
    pictureUs += 100'000;
    presenter.tick(pipeline->generation(), attempt, {});
  }

  PlayerPictureWatchdog watchdog() {
    return model->videoRoad().state().with([](PlayerVideoState& video) { return video.pictureWatchdog; });
  }

  test::ViewModelRig rig;
  transport::testing::ScriptedRelay relay;
  std::shared_ptr<transport::testing::MemorySubscriberDialer> dialer =
      std::make_shared<transport::testing::MemorySubscriberDialer>(*rig.loop, relay);
  std::shared_ptr<test::PlayerModelParts> model;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  int keyframeRequests = 0;
  int tenth = 0;
  std::int64_t pictureUs = 0;
  std::vector<double> reconnectsAt;
  std::vector<std::string> failures;
};

TEST_F(PictureWatchdogTaskTest, TrafficWithoutPicturesAsksForOneKeyframeThenReconnectsAsAPictureStall) {
  run(3, true, true);  // the last picture counts on the sample at 3 s
  const double frozen = now();
  EXPECT_EQ(keyframeRequests, 0);
  run(1.5, false, true);
  EXPECT_EQ(keyframeRequests, 0);
  run(1, false, true);  // 2 s without a picture
  EXPECT_EQ(keyframeRequests, 1);
  run(5, false, true);  // 7.5 s: records keep coming, so the relay is alive; once per stall
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(reconnectsAt.empty());
  run(1, false, true);  // 8 s of traffic without a picture or a video frame
  ASSERT_EQ(reconnectsAt.size(), 1U);
  EXPECT_NEAR(reconnectsAt[0] - frozen, 8.0, 0.15);
  EXPECT_EQ(failures.back(), "Picture stalled. Reconnecting to the media relay.");
  run(2, false, true);
  EXPECT_EQ(receiver->state(), QUICRelayReceiverState::connected);
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::pictureStall), 1);
  // The sample after the new connection is a first sample: no keyframe yet.
  EXPECT_EQ(keyframeRequests, 1);
}

TEST_F(PictureWatchdogTaskTest, ASilentRelayIsProbedOnceThenLeftToTheThirtyFiveSecondLimit) {
  run(3, true, true);
  const double frozen = now();
  run(7.5, false, false);  // the keyframe request at 2 s, then 5.5 s of silence
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(reconnectsAt.empty());
  run(1, false, false);  // 6 s of silence after the request: the relay is gone
  ASSERT_EQ(reconnectsAt.size(), 1U);
  EXPECT_NEAR(reconnectsAt[0] - frozen, 8.0, 0.15);
  EXPECT_EQ(failures.back(), "No programme packets arrived. Reconnecting to the media relay.");

  // Connected again, still silent, still no picture: a new keyframe request,
  // but no second probe; the silent limit of 35 s decides.
  run(4, false, false);
  EXPECT_EQ(receiver->state(), QUICRelayReceiverState::connected);
  EXPECT_EQ(keyframeRequests, 2);
  run(29, false, false);
  EXPECT_EQ(reconnectsAt.size(), 1U);
  run(5, false, false);
  ASSERT_EQ(reconnectsAt.size(), 2U);
  EXPECT_GE(reconnectsAt[1] - reconnectsAt[0], 35.0);
  EXPECT_LE(reconnectsAt[1] - reconnectsAt[0], 37.1);

  // Pictures again: the next stall is probed again.
  run(3, true, true);
  EXPECT_EQ(receiver->reconnectReasons().at(ProgrammeReconnectReason::relaySilent), 2);
  run(9, false, false);
  EXPECT_EQ(reconnectsAt.size(), 3U);
}

TEST_F(PictureWatchdogTaskTest, PicturesKeepTheWatchdogQuietAndANewPipelineStartsAFreshOne) {
  run(12, true, false);  // pictures without relay records (an idle receiver path)
  EXPECT_EQ(keyframeRequests, 0);
  EXPECT_TRUE(reconnectsAt.empty());
  run(2.5, false, false);
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(watchdog().recovery().requestedKeyframe);

  pipeline->stop();
  pipeline->start(attempt, std::make_shared<test::IdleDisplayLink>());
  EXPECT_EQ(watchdog().recovery(), transport::ProgrammePictureRecovery{});
}

TEST_F(PictureWatchdogTaskTest, ReceiverTotalsStayMonotonicWhenTheReceiverCountsAgain) {
  // Pictures that are no keyframes: the receiver drops them while it waits.
  const auto dropped = [this](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t id = from; id < from + count; ++id)
      relay.sendV1(transport::receivertest::videoRecord(id, false));
  };
  dropped(1, 3);
  run(1.5, true, false);
  const auto first = model->published().playbackStats.value().drops.keyframeWait;
  EXPECT_EQ(first, 3U);

  // Connected anew: its counters start again from 0.
  receiver->disconnect();
  receiver->connect("https://127.0.0.1:4443", "viewer-token", "room-1");
  rig.loop->advance(100ms);
  ASSERT_EQ(receiver->state(), QUICRelayReceiverState::connected);
  run(1, true, false);
  EXPECT_EQ(model->published().playbackStats.value().drops.keyframeWait, 3U);
  dropped(10, 2);
  run(1, true, false);
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().framesDroppedWaitingForKeyframe, 2U);
  EXPECT_EQ(model->published().playbackStats.value().drops.keyframeWait, 5U);
}

}  // namespace
}  // namespace qel::app
