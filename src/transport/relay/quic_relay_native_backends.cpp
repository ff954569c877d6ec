// The two native backends: the transport core in its relay publisher role
// and the relay publisher library. Both speak relay protocol version 3 on
// one persistent stream; the transport only starts them, follows their
// state reports (and the core's events) and guards the start with an 8 s
// timer. A failure of either is retried with backoff on the same backend;
// there is no switch to the platform path.
//
// The bridges report on the libraries' threads (or on the loop, for reports
// raised inside connect): their handlers hold the transport weakly with the
// attempt's generation and only post to the network loop, where the
// generation is checked.
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"
#include "transport/native/native_transport_engine.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::transport {
namespace {

// Serves both as the environment variable's name and as the user defaults key.
constexpr std::string_view kRelayLibraryKey = "QEL_NATIVE_RELAY_LIBRARY";
// Records the libraries queue before they drop the oldest.
constexpr std::size_t kNativeQueueCapacity = 240;
constexpr double kNativeConnectionTimeoutSeconds = 8.0;

// Failure reasons, logged and kept in nativeRelayFallbackReason_. Those ending in a space are
// prefixes to which the error text or the mode's name is appended. The disconnected and failed
// texts stand in only when a report carries no reason of its own.
constexpr const char* kCoreCreateFailed = "native transport core create failed";
constexpr const char* kCoreConnectFailed = "native transport core connect failed: ";
constexpr const char* kCoreDisconnected = "native transport core publisher disconnected";
constexpr const char* kCoreFailed = "native transport core publisher failed";
constexpr const char* kCoreUnexpectedMode = "native transport core connected in unexpected mode ";
constexpr const char* kCoreSendUnavailable = "native transport core send unavailable: ";
constexpr const char* kLibraryCreateFailed = "native relay publisher library create failed";
constexpr const char* kLibraryConnectFailed = "native relay publisher library connect could not start";
constexpr const char* kLibraryDisconnected = "native relay publisher library publisher disconnected";
constexpr const char* kLibraryFailed = "native relay publisher library publisher failed";
constexpr const char* kLibrarySendUnavailable = "native relay publisher library send unavailable";

// A viewer's keyframe request as the relay forwards it: 06 0A, stream id.
constexpr std::uint8_t kControlRecord = 0x06;
constexpr std::uint8_t kKeyframeRequestSubtype = 0x0A;

std::string_view backendName(QUICRelayNativePublisherBackend backend) {
  return backend == QUICRelayNativePublisherBackend::nativeTransportCore ? "native transport core"
                                                                         : "relay publisher library";
}

}  // namespace

// Settles the backend in a fixed order: the transport core if its own factory decision selects it,
// then the library by environment variable, then the library by user defaults. With none of them
// in favour the result is disabled.
QUICRelayNativePublisherBackend QUICRelayTransport::choosePreferredBackend() const {
  const Environment environment = options_.environment();
  if (NativeTransportEngine::factoryDecision(NativeTransportRole::publisher, environment, userDefaults()).useNative) {
    return QUICRelayNativePublisherBackend::nativeTransportCore;
  }
  // Once the variable is present it decides alone. A value whose mode does not enable the
  // publisher role gives disabled even when the user defaults say true.
  if (const auto found = environment.find(kRelayLibraryKey); found != environment.end()) {
    return enables(parseNativeTransportEngineMode(found->second), NativeTransportRole::publisher)
               ? QUICRelayNativePublisherBackend::legacyRelayPublisher
               : QUICRelayNativePublisherBackend::disabled;
  }
  return userDefaults().getBoolean(kRelayLibraryKey).value_or(false)
             ? QUICRelayNativePublisherBackend::legacyRelayPublisher
             : QUICRelayNativePublisherBackend::disabled;
}

// Takes lock_ itself, so callers must not hold it.
std::string QUICRelayTransport::nativeRelayURLString() const {
  std::string host;
  std::uint16_t port = 0;
  {
    const std::lock_guard lock(lock_);
    host = relayHost_;
    port = relayPort_;
  }
  // A colon in the host means an IPv6 literal, which needs brackets so that the port's colon can
  // be told apart. A host already in brackets is left as it is.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return fmt::format("quic://{}:{}", host, port);
}

