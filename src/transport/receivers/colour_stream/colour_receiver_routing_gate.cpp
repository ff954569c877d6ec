#include "transport/receivers/colour_stream/colour_receiver_routing_gate.hpp"

namespace qel::transport {

using Route = ColourReceiverRoute;

ColourReceiverRoute ColourReceiverRoutingGate::route() const {
  const std::lock_guard lock(mutex_);
  return route_;
}

ColourReceiverRoutingGate::Snapshot ColourReceiverRoutingGate::snapshot() const {
  const std::lock_guard lock(mutex_);
  return {.route = route_,
          .relayAvailable = relayAvailable_,
          .relayConnected = relayConnected_,
          .relayFallbackPending = relayFallbackPending_,
          .waitingForRelayKeyframe = waitingForRelayKeyframe_,
          .lastUsableDirectVideo = lastUsableDirectVideo_,
          .stallKeyframeRequestedAt = stallKeyframeRequestedAt_};
}

ColourReceiverRoute ColourReceiverRoutingGate::promoteToDirectIfAwaiting() {
  const std::lock_guard lock(mutex_);
  if (route_ == Route::awaitingP2P) route_ = Route::direct;
  return route_;
}

ColourReceiverRoute ColourReceiverRoutingGate::directFailed() {
  const std::lock_guard lock(mutex_);
  if (route_ != Route::direct) return route_;
  lastUsableDirectVideo_.reset();
  stallKeyframeRequestedAt_.reset();
  // Without a connected relay the route waits for the direct path again,
  // and a relay that connects later takes over.
  relayFallbackPending_ = relayAvailable_;
  route_ = relayAvailable_ && relayConnected_ ? Route::relay : Route::awaitingP2P;
  return route_;
}

ColourReceiverRoute ColourReceiverRoutingGate::p2pWindowExpired() {
  const std::lock_guard lock(mutex_);
  // A direct path that has shown usable video keeps its route.
  if (relayAvailable_ && !lastUsableDirectVideo_) relayFallbackPending_ = true;
  if (relayConnected_ && relayFallbackPending_) route_ = Route::relay;
  return route_;
}

ColourReceiverRoute ColourReceiverRoutingGate::relayDidConnect() {
  const std::lock_guard lock(mutex_);
  relayConnected_ = true;
  if (relayFallbackPending_ && route_ != Route::relay) route_ = Route::relay;
  return route_;
}

void ColourReceiverRoutingGate::relayDidDisconnect() {
  const std::lock_guard lock(mutex_);
  relayConnected_ = false;
  waitingForRelayKeyframe_ = true;
}

void ColourReceiverRoutingGate::noteUsableDirectVideo(TimePoint at) {
  const std::lock_guard lock(mutex_);
  if (route_ != Route::direct) return;
  lastUsableDirectVideo_ = at;
  stallKeyframeRequestedAt_.reset();
}

bool ColourReceiverRoutingGate::accept(ColourReceiverMediaSource source) {
  const std::lock_guard lock(mutex_);
  const bool direct = source == ColourReceiverMediaSource::direct;
  switch (route_) {
    case Route::awaitingP2P:
      // The first direct item of any kind commits the receiver to the direct
      // path; the relay is not heard until the route is its own.
      if (!direct) return false;
      route_ = Route::direct;
      return true;
    case Route::direct: return direct;
    case Route::relay: return !direct;
  }
  return false;
}

ColourReceiverRoutingGate::StallDecision ColourReceiverRoutingGate::State::evaluateDirectStall(TimePoint now) {
  auto& gate = gate_;
  if (gate.route_ != Route::direct || !gate.lastUsableDirectVideo_ ||
      now - *gate.lastUsableDirectVideo_ < stallKeyframeAfter) {
    return {};
  }
  if (!gate.stallKeyframeRequestedAt_) {
    gate.stallKeyframeRequestedAt_ = now;
    return {.switchToRelay = false, .requestKeyframe = true};
  }
  // Without a connected relay the one request stands and the direct path
  // keeps the route.
  if (gate.relayConnected_ && now - *gate.stallKeyframeRequestedAt_ >= stallSwitchAfterRequest) {
    gate.route_ = Route::relay;
    return {.switchToRelay = true, .requestKeyframe = false};
  }
  return {};
}

void ColourReceiverRoutingGate::State::resetDirectState() {
  auto& gate = gate_;
  gate.lastUsableDirectVideo_.reset();
  gate.stallKeyframeRequestedAt_.reset();
  gate.relayFallbackPending_ = false;
  if (gate.route_ == Route::direct) gate.route_ = Route::awaitingP2P;
}

}  // namespace qel::transport
