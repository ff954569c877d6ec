// The hybrid transport's connection start, receiver negotiation and
// teardown on virtual time: what each operation resets, and the edges of
// re-binding, suppression and the relay-only paths.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;

// Checks which parts of a hybrid transport its connect, wait, release, suppress, disconnect and
// relay calls change, and which they leave alone. The tests put a host in a chosen situation by
// writing its fields and installing scripted legs, call an operation, run the virtual-time loop,
// and compare fields, leg counters and announced mode changes. The factory and the announcements
// outlive a single host, so tests clear the list or count from a starting value where earlier
// steps would blur the result. The largest test holds six operations against one table of expected
// resets.
HybridTransportConfig relayConfig() {
  HybridTransportConfig config;
  config.relayURL = "https://relay.example/publish";
  config.relayPublisherToken = "token-1";
  return config;
}

// Fills the pending, last and advertised lists and the offer selector in the table test, so that a
// list which gets cleared can be told from one that was empty all along.
const ICECandidate kCandidate{"192.0.2.44", 5000, ICECandidate::CandidateKind::host, 100};

class HybridLifecycleTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // This body runs before the base fixture's members are destroyed, so the loop is still there to
  // be advanced.
  ~HybridLifecycleTest() override {
    // Lets a tiered connect that still waits for its relay time out.
    loop.advance(10s);
  }

  void makeHost(HybridTransportConfig config = relayConfig()) { host = makeTransport("host", std::move(config)); }

  // The state is set before the handlers are installed, so the host does not hear of the change.
  // The leg bypasses the factory and is not in factory->directs; the returned pointer lets a test
  // read `stops` after the host has let go of it.
  std::shared_ptr<ScriptedDirectLeg> installDirect(QUICDirectState state) {
    auto leg = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::client, &loop);
    leg->setState(state);
    host->installDirectTransport(leg);
    host->installDirectTransportHandlers(leg);
    return leg;
  }
  // Here the state is set after adoption, the reverse of installDirect, so handlers that the host
  // put on the relay hear the change. The relay is read back from the host, so the test scripts
  // the one in use; it is not listed in factory->relays.
  std::shared_ptr<ScriptedRelayLeg> adoptRelay(QUICRelayState state) {
    host->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    auto relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(host->currentRelayTransport());
    relay->setState(state);
    return relay;
  }
  // Sleeps for an hour, far longer than the 10 s steps in these tests, so the task does not end by
  // itself and an empty browserProbeTask means that the operation cleared it.
  platform::Task<void> sleepingTask() {
    return platform::spawn(loop, [this]() -> asio::awaitable<void> { co_await platform::sleepFor(loop, 1h); });
  }
};

// --- the reset table -----------------------------------------------------------

// Every field of the table, as text, so that a mismatch names the field.
using Snapshot = std::map<std::string, std::string>;

std::string yes(bool value) { return value ? "yes" : "no"; }

