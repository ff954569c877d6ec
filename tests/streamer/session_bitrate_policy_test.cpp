// The sending session's bitrate policy: the ceilings that bound the
// operator's bitrate, when the encoder is told, and the adaptive bitrate
// controller coupled to it. Updates are read from the encoder's channel, log
// lines from the orchestrator's logger.
#include "services/streamer/session_bitrate_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::services {
namespace session_bitrate_policy_test {

using core::EncoderUpdate;
using transport::HybridTransportMode;
using State = SessionBitratePolicy::State;
using Change = std::pair<std::int64_t, std::string>;

// Exercises the policy that reduces the operator's bitrate, the transport ceilings, the viewer
// ceiling and the adaptive target to one encoder bitrate. Its effects are observed in three
// places: updates drained from the encoder channel, calls of the change handler, and captured log
// lines. A policy run produces all three when the bitrate or the average cap changes, while an
// adaptive step sends an update without handler call or log line. Tests write inputs into the
// state under its lock, and these take effect when the policy next runs.
constexpr std::int64_t kMbps = 1'000'000;

// An empty direct ceiling means the room sets none, in which case the relay ceiling also bounds a
// direct path.
core::MediaPolicy::BitrateCeilings ceilings(std::optional<std::int64_t> direct, std::int64_t relay) {
  return {.quicP2P = direct, .quicRelay = relay};
}

std::string policyLine(const std::string& figures, const std::string& reason) {
  return "Bitrate policy scheduled: " + figures + " reason=" + reason;
}

// A quality report the controller counts as clean at any target up to 100 Mbit/s.
void feedCleanReport(SessionBitratePolicy& policy) { policy.ingestQualitySample(5, 200, 0, 0); }

// Fixture that owns the channel, the log captures and the policy under test. Channel, log and
// recorded changes are shared by all policies made within one test, so a test that loops over
// cases calls settle before each one to keep earlier output out of its expectations.
class SessionBitratePolicyTest : public ::testing::Test {
 protected:
  // Replaces any earlier policy, so each case starts with fresh state, and attaches the recording
  // handler again, since that belongs to the policy object.
  SessionBitratePolicy& make(core::MediaPolicy::BitrateCeilings roomCeilings) {
    policy =
        std::make_unique<SessionBitratePolicy>(roomCeilings, channel, platform::logger("qel.services.orchestrator"));
    policy->setOnBitratePolicyChanged([this](std::int64_t bitrate, const std::string& reason) {
      // The handler runs with the policy lock released, so it may use the policy.
      const auto encoderBitrate = policy->locked([](State& state) { return state.lastEncoderBitrateBps; });
      // The new bitrate is already stored when the handler is called, so a handler that reads the
      // state sees the value it was given.
      EXPECT_EQ(encoderBitrate, bitrate);
      changes.emplace_back(bitrate, reason);
    });
    return *policy;
  }

  // Writing the state does not run the policy: nothing is sent until an operation or
  // applyBitratePolicy does. The function runs under the lock, so it should work only on the State
  // it receives.
  void setState(const std::function<void(State&)>& change) { policy->locked(change); }

  // Draining empties the channel, so each call returns just what was sent since the previous one,
  // in sending order.
  std::vector<EncoderUpdate> takeUpdates() {
    std::vector<EncoderUpdate> updates;
    channel.drain([&](const EncoderUpdate& update) { updates.push_back(update); });
    return updates;
  }

  // Forgets what was sent, called and logged so far.
  void settle() {
    takeUpdates();
    changes.clear();
    log.messages().clear();
  }

