// State changes, failure reports, error classification, the scheduled
// reconnect with its backoff and give-up rule, and the programme stall
// check.
#include <cerrno>

#include "platform/data/wire_enum.hpp"
#include "transport/quic_transport_error.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {
namespace {

// Carries a connection from a detected failure to the next dial or to the failed state. Read
// errors are classified by reconnectReason, reported through reportFailure, and passed with their
// generation to attemptReconnect, which raises the generation and sets a timer for
// startConnection. Shared fields change under mutex_, while handlers are copied under
// handlerMutex_ and called with no lock held, so a handler may call back into the receiver.
bool hasErrno(const TransportError& error, int value) {
  // The errno may sit on a wrapped cause rather than on the outermost error, so the whole chain of
  // underlying errors is walked.
  for (const TransportError* link = &error; link; link = link->underlying.get()) {
    if (link->posixErrno == value) return true;
  }
  return false;
}

}  // namespace

bool QUICRelayReceiver::Impl::isCurrent(std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation_ == generation;
}

std::int64_t QUICRelayReceiver::Impl::currentGeneration() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// A given generation is checked under the same lock as the change, so an outdated attempt cannot
// overwrite a newer state; nullopt skips the check. Setting the state it already has does nothing
// and calls no handler.
void QUICRelayReceiver::Impl::setState(QUICRelayReceiverState state, std::optional<std::int64_t> generation) {
  QUICRelayReceiverState old;
  {
    std::lock_guard lock(mutex_);
    if (state_ == state) return;
    if (generation && *generation != generation_) return;
    old = std::exchange(state_, state);
    if (state != QUICRelayReceiverState::connected) {
      timing_.reset();
    } else {
      // A successful connection forgets the last failure, so a later give-up does not mistake it
      // for the cause.
      latestFailure_.reset();
    }
  }
  log_->info("QUIC relay receiver: {} -> {}", platform::toWire(old), platform::toWire(state));
  std::function<void(QUICRelayReceiverState)> handler;
  {
    std::lock_guard lock(handlerMutex_);
    handler = onStateChange_;
  }
  if (handler) handler(state);
}

void QUICRelayReceiver::Impl::reportFailure(const QELTransportFailure& failure,
                                            std::optional<std::int64_t> generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation && *generation != generation_) return;
    // The failure is kept until the next connected state; attemptReconnect looks at it when it
    // gives up.
    latestFailure_ = failure;
  }
  log_->warn("QUIC relay failure [{}]: {}", platform::toWire(failure.category),
             failure.technicalDetail.value_or(failure.message));
  std::function<void(const QELTransportFailure&)> handler;
  {
    std::lock_guard lock(handlerMutex_);
    handler = onFailure_;
  }
  if (handler) handler(failure);
}

ProgrammeReconnectReason QUICRelayReceiver::Impl::reconnectReason(const platform::quic::QuicError& error,
                                                                  std::int64_t generation, bool report) {
  const TransportError transport = transportError(error);
  const QELTransportFailure failure = QELTransportFailure::classify(transport, QELTransportPath::relay);
  if (report) reportFailure(failure, generation);
  // The timeout is tested first, so an error that is classified as timed out and also carries
  // ECONNRESET counts as quicTimeout.
  if (failure.category == QELTransportFailureCategory::timedOut) return ProgrammeReconnectReason::quicTimeout;
  if (hasErrno(transport, ECONNRESET)) return ProgrammeReconnectReason::peerReset;
  return ProgrammeReconnectReason::transportError;
}