// Each row gets its own host with the fields filled with values that differ from a cleared one,
// runs one operation and compares the whole snapshot. A field that is reset without being listed
// fails the row just as a missing reset does.
TEST_F(HybridLifecycleTest, EachOperationResetsExactlyItsRowsOfTheTable) {
  struct Row {
    std::string operation;
    std::function<void(HybridP2PTransport&, platform::RunLoop&)> run;
    // The complete snapshot, not just the changes; `with` builds it from the untouched one.
    Snapshot expected;
  };
  // What stays as it was unless a row says otherwise.
  const Snapshot untouched{
      {"generation moved", "no"},
      {"probe task cleared", "no"},
      {"direct stopped", "no"},
      {"direct dropped", "no"},
      {"direct slot moved", "no"},
      {"pending candidates cleared", "no"},
      {"last candidates cleared", "no"},
      {"endpoint cleared", "no"},
      {"selector cleared", "no"},
      {"peer prefixes cleared", "no"},
      {"ack gate reset", "no"},
      {"advertised cleared", "no"},
      {"local prefixes cleared", "no"},
      {"LAN candidate cleared", "no"},
      {"relay dropped", "no"},
      {"relay slot moved", "no"},
      {"fan-out cleared", "no"},
      {"target", "peer-a"},
      {"initiator", "no"},
      {"bound peer", "peer-a"},
      {"session", "same"},
      {"suppressed", "yes"},
      {"mode", "quicRelay"},
      {"probe counters kept", "yes"},
  };
  // Overwrites the named fields in a copy of `untouched`. A misspelled field name would add a new
  // entry, which `actual` lacks, so the row fails and does not pass unnoticed.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto snapshot = untouched;
    for (auto& [field, value] : changes) snapshot[field] = std::move(value);
    return snapshot;
  };
  // Common to the six rows: whatever else they keep, these operations end the current direct
  // attempt and drop its transport.
  const std::vector<std::pair<std::string, std::string>> directAttempt{
      {"generation moved", "yes"}, {"direct stopped", "yes"}, {"direct dropped", "yes"}, {"direct slot moved", "yes"}};
  // Takes both lists by value, so the shared groups stay unchanged for the next row. Later entries
  // win in `with`, because they are assigned last.
  const auto plus = [](std::vector<std::pair<std::string, std::string>> base,
                       std::vector<std::pair<std::string, std::string>> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // What the peer has offered goes when the peer is replaced or left, and also on suppression. The
  // two connect rows do not use this group: connecting to the bound peer keeps the endpoint, and a
  // new peer clears it by its own entry.
  const std::vector<std::pair<std::string, std::string>> peerOffers{{"probe task cleared", "yes"},
                                                                    {"pending candidates cleared", "yes"},
                                                                    {"last candidates cleared", "yes"},
                                                                    {"endpoint cleared", "yes"},
                                                                    {"selector cleared", "yes"}};
  // Left out of the suppression row, where the peer stays the same and what is known of its
  // network is kept.
  const std::vector<std::pair<std::string, std::string>> peerProbes{{"peer prefixes cleared", "yes"},
                                                                    {"ack gate reset", "yes"}};

  // The rows differ in telling ways. Only the connect rows lift the suppression and make the host
  // the initiator, and only disconnect drops the relay and clears the local prefixes. A wait for a
  // new peer leaves no active session, while a connect creates a fresh one.
  const std::vector<Row> rows{
      {"connect to the bound peer",
       [](HybridP2PTransport& t, platform::RunLoop& loop) { platform::spawn(loop, t.connect("peer-a")); },
       with(plus(directAttempt,
                 {{"initiator", "yes"}, {"session", "fresh"}, {"suppressed", "no"}, {"mode", "connecting"}}))},
      {"connect to a new peer",
       [](HybridP2PTransport& t, platform::RunLoop& loop) { platform::spawn(loop, t.connect("peer-b")); },
       with(plus(directAttempt, {{"endpoint cleared", "yes"},
                                 {"advertised cleared", "yes"},
                                 {"target", "peer-b"},
                                 {"initiator", "yes"},
                                 {"bound peer", "peer-b"},
                                 {"session", "fresh"},
                                 {"suppressed", "no"},
                                 {"mode", "connecting"}}))},
      {"waitForConnection", [](HybridP2PTransport& t, platform::RunLoop&) { t.waitForConnection("peer-b"); },
       with(plus(plus(directAttempt, peerOffers),
                 plus(peerProbes,
                      {{"target", "peer-b"}, {"bound peer", "peer-b"}, {"session", "none"}, {"mode", "connecting"}})))},
      {"releaseSignalingPeer", [](HybridP2PTransport& t, platform::RunLoop&) { t.releaseSignalingPeer(); },
       with(plus(plus(directAttempt, peerOffers),
                 plus(peerProbes,
                      {{"target", "none"}, {"bound peer", "none"}, {"session", "none"}, {"mode", "disconnected"}})))},
      {"disconnect", [](HybridP2PTransport& t, platform::RunLoop&) { t.disconnect(); },
       with(plus(plus(directAttempt, peerOffers), plus(peerProbes, {{"advertised cleared", "yes"},
                                                                    {"local prefixes cleared", "yes"},
                                                                    {"LAN candidate cleared", "yes"},
                                                                    {"relay dropped", "yes"},
                                                                    {"relay slot moved", "yes"},
                                                                    {"fan-out cleared", "yes"},
                                                                    {"target", "none"},
                                                                    {"bound peer", "none"},
                                                                    {"session", "none"},
                                                                    {"mode", "disconnected"}})))},
      {"suppressDirectForSession", [](HybridP2PTransport& t, platform::RunLoop&) { t.suppressDirectForSession(); },
       with(plus(directAttempt, peerOffers))},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    auto config = relayConfig();
    config.disableQUICDirect = true;  // no server start to install a new direct transport
    makeHost(config);
    const auto session = platform::Uuid::generate();
    // The target and the signaling binding are separate fields and are seeded alike, so that a row
    // can show whether both move to the new peer.
    host->targetIdentity = "peer-a";
    host->signalingSession.bind("peer-a", session, false);
    const auto direct = installDirect(QUICDirectState::connected);
    const auto relay = adoptRelay(QUICRelayState::connecting);  // a connect then waits for it
    host->setMode(Mode::quicRelay);
    host->browserProbeTask = sleepingTask();
    host->pendingRemoteICECandidates = std::vector{kCandidate};
    host->lastRemoteICECandidates = {kCandidate};
    host->lastQUICEndpoint = hybrid_fakes::scriptedEndpoint(1);
    host->nativeOfferSelector.record(QUICNativeCandidateEnvelope::make(std::string(64, 'a'), std::vector{kCandidate}));
    host->peerLANPrefixes = {"10.0.0.0/24"};
    host->nativeAdvertisementAckGate.endpointReceived = true;
    host->advertisedQUICCandidates = {kCandidate};
    host->localLANPrefixes = {"192.168.4.0/24"};
    host->quicDirectLANCandidate = true;
    host->setRelayFanoutRequiredFlag(true);
    // Seeded as suppressed, so that keeping the flag and lifting it both show in the snapshot.
    host->directSuppressedForSession = true;
    host->browserProbeCount = 2;
    host->browserProbeInitialPublished = true;
    // Read after the seeding, because adopting a relay moves its slot; a value taken earlier would
    // report a move that the operation did not make.
    const auto generation = host->directAttemptGeneration;
    const auto directSlot = host->directTransportSlot();
    const auto relaySlot = host->relayTransportSlot();

    row.run(*host, loop);
    // The connect rows only spawn their coroutine, so the loop has to run before there is anything
    // to compare.
    loop.runUntilIdle();

    const auto& bound = host->signalingSession;
    // The stop and disconnect counts come from the legs the test still holds, since the host may
    // no longer have them. The session reads "fresh" for an id that differs from the seeded one,
    // and "none" when there is no id.
    Snapshot actual{
        {"generation moved", yes(host->directAttemptGeneration != generation)},
        {"probe task cleared", yes(!host->browserProbeTask)},
        {"direct stopped", yes(direct->stops > 0)},
        {"direct dropped", yes(host->currentDirectTransport() == nullptr)},
        {"direct slot moved", yes(host->directTransportSlot() != directSlot)},
        {"pending candidates cleared", yes(!host->pendingRemoteICECandidates)},
        {"last candidates cleared", yes(host->lastRemoteICECandidates.empty())},
        {"endpoint cleared", yes(!host->lastQUICEndpoint)},
        {"selector cleared", yes(host->nativeOfferSelector.candidatesByFingerprint.empty() &&
                                 host->nativeOfferSelector.fingerprintOrder.empty())},
        {"peer prefixes cleared", yes(host->peerLANPrefixes.empty())},
        {"ack gate reset", yes(host->nativeAdvertisementAckGate == QUICNativeAdvertisementAckGate{})},
        {"advertised cleared", yes(host->advertisedQUICCandidates.empty())},
        {"local prefixes cleared", yes(host->localLANPrefixes.empty())},
        {"LAN candidate cleared", yes(!host->quicDirectLANCandidate)},
        {"relay dropped", yes(host->currentRelayTransport() == nullptr && relay->disconnects > 0)},
        {"relay slot moved", yes(host->relayTransportSlot() != relaySlot)},
        {"fan-out cleared", yes(!host->isRelayFanoutRequired())},
        {"target", host->targetIdentity.value_or("none")},
        {"initiator", yes(host->isInitiator)},
        {"bound peer", bound.boundPeerId().value_or("none")},
        {"session", !bound.activeSessionId()              ? "none"
                    : *bound.activeSessionId() == session ? "same"
                                                          : "fresh"},
        {"suppressed", yes(host->directSuppressedForSession)},
        {"mode", std::string(hybridTransportModeText(host->mode()))},
        {"probe counters kept", yes(host->browserProbeCount == 2 && host->browserProbeInitialPublished)},
    };
    // An EXPECT, so that a failing row does not keep the later ones from running; the trace above
    // names the operation.
    EXPECT_EQ(actual, row.expected);
    host->shutdown();
    // A connect row may still be waiting for its relay, and that coroutine belongs to the host, so
    // it gets time to finish before the host is destroyed.
    loop.advance(10s);
    host.reset();
  }
}

