// The tier orchestrator against scripted relays on virtual time: the tier
// walk, the relay attempt, both fallbacks, its one retry task and the table
// of modes and reason texts.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_fakes.hpp"
#include "support/log_capture.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/transport_tier_orchestrator.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using State = QUICRelayState;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedHybridFactory;
using hybrid_fakes::ScriptedRelayLeg;
using Published = std::pair<Mode, std::string>;
using Tier = core::TransportTier;

// Plays the owner of a tier orchestrator: the fixture holds the mode, the relay and the direct
// leg, and the orchestrator reads and changes them only through callbacks. Tests start a tier
// walk, a single relay attempt or a fallback, then move the scripted relay through its states and
// advance virtual time. Each mode change is recorded with its reason text, and these records are
// compared in full and in order. A relay wait lasts five seconds in this configuration, so
// advancing the clock by that much makes it time out.
HybridTransportConfig relayConfig() {
  HybridTransportConfig config;
  config.relayURL = "https://relay.invalid";
  config.relayPublisherToken = "token";
  config.quicRelayTimeoutSeconds = 5;
  return config;
}

// The owner's side of the callbacks, as the hybrid transport keeps it.
class TierOrchestratorTest : public ::testing::Test {
 protected:
  // Builds a new orchestrator around the current factory and wires all its callbacks. Tests that
  // loop over cases call it once for each, so a replacement factory has to be in place before the
  // call.
  void make(HybridTransportConfig config) {
    orchestrator = std::make_shared<TransportTierOrchestrator>(std::move(config), loop, factory);
    orchestrator->getRoomName = [this] { return roomName; };
    orchestrator->setMode = [this](Mode newMode, const std::string& reason) {
      mode = newMode;
      published.emplace_back(newMode, reason);
    };
    // The owner keeps the relay, and the orchestrator asks for it again through getQuicRelay.
    // Assigning to the relay field is therefore enough to make the orchestrator see another one.
    orchestrator->onQUICRelayCreated = [this](const std::shared_ptr<HybridRelayLeg>& created) { relay = created; };
    orchestrator->getQuicRelay = [this] { return relay; };
    orchestrator->getQuicDirect = [this] { return direct; };
    orchestrator->getMode = [this] { return mode; };
    orchestrator->clearQuicRelay = [this] { relay.reset(); };
    orchestrator->clearQuicDirect = [this] { direct.reset(); };
    orchestrator->clearICEAgent = [this] { ++iceClears; };
    orchestrator->startQualityMonitor = [this] { ++monitorStarts; };
  }

  // Both helpers start a coroutine on the manual executor. A test can run the loop, script the
  // relay while the task waits, and join it afterwards.
  platform::Task<void> connect() { return platform::spawn(loop, orchestrator->connect("host-1")); }
  platform::Task<bool> attempt() { return platform::spawn(loop, orchestrator->attemptQUICRelay()); }
  // Uses at, so a relay that was never created fails the test with an exception instead of reading
  // past the end.
  std::shared_ptr<ScriptedRelayLeg> made(std::size_t index) { return factory->relays.at(index); }
  // A relay the owner already holds, in `state`.
  std::shared_ptr<ScriptedRelayLeg> existingRelay(State state) {
    // Made outside the factory, so an empty factory->relays later proves that this relay was
    // reused and no new one was requested.
    auto existing = std::make_shared<ScriptedRelayLeg>();
    existing->setState(state);
    relay = existing;
    return existing;
  }

  platform::ManualExecutor loop;
  std::shared_ptr<ScriptedHybridFactory> factory = std::make_shared<ScriptedHybridFactory>();
  std::shared_ptr<TransportTierOrchestrator> orchestrator;
  std::optional<std::string> roomName = "room-a";
  Mode mode = Mode::disconnected;
  std::vector<Published> published;
  std::shared_ptr<HybridRelayLeg> relay;
  std::shared_ptr<HybridDirectLeg> direct;
  int iceClears = 0;
  int monitorStarts = 0;
};

// Expects a finished task. Success, another transport error and a foreign exception all give
// false, so only the notConnected failure passes.
bool threwNotConnected(const platform::Task<void>& task) {
  if (task.result()) return false;
  try {
    std::rethrow_exception(task.result().error());
  } catch (const HybridTransportFailure& failure) {
    return failure.error == HybridTransportError::notConnected;
  } catch (...) {
    return false;
  }
}

