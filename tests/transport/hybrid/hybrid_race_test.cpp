// The viewer's candidate race on virtual time with scripted dials: each
// address answers after a delay, refuses, or never answers; who wins, what
// is adopted, and that no losing dial is left open.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"
#include "support/log_capture.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using hybrid_fakes::ScriptedDirectLeg;

// How one address answers a dial.
struct Answer {
  // Copied to the leg's connectDelay, in virtual time, so a test that gives a delay spends no real
  // waiting on it.
  platform::Duration delay{0};
  // May be joined with a delay: {300ms, true} sets both the wait and the error on the same dial.
  bool refuses = false;
};

// Scripts the dials of one viewer through the fixture's factory. A test fills the answers, starts
// a race, then reads the outcome from the viewer and from the legs the factory kept.
class HybridRaceTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  HybridRaceTest() {
    factory->prepareDirect = [this](ScriptedDirectLeg& leg) {
      // The lookup happens when a leg dials, not when it is made, so a test can set the answers
      // after the constructor has run. The host alone is the key; the port plays no part.
      leg.beforeDial = [this](ScriptedDirectLeg& dial, const std::string& host) {
        const auto found = answers.find(host);
        if (found == answers.end()) {
          // Far beyond what a race waits: the two silent rounds below must end within 3110 ms, so
          // this dial never completes within a race.
          dial.connectDelay = 1h;  // silent
          return;
        }
        dial.connectDelay = found->second.delay;
        if (found->second.refuses) dial.connectError = QUICDirectError::connectionFailed("refused");
      };
    };
    viewer = makeTransport("viewer");
    viewer->waitForConnection("host", platform::Uuid::generate(), false);
    loop.runUntilIdle();
    // Forgets what was recorded during the set-up above, so a test starts from an empty record.
    announced.clear();
  }

  // The generation is read here, at the start. A test that raises it afterwards makes this race
  // stale, while the next call picks up the raised value. The last argument matches the identity
  // given to waitForConnection.
  platform::Task<bool> startRace(std::vector<QUICDirectDialCandidate> candidates) {
    return platform::spawn(loop, viewer->raceQUICConnect(std::move(candidates), std::string(64, 'a'), {}, std::nullopt,
                                                         viewer->directAttemptGeneration, "host"));
  }
  // Runs the race to its end on virtual time.
  bool race(std::vector<QUICDirectDialCandidate> candidates) {
    // The clock moves in steps of 10 ms, so a time measured around this call can exceed the race's
    // real end by up to one step.
    auto task = startRace(std::move(candidates));
    while (!task.isDone()) loop.advance(10ms);
    return *task.result();
  }
  // Finds a leg by the host of its first dial, in the order made. If an address was dialled in
  // both rounds, this gives the leg of round 1.
  std::shared_ptr<ScriptedDirectLeg> dialOf(const std::string& host) const {
    for (const auto& leg : factory->directs) {
      if (!leg->dialled.empty() && leg->dialled[0].first == host) return leg;
    }
    // Null when no leg dialled the host; the tests that dereference the result ask for addresses
    // in their own race.
    return nullptr;
  }
  // No dial transport other than the adopted one is still open.
  void expectOnlyTheWinnerOpen() {
    // Null when nothing was adopted. No leg equals null, so then all of them must be closed.
    const auto current = viewer->currentDirectTransport();
    for (const auto& leg : factory->directs) {
      if (leg == current) continue;
      EXPECT_NE(leg->state(), QUICDirectState::connected);
      EXPECT_NE(leg->state(), QUICDirectState::starting);
    }
  }

  std::map<std::string, Answer> answers;
};

TEST_F(HybridRaceTest, AnEmptyListFailsAfterTwoRounds) {
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const auto start = loop.clocks().monotonicNow();
  auto task = startRace({});
  // With nothing to dial, both rounds must be over within 100 ms; waiting out a dial's time limit
  // would leave the task unfinished here.
  loop.advance(100ms);
  ASSERT_TRUE(task.isDone());
  EXPECT_FALSE(*task.result());
  EXPECT_EQ(loop.clocks().monotonicNow() - start, 100ms);
  EXPECT_EQ(capture.messages().back(), "All 0 QUIC P2P addresses failed after 2 round(s)");
}