void QUICRelayReceiver::Impl::attemptReconnect(std::int64_t generation, ProgrammeReconnectReason reason) {
  std::int64_t attempt = 0;
  bool giveUp = false;
  double delay = 0;
  std::int64_t streak = 0;
  std::int64_t next = 0;
  bool haveEndpoint = false;
  bool haveToken = false;
  PlatformPath path;
  {
    std::lock_guard lock(mutex_);
    // Several callbacks of one connection may report its end. The first call raises the
    // generation, so the others stop here and one loss costs one attempt.
    if (generation != generation_ || state_ == QUICRelayReceiverState::disconnected) return;
    attempt = ++reconnectAttempt_;
    // With a limit of 5, attempts 1 to 5 are scheduled and the sixth gives up. With programme
    // feedback on, the limit no longer applies once the session has connected.
    giveUp = attempt > QUICRelayReceiverDefaults::maxReconnectAttempts &&
             (!config_.programmeFeedback || !hasConnectedThisSession_);
    const auto now = clocks_.monotonicNow();
    // A connection that lasted at least healthyUptime clears the streak, so the next delay is not
    // lengthened by failures from before it.
    if (backoff_.connectedAt &&
        now - *backoff_.connectedAt >= platform::durationFromSeconds(backoff_.config.healthyUptime)) {
      backoff_.failureStreak = 0;
    }
    // The start time is used once: if the next dial fails without connecting, the old uptime
    // cannot clear the streak again.
    backoff_.connectedAt.reset();
    delay = unitDraw_ ? backoff_.nextDelay(now, unitDraw_) : backoff_.nextDelay(now);
    streak = backoff_.failureStreak;
    next = ++generation_;
    haveEndpoint = !relayHost_.empty() && relayPort_ != 0;
    haveToken = !token_.empty();
    // The path is taken out under the lock but cancelled after it is released.
    path = std::exchange(path_, {});
    reconnectWorkItem_.cancel();
  }
  resetStreamState();
  cancelKeyframeRequestRetry();
  cancelPath(path);

  if (!giveUp && haveEndpoint && haveToken) {
    setState(QUICRelayReceiverState::reconnecting, next);
    log_->info("Reconnecting in {:.2f}s (attempt {}, failure streak {})", delay, attempt, streak);
    std::lock_guard lock(mutex_);
    // The state handler has just run without the lock and may have disconnected or started another
    // attempt, so both values are checked again before the timer is set.
    if (generation_ != next || state_ != QUICRelayReceiverState::reconnecting) return;
    reconnectWorkItem_ = net_.after(platform::durationFromSeconds(delay), [weak = weak_from_this(), next, reason] {
      const auto self = weak.lock();
      if (self && self->isCurrent(next)) self->startConnection(reason);
    });
    return;
  }
  log_->error("Max reconnect attempts reached or missing parameters");
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    // A failure already held says more about the cause than the general ones below, so it is not
    // replaced.
    held = latestFailure_.has_value();
  }
  if (!held) {
    if (!haveToken) {
      reportFailure({QELTransportPath::relay, QELTransportFailureCategory::invalidConfiguration,
                     "The session did not include a media relay token.", "Relay reconnect attempts exhausted.", false},
                    std::nullopt);
    } else {
      reportFailure(
          {QELTransportPath::relay, QELTransportFailureCategory::unreachable,
           "Corvane could not establish a media relay connection.", "Relay reconnect attempts exhausted.", true},
          std::nullopt);
    }
  }
  setState(QUICRelayReceiverState::failed, next);
}

// The baseline holds the generation and counters noted when the check was set up. If it holds 120
// video frames and 121 have been delivered by now, the picture is moving and nothing happens.
void QUICRelayReceiver::Impl::checkProgrammeTraffic(ProgrammeReconnectReason reason, ProgrammeRelayTraffic baseline) {
  std::shared_ptr<NativeTransportCoreAdapter> adapter;
  {
    std::lock_guard lock(mutex_);
    if (!programmeSceneActive_ || state_ != QUICRelayReceiverState::connected) return;
    if (generation_ != baseline.generation || videoFramesDelivered_ != baseline.videoFrames) return;
    // For relaySilent no record of any type may have arrived; for other reasons missing video
    // frames are enough, even while audio continues.
    if (reason == ProgrammeReconnectReason::relaySilent && framesReceived_ != baseline.packets) return;
    adapter = nativeReceiver_;
  }
  const std::string message = reason == ProgrammeReconnectReason::relaySilent
                                  ? "No programme packets arrived. Reconnecting to the media relay."
                                  : "Picture stalled. Reconnecting to the media relay.";
  // The report comes first, because both branches below raise the generation and would make it
  // outdated.
  reportFailure({QELTransportPath::relay, QELTransportFailureCategory::disconnected, message, std::nullopt, true},
                baseline.generation);
  if (adapter) {
    fallbackFromNativeReceiver(adapter, std::string(platform::toWire(reason)), baseline.generation, reason);
  } else {
    attemptReconnect(baseline.generation, reason);
  }
}

}  // namespace qel::transport
