// How a direct attempt starts on each side, is re-armed for a new peer,
// suppressed and torn down, and how the relay-only paths are entered.
#include <spdlog/spdlog.h>

#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/hybrid/ice_agent.hpp"

namespace qel::transport {

// Ends the current attempt and returns the number of the next. Work that captured the old number
// fails isCurrentDirectAttempt even if it was already queued and cancelling came too late. The
// installed transport is not touched; callers stop it themselves.
std::int64_t HybridP2PTransport::resetDirectAttempt() {
  ++directAttemptGeneration;
  receiverLANProbeWaitsForSession = false;
  for (auto* task : {&directServerTask, &directCandidateTask, &directDialTask, &receiverLANProbeTask}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  if (iceAgent) iceAgent->cancel();
  iceAgent.reset();
  // These flags must be cleared here, because finishDirectDial returns early for a race of an
  // older generation and leaves them alone.
  quicDirectDialInProgress = false;
  directReraceRequested = false;
  return directAttemptGeneration;
}

// True while the generation and the bound peer are the ones the caller captured. A null transport
// skips the comparison with the installed one. The caller passes in the cancellation flag because
// reading it needs a co_await, which a plain function cannot do.
bool HybridP2PTransport::isCurrentDirectAttempt(std::int64_t generation, const std::string& target,
                                                const HybridDirectLeg* transport, bool taskCancelled) const {
  if (taskCancelled || generation != directAttemptGeneration) return false;
  if (!targetIdentity || *targetIdentity != target) return false;
  return transport == nullptr || isCurrentDirect(transport);
}

void HybridP2PTransport::cancelBrowserProbeTask() {
  if (browserProbeTask) browserProbeTask->cancel();
  browserProbeTask.reset();
}

// What a viewer forgets of its peer's offers whenever it re-binds.
void HybridP2PTransport::clearNegotiationState() {
  pendingRemoteICECandidates.reset();
  lastRemoteICECandidates.clear();
  lastQUICEndpoint.reset();
  nativeOfferSelector = {};
  peerLANPrefixes.clear();
  // A fresh gate lets the next host's advertisement be acknowledged from the start.
  nativeAdvertisementAckGate = {};
}

// Host side entry: resets the old attempt, binds the viewer, starts the direct server in its own
// task and awaits the tiered connect. The direct path can thus come up before or after the relay.
asio::awaitable<void> HybridP2PTransport::connect(std::string target) {
  const auto self = shared_from_this();  // the tiered connect below may outlast the caller's reference
  if (targetIdentity == target && mode() == HybridTransportMode::quicP2P) co_return;
  bool relayConnected = false;
  // A relay that is already connected stays in use. Its mode is left alone and no connecting state
  // is announced while the direct path is tried again.
  if (mode() == HybridTransportMode::quicRelay) {
    const auto relay = currentRelayTransport();
    relayConnected = relay && relay->state() == QUICRelayState::connected;
  }
  // Must be read before bindTargetIdentity overwrites the old peer. With no peer bound it is
  // false.
  const bool peerChanged = targetIdentity && *targetIdentity != target;

  // The generation moves on before the old transport stops, so callbacks caused by the stop are
  // already stale.
  resetDirectAttempt();
  if (const auto direct = currentDirectTransport()) {
    direct->stop();
    clearDirectTransport(nullptr);
  }
  if (peerChanged) {
    advertisedQUICCandidates.clear();
    lastQUICEndpoint.reset();
  }
  // The suppression, target and role must be set before the server task runs;
  // startAndAdvertiseQUICDirectServer returns at once if any of them rules it out.
  directSuppressedForSession = false;
  bindTargetIdentity(target);
  isInitiator = true;
  // Every connect starts a new signalling session with a fresh id.
  signalingSession.bind(target, std::nullopt, true);

  if (!relayConnected) {
    setMode(HybridTransportMode::connecting);
    announce(HybridTransportMode::connecting, "Initiating connection to " + target);
  }
  if (!config_.disableQUICDirect) {
    directServerTask = platform::spawn(mainLoop_, [weak = weak_from_this()]() -> asio::awaitable<void> {
      if (const auto self = weak.lock()) co_await self->startAndAdvertiseQUICDirectServer();
    });
  }
  co_await orchestrator_->connect(target);
}

// Viewer side entry: drops what was negotiated before and waits for the given host. Repeating the
// call for the same peer changes nothing unless the mode is disconnected or a reset is forced.
void HybridP2PTransport::waitForConnection(const std::string& peer, bool forceReset) {
  if (!forceReset && targetIdentity == peer && mode() != HybridTransportMode::disconnected) return;
  resetDirectAttempt();
  cancelBrowserProbeTask();
  stopAndClearDirectTransport();
  clearNegotiationState();
  bindTargetIdentity(peer);
  isInitiator = false;
  // The first message admitted from the host starts the session.
  signalingSession.bind(peer, std::nullopt, false);
  setMode(HybridTransportMode::connecting);
  announce(HybridTransportMode::connecting, "Waiting for connection from " + peer);
}

void HybridP2PTransport::waitForConnection(const std::string& peer, platform::Uuid sessionId, bool forceReset) {
  waitForConnection(peer, forceReset);
  // Bound even when the call above returned early for an unchanged peer, so a new session id still
  // takes effect.
  signalingSession.bind(peer, sessionId, false);
}

// The LAN probe needs an active session id. Without one it is deferred, and handleSignalingMessage
// spawns it when the first admitted message starts the session. The browser probe task starts
// either way.
void HybridP2PTransport::startReceiverDirectNegotiation() {
  if (config_.disableQUICDirect || directSuppressedForSession || !targetIdentity) return;
  browserProbeCount = 0;
  browserProbeInitialPublished = false;
  receiverLANProbeWaitsForSession = !signalingSession.activeSessionId();
  if (!receiverLANProbeWaitsForSession) spawnReceiverLANProbe();
  startBrowserProbeTask();
}

// Keeps a single probe task: a new call cancels the one before. The generation is captured at
// spawn time, so a probe that runs after a reset ends without publishing.
void HybridP2PTransport::spawnReceiverLANProbe() {
  if (!targetIdentity) return;
  const auto generation = directAttemptGeneration;
  const auto target = *targetIdentity;
  if (receiverLANProbeTask) receiverLANProbeTask->cancel();
  receiverLANProbeTask =
      platform::spawn(mainLoop_, [weak = weak_from_this(), generation, target]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) co_return;
        const bool cancelled = cancellationRequested(co_await asio::this_coro::cancellation_state);
        if (!self->isCurrentDirectAttempt(generation, target, nullptr, cancelled)) co_return;
        co_await self->publishLANProbe(generation, target);
      });
}