// --- connect(to:) ----------------------------------------------------------------

TEST_F(HybridLifecycleTest, ConnectToTheCurrentTargetOnTheDirectPathChangesNothing) {
  makeHost();
  // The first connect sets the target and the session; the direct leg and the direct mode are then
  // put in by hand to give the settled situation that the second connect meets.
  platform::spawn(loop, host->connect("viewer"));
  loop.runUntilIdle();
  const auto direct = installDirect(QUICDirectState::connected);
  host->setMode(Mode::quicP2P);
  const auto generation = host->directAttemptGeneration;
  const auto session = host->signalingSession.activeSessionId();
  // Drops what the first connect announced, so that the empty list below speaks for the second one
  // alone.
  announced.clear();

  const auto outcome = run(host->connect("viewer"));

  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(host->directAttemptGeneration, generation);
  EXPECT_EQ(host->signalingSession.activeSessionId(), session);
  EXPECT_EQ(host->currentDirectTransport(), direct);
  // The same leg is still installed and was not stopped in between, which the pointer comparison
  // alone would not show.
  EXPECT_EQ(direct->stops, 0);
  EXPECT_TRUE(announced["host"].empty());
}

// Media on a connected relay must not drop back to connecting just because a new direct attempt
// starts. The host therefore stays on quicRelay and does not announce the start, while the factory
// is asked for a direct leg.
TEST_F(HybridLifecycleTest, ConnectWhileAConnectedRelayCarriesTheMediaKeepsTheRelayModeAndRestartsTheServer) {
  makeHost();
  host->targetIdentity = "viewer";
  adoptRelay(QUICRelayState::connected);
  host->setMode(Mode::quicRelay);

  const auto outcome = run(host->connect("viewer"));

  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(host->mode(), Mode::quicRelay);
  for (const auto& [mode, reason] : announced["host"])
    EXPECT_EQ(reason.find("Initiating connection to"), std::string::npos);
  EXPECT_EQ(factory->directs.size(), 1U);  // the direct server started again
  EXPECT_TRUE(host->isInitiator);
}

