/*
 * Gets a session onto the QUIC relay, either by walking the configured tiers or as the fallback
 * when the direct path is given up. connect() awaits attemptQUICRelay() and throws when no tier is
 * left; fallbackFromQUICP2P() tears down the direct path and leaves the waiting to one background
 * task. Both routes reuse a connected relay, wait for one in progress and replace one in any other
 * state. Relay, mode and direct path are reached through the owner's callbacks, so a relay may no
 * longer be the current one once a wait ends.
 */
#include "transport/hybrid/transport_tier_orchestrator.hpp"

#include <spdlog/spdlog.h>

#include "transport/relay/quic_relay_startup_waiter.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

// Reconnecting counts as in progress, so such a relay is waited for and not replaced.
bool isInProgress(QUICRelayState state) {
  return state == QUICRelayState::connecting || state == QUICRelayState::authenticating ||
         state == QUICRelayState::reconnecting;
}

}  // namespace

TransportTierOrchestrator::TransportTierOrchestrator(HybridTransportConfig config, platform::RunLoop& mainLoop,
                                                     std::shared_ptr<HybridTransportFactory> factory)
    : config(std::move(config)),
      logger_(transportLogger(TransportLoggerOwner::transportTierOrchestrator)),
      mainLoop_(mainLoop),
      factory_(std::move(factory)) {}

TransportTierOrchestrator::~TransportTierOrchestrator() {
  if (relayRetryTask_) relayRetryTask_->task.cancel();
}

bool TransportTierOrchestrator::hasRelayConfiguration() const {
  return config.relayURL.has_value() && config.relayPublisherToken.has_value();
}

// Asks the owner afresh, because another call may have replaced or cleared the relay during a
// wait. Without the getter no relay is current.
bool TransportTierOrchestrator::isCurrentRelay(const std::shared_ptr<HybridRelayLeg>& relay) const {
  return getQuicRelay && getQuicRelay() == relay;
}

HybridTransportMode TransportTierOrchestrator::currentMode() const {
  return getMode ? getMode() : HybridTransportMode::disconnected;
}

void TransportTierOrchestrator::publish(HybridTransportMode mode, const std::string& reason) {
  if (setMode) setMode(mode, reason);
}

// Meant for a relay known to be the current one: it empties the owner's slot without looking at
// what is in it.
void TransportTierOrchestrator::dropRelay(const std::shared_ptr<HybridRelayLeg>& relay) {
  relay->disconnect();
  if (clearQuicRelay) clearQuicRelay();
}

// Meant for use after a failed wait: this relay is closed in any case, but a newer one that took
// its place stays.
void TransportTierOrchestrator::clearRelayIfCurrent(const std::shared_ptr<HybridRelayLeg>& relay) {
  relay->disconnect();
  if (isCurrentRelay(relay) && clearQuicRelay) clearQuicRelay();
}

// A relay that carries the session hands its failure to relayFailed on the
// main loop. One handler a relay: installing it again replaces it.
void TransportTierOrchestrator::watchRelayFailure(const std::shared_ptr<HybridRelayLeg>& relay) {
  // The relay stores this handler, so a strong pointer to the relay in it would keep the relay
  // alive through itself. The loop is held by reference and must outlive the handler.
  relay->setOnStateChange(
      [weakSelf = weak_from_this(), weakRelay = std::weak_ptr(relay), &loop = mainLoop_](QUICRelayState state) {
        if (state != QUICRelayState::failed) return;
        loop.post([weakSelf, weakRelay] {
          const auto self = weakSelf.lock();
          const auto relay = weakRelay.lock();
          if (self && relay) self->relayFailed(relay);
        });
      });
}

// A relay found or made connected by a wait: a failure between the wait's
// answer and the handler would otherwise go unseen.
void TransportTierOrchestrator::watchEstablishedRelay(const std::shared_ptr<HybridRelayLeg>& relay) {
  watchRelayFailure(relay);
  if (relay->state() != QUICRelayState::failed) return;
  // Posted, not called, so that the caller publishes the relay mode first and the disconnect
  // follows. The other order would leave a dead relay as the published mode.
  mainLoop_.post([weakSelf = weak_from_this(), relay] {
    if (const auto self = weakSelf.lock()) self->relayFailed(relay);
  });
}