// The host keeps its binding; only a viewer lets go of its peer here and returns to disconnected.
void HybridP2PTransport::releaseSignalingPeer() {
  if (isInitiator) return;
  resetDirectAttempt();
  cancelBrowserProbeTask();
  stopAndClearDirectTransport();
  clearNegotiationState();
  bindTargetIdentity(std::nullopt);
  signalingSession.bind(std::nullopt, std::nullopt, false);
  setMode(HybridTransportMode::disconnected);
  announce(HybridTransportMode::disconnected, "Receiver signaling peer unavailable");
}

void HybridP2PTransport::disconnect() {
  resetDirectAttempt();
  qualityMonitor_->stop();
  // Cancelled before the relay is closed, so that no retry is left pending to open it again.
  orchestrator_->cancelRelayRetryTask();
  cancelBrowserProbeTask();
  stopAndClearDirectTransport();
  if (const auto relay = currentRelayTransport()) relay->disconnect();
  clearRelayTransport();

  bindTargetIdentity(std::nullopt);
  signalingSession.bind(std::nullopt, std::nullopt, false);
  clearNegotiationState();
  advertisedQUICCandidates.clear();
  localLANPrefixes.clear();
  quicDirectLANCandidate = false;
  {
    // The lock covers just the two fan-out fields and is released before setMode and announce run.
    const std::lock_guard lock(fanoutLock_);
    relayFanoutRequired_ = false;
    relayFanoutConsecutiveFailures_ = 0;
  }
  setMode(HybridTransportMode::disconnected);
  announce(HybridTransportMode::disconnected, "Transport disconnected");
}

void HybridP2PTransport::shutdown() {
  disconnect();
  pathMonitor_->stop();
  if (room_) room_->removeDelegate(this);
}

// Ends the direct path but, unlike disconnect, keeps the bound peer, the signalling session and
// the relay. The flag blocks new direct starts and dials until connect clears it.
void HybridP2PTransport::suppressDirectForSession() {
  resetDirectAttempt();
  directSuppressedForSession = true;
  cancelBrowserProbeTask();
  stopAndClearDirectTransport();
  pendingRemoteICECandidates.reset();
  lastRemoteICECandidates.clear();
  nativeOfferSelector = {};
  lastQUICEndpoint.reset();
}

// Suppression and unbinding come before the fallback, so the checks that guard a direct start
// already fail while it runs.
void HybridP2PTransport::handleColourPrimaryViewerLeft() {
  directSuppressedForSession = true;
  bindTargetIdentity(std::nullopt);
  orchestrator_->fallbackFromQUICP2P("Colour primary viewer left");
}

void HybridP2PTransport::connectRelayWithP2PDisabled() {
  const auto& tiers = orchestrator_->config;
  // The relay needs both its URL and its token. If either is missing the mode becomes
  // disconnected, provided the orchestrator has a setMode hook.
  if (tiers.relayURL && tiers.relayPublisherToken) {
    orchestrator_->fallbackToQUICRelay("P2P disabled, using QUIC relay");
  } else if (orchestrator_->setMode) {
    orchestrator_->setMode(HybridTransportMode::disconnected, "P2P disabled and relay unavailable");
  }
}

void HybridP2PTransport::retryQUICRelay() {
  const auto& tiers = orchestrator_->config;
  // A retry is allowed only from disconnected, so it cannot disturb a connection in use or being
  // made.
  if (mode() != HybridTransportMode::disconnected || !tiers.relayURL || !tiers.relayPublisherToken) return;
  orchestrator_->fallbackToQUICRelay("Retrying QUIC relay after disconnect");
}

asio::awaitable<bool> HybridP2PTransport::attemptQUICRelay() {
  const auto self = shared_from_this();
  co_return co_await orchestrator_->attemptQUICRelay();
}

// Closes and forgets the old relay before trying again, and counts the reconnect only if the
// attempt succeeds.
asio::awaitable<bool> HybridP2PTransport::reconnectQUICRelay() {
  const auto self = shared_from_this();
  if (const auto relay = currentRelayTransport()) relay->disconnect();
  clearRelayTransport();
  const bool reconnected = co_await orchestrator_->attemptQUICRelay();
  if (reconnected) {
    // Taken after the co_await, so the lock is not held while the coroutine is suspended.
    const std::lock_guard lock(statsLock_);
    ++relayReconnects_;
  }
  co_return reconnected;
}

// An empty token is ignored and the previous one stays. A new one is stored for later attempts and
// also handed to the relay in use.
void HybridP2PTransport::updateRelayPublisherToken(const std::string& token) {
  if (token.empty()) return;
  orchestrator_->config.relayPublisherToken = token;
  if (const auto relay = currentRelayTransport()) relay->updatePublisherToken(token);
}

}  // namespace qel::transport
