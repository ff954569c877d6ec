// How the colour receiver moves between its paths and when it gives up: the
// P2P first window, the direct path's modes, the warm relay's states, the
// stall rule, the switch to the relay, the direct redial grace and the one
// terminal report. Everything here but the stall check runs on the main
// loop.
#include <utility>

#include "platform/runtime/sleep.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace qel::transport {

using Route = ColourReceiverRoute;
using Mode = HybridTransportMode;

// The first trigger starts the one window; later calls never extend or restart it. With a 5 s
// window opened at 0 s, an offer at 3 s still leaves the expiry at 5 s.
void ColourStreamReceiver::armP2PWindow(ColourP2PWindowTrigger trigger) {
  if (silenced()) return;
  // Recorded ahead of the armed check, so an offer that arrives while the window is already
  // running still counts in checkTerminalState.
  if (trigger == ColourP2PWindowTrigger::directNegotiation) p2pWindowArmingPolicy_.receivedDirectOffer = true;
  if (p2pWindowArmingPolicy_.isArmed) return;
  p2pWindowArmingPolicy_.isArmed = true;
  const auto generation = ++p2pWindowGeneration_;
  p2pWindowTask_ = platform::spawn(
      mainLoop_,
      [weak = weak_from_this(), &loop = mainLoop_, window = p2pWindow_, generation]() -> asio::awaitable<void> {
        co_await platform::sleepFor(loop, window);
        if (const auto self = weak.lock()) self->handleP2PWindowExpiry(generation);
      });
}

void ColourStreamReceiver::cancelP2PWindow() {
  // isArmed stays set, so a later armP2PWindow returns early instead of opening a second window.
  ++p2pWindowGeneration_;
  if (p2pWindowTask_) p2pWindowTask_->cancel();
  p2pWindowTask_.reset();
}

void ColourStreamReceiver::noteDirectNegotiationStarted() {
  if (silenced() || route() == Route::relay) return;
  // The grace also covers a first dial. If negotiation starts at 0 s and never connects, the grace
  // elapses at 10 s without effect while directDown_ is false; a disconnect at 12 s then counts as
  // failed at once.
  scheduleDirectRedialGrace();
  armP2PWindow(ColourP2PWindowTrigger::directNegotiation);
}

void ColourStreamReceiver::handleP2PWindowExpiry(std::uint64_t generation) {
  if (silenced() || generation != p2pWindowGeneration_) return;
  p2pWindowTask_.reset();
  p2pWindowArmingPolicy_.elapsed = p2pWindowArmingPolicy_.isArmed;
  const auto before = route();
  // The gate is given the relay's current state first, because the expiry decision below depends
  // on whether a connected relay is there to take over.
  if (relay_ && relay_->state() == QUICRelayReceiverState::connected) {
    gate_.relayDidConnect();
  } else {
    gate_.relayDidDisconnect();
  }
  const auto after = gate_.p2pWindowExpired();
  if (after != before && after == Route::relay) {
    switchToWarmRelay("Colour P2P window expired; using connected warm relay", "colour_p2p_window_expired");
  }
  if (before == Route::awaitingP2P && after == Route::awaitingP2P && relay_ && !relayFailed_) {
    tell(Mode::connecting, "Colour P2P window expired; keeping Direct alive while relay connects");
  }
  checkTerminalState();
}

void ColourStreamReceiver::handleDirectModeChange(HybridTransportMode mode, const std::string& message) {
  if (silenced() || route() == Route::relay) return;
  switch (mode) {
    case Mode::disconnected: {
      const auto current = route();
      // A disconnect while awaiting, before any offer, is not a direct failure; the P2P window
      // decides that case.
      if (current == Route::direct || (current == Route::awaitingP2P && p2pWindowArmingPolicy_.receivedDirectOffer)) {
        gate_.directFailed();
        directDown_ = true;
        scheduleDirectRedialGrace();
      }
      break;
    }
    case Mode::quicP2P:
      gate_.promoteToDirectIfAwaiting();
      directDown_ = false;
      cancelDirectRedialGrace();
      // Cleared so that the next drop gets a full grace of its own.
      directGraceElapsed_ = false;
      break;
    case Mode::connecting:
    case Mode::quicRelay: break;
  }
  // The relay route was ruled out on entry, so finding it here means the route has moved since and
  // the switch must be carried out.
  if (route() == Route::relay) {
    switchToWarmRelay("Colour direct path failed; using connected warm relay", "colour_direct_failed");
  } else if (mode == Mode::disconnected) {
    tell(Mode::connecting, "Waiting for Direct or the warm relay");
  } else {
    tell(mode, message);
  }
  checkTerminalState();
}