// The connecting announcement comes before the tiers are tried, so even a connect that fails at
// once gives two entries, in this order.
TEST_F(HybridLifecycleTest, ConnectReportsConnectingThenPassesOnTheTieredConnectsError) {
  makeHost(HybridTransportConfig{});  // no relay: every tier fails
  const auto outcome = run(host->connect("viewer"));
  EXPECT_EQ(hybrid_fakes::hybridError(outcome), HybridTransportError::notConnected);
  // Stops the test here if entries are missing, because the next lines index the first two.
  ASSERT_GE(announced["host"].size(), 2U);
  EXPECT_EQ(announced["host"][0], std::pair(Mode::connecting, std::string("Initiating connection to viewer")));
  EXPECT_EQ(announced["host"][1].second, "All transport tiers exhausted");
}

// --- the viewer's binding ----------------------------------------------------------

TEST_F(HybridLifecycleTest, WaitingForTheSamePeerDoesNothingUnlessForced) {
  makeHost();
  host->waitForConnection("host");
  const auto direct = installDirect(QUICDirectState::connected);
  host->setMode(Mode::quicP2P);
  const auto generation = host->directAttemptGeneration;
  announced.clear();

  // The binding is already to this peer and the call is not forced, so the running direct
  // connection must survive.
  host->waitForConnection("host");
  EXPECT_EQ(host->directAttemptGeneration, generation);
  EXPECT_EQ(direct->stops, 0);
  EXPECT_TRUE(announced["host"].empty());

  // The flag makes the same call a full re-bind: exactly one new generation, one stop of the old
  // leg and one announcement, although the peer has not changed.
  host->waitForConnection("host", true);
  EXPECT_EQ(host->directAttemptGeneration, generation + 1);
  EXPECT_EQ(direct->stops, 1);
  EXPECT_EQ(host->mode(), Mode::connecting);
  EXPECT_EQ(announced["host"],
            (std::vector{std::pair(Mode::connecting, std::string("Waiting for connection from host"))}));
}