TEST_F(HybridRaceTest, TheFirstOfTwoGoodAddressesWinsAndTheOtherIsStopped) {
  answers = {{"192.168.4.20", {20ms}}, {"192.168.4.21", {25ms}}, {"192.168.4.22", {.refuses = true}}};
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  ASSERT_TRUE(race({{"192.168.4.21", 4433}, {"192.168.4.20", 4433}, {"192.168.4.22", 4433}, {"10.9.9.9", 4433}}));
  EXPECT_EQ(viewer->currentDirectTransport(), dialOf("192.168.4.20"));
  EXPECT_EQ(viewer->mode(), Mode::quicP2P);
  EXPECT_GE(dialOf("192.168.4.21")->stops, 1);
  EXPECT_GE(dialOf("10.9.9.9")->stops, 1);
  EXPECT_EQ(factory->directs.size(), 4U);  // one round
  // Searches all the messages, since the line about the win need not be the last one logged.
  EXPECT_TRUE(std::ranges::count(
      capture.messages(), std::string("QUIC P2P connected to 192.168.4.20:4433 after racing 4 path(s) in round 1")));
  expectOnlyTheWinnerOpen();
}

TEST_F(HybridRaceTest, SilentAddressesTimeOutInBothRoundsWithinTheirLimit) {
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const auto start = loop.clocks().monotonicNow();
  EXPECT_FALSE(race({{"192.168.4.30", 4433}, {"192.168.4.31", 4433}}));
  // Two rounds at 1.5 s a dial make 3000 ms. The other 110 ms cover the gap between the rounds and
  // the 10 ms step of race().
  EXPECT_LE(loop.clocks().monotonicNow() - start, 3110ms);
  EXPECT_EQ(factory->directs.size(), 4U);  // fresh transports in round 2
  EXPECT_EQ(capture.messages().back(), "All 2 QUIC P2P addresses failed after 2 round(s)");
  expectOnlyTheWinnerOpen();
  EXPECT_FALSE(viewer->currentDirectTransport());
}

TEST_F(HybridRaceTest, ARaceOvertakenDuringItsFirstRoundAdoptsNothing) {
  // Each case changes one thing a running race depends on: the generation, the target's identity
  // or the mode. Where winnerArrives is true, the dial itself succeeds and its connection must
  // still be turned down.
  const struct {
    const char* name;
    bool winnerArrives;
    std::function<void(HybridP2PTransport&)> overtake;
  } cases[] = {
      {"new endpoint, winner", true, [](HybridP2PTransport& t) { ++t.directAttemptGeneration; }},
      {"new endpoint, no winner", false, [](HybridP2PTransport& t) { ++t.directAttemptGeneration; }},
      {"peer released", true, [](HybridP2PTransport& t) { t.targetIdentity.reset(); }},
      {"already direct", true, [](HybridP2PTransport& t) { t.setMode(Mode::quicP2P); }},
  };
  for (const auto& c : cases) {
    // The viewer is shared by the cases, so the legs, mode and identity are put back first. The
    // generation needs no reset, because startRace reads its current value.
    factory->directs.clear();
    viewer->setMode(Mode::connecting);
    viewer->targetIdentity = "host";
    answers = {{"192.168.4.20", {300ms, !c.winnerArrives}}};
    const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
    auto task = startRace({{"192.168.4.20", 4433}});
    // Stops 200 ms before the answer due at 300 ms, so the change lands while the dial is still
    // pending.
    loop.advance(100ms);
    c.overtake(*viewer);
    while (!task.isDone()) loop.advance(10ms);
    EXPECT_FALSE(*task.result()) << c.name;
    EXPECT_EQ(factory->directs.size(), 1U) << c.name;  // no second round
    EXPECT_GE(factory->directs[0]->stops, 1) << c.name;
    EXPECT_FALSE(viewer->currentDirectTransport()) << c.name;
    // Without a winner the race reports its failure, and the count of 1 round shows that it gave
    // up before a second.
    if (!c.winnerArrives) {
      EXPECT_EQ(capture.messages().back(), "All 1 QUIC P2P addresses failed after 1 round(s)") << c.name;
    }
  }
}

TEST_F(HybridRaceTest, AWinnerLostBeforeItIsInspectedIsStoppedWithoutASecondRound) {
  answers = {{"192.168.4.20", {5ms}}};
  // The capture copies the fixture's hook before the assignment replaces it. Calling the copy
  // keeps the scripted answers working, with no call back into this lambda.
  factory->prepareDirect = [script = factory->prepareDirect](ScriptedDirectLeg& leg) {
    script(leg);
    // The dial reports success, yet the leg already reads as failed when the race looks at its
    // state.
    leg.stateAfterConnect = QUICDirectState::failed;
  };
  EXPECT_FALSE(race({{"192.168.4.20", 4433}}));
  ASSERT_EQ(factory->directs.size(), 1U);
  EXPECT_GE(factory->directs[0]->stops, 1);
  EXPECT_FALSE(viewer->currentDirectTransport());
  EXPECT_EQ(viewer->mode(), Mode::connecting);
}