TEST_F(TierOrchestratorTest, TierListsWithoutAUsableRelayExhaust) {
  struct Case {
    const char* name;
    std::vector<Tier> tiers;
    bool relayConfigured;
  };
  // In the last case the relay tier is listed but has no URL or token. It is skipped without
  // creating a relay or logging an attempt.
  for (const auto& c : {Case{"empty", {}, true}, Case{"direct only", {Tier::p2pQuic}, true},
                        Case{"relay without configuration", {Tier::p2pQuic, Tier::relayQuic}, false}}) {
    published.clear();
    auto config = c.relayConfigured ? relayConfig() : HybridTransportConfig{};
    config.tierPriority = c.tiers;
    make(config);
    const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::transportTierOrchestrator));
    const auto task = connect();
    task.join();
    EXPECT_TRUE(threwNotConnected(task)) << c.name;
    EXPECT_EQ(published, (std::vector<Published>{{Mode::disconnected, "All transport tiers exhausted"}})) << c.name;
    EXPECT_TRUE(factory->relays.empty()) << c.name;
    // The line about the direct tier may still appear, since it does not contain the word Relay.
    for (const auto& line : capture.messages()) EXPECT_EQ(line.find("Relay"), std::string::npos) << line;
  }
}

TEST_F(TierOrchestratorTest, RelayNamedTwiceIsAttemptedTwiceEachWithItsPosition) {
  auto config = relayConfig();
  config.tierPriority = {Tier::relayQuic, Tier::p2pQuic, Tier::relayQuic};
  make(config);
  // One scripted state for each relay the factory hands out, so both attempts fail without waiting
  // for the timeout.
  factory->nextRelayState = {State::failed, State::failed};
  const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::transportTierOrchestrator));
  const auto task = connect();
  task.join();
  EXPECT_TRUE(threwNotConnected(task));
  EXPECT_EQ(factory->relays.size(), 2u);
  const auto& lines = capture.messages();
  // The number is the place in the priority list, counted from 1, and not the kind of tier. The
  // direct tier takes number 2 although nothing is dialled for it.
  EXPECT_NE(std::ranges::find(lines, "[Tier 1] QUIC Relay failed"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "[Tier 2] QUIC P2P negotiated by HybridP2PTransport, falling through"),
            lines.end());
  EXPECT_NE(std::ranges::find(lines, "[Tier 3] QUIC Relay failed"), lines.end());
  EXPECT_EQ(made(0)->connects.at(0).room, "room-a");
  EXPECT_EQ(relay, nullptr);  // each failed relay was stopped and dropped
  EXPECT_GE(made(0)->disconnects, 1);
}

TEST_F(TierOrchestratorTest, RelayTierEstablishesAndStartsTheMonitor) {
  make(relayConfig());
  const auto task = connect();
  // The relay exists only after the spawned task has run, so the loop must turn once before
  // made(0) is used.
  loop.runUntilIdle();
  // An intermediate state neither ends the wait nor gets published, as the single entry below
  // confirms.
  made(0)->setState(State::authenticating);
  made(0)->setState(State::connected);
  task.join();
  EXPECT_TRUE(task.result().has_value());
  EXPECT_EQ(published, (std::vector<Published>{{Mode::quicRelay, "QUIC Relay connected"}}));
  EXPECT_EQ(monitorStarts, 1);
  EXPECT_EQ(made(0)->connects.at(0).url, "https://relay.invalid");
  EXPECT_EQ(made(0)->connects.at(0).token, "token");
}

TEST_F(TierOrchestratorTest, RelayThatMissesItsTimeIsDroppedAndTheWalkGoesOn) {
  make(relayConfig());
  const auto task = connect();
  // Exactly the configured relay timeout. The relay never changes state, so time alone ends the
  // attempt.
  loop.advance(5s);
  task.join();
  EXPECT_TRUE(threwNotConnected(task));
  EXPECT_EQ(made(0)->disconnects, 1);
  EXPECT_EQ(relay, nullptr);
}