// --- starting -----------------------------------------------------------------------

std::int64_t QUICRelayTransport::beginNativeAttempt(QUICRelayNativePublisherBackend backend) {
  // This generation is what ties handlers, timers and posted failures to the attempt: once
  // connectionGeneration_ has moved on, whatever still arrives under the old number is dropped.
  const std::int64_t generation = beginAttempt(/*cancelStartTimer=*/true);
  RelayAddress address;
  {
    const std::lock_guard lock(lock_);
    address = relayAddressLocked();
  }
  logger_->info("Connecting to QUIC relay through the {}: {}:{} room={}", backendName(backend), address.host,
                address.port, address.room);
  teardownPlatformObjects();
  // The old bridges are moved out under the lock, which leaves the members empty, and are released
  // after it is dropped. Releasing a connected core can wait up to 2.5 s, and holding lock_ that
  // long would stall senders and state reports.
  NativeBridges bridges;
  {
    const std::lock_guard lock(lock_);
    resetSendStateLocked(3);
    nativeRelayActive_ = true;
    activeNativeRelayBackend_ = backend;
    nativeRelayFallbackReason_.reset();
    ++nativeConnectAttemptsTotal_;
    // The other backend's bridge (and a leftover of this one's) goes.
    bridges = {std::move(nativeTransportPublisher_), std::move(nativeRelayPublisher_)};
  }
  releaseNativeBridges(std::move(bridges));
  return generation;
}

// The order matters: both handlers are installed and the bridge is stored before connect, because
// connect can raise reports before it returns.
void QUICRelayTransport::startConnectionNativeTransportCore() {
  const std::int64_t generation = beginNativeAttempt(QUICRelayNativePublisherBackend::nativeTransportCore);
  const NativeRelayQueuePolicy policy = NativeTransportEngine::relayQueuePolicy(options_.environment(), userDefaults());
  auto bridge = options_.makeCorePublisher(policy);
  if (!bridge) {
    handleNativePublisherFailure(kCoreCreateFailed, generation);
    return;
  }
  // The handler holds the loop itself, so it can post without first reaching the transport. The
  // transport is held weakly because it owns the bridge, which owns this handler; a strong pointer
  // would close a cycle. Values are copied into the posted closure because it runs after this call
  // has returned.
  bridge->setOnStateChange(
      [weak = weak_from_this(), loop = loopHold_, generation](NativeTransportState state, NativeTransportMode mode,
                                                              const std::optional<std::string>& reason) {
        loop->post([weak, state, mode, reason, generation] {
          if (const auto self = weak.lock()) self->handleNativeTransportCoreState(state, mode, reason, generation);
        });
      });
  bridge->setOnEvent([weak = weak_from_this(), loop = loopHold_, generation](const NativeTransportEvent& event) {
    loop->post([weak, event, generation] {
      if (const auto self = weak.lock()) self->handleNativeTransportCoreEvent(event, generation);
    });
  });
  NativeTransportConnectOptions options;
  options.preferredMode = NativeTransportMode::relayPublisher;
  // Built before the block below, since nativeRelayURLString locks lock_ too and the mutex is not
  // recursive.
  options.relayURL = nativeRelayURLString();
  options.queueCapacity = kNativeQueueCapacity;
  {
    const std::lock_guard lock(lock_);
    nativeTransportPublisher_ = bridge;
    options.token = token_;
    options.roomName = roomName_;
  }
  // Armed ahead of connect, so the time spent inside connect counts towards the 8 s. If connect
  // refuses, the failure path cancels the timer.
  scheduleNativeConnectTimeout(QUICRelayNativePublisherBackend::nativeTransportCore, generation);
  if (const auto started = bridge->connect(options); !started) {
    handleNativePublisherFailure(kCoreConnectFailed + started.error().description(), generation);
  }
}