TEST_F(HybridRaceTest, AWinOverTheRelayIsAdoptedAndSwitchesToTheDirectPath) {
  // A viewer on the relay may still move to a direct path, unlike one already in quicP2P, whose
  // race adopts nothing.
  viewer->setMode(Mode::quicRelay);
  answers = {{"192.168.4.20", {5ms}}};
  ASSERT_TRUE(race({{"192.168.4.20", 4433}}));
  EXPECT_EQ(viewer->mode(), Mode::quicP2P);
  EXPECT_EQ(viewer->currentDirectTransport(), dialOf("192.168.4.20"));
}

TEST_F(HybridRaceTest, TheLANFlagFollowsTheWinnersAddress) {
  const std::pair<const char*, bool> cases[] = {{"192.168.4.20", true}, {"host.local", true}, {"93.184.216.34", false}};
  for (const auto& [host, lan] : cases) {
    // The previous win left the mode at quicP2P, under which a new race would adopt nothing.
    viewer->setMode(Mode::connecting);
    // Starts from the opposite value, so the check passes only if the race writes the flag.
    viewer->quicDirectLANCandidate = !lan;
    answers = {{host, {5ms}}};
    ASSERT_TRUE(race({{host, 4433}})) << host;
    EXPECT_EQ(viewer->quicDirectLANCandidate, lan) << host;
  }
}

// Real direct transports over loopback UDP, every one kept to be stopped.
class LoopbackDirectFactory final : public HybridTransportFactory {
 public:
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = Environment{};
    options.interfaces =
        std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    // Keeps a reference before the pointer is moved into the leg. The order of this list is the
    // order of creation, which the test uses to tell the dials apart.
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    return std::make_shared<hybrid_fakes::ScriptedRelayLeg>();
  }
  // One network queue for every transport made, so the test can wait for
  // their stops, which run on it, before the transports go.
  std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("qel.test.race-direct");
  std::vector<std::shared_ptr<QUICDirectTransport>> made;
};

TEST_F(HybridRaceTest, OverLoopbackTheAnsweringServerWinsBesideARefusingAddress) {
  const auto real = std::make_shared<LoopbackDirectFactory>();
  // Made first, so the server is made[0] and the dials follow from made[1].
  const auto server = real->makeDirectTransport(QUICDirectRole::server, false)->transport();
  const auto endpoint = server->startServer("", 0);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().description();
  // The fixture's viewer is tied to the scripted factory, so this test builds its own on the real
  // one.
  auto dialler =
      HybridP2PTransport::make(members.at("viewer").room, {},
                               {.mainLoop = &loop,
                                .factory = real,
                                .pathMonitorQueue = &loop,
                                .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                .discovery = discovery.discovery()});
  dialler->waitForConnection("host", platform::Uuid::generate(), false);
  loop.runUntilIdle();
  // Must differ from the server's port: 9 normally, or 10 if the server was given 9.
  const auto closedPort = static_cast<std::uint16_t>(endpoint->port == 9 ? 10 : 9);
  auto task =
      platform::spawn(loop, dialler->raceQUICConnect({{"127.0.0.1", closedPort}, {"127.0.0.1", endpoint->port}},
                                                     endpoint->tlsFingerprint, endpoint->capabilities,
                                                     endpoint->clientAuth, dialler->directAttemptGeneration, "host"));
  // The network queues run in real time; the race on the loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Nothing here advances virtual time; the loop just runs work that the network queue posts to
  // it. When there was none, the short sleep gives that queue time to progress, and the steady
  // clock bounds the wait.
  while (!task.isDone() && std::chrono::steady_clock::now() < deadline) {
    if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(*task.result());
  EXPECT_EQ(dialler->mode(), Mode::quicP2P);
  EXPECT_TRUE(dialler->quicDirectLANCandidate);
  ASSERT_EQ(real->made.size(), 3U);  // the server and one dial per address
  // The server's address is second in the list, so its dial is made[2] and the refusing one is
  // made[1].
  EXPECT_EQ(dialler->currentDirectTransport()->transport(), real->made[2]);
  EXPECT_NE(real->made[1]->state(), QUICDirectState::connected);

  // The dialler goes first, so that it no longer uses the transports when they are stopped.
  dialler->shutdown();
  dialler.reset();
  for (const auto& made : real->made) made->stop();
  // On a serial queue an empty job returns after the work queued before it, so the stops have run
  // by then. The loop is drained last for whatever they posted to it.
  real->queue->sync([] {});
  loop.runUntilIdle();
}

}  // namespace
}  // namespace qel::transport
