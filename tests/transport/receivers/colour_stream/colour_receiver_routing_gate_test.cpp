/*
 * Checks the gate that decides whether the direct path or the relay may deliver the colour stream.
 * A gate starts out awaiting P2P, can move to direct and back, and stays on the relay once it is
 * there. The tests drive it with events, offered items and explicit time points, then compare the
 * returned decision with the stored state. Further tests cover the stall rule, the reset for a new
 * streamer and several threads offering items at once.
 */
#include "transport/receivers/colour_stream/colour_receiver_routing_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::transport {
namespace colour_routing_gate_test {

using namespace std::chrono_literals;
using Route = ColourReceiverRoute;
using Source = ColourReceiverMediaSource;
using Gate = ColourReceiverRoutingGate;

// The gate is told the time by its caller, so any fixed start will do and no test has to sleep.
const Gate::TimePoint kStart{std::chrono::seconds(100)};

// Runs the check under the gate's lock, as locked() hands out the state. It is no mere query: it
// can record a keyframe request or move the route to the relay, so repeated calls in a test build
// on each other.
Gate::StallDecision stallAt(Gate& gate, Gate::TimePoint now) {
  return gate.locked([&](Gate::State& state) { return state.evaluateDirectStall(now); });
}

// One row of the table: before brings a fresh gate into the starting state, event triggers the
// transition and returns the route it reports.
struct TransitionCase {
  std::string name;
  bool relayAvailable;
  std::function<void(Gate&)> before;
  std::function<Route(Gate&)> event;
  Route expected;
  bool fallbackPending;
};

TEST(ColourReceiverRoutingGate, EveryTransitionOfTheTable) {
  const auto none = [](Gate&) {};
  const auto direct = [](Gate& g) { g.promoteToDirectIfAwaiting(); };
  const auto directWithVideo = [](Gate& g) {
    g.promoteToDirectIfAwaiting();
    g.noteUsableDirectVideo(kStart);
  };
  const auto relayUp = [](Gate& g) { g.relayDidConnect(); };
  const auto directRelayUp = [](Gate& g) {
    g.relayDidConnect();
    g.promoteToDirectIfAwaiting();
  };
  // The expiry leaves the fallback marked as pending even though the relay has taken over, which
  // is why the "relay is final" rows expect true.
  const auto onRelay = [](Gate& g) {
    g.relayDidConnect();
    g.p2pWindowExpired();
  };
  // accept() only says whether the item was admitted, so the route is read afterwards to fit the
  // event's signature.
  const auto accepted = [](Gate& g) {
    g.accept(Source::direct);
    return g.route();
  };
  const auto promote = [](Gate& g) { return g.promoteToDirectIfAwaiting(); };
  const auto expire = [](Gate& g) { return g.p2pWindowExpired(); };
  const auto connect = [](Gate& g) { return g.relayDidConnect(); };
  const auto fail = [](Gate& g) { return g.directFailed(); };
  // Usable video was noted at kStart. The check at 1 s asks for a keyframe and the one at 3 s, two
  // seconds after that request, switches. Without a switch the lambda returns awaitingP2P, which
  // the row doesn't expect, so it fails.
  const auto stall = [](Gate& g) {
    stallAt(g, kStart + 1s);
    return stallAt(g, kStart + 3s).switchToRelay ? g.route() : Route::awaitingP2P;
  };
  const auto disconnect = [](Gate& g) {
    g.relayDidDisconnect();
    return g.route();
  };

  const std::vector<TransitionCase> cases = {
      {"awaiting, a direct item", true, none, accepted, Route::direct, false},
      {"awaiting, promoted", false, none, promote, Route::direct, false},
      {"awaiting, window expires, relay connected", true, relayUp, expire, Route::relay, true},
      {"awaiting, window expires, relay not connected", true, none, expire, Route::awaitingP2P, true},
      {"awaiting, window expires, no relay", false, none, expire, Route::awaitingP2P, false},
      {"awaiting, fallback pending, relay connects", true, [](Gate& g) { g.p2pWindowExpired(); }, connect, Route::relay,
       true},
      {"direct, fallback pending, relay connects", true,
       [](Gate& g) {
         g.promoteToDirectIfAwaiting();
         g.p2pWindowExpired();
       },
       connect, Route::relay, true},
      {"awaiting, relay connects without a fallback", true, none, connect, Route::awaitingP2P, false},
      {"direct, fails, relay connected", true, directRelayUp, fail, Route::relay, true},
      {"direct, fails, relay not connected", true, direct, fail, Route::awaitingP2P, true},
      {"direct, fails, no relay", false, direct, fail, Route::awaitingP2P, false},
      {"awaiting, direct failure changes nothing", true, none, fail, Route::awaitingP2P, false},
      {"direct without video, window expires, relay connected", true, directRelayUp, expire, Route::relay, true},
      {"direct with video, window expires, relay connected", true,
       [&](Gate& g) {
         // Only the noted video differs from the row above. With it the expiry neither switches
         // nor marks a fallback as pending.
         g.relayDidConnect();
         directWithVideo(g);
       },
       expire, Route::direct, false},
      {"direct with video, stalls, relay connected", true,
       [&](Gate& g) {
         // A switch by the stall rule leaves the pending mark unset, unlike one by expiry or
         // failure.
         g.relayDidConnect();
         directWithVideo(g);
       },
       stall, Route::relay, false},
      {"relay is final: direct item", true, onRelay, accepted, Route::relay, true},
      {"relay is final: promote", true, onRelay, promote, Route::relay, true},
      {"relay is final: direct failure", true, onRelay, fail, Route::relay, true},
      {"relay is final: window", true, onRelay, expire, Route::relay, true},
      {"relay is final: disconnection", true, onRelay, disconnect, Route::relay, true},
  };
  for (const auto& c : cases) {
    Gate gate(c.relayAvailable);
    c.before(gate);
    // The event's own return value and the stored route are checked separately, since an event
    // could report one route and keep another.
    EXPECT_EQ(c.event(gate), c.expected) << c.name;
    EXPECT_EQ(gate.route(), c.expected) << c.name;
    EXPECT_EQ(gate.snapshot().relayFallbackPending, c.fallbackPending) << c.name;
  }
}

// Asking for admission can itself change the route: a direct item offered while awaiting P2P is
// accepted and commits the gate to direct. A relay item offered in that state is refused and
// leaves no trace.
TEST(ColourReceiverRoutingGate, AdmitsOnlyTheActiveRoutesItems) {
  struct Case {
    std::function<void(Gate&)> to;
    Source source;
    bool accepted;
    Route after;
  };
  const auto toDirect = [](Gate& g) { g.promoteToDirectIfAwaiting(); };
  const auto toRelay = [](Gate& g) {
    g.relayDidConnect();
    g.p2pWindowExpired();
  };
  const Case cases[] = {
      {[](Gate&) {}, Source::relay, false, Route::awaitingP2P},  // refused, the route unchanged
      {[](Gate&) {}, Source::direct, true, Route::direct},       // audio or video alike
      {toDirect, Source::direct, true, Route::direct},
      {toDirect, Source::relay, false, Route::direct},
      {toRelay, Source::relay, true, Route::relay},
      {toRelay, Source::direct, false, Route::relay},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Gate gate(true);
    cases[i].to(gate);
    EXPECT_EQ(gate.accept(cases[i].source), cases[i].accepted) << i;
    EXPECT_EQ(gate.route(), cases[i].after) << i;
  }
}

TEST(ColourReceiverRoutingGate, AStalledDirectPathGetsOneRequestThenGivesWayToAConnectedRelay) {
  Gate gate(true);
  // Nothing before usable direct video, nor off the direct route.
  EXPECT_EQ(stallAt(gate, kStart + 10s), Gate::StallDecision{});
  // Still awaiting P2P, so the note is dropped. The promotion below therefore starts without a
  // video time, and even ten seconds later there is no stall.
  gate.noteUsableDirectVideo(kStart);
  EXPECT_FALSE(gate.snapshot().lastUsableDirectVideo.has_value());
  gate.promoteToDirectIfAwaiting();
  EXPECT_EQ(stallAt(gate, kStart + 10s), Gate::StallDecision{});

  gate.noteUsableDirectVideo(kStart);
  // The limit is inclusive: 999 ms is no stall yet, exactly one second is.
  EXPECT_EQ(stallAt(gate, kStart + 999ms), Gate::StallDecision{});
  EXPECT_EQ(stallAt(gate, kStart + 1s), (Gate::StallDecision{.switchToRelay = false, .requestKeyframe = true}));
  EXPECT_EQ(stallAt(gate, kStart + 2s), Gate::StallDecision{});  // one request per stall
  // Usable video clears the request: a later stall starts again.
  gate.noteUsableDirectVideo(kStart + 2500ms);
  EXPECT_FALSE(gate.snapshot().stallKeyframeRequestedAt.has_value());
  // Counted from the new video at 2.5 s, so the second request falls at 3.5 s and the switch is
  // due from 5.5 s.
  EXPECT_EQ(stallAt(gate, kStart + 3500ms).requestKeyframe, true);
  // Without a connected relay the request stands and nothing switches.
  EXPECT_EQ(stallAt(gate, kStart + 60s), Gate::StallDecision{});
  EXPECT_EQ(gate.route(), Route::direct);
  gate.relayDidConnect();
  // The time handed in goes back from 60 s to 5499 ms. That works because the decision compares it
  // only with the stored request at 3500 ms: 1999 ms is too early, 2000 ms switches.
  EXPECT_EQ(stallAt(gate, kStart + 5499ms), Gate::StallDecision{});
  EXPECT_EQ(stallAt(gate, kStart + 5500ms), (Gate::StallDecision{.switchToRelay = true, .requestKeyframe = false}));
  EXPECT_EQ(gate.route(), Route::relay);
  EXPECT_EQ(stallAt(gate, kStart + 60s), Gate::StallDecision{});
}

TEST(ColourReceiverRoutingGate, RelayKeyframeWaitAndANewStreamersReset) {
  Gate gate(true);
  // The gate waits for a relay keyframe from the start, before a relay has connected.
  EXPECT_TRUE(gate.snapshot().waitingForRelayKeyframe);
  gate.relayDidConnect();
  gate.p2pWindowExpired();
  // Cleared by hand so that the disconnection below has something to set again.
  gate.locked([](Gate::State& state) { state.setWaitingForRelayKeyframe(false); });
  gate.relayDidDisconnect();
  EXPECT_TRUE(gate.snapshot().waitingForRelayKeyframe);  // even on the relay route
  EXPECT_FALSE(gate.snapshot().relayConnected);
  gate.locked([](Gate::State& state) { state.resetDirectState(); });
  EXPECT_EQ(gate.route(), Route::relay);  // the relay keeps its route

  Gate direct(true);
  direct.promoteToDirectIfAwaiting();
  direct.noteUsableDirectVideo(kStart);
  // Leaves a keyframe request behind, so that the reset has both a video time and a request to
  // clear.
  stallAt(direct, kStart + 1s);
  direct.p2pWindowExpired();
  direct.locked([](Gate::State& state) { state.resetDirectState(); });
  const auto after = direct.snapshot();
  EXPECT_EQ(after.route, Route::awaitingP2P);
  EXPECT_FALSE(after.lastUsableDirectVideo || after.stallKeyframeRequestedAt || after.relayFallbackPending);
}

TEST(ColourReceiverRoutingGate, ConcurrentItemsCommitToTheDirectRouteOnce) {
  Gate gate(true);
  std::atomic<int> directAccepted{0};
  std::atomic<int> relayAccepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        if (gate.accept(Source::direct)) directAccepted.fetch_add(1);
        // The third thread offers a relay item right after its own direct item, so the route is
        // already direct by then. No relay item can get in, whatever the order of the threads.
        if (t == 2 && gate.accept(Source::relay)) relayAccepted.fetch_add(1);
      }
    });
  }
  // Releases the waiting threads together, so that their first items compete for the one
  // transition.
  go = true;
  for (auto& thread : threads) thread.join();
  // Three threads with 1000 direct items each: not one may be refused, including those that arrive
  // during the transition.
  EXPECT_EQ(directAccepted.load(), 3000);
  EXPECT_EQ(relayAccepted.load(), 0);
  EXPECT_EQ(gate.route(), Route::direct);
}

}  // namespace colour_routing_gate_test
}  // namespace qel::transport