  core::EncoderUpdateChannel channel;
  test_support::LogCapture log{platform::logger("qel.services.orchestrator")};
  // The controller's own lines are its tests' business.
  const test_support::LogCapture quietController{platform::logger("qel.services.abr")};
  std::vector<Change> changes;
  // Declared last and so destroyed first, before the channel it sends to and the list its handler
  // appends to.
  std::unique_ptr<SessionBitratePolicy> policy;
};

TEST_F(SessionBitratePolicyTest, TheLowestCeilingBoundsTheOperatorBitrate) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> directCeiling;
    HybridTransportMode mode;
    bool fanout;
    std::optional<std::int64_t> receiverCeiling;
    std::int64_t operatorBps;
    std::int64_t scheduled;
    const char* figures;
  };
  // The direct ceiling counts only in quicP2P mode, without fan-out and with a ceiling set by the
  // room; in the other rows the relay's 8 Mbit/s applies. The printed transportCap is that path
  // ceiling alone: in the viewer row it stays 50 although the viewer's 12.5 decides the result.
  const Case cases[] = {
      {"relay path", std::nullopt, HybridTransportMode::quicRelay, false, std::nullopt, 20 * kMbps, 8 * kMbps,
       "requested=20Mbps effective=8Mbps transportCap=8Mbps"},
      {"direct path", 50 * kMbps, HybridTransportMode::quicP2P, false, std::nullopt, 80 * kMbps, 50 * kMbps,
       "requested=80Mbps effective=50Mbps transportCap=50Mbps"},
      {"direct path with fan-out", 50 * kMbps, HybridTransportMode::quicP2P, true, std::nullopt, 80 * kMbps, 8 * kMbps,
       "requested=80Mbps effective=8Mbps transportCap=8Mbps"},
      {"direct path, room without a direct ceiling", std::nullopt, HybridTransportMode::quicP2P, false, std::nullopt,
       80 * kMbps, 8 * kMbps, "requested=80Mbps effective=8Mbps transportCap=8Mbps"},
      {"still connecting", 50 * kMbps, HybridTransportMode::connecting, false, std::nullopt, 80 * kMbps, 8 * kMbps,
       "requested=80Mbps effective=8Mbps transportCap=8Mbps"},
      {"viewer ceiling, megabits truncated", 50 * kMbps, HybridTransportMode::quicP2P, false, 12'500'000, 20 * kMbps,
       12'500'000, "requested=20Mbps effective=12Mbps transportCap=50Mbps"},
      {"operator below one", std::nullopt, HybridTransportMode::quicRelay, false, std::nullopt, -5, 1,
       "requested=0Mbps effective=0Mbps transportCap=8Mbps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    make(ceilings(c.directCeiling, 8 * kMbps));
    setState([&](State& state) {
      state.activeTransportMode = c.mode;
      state.relayFanoutActive = c.fanout;
      state.receiverBitrateCeilingBps = c.receiverCeiling;
    });
    policy->setOperatorBitrate(c.operatorBps);

    // No average cap goes along, because no session reset has configured one.
    EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(c.scheduled)});
    EXPECT_EQ(changes, (std::vector<Change>{{c.scheduled, "Operator bitrate changed"}}));
    EXPECT_EQ(log.messages(), std::vector{policyLine(c.figures, "Operator bitrate changed")});
    // The stored ceiling includes the operator's own bitrate: for the operator value of -5, raised
    // to 1, it is 1 bit/s and not the path's 8 Mbit/s.
    EXPECT_EQ(policy->locked([](State& state) { return state.policyCeilingBps; }), c.scheduled);
  }
}