// Follows the same steps as the core's start, with one difference: the timer is armed only after
// connect has accepted, so a refused start leaves none behind from this attempt.
void QUICRelayTransport::startConnectionNativeRelayPublisher() {
  const std::int64_t generation = beginNativeAttempt(QUICRelayNativePublisherBackend::legacyRelayPublisher);
  auto bridge = options_.makeLibraryPublisher();
  if (!bridge) {
    handleNativePublisherFailure(kLibraryCreateFailed, generation);
    return;
  }
  bridge->setOnStateChange([weak = weak_from_this(), loop = loopHold_, generation](
                               QUICRelayState state, const std::optional<std::string>& reason) {
    loop->post([weak, state, reason, generation] {
      if (const auto self = weak.lock()) self->handleNativeRelayState(state, reason, generation);
    });
  });
  std::string token;
  std::string room;
  {
    const std::lock_guard lock(lock_);
    nativeRelayPublisher_ = bridge;
    token = token_;
    room = roomName_;
  }
  // Called with lock_ released, as the URL helper needs it. Any status but 0 means the library did
  // not start, and no state report is awaited: the failure is handled here.
  if (bridge->connect(nativeRelayURLString(), token, room, kNativeQueueCapacity) != 0) {
    handleNativePublisherFailure(kLibraryConnectFailed, generation);
    return;
  }
  scheduleNativeConnectTimeout(QUICRelayNativePublisherBackend::legacyRelayPublisher, generation);
}

// --- reports --------------------------------------------------------------------------

void QUICRelayTransport::handleNativeTransportCoreState(NativeTransportState state, NativeTransportMode mode,
                                                        const std::optional<std::string>& reason,
                                                        std::int64_t generation) {
  // Taken as a snapshot under the lock and acted on after it, because the failure handler and
  // nativeConnected lock again.
  bool coreActive = false;
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
    coreActive =
        nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::nativeTransportCore;
  }
  switch (state) {
    case NativeTransportState::disconnected:
      // A disconnect counts as a failure only while the core is the active backend; otherwise
      // nothing was lost and no reconnect is wanted.
      if (coreActive) handleNativePublisherFailure(reason.value_or(kCoreDisconnected), generation);
      return;
    case NativeTransportState::connecting: setStateSerialized(QUICRelayState::connecting); return;
    case NativeTransportState::authenticating: setStateSerialized(QUICRelayState::authenticating); return;
    case NativeTransportState::connected:
      // Being connected is not enough: a session in another mode is not a relay publisher, so it
      // is treated as a failure and goes through the reconnect like the rest.
      if (mode != NativeTransportMode::relayPublisher) {
        handleNativePublisherFailure(kCoreUnexpectedMode + std::string(platform::toWire(mode)), generation);
        return;
      }
      nativeConnected(QUICRelayNativePublisherBackend::nativeTransportCore);
      return;
    case NativeTransportState::failed: handleNativePublisherFailure(reason.value_or(kCoreFailed), generation); return;
  }
}

// The library reports in the transport's own state type, so connecting and authenticating pass
// through unchanged. Connected, disconnected and failed take the same routes as the core's
// reports.
void QUICRelayTransport::handleNativeRelayState(QUICRelayState state, const std::optional<std::string>& reason,
                                                std::int64_t generation) {
  bool nativeActive = false;
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
    nativeActive = nativeRelayActive_;
  }
  switch (state) {
    case QUICRelayState::disconnected:
      if (nativeActive) handleNativePublisherFailure(reason.value_or(kLibraryDisconnected), generation);
      return;
    case QUICRelayState::connecting:
    case QUICRelayState::authenticating: setStateSerialized(state); return;
    case QUICRelayState::connected: nativeConnected(QUICRelayNativePublisherBackend::legacyRelayPublisher); return;
    case QUICRelayState::failed: handleNativePublisherFailure(reason.value_or(kLibraryFailed), generation); return;
    case QUICRelayState::reconnecting: return;  // never reported by the library
  }
}

void QUICRelayTransport::nativeConnected(QUICRelayNativePublisherBackend backend) {
  {
    const std::lock_guard lock(lock_);
    // The bookkeeping is finished before the new state is announced: the attempt count starts
    // over, the connect timer is cancelled and the connect time is recorded. A listener that
    // reacts to connected therefore finds it all in place.
    reconnectAttempt_ = 0;
    connectionTimeoutWorkItem_.cancel();
    connectTime_ = loop_->clocks().monotonicNow();
  }
  logger_->info("QUIC relay publisher connected through the {}", backendName(backend));
  setStateSerialized(QUICRelayState::connected);
}