TEST_F(TierOrchestratorTest, AttemptReusesOrWaitsForTheExistingRelay) {
  struct Case {
    const char* name;
    State existing;
    Mode mode;
    std::vector<Published> expected;
  };
  // An attempt that finds a usable relay succeeds in all three cases. With the direct path active
  // it publishes nothing, because the traffic must stay on that path.
  const std::vector<Case> cases{
      {"connected", State::connected, Mode::connecting, {{Mode::quicRelay, "QUIC Relay already connected (reused)"}}},
      {"connected beside the direct path", State::connected, Mode::quicP2P, {}},
      {"in progress", State::reconnecting, Mode::connecting, {{Mode::quicRelay, "QUIC Relay connected (existing)"}}},
  };
  for (const auto& c : cases) {
    make(relayConfig());
    published.clear();
    mode = c.mode;
    const auto existing = existingRelay(c.existing);
    const auto task = attempt();
    loop.runUntilIdle();
    // Releases the wait in the reconnecting case. In the other two the relay was connected before
    // the attempt started.
    existing->setState(State::connected);
    task.join();
    EXPECT_TRUE(*task.result()) << c.name;
    EXPECT_EQ(published, c.expected) << c.name;
    EXPECT_EQ(mode, c.mode == Mode::quicP2P ? Mode::quicP2P : Mode::quicRelay) << c.name;
    EXPECT_TRUE(factory->relays.empty()) << c.name;
  }
}

TEST_F(TierOrchestratorTest, AttemptReplacesADeadRelayAndNeedsANamedRoom) {
  make(relayConfig());
  const auto dead = existingRelay(State::failed);
  roomName.reset();
  const auto task = attempt();
  task.join();
  EXPECT_FALSE(*task.result());
  // The dead relay is stopped and dropped even though the missing room name then ends the attempt.
  EXPECT_EQ(dead->disconnects, 1);
  EXPECT_EQ(relay, nullptr);
  EXPECT_TRUE(factory->relays.empty());  // nothing is created without a room name
}