// A wait without a session leaves none active. The second call names the same peer and is not
// forced, so the binding stays, yet its session id must still be taken over.
TEST_F(HybridLifecycleTest, AGivenSessionBecomesActiveEvenWhenTheBindingStays) {
  makeHost();
  host->waitForConnection("host");
  EXPECT_FALSE(host->signalingSession.activeSessionId());
  const auto session = platform::Uuid::generate();
  host->waitForConnection("host", session, false);
  EXPECT_EQ(host->signalingSession.activeSessionId(), session);
  EXPECT_EQ(host->signalingSession.boundPeerId(), "host");
}

// Suppression belongs to the session, not to the peer: re-binding to another one does not lift it,
// so negotiation starts neither probe task and sends the new peer nothing.
TEST_F(HybridLifecycleTest, ASuppressedViewerReboundToANewPeerStaysSuppressed) {
  makeHost(HybridTransportConfig{});
  host->waitForConnection("host");
  host->suppressDirectForSession();
  host->waitForConnection("third");
  host->startReceiverDirectNegotiation();
  EXPECT_TRUE(host->directSuppressedForSession);
  EXPECT_FALSE(host->receiverLANProbeTask);
  EXPECT_FALSE(host->browserProbeTask);
  EXPECT_TRUE(typesReceivedBy("third").empty());
}

// The counters are set to values a fresh start would not have, so a reset made before the check
// for the disabled direct path would show up here.
TEST_F(HybridLifecycleTest, NegotiationWithTheDirectPathDisabledLeavesTheProbeCountersAlone) {
  auto config = HybridTransportConfig{};
  config.disableQUICDirect = true;
  makeHost(config);
  host->waitForConnection("host");
  host->browserProbeCount = 2;
  host->browserProbeInitialPublished = true;
  host->startReceiverDirectNegotiation();
  EXPECT_EQ(host->browserProbeCount, 2);
  EXPECT_TRUE(host->browserProbeInitialPublished);
  EXPECT_FALSE(host->browserProbeTask);
}

// connect has made this host the initiator, and releasing must then leave target, attempt and slot
// as they are. In the table above, the same call on a transport that is not the initiator drops
// the peer.
TEST_F(HybridLifecycleTest, ReleasingThePeerOnTheHostDoesNothing) {
  makeHost();
  platform::spawn(loop, host->connect("viewer"));
  loop.runUntilIdle();
  const auto generation = host->directAttemptGeneration;
  const auto slot = host->directTransportSlot();
  announced.clear();
  host->releaseSignalingPeer();
  EXPECT_EQ(host->targetIdentity, "viewer");
  EXPECT_EQ(host->directAttemptGeneration, generation);
  EXPECT_EQ(host->directTransportSlot(), slot);
  EXPECT_TRUE(announced["host"].empty());
}