void QUICRelayTransport::handleNativeTransportCoreEvent(const NativeTransportEvent& event, std::int64_t generation) {
  {
    const std::lock_guard lock(lock_);
    // An event posted before a switch of backend or a new attempt can still arrive afterwards; it
    // must not trigger keyframes for the session that replaced its own.
    if (connectionGeneration_ != generation || !nativeRelayActive_ ||
        activeNativeRelayBackend_ != QUICRelayNativePublisherBackend::nativeTransportCore) {
      return;
    }
  }
  dispatchNativeTransportCoreEvent(event);
}

// Handlers are copied under the lock and called without it, so a handler may call back into the
// transport without deadlocking. An unset handler is skipped.
void QUICRelayTransport::dispatchNativeTransportCoreEvent(const NativeTransportEvent& event) {
  // A missing payload becomes an empty span, so the cases below need no separate check for it.
  const std::span<const std::uint8_t> payload =
      event.payload ? std::span<const std::uint8_t>(*event.payload) : std::span<const std::uint8_t>();
  switch (event.type) {
    case NativeTransportEventType::keyframeRequest: {
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      // The text is used for the log line only; the handler receives no reason. Bytes that are not
      // valid UTF-8 are replaced by a fixed word to keep the log readable.
      const std::string reason = platform::isValidUtf8(text) ? std::string(text) : std::string("queue_continuity");
      logger_->warn("QUIC relay V3 queue requested recovery keyframe: {}", reason);
      std::function<void()> handler;
      {
        const std::lock_guard lock(lock_);
        handler = onRecoveryKeyframeRequired_;
      }
      if (handler) handler();
      return;
    }
    case NativeTransportEventType::control: {
      // The length must match exactly: 06 0A 02 calls the handler with stream id 2, while the same
      // record one byte shorter or longer is ignored.
      if (payload.size() != 3 || payload[0] != kControlRecord || payload[1] != kKeyframeRequestSubtype) return;
      std::function<void(std::uint8_t)> handler;
      {
        const std::lock_guard lock(lock_);
        handler = onViewerKeyframeRequested_;
      }
      if (handler) handler(payload[2]);
      return;
    }
    default: return;
  }
}

// --- timeout and failure ----------------------------------------------------------------

void QUICRelayTransport::scheduleNativeConnectTimeout(QUICRelayNativePublisherBackend backend,
                                                      std::int64_t generation) {
  auto timer = loop_->after(
      platform::durationFromSeconds(kNativeConnectionTimeoutSeconds), [weak = weak_from_this(), backend, generation] {
        const auto self = weak.lock();
        if (!self) return;
        {
          const std::lock_guard lock(self->lock_);
          // Cancelling may come too late for a timer that is already due, so it checks again that
          // its attempt is current, its backend is active and the start is still unfinished. A
          // session that connected at the last moment is thus left running.
          if (self->connectionGeneration_ != generation) return;
          if (!self->nativeRelayActive_ || self->activeNativeRelayBackend_ != backend) return;
          if (self->state_ != QUICRelayState::connecting && self->state_ != QUICRelayState::authenticating) return;
        }
        self->handleNativePublisherFailure(
            fmt::format("{} timeout after {:.1f}s", platform::toWire(backend), kNativeConnectionTimeoutSeconds),
            generation);
      });
  const std::lock_guard lock(lock_);
  connectionTimeoutWorkItem_ = std::move(timer);
}

// The common end of failed starts, timeouts, lost sessions and failed sends. It must be called
// without lock_, which it takes itself, and a reason from an outdated generation changes nothing.
void QUICRelayTransport::handleNativePublisherFailure(const std::string& reason, std::int64_t generation) {
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
  }
  logger_->warn("QUIC relay native publisher failed ({}); scheduling a version 3 reconnect", reason);
  NativeBridges bridges;
  {
    const std::lock_guard lock(lock_);
    bridges = takeNativeBridgesLocked();
    // Stays readable while the reconnect is pending; beginNativeAttempt clears it when the next
    // native attempt starts.
    nativeRelayFallbackReason_ = reason;
    activeRelayVersion_ = 1;
    pendingSends_ = 0;
    connectionTimeoutWorkItem_.cancel();
  }
  // The old session is closed before the reconnect is arranged, and outside the lock because
  // closing may block.
  releaseNativeBridges(std::move(bridges));
  attemptReconnectWithBackoff();
}

