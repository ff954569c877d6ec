// The session's statistics and transport health tasks on virtual time, its
// tiers, keyframes and bitrate smoothing under the transport's mode changes,
// and the transport stamp of every encoded frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "session_orchestrator_rig.hpp"

namespace qel::services {
namespace session_orchestrator_loop_tests {

using namespace std::chrono_literals;
using core::TransportTier;
using test_orchestrator::linesStartingWith;
using test_orchestrator::OrchestratorRig;
using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::ScriptedVideoSource;
using transport::HybridTransportMode;
using TransportState = TransportSelector::TransportState;

TEST(SessionOrchestratorLoops, StatisticsFirstAtTenSecondsThenEveryFiveAndNothingWhileIdle) {
  for (const bool delivering : {true, false}) {
    SCOPED_TRACE(delivering);
    OrchestratorRig rig;
    std::atomic<int> snapshots{0};
    std::atomic<int> reports{0};
    SessionOrchestratorCallbacks callbacks;
    callbacks.onIntervalSnapshot = [&](const core::IntervalSnapshot&) { ++snapshots; };
    callbacks.onStatsUpdate = [&](const core::DiagnosticReport&) { ++reports; };
    rig.orchestrator->setCallbacks(callbacks);
    auto source = std::make_shared<ScriptedVideoSource>();
    source->delivering = delivering;
    ASSERT_TRUE(rig.orchestrator->start(source, nullptr, configAt(100)));
    // Virtual time jumps; the frames of each interval are real ones.
    const auto framesInInterval = [&] {
      if (delivering) {
        ASSERT_TRUE(eventually([&] { return rig.orchestrator->diagnostics()->intervalFramesSent.load() >= 2; }));
      }
    };

    framesInInterval();
    rig.loop.advance(9900ms);
    EXPECT_EQ(snapshots.load(), 0);
    rig.loop.advance(100ms);
    EXPECT_EQ(snapshots.load(), delivering ? 1 : 0);
    framesInInterval();
    rig.loop.advance(5s);
    EXPECT_EQ(snapshots.load(), delivering ? 2 : 0);
    EXPECT_EQ(reports.load(), snapshots.load());

    const auto stats = linesStartingWith(rig.log.messages(), "Stats: ");
    EXPECT_EQ(stats.size(), static_cast<std::size_t>(snapshots.load()));
    const std::regex line(R"(Stats: \d+\.\dfps \d+\.\dMbps cap=\d+\.\dms enc=\d+\.\dms send=\d+\.\dms )"
                          R"(peak_enc=\d+\.\dms drops=\d+)");
    for (const auto& text : stats) EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

TEST(SessionOrchestratorLoops, AnUnusableTierEscalatesEveryFiveSecondsUntilATierComesUp) {
  OrchestratorRig rig;
  ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
  auto& attempts = rig.orchestrator->diagnostics()->reconnectAttempts;

  rig.loop.advance(4900ms);
  EXPECT_EQ(attempts.load(), 0u);
  rig.loop.advance(100ms);
  EXPECT_EQ(attempts.load(), 1u);
  rig.loop.advance(10s);
  EXPECT_EQ(attempts.load(), 3u);
  EXPECT_EQ(linesStartingWith(rig.log.messages(), "Transport unhealthy, requesting escalation").size(), 3u);

  rig.orchestrator->handleTransportModeChange(HybridTransportMode::quicRelay);
  rig.loop.advance(10s);
  EXPECT_EQ(attempts.load(), 3u);

  // A stopped session's task ends at its next wake-up and leaves no timer.
  rig.orchestrator->stop();
  rig.loop.advance(10s);
  EXPECT_EQ(rig.loop.pendingTimers(), 0u);
  EXPECT_EQ(attempts.load(), 3u);
}

// A transport that has given up its last tier is asked to connect again at
// every health check while it stays disconnected, and no longer once it is
// back; one still connecting, one connected, or one with a tier left to
// fall back to is not asked.
TEST(SessionOrchestratorLoops, AStrandedTransportIsAskedToConnectAgainAtEveryHealthCheck) {
  using enum HybridTransportMode;
  struct Case {
    const char* name;
    core::SessionProfile profile;
    std::vector<HybridTransportMode> modes;
    int retries;  // in the first 10 s
  };
  const Case cases[] = {
      {"relay only, relay given up", core::SessionProfile::editorial(), {quicRelay, disconnected}, 2},
      {"relay only, still connecting", core::SessionProfile::editorial(), {connecting}, 0},
      {"relay only, connected", core::SessionProfile::editorial(), {quicRelay}, 0},
      {"direct then relay, both given up", core::SessionProfile::colour(), {quicP2P, disconnected}, 2},
      {"direct then relay, nothing tried yet", core::SessionProfile::colour(), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrchestratorRig rig(c.profile);
    std::atomic<int> retries{0};
    SessionOrchestratorCallbacks callbacks;
    callbacks.onTransportRetryNeeded = [&] { ++retries; };
    rig.orchestrator->setCallbacks(callbacks);
    ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
    for (const auto mode : c.modes) rig.orchestrator->handleTransportModeChange(mode);
    rig.loop.advance(10s);
    EXPECT_EQ(retries.load(), c.retries);
    EXPECT_EQ(linesStartingWith(rig.log.messages(), "No further transport tier").size(),
              static_cast<std::size_t>(c.retries));

    rig.orchestrator->handleTransportModeChange(quicRelay);
    rig.loop.advance(10s);
    EXPECT_EQ(retries.load(), c.retries) << "back on the relay";
  }
}

TEST(SessionOrchestratorLoops, ModeChangesMoveTiersForceKeyframesAndRestartSmoothing) {
  OrchestratorRig rig;  // colour: direct first, then relay
  ASSERT_TRUE(rig.orchestrator->enableAdaptiveBitrate(5'000'000, 1'000'000, 20'000'000));
  const auto adaptive = rig.orchestrator->adaptiveBitrate();
  const auto dirtySmoothing = [&] { adaptive->ingest(20, 10, 5, 30); };
  const auto smoothingRestarted = [&] { return adaptive->stats().smoothedLossPercent == 0; };

  // Without a session only the policy hears of the mode.
  dirtySmoothing();
  rig.orchestrator->handleTransportModeChange(HybridTransportMode::quicRelay);
  EXPECT_EQ(rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.activeTransportMode; }),
            HybridTransportMode::quicRelay);
  EXPECT_FALSE(smoothingRestarted());
  int keyframesQueued = 0;
  rig.orchestrator->encoderUpdateChannel()->drain([&](const core::EncoderUpdate& update) {
    keyframesQueued += std::holds_alternative<core::EncoderUpdate::ForceKeyframe>(update.value);
  });
  EXPECT_EQ(keyframesQueued, 0);

  // No pictures: every keyframe the encoder is asked for comes from a mode.
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;
  ASSERT_TRUE(rig.orchestrator->start(source, nullptr, configAt(100)));
  const auto selector = rig.orchestrator->transportSelector();
  ASSERT_NE(selector, nullptr);
  const auto encoder = rig.encoders.at(1);

  struct Step {
    HybridTransportMode mode;
    TransportState after;
    int keyframes;  // asked of the encoder so far
  };
  const Step steps[] = {
      {HybridTransportMode::connecting, {TransportTier::p2pQuic, false, false}, 0},
      {HybridTransportMode::quicRelay, {TransportTier::relayQuic, false, true}, 1},
      {HybridTransportMode::disconnected, {TransportTier::relayQuic, false, false}, 1},
      {HybridTransportMode::quicP2P, {TransportTier::p2pQuic, true, false}, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(transport::hybridTransportModeText(step.mode)));
    dirtySmoothing();
    rig.orchestrator->handleTransportModeChange(step.mode);
    EXPECT_EQ(selector->state(), step.after);
    EXPECT_TRUE(smoothingRestarted());
    EXPECT_EQ(rig.orchestrator->bitratePolicy().locked([](auto& state) { return state.activeTransportMode; }),
              step.mode);
    // A step that forced none shows at the next one that does: updates are
    // applied in order.
    EXPECT_TRUE(eventually([&] { return encoder->keyframeRequests.load() >= step.keyframes; }));
    EXPECT_EQ(encoder->keyframeRequests.load(), step.keyframes);
  }
  const auto tiers = linesStartingWith(rig.log.messages(), "Transport tier changed to: ");
  EXPECT_EQ(tiers.back(), "Transport tier changed to: p2p-quic");
}

TEST(SessionOrchestratorLoops, EveryEncodedFrameStampsTheActiveTier) {
  struct Case {
    core::SessionProfile profile;
    std::optional<HybridTransportMode> mode;
    std::uint8_t stamp;
  };
  const Case cases[] = {
      {core::SessionProfile::colour(), std::nullopt, 1},  // direct is the colour profile's first tier
      {core::SessionProfile::colour(), HybridTransportMode::quicRelay, 2},
      {core::SessionProfile::editorial(), std::nullopt, 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.stamp));
    // Outlives the rig: the session may hand on a frame until the rig stops it.
    std::atomic<int> frames{0};
    OrchestratorRig rig(test.profile);
    SessionOrchestratorCallbacks callbacks;
    callbacks.onVideoFrame = [&](const core::EncodedFrameData&) { ++frames; };
    rig.orchestrator->setCallbacks(callbacks);
    ASSERT_TRUE(rig.orchestrator->start(std::make_shared<ScriptedVideoSource>(), nullptr, configAt(100)));
    if (test.mode) rig.orchestrator->handleTransportModeChange(*test.mode);
    const int seen = frames.load();
    ASSERT_TRUE(eventually([&] { return frames.load() > seen + 1; }));
    EXPECT_EQ(rig.orchestrator->diagnostics()->transportMode.load(), test.stamp);
  }
}

}  // namespace session_orchestrator_loop_tests
}  // namespace qel::services