// The owner reconnects or walks on from a published disconnect; a relay kept
// beside a working direct path is only dropped, the session goes on.
void TransportTierOrchestrator::relayFailed(const std::shared_ptr<HybridRelayLeg>& relay) {
  // One failure can be reported twice, by the handler and by watchEstablishedRelay(). The first
  // report clears the relay and the second ends here.
  if (!isCurrentRelay(relay)) return;
  dropRelay(relay);
  if (currentMode() == HybridTransportMode::quicP2P) {
    logger_->warn("QUIC relay beside the direct path failed; dropped");
    return;
  }
  logger_->warn("QUIC relay failed; surfacing disconnect");
  publish(HybridTransportMode::disconnected, "QUIC relay connection failed");
}

asio::awaitable<bool> TransportTierOrchestrator::wait(std::shared_ptr<HybridRelayLeg> relay, double timeoutSeconds) {
  co_return co_await QUICRelayStartupWaiter::wait(mainLoop_, std::move(relay), timeoutSeconds);
}

asio::awaitable<void> TransportTierOrchestrator::connect(std::string peer) {
  logger_->info("Initiating tiered transport to {}", peer);
  // Copied, so a change to config during a wait does not disturb the walk.
  const auto tiers = config.tierPriority;
  for (std::size_t index = 0; index < tiers.size(); ++index) {
    const auto position = index + 1;
    switch (tiers[index]) {
      // No attempt is made for this tier; the break leaves the switch and the loop goes on. With
      // p2pQuic then relayQuic and no relay configured, both tiers pass without a connection, the
      // disconnect is published and the exception thrown.
      case core::TransportTier::p2pQuic:
        logger_->debug("[Tier {}] QUIC P2P negotiated by HybridP2PTransport, falling through", position);
        break;
      case core::TransportTier::relayQuic:
        if (!hasRelayConfiguration()) break;
        if (co_await attemptQUICRelay()) {
          logger_->info("[Tier {}] QUIC Relay established", position);
          if (startQualityMonitor) startQualityMonitor();
          co_return;
        }
        logger_->warn("[Tier {}] QUIC Relay failed", position);
        break;
    }
  }
  publish(HybridTransportMode::disconnected, "All transport tiers exhausted");
  throw HybridTransportFailure(HybridTransportError::notConnected);
}

// True means a connected relay, whether reused, waited for or new. While the direct path is the
// mode, the relay stays a standby: its mode is not published, so the session is not moved off the
// direct path.
asio::awaitable<bool> TransportTierOrchestrator::attemptQUICRelay() {
  if (auto existing = getQuicRelay ? getQuicRelay() : nullptr) {
    const auto state = existing->state();
    if (state == QUICRelayState::connected) {
      watchEstablishedRelay(existing);
      if (currentMode() != HybridTransportMode::quicP2P) {
        publish(HybridTransportMode::quicRelay, "QUIC Relay already connected (reused)");
      }
      co_return true;
    }
    if (isInProgress(state)) {
      logger_->info("Waiting for existing QUIC relay connection");
      if (co_await wait(existing, config.quicRelayTimeoutSeconds)) {
        watchEstablishedRelay(existing);
        if (currentMode() != HybridTransportMode::quicP2P) {
          publish(HybridTransportMode::quicRelay, "QUIC Relay connected (existing)");
        }
        co_return true;
      }
      clearRelayIfCurrent(existing);
      co_return false;
    }
    dropRelay(existing);
  }

  if (!config.relayURL || !config.relayPublisherToken || !getRoomName) co_return false;
  const auto roomName = getRoomName();
  if (!roomName) co_return false;

  const auto relay = factory_->makeRelayPublisher();
  if (onQUICRelayCreated) onQUICRelayCreated(relay);
  relay->connect(*config.relayURL, *config.relayPublisherToken, *roomName);
  if (co_await wait(relay, config.quicRelayTimeoutSeconds)) {
    watchEstablishedRelay(relay);
    if (currentMode() != HybridTransportMode::quicP2P) publish(HybridTransportMode::quicRelay, "QUIC Relay connected");
    co_return true;
  }
  clearRelayIfCurrent(relay);
  co_return false;
}

// The direct path is taken down before the relay is tried, and the mode changes only with the
// publish that follows. A reason "timeout" goes on as "QUIC P2P failed: timeout".
void TransportTierOrchestrator::fallbackFromQUICP2P(const std::string& reason) {
  logger_->warn("QUIC P2P fallback: {}", reason);
  if (clearICEAgent) clearICEAgent();
  if (auto direct = getQuicDirect ? getQuicDirect() : nullptr) direct->stop();
  if (clearQuicDirect) clearQuicDirect();
  if (hasRelayConfiguration()) {
    fallbackToQUICRelay("QUIC P2P failed: " + reason);
  } else {
    publish(HybridTransportMode::disconnected, "QUIC P2P failed and no relay configured");
  }
}