TEST_F(SessionBitratePolicyTest, OnlyAChangeReachesTheEncoderAndAnAverageCapChangeResendsTheBitrate) {
  make(ceilings(std::nullopt, 20 * kMbps));
  // The start bitrate and average cap count as already known to the encoder, which is why the
  // first policy run below sends nothing.
  policy->resetForSession(4 * kMbps, 10 * kMbps);
  setState([](State& state) { state.activeTransportMode = HybridTransportMode::quicRelay; });

  // The encoder already runs at the start configuration's bitrate and cap.
  policy->applyBitratePolicy("Transport changed to quicRelay");
  EXPECT_TRUE(takeUpdates().empty());
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(log.messages().empty());

  // A viewer ceiling below the average cap but above the bitrate.
  setState([](State& state) { state.receiverBitrateCeilingBps = 6 * kMbps; });
  policy->applyBitratePolicy("Viewer bitrate capability");
  // The cap becomes the lowest of 10 configured, 6 from the viewer and 20 from the relay. The
  // bitrate stays at 4, but the change of cap from 10 to 6 is enough for an update, which carries
  // both.
  EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(4 * kMbps, 6 * kMbps)});
  EXPECT_EQ(changes, (std::vector<Change>{{4 * kMbps, "Viewer bitrate capability"}}));
  EXPECT_EQ(log.messages(), std::vector{policyLine("requested=4Mbps effective=4Mbps transportCap=20Mbps",
                                                   "Viewer bitrate capability")});

  settle();
  policy->applyBitratePolicy("Viewer bitrate capability");
  EXPECT_TRUE(takeUpdates().empty());

  // After a pipeline error the same bitrate goes out again.
  policy->clearLastScheduledBitrate();
  policy->applyBitratePolicy("Transport changed to quicRelay");
  EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(4 * kMbps, 6 * kMbps)});
}

