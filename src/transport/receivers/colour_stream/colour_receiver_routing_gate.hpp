// Which of a colour viewer's two paths feeds the player: the direct path to
// the streamer or the warm relay. The gate answers three questions: which
// route is active, whether a media item from one path may be delivered, and
// whether the direct path has stalled long enough to ask for a keyframe or to
// give way to the relay. It starts no task, keeps no timer and calls nobody;
// its owner passes the time in (the monotonic clock).
//
//   ColourReceiverRoutingGate gate(true);       // a warm relay exists
//   if (gate.accept(ColourReceiverMediaSource::direct)) deliver(frame);
//   const auto stall = gate.locked([&](auto& state) { return state.evaluateDirectStall(now); });
//
// The route moves awaitingP2P → direct → relay, or straight to the relay;
// the relay is final. A window expiry or a direct failure that finds the
// relay not yet connected leaves the fallback pending, and the relay's
// connection completes it.
//
// Threads: any. Each operation holds the gate's lock for its whole body;
// locked() runs the caller's compound step under it (the stall rule, the
// relay keyframe flag, a new streamer's reset). The lock is a leaf: nothing
// else may be taken while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "transport/receivers/colour_stream/colour_receiver_route.hpp"
#include "transport/transport_lock_ranks.hpp"

namespace qel::transport {

class ColourReceiverRoutingGate final {
 public:
  using TimePoint = platform::MonotonicClock::time_point;

  // A direct path quiet this long gets its one keyframe request.
  static constexpr platform::Duration stallKeyframeAfter = std::chrono::seconds(1);
  // And is abandoned for a connected relay this long after the request.
  static constexpr platform::Duration stallSwitchAfterRequest = std::chrono::seconds(2);

  struct StallDecision {
    bool switchToRelay = false;
    bool requestKeyframe = false;
    friend bool operator==(const StallDecision&, const StallDecision&) = default;
  };

  // Everything the gate holds, as one reading.
  struct Snapshot {
    ColourReceiverRoute route = ColourReceiverRoute::awaitingP2P;
    bool relayAvailable = false;
    bool relayConnected = false;
    bool relayFallbackPending = false;
    bool waitingForRelayKeyframe = true;
    std::optional<TimePoint> lastUsableDirectVideo;
    std::optional<TimePoint> stallKeyframeRequestedAt;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The gate's fields while its lock is held, for the owner's compound steps.
  class State {
   public:
    ColourReceiverRoute route() const { return gate_.route_; }
    // The direct stall rule: one keyframe request a second after the last
    // usable direct video, and the switch to a connected relay two seconds
    // after that request.
    StallDecision evaluateDirectStall(TimePoint now);
    // Relay video waits for a relay keyframe after a connection loss.
    bool waitingForRelayKeyframe() const { return gate_.waitingForRelayKeyframe_; }
    void setWaitingForRelayKeyframe(bool waiting) { gate_.waitingForRelayKeyframe_ = waiting; }
    // A new streamer: forget the direct path's history and any pending
    // fallback, and await the direct path again unless the relay has it.
    void resetDirectState();

   private:
    friend class ColourReceiverRoutingGate;
    explicit State(ColourReceiverRoutingGate& gate) : gate_(gate) {}
    ColourReceiverRoutingGate& gate_;
  };

  explicit ColourReceiverRoutingGate(bool relayAvailable) : relayAvailable_(relayAvailable) {}
  ColourReceiverRoutingGate(const ColourReceiverRoutingGate&) = delete;
  ColourReceiverRoutingGate& operator=(const ColourReceiverRoutingGate&) = delete;

  ColourReceiverRoute route() const;
  Snapshot snapshot() const;

  // Each returns the route after the change.
  ColourReceiverRoute promoteToDirectIfAwaiting();
  ColourReceiverRoute directFailed();
  ColourReceiverRoute p2pWindowExpired();
  ColourReceiverRoute relayDidConnect();
  void relayDidDisconnect();
  void noteUsableDirectVideo(TimePoint at);
  // Whether an item from `source` is delivered; the first direct item while
  // awaiting the direct path commits the route to it.
  bool accept(ColourReceiverMediaSource source);

  // Runs `work` with the gate's State under its lock and returns its result.
  template <class F>
  decltype(auto) locked(F&& work) {
    const std::lock_guard lock(mutex_);
    State state(*this);
    return std::forward<F>(work)(state);
  }

 private:
  mutable platform::OrderedMutex mutex_{lock_rank::kColourRoutingGate, "colour routing gate"};
  const bool relayAvailable_;
  ColourReceiverRoute route_ = ColourReceiverRoute::awaitingP2P;  // mutex_
  bool relayConnected_ = false;                                   // mutex_
  bool relayFallbackPending_ = false;                             // mutex_
  bool waitingForRelayKeyframe_ = true;                           // mutex_
  // Set only while the route is direct.
  std::optional<TimePoint> lastUsableDirectVideo_;     // mutex_
  std::optional<TimePoint> stallKeyframeRequestedAt_;  // mutex_
};

}  // namespace qel::transport
