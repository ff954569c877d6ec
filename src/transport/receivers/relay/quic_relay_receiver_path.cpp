// Re-dialling the relay when the machine's network path changes to another
// usable one: at once after a connection that was healthy (up 30 s), else
// after the backoff's next delay.
#include <cassert>

#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {

void QUICRelayReceiver::Impl::handleNetworkPathChange(const std::string& description) {
  std::optional<double> delay;
  std::int64_t streak = 0;
  {
    std::lock_guard lock(mutex_);
    if (relayHost_.empty() || relayPort_ == 0 || token_.empty()) return;
    const auto now = clocks_.monotonicNow();
    delay = unitDraw_ ? backoff_.reconnectDelay(now, unitDraw_) : backoff_.reconnectDelay(now);
    streak = backoff_.failureStreak;
    if (!delay) reconnectAttempt_ = 0;
  }
  if (!delay) {
    log_->warn("Network path changed ({}) -- reconnecting QUIC relay receiver immediately", description);
    net_.post([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->reconnectAfterPathChange();
    });
    return;
  }
  log_->warn("Network path changed ({}) while unstable (streak {}) -- reconnecting QUIC relay receiver in {:.2f}s",
             description, streak, *delay);
  std::lock_guard lock(mutex_);
  reconnectWorkItem_.cancel();
  reconnectWorkItem_ = net_.after(platform::durationFromSeconds(*delay), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->reconnectAfterPathChange();
  });
}

void QUICRelayReceiver::Impl::reconnectAfterPathChange() {
  assert(net_.isCurrent());
  PlatformPath old;
  {
    std::lock_guard lock(mutex_);
    // A receiver that was disconnected has no monitor; a path change that
    // was already queued finds nothing to re-dial.
    if (state_ == QUICRelayReceiverState::disconnected) return;
    reconnectWorkItem_.cancel();
    connectionTimeoutWorkItem_.cancel();
    ++generation_;
    old = std::exchange(path_, {});
    triedRelayV2Fallback_ = false;
  }
  cancelPath(old);
  setState(QUICRelayReceiverState::reconnecting, std::nullopt);
  startConnection(ProgrammeReconnectReason::pathChange);
}

}  // namespace qel::transport