void ColourStreamReceiver::handleRelayStateChange(QUICRelayReceiverState state) {
  if (silenced()) return;
  switch (state) {
    case QUICRelayReceiverState::connecting:
    case QUICRelayReceiverState::authenticating:
    case QUICRelayReceiverState::reconnecting:
      gate_.relayDidDisconnect();
      if (route() == Route::relay) tell(Mode::connecting, "Colour relay reconnecting");
      return;
    case QUICRelayReceiverState::disconnected:
    case QUICRelayReceiverState::failed:
      gate_.relayDidDisconnect();
      // Only a failure marks the relay dead, and only a new connection clears it. A merely
      // disconnected relay still counts as live in checkTerminalState.
      if (state == QUICRelayReceiverState::failed) relayFailed_ = true;
      // A failure on this route is left to checkTerminalState, whose terminal report already tells
      // the player it is disconnected.
      if (route() == Route::relay && state == QUICRelayReceiverState::disconnected) {
        tell(Mode::disconnected, "Colour relay unavailable");
      }
      checkTerminalState();
      return;
    case QUICRelayReceiverState::connected: break;
  }
  relayFailed_ = false;
  const auto before = route();
  const auto after = gate_.relayDidConnect();
  if (before != Route::relay && after == Route::relay) {
    switchToWarmRelay("Colour relay connected after fallback became pending", "colour_relay_ready_after_timeout");
  } else if (before == Route::relay) {
    tell(Mode::quicRelay, "Colour relay connected");
  }
}

void ColourStreamReceiver::checkDirectVideoStall() {
  const auto at = now();
  // The decision is taken under the gate's lock and acted on after its release, since the keyframe
  // request may call out to the publisher.
  const auto decision =
      gate_.locked([at](ColourReceiverRoutingGate::State& state) { return state.evaluateDirectStall(at); });
  if (decision.requestKeyframe) keyframeRequests_.request("colour_direct_video_stalled");
  if (decision.switchToRelay) {
    // This check may run on any thread, while the switch changes main loop state, so it is posted.
    onMainLoop([](ColourStreamReceiver& receiver) {
      if (!receiver.relay_) return;
      receiver.switchToWarmRelay("Direct video stalled; using warm relay", "colour_direct_video_stalled");
    });
  }
}

// The relay route is final: the direct path is not tried again in this
// receiver.
void ColourStreamReceiver::switchToWarmRelay(const std::string& message, const std::string& reason) {
  // The gate must already have chosen the relay; this method only carries out the consequences.
  if (route() != Route::relay) return;
  cancelDirectRedialGrace();
  directGraceElapsed_ = false;
  directReceiver_->suppressDirectForSession();
  directReceiver_->stopReceiving();
  // The relay's video was held back until now, so the player needs a keyframe to start decoding
  // it.
  if (relay_) relay_->requestKeyframe(reason);
  tell(Mode::quicRelay, message);
}

void ColourStreamReceiver::scheduleDirectRedialGrace() {
  // Repeated drops share one grace: disconnects at 0 s and 4 s still end it at 10 s.
  if (directGraceElapsed_ || terminalCheckTask_) return;
  const auto generation = ++graceGeneration_;
  terminalCheckTask_ =
      platform::spawn(mainLoop_, [weak = weak_from_this(), &loop = mainLoop_, generation]() -> asio::awaitable<void> {
        co_await platform::sleepFor(loop, std::chrono::duration_cast<platform::Duration>(directRedialGrace));
        const auto self = weak.lock();
        if (!self || self->silenced() || generation != self->graceGeneration_) co_return;
        // Released before the check, so that a terminal report does not cancel the coroutine it is
        // running in.
        self->terminalCheckTask_.reset();
        self->directGraceElapsed_ = true;
        self->checkTerminalState();
      });
}

void ColourStreamReceiver::cancelDirectRedialGrace() {
  ++graceGeneration_;
  if (terminalCheckTask_) terminalCheckTask_->cancel();
  terminalCheckTask_.reset();
}

void ColourStreamReceiver::checkTerminalState() {
  if (silenced()) return;
  // A live warm relay can still carry the session.
  if (relay_ && !relayFailed_) return;
  switch (route()) {
    case Route::direct: return;
    case Route::relay: reportTerminalFailure("Colour relay failed"); return;
    case Route::awaitingP2P: break;
  }
  // Without a live relay, a 5 s window with no offer ends the session at 5 s. One offer rules that
  // out for good, leaving only a direct path that is down with its grace used up.
  const bool windowWithoutOffer = p2pWindowArmingPolicy_.elapsed && !p2pWindowArmingPolicy_.receivedDirectOffer;
  if (windowWithoutOffer || (directDown_ && directGraceElapsed_))
    reportTerminalFailure("Colour stream connection failed");
}

void ColourStreamReceiver::reportTerminalFailure(const std::string& message) {
  // The exchange allows a single report and silences the receiver before the callbacks run, so
  // handlers they re-enter, or timers still pending, return early.
  if (terminalReported_.exchange(true, std::memory_order_acq_rel)) return;
  cancelDirectRedialGrace();
  if (onModeChange_) onModeChange_(Mode::disconnected, message);
  if (onTerminalFailure_) onTerminalFailure_(message);
}

void ColourStreamReceiver::tell(HybridTransportMode mode, const std::string& message) const {
  if (onModeChange_) onModeChange_(mode, message);
}

}  // namespace qel::transport