TEST_F(TierOrchestratorTest, FallbackFromDirectTearsDownAndConnectsTheRelay) {
  make(relayConfig());
  mode = Mode::quicP2P;
  const auto leg = std::make_shared<ScriptedDirectLeg>();
  leg->setState(QUICDirectState::connected);
  direct = leg;
  // Everything up to the connecting entry happens inside this call. The loop has not run yet when
  // the checks below are made, and the new relay already exists.
  orchestrator->fallbackFromQUICP2P("network path changed");
  EXPECT_EQ(iceClears, 1);
  EXPECT_EQ(leg->stops, 1);
  EXPECT_EQ(direct, nullptr);
  EXPECT_EQ(monitorStarts, 1);  // at once, without waiting for the relay
  EXPECT_EQ(published, (std::vector<Published>{{Mode::connecting, "QUIC P2P failed: network path changed"}}));
  made(0)->setState(State::connected);
  loop.runUntilIdle();
  // The fallback writes relay in lower case, the tier walk writes Relay. The texts are compared
  // exactly, so the two must not be merged.
  EXPECT_EQ(published.back(), Published(Mode::quicRelay, "QUIC relay connected"));
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(TierOrchestratorTest, FallbackWithoutRelayConfigurationEndsDisconnected) {
  make(HybridTransportConfig{});
  orchestrator->fallbackFromQUICP2P("Colour primary viewer left");
  // This road keeps the caller's reason and adds a suffix, while the fallback from the direct path
  // replaces the reason with a fixed text.
  orchestrator->fallbackToQUICRelay("P2P disabled, using QUIC relay");
  EXPECT_EQ(published, (std::vector<Published>{{Mode::disconnected, "QUIC P2P failed and no relay configured"},
                                               {Mode::disconnected, "P2P disabled, using QUIC relay (relay unavailable)"}}));
  EXPECT_TRUE(factory->relays.empty());
}

TEST_F(TierOrchestratorTest, FallbackReusesAConnectedRelay) {
  make(relayConfig());
  existingRelay(State::connected);
  orchestrator->fallbackToQUICRelay("R");
  // A connected relay needs no connecting step and no wait, so one entry is published and no retry
  // task is left behind.
  EXPECT_EQ(published, (std::vector<Published>{{Mode::quicRelay, "R (existing relay)"}}));
  EXPECT_EQ(monitorStarts, 1);
  EXPECT_FALSE(orchestrator->hasRelayRetryTask());
}

TEST_F(TierOrchestratorTest, SecondFallbackWhileConnectingCancelsTheFirstWait) {
  make(relayConfig());
  orchestrator->fallbackToQUICRelay("first");
  loop.runUntilIdle();
  // The relay of the first call is still connecting, so the second call waits for it instead of
  // creating another. Had the first wait stayed alive, the connection would have been published
  // twice.
  orchestrator->fallbackToQUICRelay("second");
  loop.runUntilIdle();
  made(0)->setState(State::connected);
  loop.runUntilIdle();
  EXPECT_EQ(published, (std::vector<Published>{{Mode::connecting, "first"},
                                               {Mode::connecting, "second (waiting for existing relay)"},
                                               {Mode::quicRelay, "second (existing relay connected)"}}));
  EXPECT_EQ(factory->relays.size(), 1u);
  EXPECT_EQ(monitorStarts, 2);
}

TEST_F(TierOrchestratorTest, ExistingRelayThatMissesItsTimeEndsDisconnected) {
  make(relayConfig());
  const auto existing = existingRelay(State::connecting);
  orchestrator->fallbackToQUICRelay("R");
  // A relay that was already there gets the same five seconds as a new one, and is stopped and
  // dropped in the same way.
  loop.advance(5s);
  EXPECT_EQ(published.back(), Published(Mode::disconnected, "QUIC relay connection did not complete"));
  EXPECT_EQ(existing->disconnects, 1);
  EXPECT_EQ(relay, nullptr);
}

TEST_F(TierOrchestratorTest, WaitOfAReplacedRelayPublishesNothing) {
  make(relayConfig());
  orchestrator->fallbackToQUICRelay("R");
  loop.runUntilIdle();
  const auto first = made(0);
  // The wait belongs to the first relay, which the owner no longer holds. Neither its connection
  // nor the passing of its five seconds may change the mode now.
  relay = std::make_shared<ScriptedRelayLeg>();  // the owner replaced it
  first->setState(State::connected);
  loop.advance(6s);
  EXPECT_EQ(published, (std::vector<Published>{{Mode::connecting, "R"}}));
}

TEST_F(TierOrchestratorTest, NewRelayThatMissesItsTimeIsStopped) {
  make(relayConfig());
  orchestrator->fallbackToQUICRelay("R");
  loop.advance(5s);
  EXPECT_EQ(published, (std::vector<Published>{{Mode::connecting, "R"},
                                               {Mode::disconnected, "QUIC relay connection did not complete"}}));
  // The relay is stopped once and the owner's reference cleared, so a later fallback starts with a
  // new one.
  EXPECT_EQ(made(0)->disconnects, 1);
  EXPECT_EQ(relay, nullptr);
}

TEST_F(TierOrchestratorTest, RelayFailingAfterConnectSurfacesADisconnect) {
  make(relayConfig());
  orchestrator->fallbackToQUICRelay("R");
  made(0)->setState(State::connected);
  loop.runUntilIdle();
  // The relay is still watched after its successful connection, so a later failure reaches the
  // owner without a new call.
  made(0)->setState(State::failed);
  loop.runUntilIdle();
  EXPECT_EQ(published, (std::vector<Published>{{Mode::connecting, "R"},
                                               {Mode::quicRelay, "QUIC relay connected"},
                                               {Mode::disconnected, "QUIC relay connection failed"}}));
  EXPECT_EQ(relay, nullptr);
}

// Whichever road established the relay, its later failure drops it and is
// published once; the owner's one reconnect makes one new relay, and the old
// relay's further reports change nothing. Beside a working direct path the
// failed relay is only dropped.
TEST_F(TierOrchestratorTest, AnEstablishedRelayThatFailsLaterIsDroppedAndPublishedOnce) {
  struct Case {
    const char* name;
    Mode mode;
    std::optional<State> existing;  // the owner's relay before the road ran; none: one is made
    bool throughFallback;
    bool publishesFailure;
  };
  // The cases cover the ways a relay becomes established. Only the last has a direct path in use,
  // and there losing the relay must not disturb the mode.
  const std::vector<Case> cases{
      {"made by the tier walk", Mode::connecting, std::nullopt, false, true},
      {"reused by an attempt", Mode::connecting, State::connected, false, true},
      {"waited for by an attempt", Mode::connecting, State::reconnecting, false, true},
      {"reused by a fallback", Mode::connecting, State::connected, true, true},
      {"kept beside the direct path", Mode::quicP2P, State::connected, false, false},
  };
  const Published failure{Mode::disconnected, "QUIC relay connection failed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before make, since the orchestrator is handed the factory when it is built. The
    // relay counts of one case then do not leak into the next.
    factory = std::make_shared<ScriptedHybridFactory>();
    make(relayConfig());
    mode = c.mode;
    relay.reset();
    std::shared_ptr<ScriptedRelayLeg> carrier;
    if (c.existing) carrier = existingRelay(*c.existing);
    if (c.throughFallback) {
      orchestrator->fallbackToQUICRelay("R");
    } else if (carrier) {
      const auto task = attempt();
      loop.runUntilIdle();
      carrier->setState(State::connected);
      task.join();
      ASSERT_TRUE(*task.result());
    } else {
      const auto task = connect();
      loop.runUntilIdle();
      // The tier walk creates its own relay, so the carrier can be fetched only after the loop has
      // run.
      carrier = made(0);
      carrier->setState(State::connected);
      task.join();
      ASSERT_TRUE(task.result().has_value());
    }
    loop.runUntilIdle();
    // Drops the entries of the setup, so the checks below see only what the failure causes. The
    // relay count is taken at the same point: 1 after the tier walk, 0 where the relay was already
    // there.
    published.clear();
    const auto relaysBefore = factory->relays.size();
    // The owner's reconnect, as the sending session runs it on a disconnect.
    orchestrator->setMode = [this](Mode newMode, const std::string& reason) {
      mode = newMode;
      published.emplace_back(newMode, reason);
      if (newMode == Mode::disconnected) orchestrator->fallbackToQUICRelay("Retrying QUIC relay after disconnect");
    };

    carrier->setState(State::failed);
    loop.runUntilIdle();
    // The relay has been dropped by now. A listener still attached to it would answer this second
    // failure with another disconnect and another new relay.
    carrier->setState(State::reconnecting);
    carrier->setState(State::failed);
    // Shorter than the five-second limit, so the new relay's own timeout cannot add an entry.
    loop.advance(1s);

    EXPECT_EQ(carrier->disconnects, 1);
    if (c.publishesFailure) {
      EXPECT_EQ(published, (std::vector<Published>{failure, {Mode::connecting, "Retrying QUIC relay after disconnect"}}));
      EXPECT_EQ(factory->relays.size(), relaysBefore + 1);
      // The owner holds the replacement and not the relay that failed.
      EXPECT_EQ(relay, factory->relays.back());
    } else {
      EXPECT_EQ(published, std::vector<Published>{});
      EXPECT_EQ(mode, Mode::quicP2P);
      EXPECT_EQ(relay, nullptr);
    }
    // The wait for the replacement relay may still be open, and the next case uses the same loop.
    // Cancelling it keeps a late result out of that case's records.
    orchestrator->cancelRelayRetryTask();
  }
}

TEST_F(TierOrchestratorTest, FallbackWithoutRoomNameConnectsWithAnEmptyName) {
  make(relayConfig());
  roomName.reset();
  orchestrator->fallbackToQUICRelay("R");
  ASSERT_EQ(factory->relays.size(), 1u);
  // Unlike an attempt, which gives up without a room name, the fallback goes ahead with an empty
  // one.
  EXPECT_EQ(made(0)->connects.at(0).room, "");
  orchestrator->getRoomName = nullptr;
  // Ending the wait and dropping the relay makes the next fallback create a second one. Otherwise
  // it would find the first still connecting and wait for it.
  orchestrator->cancelRelayRetryTask();
  relay.reset();
  orchestrator->fallbackToQUICRelay("R");
  EXPECT_EQ(made(1)->connects.at(0).room, "");
}

TEST_F(TierOrchestratorTest, CancelledRetryTaskAndAbsentCallbacksPublishNothing) {
  make(relayConfig());
  orchestrator->fallbackToQUICRelay("R");
  orchestrator->cancelRelayRetryTask();
  made(0)->setState(State::connected);
  // Six seconds cover the five-second limit too, so the cancelled task reports neither the
  // connection nor a timeout. The one entry left is the connecting step from before.
  loop.advance(6s);
  EXPECT_EQ(published.size(), 1u);

  // Every callback absent: nothing to call, nothing to crash on.
  TransportTierOrchestrator bare(relayConfig(), loop, factory);
  bare.fallbackFromQUICP2P("x");
  loop.advance(6s);
  const auto task = platform::spawn(loop, bare.attemptQUICRelay());
  task.join();
  // Without callbacks the attempt still finishes and reports false instead of throwing.
  EXPECT_FALSE(*task.result());
}

}  // namespace
}  // namespace qel::transport
