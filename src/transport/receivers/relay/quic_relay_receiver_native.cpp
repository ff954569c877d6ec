// The native core path: the transport core's relay-receiver mode connects,
// authenticates, reads and reconnects by itself; the receiver mirrors its
// states, takes its records into the one record entry, restarts it for a
// refreshed token and falls back to relay v1 on our QUIC stack when it
// fails.
#include <cassert>

#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {

// Each start takes a generation number g from beginConnectionAttempt and stamps it on the
// adapter's callbacks, which only post to the network loop. There the posted task compares g with
// the current generation, so work left over from an earlier attempt is dropped. Records go on to
// handleRelayRecord and state changes to nativeState. A failed connect call or a failed state ends
// in fallbackFromNativeReceiver, which retires the generation, lets go of the adapter and starts
// the v1 connection.
void QUICRelayReceiver::Impl::detachAdapter(const std::shared_ptr<NativeTransportCoreAdapter>& adapter) {
  if (!adapter) return;
  // The handlers are cleared before the disconnect, so that the state change it may raise no
  // longer reaches this receiver.
  adapter->setOnStateChange(nullptr);
  adapter->setOnEvent(nullptr);
  adapter->disconnect();
}

void QUICRelayReceiver::Impl::startNativeReceiver(const std::shared_ptr<NativeTransportCoreAdapter>& adapter,
                                                  const std::string& relayURL, const std::string& token,
                                                  const std::string& roomName,
                                                  std::optional<ProgrammeReconnectReason> reason) {
  const std::int64_t g = beginConnectionAttempt(reason);
  {
    // The adapter is stored under the lock because sendReverseRecord and checkProgrammeTraffic
    // read nativeReceiver_ to choose between the native path and our own stack.
    std::lock_guard lock(mutex_);
    nativeReceiver_ = adapter;
    activeProtocolVersion_ = 2;
  }
  setState(QUICRelayReceiverState::connecting, std::nullopt);
  const std::weak_ptr<Impl> weak = weak_from_this();
  // The adapter keeps the handler and the receiver keeps the adapter, so strong captures of either
  // in the handler would form a cycle that is never freed.
  const std::weak_ptr<NativeTransportCoreAdapter> weakAdapter = adapter;
  // Both handlers are in place before connect is called, so the first states and records are not
  // missed.
  adapter->setOnEvent([weak, g](const NativeTransportEvent& event) {
    const auto self = weak.lock();
    if (!self || !event.payload) return;
    self->net_.post([weak, g, payload = event.payload] {
      const auto self = weak.lock();
      // The generation is checked when the task runs, not when it is posted, since a restart or
      // fallback may come in between.
      if (!self || !self->isCurrent(g)) return;
      self->handleRelayRecord(*payload, payload->size());
    });
  });
  adapter->setOnStateChange([weak, weakAdapter, g](NativeTransportState state, NativeTransportMode mode,
                                                   const std::optional<std::string>& reason) {
    // States from another mode are ignored, except disconnected, which is let through whichever
    // mode it comes with.
    if (mode != NativeTransportMode::relayReceiver && state != NativeTransportState::disconnected) return;
    const auto self = weak.lock();
    if (!self) return;
    self->net_.post([weak, weakAdapter, g, state, reason] {
      if (const auto self = weak.lock()) self->nativeState(weakAdapter, g, state, reason);
    });
  });
  auto connected = adapter->connect(
      {NativeTransportMode::relayReceiver, relayURL, token, roomName, QUICRelayReceiverLimits::nativeQueueCapacity});
  // The fallback is posted rather than called here because it asserts that it runs on the network
  // loop. If the adapter also reports the failed state, whichever task runs first raises the
  // generation and the other returns at its isCurrent check.
  if (!connected) {
    net_.post([weak, weakAdapter, g, text = connected.error().description()] {
      if (const auto self = weak.lock()) {
        self->fallbackFromNativeReceiver(weakAdapter.lock(), text, g, ProgrammeReconnectReason::transportError);
      }
    });
  }
}