// Keeps one waiting task in charge. The old task's flag is set before the new one starts, so an
// old wait that still gets an answer returns before it touches relay or mode. The task body and
// the stored entry share the flag.
template <class Start>
void TransportTierOrchestrator::replaceRelayRetryTask(Start start) {
  if (relayRetryTask_) {
    relayRetryTask_->cancelled->store(true);
    relayRetryTask_->task.cancel();
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  relayRetryTask_.emplace(RetryTask{start(cancelled), cancelled});
}

// Ends the waiting only; the relay and the published mode stay as they are.
void TransportTierOrchestrator::cancelRelayRetryTask() {
  if (!relayRetryTask_) return;
  relayRetryTask_->cancelled->store(true);
  relayRetryTask_->task.cancel();
  relayRetryTask_.reset();
}

// Publishes a mode and returns without waiting; a background task reports how a pending relay
// ends. Unlike attemptQUICRelay() it publishes the relay mode without asking whether the direct
// path is the current one.
void TransportTierOrchestrator::fallbackToQUICRelay(const std::string& reason) {
  if (!hasRelayConfiguration()) {
    publish(HybridTransportMode::disconnected, reason + " (relay unavailable)");
    return;
  }
  const double timeout = config.quicRelayTimeoutSeconds;
  auto& loop = mainLoop_;
  if (auto existing = getQuicRelay ? getQuicRelay() : nullptr) {
    const auto state = existing->state();
    if (state == QUICRelayState::connected) {
      watchEstablishedRelay(existing);
      publish(HybridTransportMode::quicRelay, reason + " (existing relay)");
      if (startQualityMonitor) startQualityMonitor();
      return;
    }
    if (isInProgress(state)) {
      publish(HybridTransportMode::connecting, reason + " (waiting for existing relay)");
      replaceRelayRetryTask([&](std::shared_ptr<std::atomic<bool>> cancelled) {
        // The weak pointer lets the orchestrator be destroyed while the wait is still running.
        return platform::spawn(loop, [weak = weak_from_this(), relay = existing, reason, timeout, cancelled,
                                      &loop]() -> asio::awaitable<void> {
          const bool up = co_await QUICRelayStartupWaiter::wait(loop, relay, timeout);
          const auto self = weak.lock();
          // During the wait a newer task may have taken over, the orchestrator may be gone, or the
          // relay may have been replaced or dropped. In each case this result no longer counts.
          if (cancelled->load() || !self || !self->isCurrentRelay(relay)) co_return;
          if (up) {
            self->watchEstablishedRelay(relay);
            self->publish(HybridTransportMode::quicRelay, reason + " (existing relay connected)");
            if (self->startQualityMonitor) self->startQualityMonitor();
          } else {
            self->dropRelay(relay);
            self->publish(HybridTransportMode::disconnected, "QUIC relay connection did not complete");
          }
        });
      });
      return;
    }
    dropRelay(existing);
  }

  publish(HybridTransportMode::connecting, reason);
  const auto relay = factory_->makeRelayPublisher();
  // Watched before connect(), so a failure during startup is seen too. relayFailed() may then drop
  // the relay and publish the disconnect before the wait answers; the current-relay check in the
  // task below prevents a second disconnect.
  watchRelayFailure(relay);
  // The owner has to hold the relay from here on: isCurrentRelay() compares with the owner's
  // relay, and the result for one it does not hold would be ignored.
  if (onQUICRelayCreated) onQUICRelayCreated(relay);
  const auto roomName = getRoomName ? getRoomName().value_or("") : std::string();
  relay->connect(*config.relayURL, *config.relayPublisherToken, roomName);
  replaceRelayRetryTask([&](std::shared_ptr<std::atomic<bool>> cancelled) {
    return platform::spawn(
        loop, [weak = weak_from_this(), relay, timeout, cancelled, &loop]() -> asio::awaitable<void> {
          const bool up = co_await QUICRelayStartupWaiter::wait(loop, relay, timeout);
          const auto self = weak.lock();
          if (cancelled->load() || !self || !self->isCurrentRelay(relay)) co_return;
          if (up) {
            self->publish(HybridTransportMode::quicRelay, "QUIC relay connected");
          } else {
            self->logger_->warn("QUIC relay connection did not complete");
            self->dropRelay(relay);
            self->publish(HybridTransportMode::disconnected, "QUIC relay connection did not complete");
          }
        });
  });
  // Called while the new relay may still be connecting, whereas the branch that waits for an
  // existing relay does this once it is up.
  if (startQualityMonitor) startQualityMonitor();
}

}  // namespace qel::transport