namespace {

// A connected session finishes its stream and waits for the relay to
// acknowledge what it sent before it closes (each step within a second).
// The core goes with its bridge, and its last records would go down with
// it: the bridge is let go once the session has ended, or after the bound.
void awaitSessionEnd(const NativeTransportCoreAdapter& core) {
  // Two steps of up to a second each make 2 s, and the bound leaves half a second to spare. The
  // wait blocks the calling thread, so it measures with steady_clock instead of a loop timer,
  // polling about 1250 times at most.
  constexpr auto kCloseBound = std::chrono::milliseconds(2500);
  const auto until = std::chrono::steady_clock::now() + kCloseBound;
  while (std::chrono::steady_clock::now() < until) {
    const NativeTransportState state = core.stats().state;
    // Failed ends the wait as well: such a session will acknowledge nothing more.
    if (state == NativeTransportState::disconnected || state == NativeTransportState::failed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

void QUICRelayTransport::releaseNativeBridges(NativeBridges bridges) {
  if (bridges.core) {
    // The handlers are removed before disconnect, or the disconnect asked for here would be
    // reported as a lost session and start a reconnect. Reports posted earlier are not withdrawn;
    // they are left to the generation check.
    bridges.core->setOnStateChange(nullptr);
    bridges.core->setOnEvent(nullptr);
    // Read before disconnect, which changes the state. Only a connected session can have records
    // still awaiting acknowledgement, so a start that never got through is released without the
    // wait.
    const bool connected = bridges.core->stats().state == NativeTransportState::connected;
    bridges.core->disconnect();
    if (connected) awaitSessionEnd(*bridges.core);
  }
  if (bridges.library) {
    bridges.library->setOnStateChange(nullptr);
    bridges.library->disconnect();
  }
}

// --- sending ----------------------------------------------------------------------------

std::optional<bool> QUICRelayTransport::sendNative(std::span<const std::uint8_t> record,
                                                   std::unique_lock<std::mutex>& lock) {
  // The caller passes lock already held on lock_. A returned value means a native bridge was tried
  // and the lock has been released: true if the record was taken, false if it was lost. With
  // nullopt no bridge was available and the lock is still held, so the caller must look at
  // lock.owns_lock() or the result before touching it.
  const std::int64_t generation = connectionGeneration_;
  if (activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::nativeTransportCore && nativeTransportPublisher_) {
    // This copy keeps the bridge alive once the lock is gone, even if a failure on the loop
    // releases the transport's own pointer during the send.
    const auto bridge = nativeTransportPublisher_;
    lock.unlock();
    const auto sent = bridge->sendRawRelayPacket(record);
    if (sent) return true;
    // Lost while the core still works on its session; a failure when it has
    // none left.
    const NativeTransportState state = bridge->stats().state;
    if (state == NativeTransportState::failed || state == NativeTransportState::disconnected) {
      // Posted instead of called, because failure handling may block while it closes the session
      // and belongs on the network loop. Several sends can fail before it runs; the generation
      // taken under the lock keeps late ones from hitting a newer attempt.
      loop_->post([weak = weak_from_this(), reason = kCoreSendUnavailable + sent.error().description(), generation] {
        if (const auto self = weak.lock()) self->handleNativePublisherFailure(reason, generation);
      });
    }
    return false;
  }
  if (activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::legacyRelayPublisher && nativeRelayPublisher_) {
    const auto bridge = nativeRelayPublisher_;
    lock.unlock();
    if (bridge->send(record)) return true;
    // The library's send tells only yes or no, so its state decides: a refusal during a live
    // session loses just this record, while a session that has ended also starts the failure path,
    // with a fixed reason.
    const QUICRelayState state = bridge->stats().state;
    if (state == QUICRelayState::failed || state == QUICRelayState::disconnected) {
      loop_->post([weak = weak_from_this(), generation] {
        if (const auto self = weak.lock()) self->handleNativePublisherFailure(kLibrarySendUnavailable, generation);
      });
    }
    return false;
  }
  return std::nullopt;
}

}  // namespace qel::transport