// disconnect does not skip its work when there is nothing to drop: with no leg installed, each
// call still moves both slots by one and announces the loss.
TEST_F(HybridLifecycleTest, TwoDisconnectsReportTwiceAndMoveBothSlotsTwice) {
  makeHost();
  const auto directSlot = host->directTransportSlot();
  const auto relaySlot = host->relayTransportSlot();
  host->disconnect();
  host->disconnect();
  const std::pair lost{Mode::disconnected, std::string("Transport disconnected")};
  EXPECT_EQ(announced["host"], (std::vector{lost, lost}));
  EXPECT_EQ(host->directTransportSlot(), directSlot + 2);
  EXPECT_EQ(host->relayTransportSlot(), relaySlot + 2);
}

// Takes one live attempt and spoils one condition at a time: the cancellation flag, the target,
// the generation, the transport and finally the host's own target.
TEST_F(HybridLifecycleTest, TheCurrentAttemptIsJudgedByGenerationTargetCancellationAndTransport) {
  makeHost();
  host->targetIdentity = "viewer";
  const auto generation = host->resetDirectAttempt();
  EXPECT_TRUE(host->isCurrentDirectAttempt(generation, "viewer"));  // no direct transport needed
  // The last argument says that the task asking was cancelled, which ends the attempt although
  // generation and target still match.
  EXPECT_FALSE(host->isCurrentDirectAttempt(generation, "viewer", nullptr, true));
  EXPECT_FALSE(host->isCurrentDirectAttempt(generation, "third"));
  EXPECT_FALSE(host->isCurrentDirectAttempt(generation - 1, "viewer"));
  const auto direct = installDirect(QUICDirectState::connected);
  const ScriptedDirectLeg other;
  // Installing a transport does not start a new attempt, so the generation taken before it is
  // still current.
  EXPECT_TRUE(host->isCurrentDirectAttempt(generation, "viewer", direct.get()));
  // `other` has neither loop nor handlers; it is there only to be a different address from the
  // installed leg.
  EXPECT_FALSE(host->isCurrentDirectAttempt(generation, "viewer", &other));
  host->targetIdentity.reset();
  EXPECT_FALSE(host->isCurrentDirectAttempt(generation, "viewer"));
}

// --- the relay-only paths ------------------------------------------------------------

TEST_F(HybridLifecycleTest, ThePublisherTokenRenewsTheOrchestratorsCopyAndTheRelayButIgnoresEmptyText) {
  makeHost();
  const auto relay = adoptRelay(QUICRelayState::connected);
  host->updateRelayPublisherToken("");
  EXPECT_EQ(host->orchestrator()->config.relayPublisherToken, "token-1");
  EXPECT_TRUE(relay->tokens.empty());
  host->updateRelayPublisherToken("token-2");
  EXPECT_EQ(host->orchestrator()->config.relayPublisherToken, "token-2");
  // The orchestrator keeps its own copy of the configuration, and only that one is renewed; the
  // host's config still holds the token it was built with.
  EXPECT_EQ(host->config().relayPublisherToken, "token-1");
  EXPECT_EQ(relay->tokens, std::vector<std::string>{"token-2"});
}

// The first host has no relay configured and must say so; the second has one and must end up on
// it.
TEST_F(HybridLifecycleTest, WithP2PDisabledTheHostUsesTheRelayOrReportsItUnavailable) {
  makeHost(HybridTransportConfig{});
  host->connectRelayWithP2PDisabled();
  EXPECT_EQ(host->mode(), Mode::disconnected);
  EXPECT_EQ(announced["host"].back().second, "P2P disabled and relay unavailable");

  host.reset();
  // The next relay connects as soon as it is asked to, so running the loop until idle is enough
  // and no time has to pass.
  factory->nextRelayState.push_back(QUICRelayState::connected);
  makeHost();
  host->connectRelayWithP2PDisabled();
  loop.runUntilIdle();
  EXPECT_EQ(host->mode(), Mode::quicRelay);
  // The factory serves both hosts, so a total of one also shows that the first host made no relay.
  EXPECT_EQ(factory->relays.size(), 1U);
}