// Mirrors one state of the core into the receiver's own. It schedules no reconnect, as the core
// redials by itself; only failed leaves the native path.
void QUICRelayReceiver::Impl::nativeState(const std::weak_ptr<NativeTransportCoreAdapter>& adapter, std::int64_t g,
                                          NativeTransportState state, const std::optional<std::string>& reason) {
  if (!isCurrent(g)) return;
  switch (state) {
    case NativeTransportState::disconnected: cancelKeyframeRequestRetry(); break;
    case NativeTransportState::connecting: {
      bool dropped = false;
      bool connectedBefore = false;
      {
        std::lock_guard lock(mutex_);
        // Connecting while the receiver still counts as connected means the core lost its
        // subscription and is dialling again. On a first dial state_ is not connected, so nothing
        // is counted or reported.
        if (state_ == QUICRelayReceiverState::connected) {
          ++reconnectReasons_[ProgrammeReconnectReason::streamClosed];
          dropped = true;
        }
        connectedBefore = hasConnectedThisSession_;
      }
      if (dropped && config_.programmeFeedback) {
        reportFailure({QELTransportPath::relay, QELTransportFailureCategory::disconnected,
                       "The media relay closed the subscription.", reason, true},
                      g);
      }
      resetVideoState(false);
      // The first dial of a session shows as connecting; once a connection has succeeded, every
      // later dial shows as reconnecting.
      setState(connectedBefore ? QUICRelayReceiverState::reconnecting : QUICRelayReceiverState::connecting,
               std::nullopt);
      break;
    }
    case NativeTransportState::authenticating: setState(QUICRelayReceiverState::authenticating, std::nullopt); break;
    case NativeTransportState::connected: {
      bool wasConnected = false;
      {
        std::lock_guard lock(mutex_);
        connectTime_ = clocks_.monotonicNow();
        // The exchange sets the flag and returns its old value: false on the first connection,
        // true after a reconnect, and only then is a keyframe requested below.
        wasConnected = std::exchange(hasConnectedThisSession_, true);
        reconnectAttempt_ = 0;
        activeProtocolVersion_ = 2;
      }
      log_->info("Native relay receiver authenticated");
      clearKeyframeRequestThrottle();
      setState(QUICRelayReceiverState::connected, std::nullopt);
      if (wasConnected) {
        net_.post([weak = weak_from_this(), g] {
          if (const auto self = weak.lock()) self->requestKeyframeIfDue("relay_reconnected", g);
        });
      }
      break;
    }
    case NativeTransportState::failed: {
      const std::string detail = reason.value_or("The native relay receiver failed.");
      // The failure must be reported before the fallback, which raises the generation; afterwards
      // reportFailure would find g outdated and drop the report.
      reportFailure({QELTransportPath::relay, QELTransportFailureCategory::disconnected,
                     "The native media relay connection failed.", detail, true},
                    g);
      fallbackFromNativeReceiver(adapter.lock(), detail, g, ProgrammeReconnectReason::transportError);
      break;
    }
  }
}

void QUICRelayReceiver::Impl::restartNativeWithToken(const std::weak_ptr<NativeTransportCoreAdapter>& weakAdapter,
                                                     std::string relayURL, std::string token, std::string roomName) {
  const auto adapter = weakAdapter.lock();
  if (!adapter) return;
  {
    std::lock_guard lock(mutex_);
    // Another adapter, or none, may have taken this one's place since the restart was requested;
    // then the new token is not applied here.
    if (nativeReceiver_ != adapter) return;
  }
  log_->info("Restarting the native relay receiver with a refreshed subscriber token");
  adapter->disconnect();
  startNativeReceiver(adapter, relayURL, token, roomName, ProgrammeReconnectReason::tokenRefresh);
}

void QUICRelayReceiver::Impl::fallbackFromNativeReceiver(const std::shared_ptr<NativeTransportCoreAdapter>& adapter,
                                                         const std::string& reason, std::int64_t g,
                                                         ProgrammeReconnectReason cause) {
  assert(net_.isCurrent());
  if (!isCurrent(g)) return;
  log_->warn("Falling back to QUIC relay v1 after the native relay receiver failed: {}", reason);
  {
    std::lock_guard lock(mutex_);
    // Raising the generation under the same lock that clears the adapter makes tasks already
    // queued with g return without effect.
    ++generation_;
    nativeReceiver_.reset();
    triedRelayV2Fallback_ = true;
    activeProtocolVersion_ = 1;
  }
  // The adapter may be null here if its weak reference had expired; detachAdapter accepts that.
  detachAdapter(adapter);
  startPathMonitorIfNeeded();
  startConnectionV1(cause);
}

}  // namespace qel::transport