TEST_F(SessionBitratePolicyTest, OperatorAndFanoutOperationsRunThePolicyWithTheirReasons) {
  make(ceilings(50 * kMbps, 8 * kMbps));
  setState([](State& state) { state.activeTransportMode = HybridTransportMode::quicP2P; });
  struct Step {
    const char* name;
    std::function<void(SessionBitratePolicy&)> act;
    std::optional<Change> change;
  };
  // The steps share one policy and depend on their order. Fan-out lowers 30 to 8 without
  // overwriting the operator's value, so switching it off returns to 30; switching it on twice
  // changes nothing the second time. A restored zero is raised to 1, the lowest bitrate scheduled.
  const Step steps[] = {
      {"operator", [](auto& p) { p.setOperatorBitrate(30 * kMbps); }, Change{30 * kMbps, "Operator bitrate changed"}},
      {"fan-out on", [](auto& p) { p.setRelayFanoutActive(true); }, Change{8 * kMbps, "Relay fan-out active"}},
      {"fan-out on again", [](auto& p) { p.setRelayFanoutActive(true); }, std::nullopt},
      {"fan-out off", [](auto& p) { p.setRelayFanoutActive(false); }, Change{30 * kMbps, "Relay fan-out inactive"}},
      {"restored to zero", [](auto& p) { p.restoreOperatorBitrate(0); }, Change{1, "Operator bitrate restored"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Clears only what was recorded; the policy keeps its state from step to step.
    settle();
    step.act(*policy);
    if (step.change) {
      EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(step.change->first)});
      EXPECT_EQ(changes, std::vector{*step.change});
      EXPECT_EQ(log.messages().size(), 1U);
    } else {
      EXPECT_TRUE(takeUpdates().empty());
      EXPECT_TRUE(changes.empty());
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST_F(SessionBitratePolicyTest, EnablingAdaptiveBitrateCouplesTheControllerToThePolicy) {
  struct Case {
    const char* name;
    std::int64_t relayCeiling;
    std::optional<std::int64_t> receiverCeiling;
    // The bounds as the caller asks for them, before the policy narrows them.
    std::int64_t initial, floor, ceiling;
    std::int64_t scheduled;
    AdaptiveBitrateController::Stats bounds;  // target, ceiling, floor
    std::vector<std::string> lines;
  };
  const std::string reason = "Adaptive bitrate enabled";
  // The controller's bounds follow the transport cap, but its floor is not lowered for a viewer.
  // In the second case floor, ceiling and target all come to 1 Mbit/s, while the encoder gets the
  // viewer's 500,000. The ABR line prints the requested figures, so a start of 50000kbps can
  // appear beside a scheduled 8 Mbit/s.
  const Case cases[] = {
      {"floor above the transport cap is lowered",
       1 * kMbps,
       std::nullopt,
       5 * kMbps,
       2 * kMbps,
       10 * kMbps,
       1 * kMbps,
       {.targetBps = 1 * kMbps, .ceilingBps = 1 * kMbps, .floorBps = 1 * kMbps},
       {policyLine("requested=20Mbps effective=1Mbps transportCap=1Mbps", reason),
        "ABR enabled: floor=2000kbps ceiling=10000kbps start=5000kbps"}},
      {"viewer ceiling below the lowered floor",
       1 * kMbps,
       500'000,
       5 * kMbps,
       2 * kMbps,
       10 * kMbps,
       500'000,
       {.targetBps = 1 * kMbps, .ceilingBps = 1 * kMbps, .floorBps = 1 * kMbps},
       {policyLine("requested=20Mbps effective=0Mbps transportCap=1Mbps", reason),
        "ABR enabled: floor=2000kbps ceiling=10000kbps start=5000kbps"}},
      {"target below the policy ceiling",
       8 * kMbps,
       std::nullopt,
       3 * kMbps,
       1 * kMbps,
       20 * kMbps,
       3 * kMbps,
       {.targetBps = 3 * kMbps, .ceilingBps = 8 * kMbps, .floorBps = 1 * kMbps},
       {policyLine("requested=20Mbps effective=3Mbps transportCap=8Mbps", reason),
        "ABR enabled: floor=1000kbps ceiling=20000kbps start=3000kbps"}},
      {"start printed before clamping",
       8 * kMbps,
       std::nullopt,
       50 * kMbps,
       1 * kMbps,
       20 * kMbps,
       8 * kMbps,
       {.targetBps = 8 * kMbps, .ceilingBps = 8 * kMbps, .floorBps = 1 * kMbps},
       {policyLine("requested=20Mbps effective=8Mbps transportCap=8Mbps", reason),
        "ABR enabled: floor=1000kbps ceiling=20000kbps start=50000kbps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    make(ceilings(std::nullopt, c.relayCeiling));
    // The reset leaves the transport disconnected, so the relay ceiling applies. It also records
    // 20 Mbit/s as the encoder's bitrate, from which every case differs.
    policy->resetForSession(20 * kMbps, std::nullopt);
    setState([&](State& state) { state.receiverBitrateCeilingBps = c.receiverCeiling; });

    // Enabling runs the policy by itself, hence the update, the handler call and the policy line
    // that comes before the ABR line.
    ASSERT_TRUE(policy->enableAdaptiveBitrate(c.initial, c.floor, c.ceiling).has_value());
    const auto stats = policy->adaptiveBitrate()->stats();
    EXPECT_EQ(stats.targetBps, c.bounds.targetBps);
    EXPECT_EQ(stats.ceilingBps, c.bounds.ceilingBps);
    EXPECT_EQ(stats.floorBps, c.bounds.floorBps);
    EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(c.scheduled)});
    EXPECT_EQ(changes, (std::vector<Change>{{c.scheduled, reason}}));
    EXPECT_EQ(log.messages(), c.lines);
  }
}

TEST_F(SessionBitratePolicyTest, RefusedAdaptiveBoundsInstallNothing) {
  using Error = AdaptiveBitrateController::BoundsError;
  struct Case {
    std::int64_t floor, ceiling;
    Error error;
  };
  // The edges of the checks: a floor of 0 is one below the smallest allowed, and the last ceiling
  // is a single bit per second under its floor.
  const Case cases[] = {{0, 10 * kMbps, Error::floorBelowOne},
                        {-1, 10 * kMbps, Error::floorBelowOne},
                        {5 * kMbps, 5 * kMbps - 1, Error::ceilingBelowFloor}};
  make(ceilings(std::nullopt, 8 * kMbps));
  // The start bitrate equals the relay ceiling, so nothing is waiting to be sent and any update
  // below would come from the refused call.
  policy->resetForSession(8 * kMbps, std::nullopt);
  // Without a controller a quality report changes nothing.
  feedCleanReport(*policy);
  EXPECT_TRUE(takeUpdates().empty());
  for (const auto& c : cases) {
    settle();
    EXPECT_EQ(policy->enableAdaptiveBitrate(4 * kMbps, c.floor, c.ceiling), std::unexpected(c.error));
    EXPECT_EQ(policy->adaptiveBitrate(), nullptr);
    EXPECT_TRUE(takeUpdates().empty());
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(log.messages().empty());
  }

  // A refusal leaves an installed controller in place.
  ASSERT_TRUE(policy->enableAdaptiveBitrate(4 * kMbps, 1 * kMbps, 8 * kMbps).has_value());
  const auto installed = policy->adaptiveBitrate();
  EXPECT_FALSE(policy->enableAdaptiveBitrate(4 * kMbps, 0, 8 * kMbps).has_value());
  // The same object and not merely an equal one, so the controller's history of reports survives
  // the refused call.
  EXPECT_EQ(policy->adaptiveBitrate(), installed);
}

TEST_F(SessionBitratePolicyTest, AnAdaptiveStepIsClampedToThePolicyCeilingAndSentOnlyWhenNew) {
  struct Case {
    std::int64_t initial;
    std::vector<EncoderUpdate> sent;
  };
  // The relay ceiling bounds both the bitrate and the average cap (30 configured).
  const Case cases[] = {{7 * kMbps, {EncoderUpdate::bitrate(8 * kMbps, 8 * kMbps)}}, {8 * kMbps, {}}};
  auto thresholds = AdaptiveBitrateController::Thresholds::defaults();
  // One clean report is now enough to raise the target, so a single feed below makes exactly one
  // step.
  thresholds.consecutiveCleanReportsToProbe = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    make(ceilings(std::nullopt, 8 * kMbps));
    policy->resetForSession(20 * kMbps, 30 * kMbps);
    ASSERT_TRUE(policy->enableAdaptiveBitrate(c.initial, 1 * kMbps, 20 * kMbps, thresholds).has_value());
    // Drops the update, handler call and log lines that enabling produced, leaving only those of
    // the step.
    settle();
    // A controller ceiling the policy has not narrowed yet lets the probe
    // (2.4 Mbit/s up) overshoot the 8 Mbit/s policy ceiling.
    policy->adaptiveBitrate()->setCeilingBps(20 * kMbps);
    feedCleanReport(*policy);

    // The clamp applies to what is sent, not to the controller's own target, which stays above the
    // policy ceiling.
    EXPECT_EQ(policy->adaptiveBitrate()->targetBps(), c.initial + 2'400'000);
    EXPECT_EQ(takeUpdates(), c.sent);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(log.messages().empty());
    const auto [scheduled, encoder] = policy->locked([](State& state) {
      return std::pair{state.lastScheduledBitrateBps, state.lastEncoderBitrateBps};
    });
    // The two fields part here: the scheduled bitrate is that of the last policy run, while the
    // encoder bitrate also follows adaptive steps. In the first case they are 7 and 8 Mbit/s.
    EXPECT_EQ(scheduled, c.initial);
    EXPECT_EQ(encoder, 8 * kMbps);
  }
}

TEST_F(SessionBitratePolicyTest, TheAdaptiveBitrateOutlivesSessionsAndStaysAfterDisablingUntilThePolicyRuns) {
  make(ceilings(std::nullopt, 8 * kMbps));
  policy->resetForSession(20 * kMbps, std::nullopt);
  ASSERT_TRUE(policy->enableAdaptiveBitrate(3 * kMbps, 1 * kMbps, 20 * kMbps).has_value());
  const auto controller = policy->adaptiveBitrate();
  // Gives each of these fields a value other than its reset one, so that the checks after the next
  // reset can tell that it was cleared.
  setState([](State& state) {
    state.activeTransportMode = HybridTransportMode::quicP2P;
    state.relayFanoutActive = true;
    state.receiverBitrateCeilingBps = 2 * kMbps;
    state.negotiatedViewerCapabilities = std::map<std::string, std::string>{{"hevc", "hardware"}};
  });
  // The next session starts from its own configuration and no viewers.
  policy->resetForSession(20 * kMbps, std::nullopt);
  EXPECT_EQ(policy->adaptiveBitrate(), controller);
  policy->locked([](State& state) {
    EXPECT_EQ(state.activeTransportMode, HybridTransportMode::disconnected);
    EXPECT_FALSE(state.relayFanoutActive);
    EXPECT_EQ(state.receiverBitrateCeilingBps, std::nullopt);
    EXPECT_EQ(state.negotiatedViewerCapabilities, std::nullopt);
    // The ceiling is worked out by a policy run, and none has taken place since the reset.
    EXPECT_EQ(state.policyCeilingBps, std::nullopt);
    EXPECT_EQ(state.lastEncoderBitrateBps, 20 * kMbps);
  });

  // This run lets the surviving controller take hold again: its target of 3 Mbit/s brings the
  // encoder down from the new session's 20.
  policy->applyBitratePolicy("Transport changed to quicRelay");
  settle();
  // Disabling does not run the policy, so the encoder stays at the adaptive 3 Mbit/s until
  // something else does.
  policy->disableAdaptiveBitrate();
  EXPECT_EQ(policy->adaptiveBitrate(), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"ABR disabled"});
  EXPECT_TRUE(takeUpdates().empty());
  EXPECT_EQ(policy->locked([](State& state) { return state.lastEncoderBitrateBps; }), 3 * kMbps);

  // The reset had cleared the flag, so this is a change and runs the policy. With no adaptive
  // target left, the operator's 20 is bounded only by the relay's 8.
  policy->setRelayFanoutActive(true);
  EXPECT_EQ(takeUpdates(), std::vector{EncoderUpdate::bitrate(8 * kMbps)});
}

TEST_F(SessionBitratePolicyTest, TheLastUpdateSentIsTheEncoderBitrateUnderConcurrentCallers) {
  make(ceilings(50 * kMbps, 8 * kMbps));
  // The fixture's handler reads the state back, which other threads move on.
  policy->setOnBitratePolicyChanged({});
  // With a controller installed, quality reports can send updates too, so all four threads below
  // compete for the channel.
  ASSERT_TRUE(policy->enableAdaptiveBitrate(6 * kMbps, 1 * kMbps, 40 * kMbps).has_value());
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) policy->setOperatorBitrate((i % 7 + 1) * 5 * kMbps);
  });
  threads.emplace_back([&] {
    // The value flips on every call and no other thread sets it, so each call is a real change and
    // runs the policy.
    for (int i = 0; i < 300; ++i) policy->setRelayFanoutActive(i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // The mode is written and the policy run under separate holds of the lock, so other threads
      // may act between the two.
      policy->locked([&](State& state) {
        state.activeTransportMode = i % 3 == 0 ? HybridTransportMode::quicRelay : HybridTransportMode::quicP2P;
      });
      policy->applyBitratePolicy("Transport changed");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) policy->ingestQualitySample(5, i % 2 == 0 ? 200 : 0.5, i % 5, 0);
  });
  // All senders must be finished before the channel is drained; otherwise the last update read
  // might not be the last one sent.
  for (auto& thread : threads) thread.join();

  const auto updates = takeUpdates();
  // Stops the test here if nothing was sent, as back() on an empty vector is undefined.
  ASSERT_FALSE(updates.empty());
  const auto& last = std::get<EncoderUpdate::Bitrate>(updates.back().value);
  // Holds only if storing the bitrate and sending it happen in the same order across threads. If
  // one thread stored its value and another stored and sent before the first had sent, the last
  // update would differ from the state.
  EXPECT_EQ(policy->locked([](State& state) { return state.lastEncoderBitrateBps; }), last.bitrate);
}

}  // namespace session_bitrate_policy_test
}  // namespace qel::services