// Left disconnected, the host connects its relay again as a relay-only
// start does, and that relay's failure is reported like the first one's; in
// any other mode, or with no relay to go to, the retry does nothing.
TEST_F(HybridLifecycleTest, ARelayRetryConnectsOnlyADisconnectedHostThatHasARelay) {
  struct Case {
    const char* name;
    Mode mode;
    HybridTransportConfig config;
    bool retries;
  };
  // Only the first case fulfils both conditions. The next three change the mode and the last one
  // takes the relay away, so that a refusal can be traced to a single cause.
  const Case cases[] = {
      {"disconnected", Mode::disconnected, relayConfig(), true},
      {"connecting", Mode::connecting, relayConfig(), false},
      {"on the relay", Mode::quicRelay, relayConfig(), false},
      {"direct", Mode::quicP2P, relayConfig(), false},
      {"no relay configured", Mode::disconnected, HybridTransportConfig{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old host goes before the new one is built; plain assignment in makeHost would build
    // first and have both alive for a moment.
    host.reset();
    makeHost(c.config);
    host->setMode(c.mode);
    // Assigned, not appended, so that a state left over from a case that made no relay does not
    // stay in the queue.
    factory->nextRelayState = {QUICRelayState::connected};
    // The factory is shared by the cases, so the count is taken afresh in each one.
    const auto made = factory->relays.size();
    host->retryQUICRelay();
    loop.runUntilIdle();
    auto& modes = announced["host"];
    if (!c.retries) {
      EXPECT_EQ(factory->relays.size(), made);
      EXPECT_TRUE(modes.empty());
      continue;
    }
    ASSERT_EQ(factory->relays.size(), made + 1);
    EXPECT_EQ(host->mode(), Mode::quicRelay);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], std::pair(Mode::connecting, std::string("Retrying QUIC relay after disconnect")));
    EXPECT_EQ(modes[1].first, Mode::quicRelay);

    // The relay fails after it had connected, and the host must still be listening: the failure
    // puts it back to disconnected, from where another retry would be possible.
    factory->relays.back()->setState(QUICRelayState::failed);
    loop.runUntilIdle();
    EXPECT_EQ(host->mode(), Mode::disconnected);
    EXPECT_EQ(modes.back(), std::pair(Mode::disconnected, std::string("QUIC relay connection failed")));
    // The next host announces under the same name, and the next case expects an empty list.
    modes.clear();
  }
}

// The old relay must be disconnected exactly once and its place taken by a relay from the factory.
// The old one was adopted by hand, so it cannot be mistaken for the last entry of factory->relays.
TEST_F(HybridLifecycleTest, ReconnectingTheRelayDropsTheOldOneAndCountsASuccess) {
  makeHost();
  const auto old = adoptRelay(QUICRelayState::connected);
  const auto slot = host->relayTransportSlot();
  // Lets the new relay connect at once, so the reconnect has a success to report.
  factory->nextRelayState.push_back(QUICRelayState::connected);

  const auto reconnected = run(host->reconnectQUICRelay());

  // Says that the call itself went through and guards the dereference below, which holds whether
  // the relay came up.
  ASSERT_TRUE(reconnected.has_value());
  EXPECT_TRUE(*reconnected);
  EXPECT_EQ(old->disconnects, 1);
  EXPECT_EQ(host->relayReconnects(), 1);
  EXPECT_EQ(host->currentRelayTransport(), factory->relays.back());
  EXPECT_EQ(host->relayTransportSlot(), slot + 2);  // dropped, then the new one adopted
}

// The viewer's departure has to end the direct path for the session and forget the target. With no
// relay configured there is nothing to fall back on, so the host ends disconnected.
TEST_F(HybridLifecycleTest, ThePrimaryViewerLeavingSuppressesTheDirectPathAndFallsBack) {
  makeHost(HybridTransportConfig{});
  platform::spawn(loop, host->connect("viewer"));
  loop.runUntilIdle();
  // Without a relay the connect above does not succeed, so the direct mode is set by hand to have
  // a path that the departure can take away.
  host->setMode(Mode::quicP2P);
  host->handleColourPrimaryViewerLeft();
  EXPECT_TRUE(host->directSuppressedForSession);
  EXPECT_FALSE(host->targetIdentity);
  EXPECT_EQ(host->mode(), Mode::disconnected);
}

}  // namespace
}  // namespace qel::transport
