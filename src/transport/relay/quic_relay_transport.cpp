/*
 * Keeps a publishing connection to a relay going and reports its state and counters. Calls that
 * change the connection pass through onNetwork() to the network loop, where the `Serialized`
 * functions and the timers run; lock_ guards the fields that other threads read. connect() stores
 * the address and starts an attempt. attemptReconnectWithBackoff() schedules further attempts
 * after a delay, while a new token or network path goes through restartConnection(). Starting or
 * ending an attempt raises connectionGeneration_, by which late timers and completions see that
 * they are stale.
 */
#include "transport/relay/quic_relay_transport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "platform/data/url.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "transport/native/native_transport_core_bridge.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {
namespace {

// Reconnection: three attempts, waiting about 1, 2 and 4 s (each +-25 %,
// ReconnectBackoff's relay configuration unless the options give another);
// the failure streak resets only after a connection that stayed up 30 s.
constexpr int kMaxReconnectAttempts = 3;
constexpr double kPathMonitorDebounceSeconds = 0.5;

}  // namespace

// --- creation ---------------------------------------------------------------

std::shared_ptr<QUICRelayTransport> QUICRelayTransport::create(QUICRelayTransportOptions options) {
  // The timers, path callbacks and observations hold the transport through weak_from_this(), which
  // works only for an object owned by a shared_ptr.
  return std::make_shared<QUICRelayTransport>(Private{}, std::move(options));
}

// Replaces each unset option below with a default, so that later code can call it without a test.
QUICRelayTransport::QUICRelayTransport(Private, QUICRelayTransportOptions options)
    : logger_(transportLogger(TransportLoggerOwner::quicRelayTransport)), options_(std::move(options)) {
  if (options_.networkLoop) {
    loop_ = options_.networkLoop;
    // The deleter does nothing: the caller owns this loop and must keep it alive longer than the
    // transport.
    loopHold_ = std::shared_ptr<platform::RunLoop>(loop_, [](platform::RunLoop*) {});
  } else {
    loopHold_ = std::shared_ptr<platform::RunLoop>(makeTransportQueue(TransportQueueRole::quicRelay));
    loop_ = loopHold_.get();
  }
  if (!options_.environment) options_.environment = [] { return processEnvironment(); };
  if (!options_.userDefaults) {
    // An in-memory store stands in, so userDefaults() has an object to refer to.
    noUserDefaults_ = std::make_unique<platform::MemoryKeyValueStore>();
    options_.userDefaults = noUserDefaults_.get();
  }
  if (!options_.random) options_.random = ReconnectBackoff::systemUnitDraw;
  backoff_.config = options_.backoff;
  if (!options_.pathSources) options_.pathSources = platform::makeSystemNetworkPathSource;
  if (!options_.makeCorePublisher) {
    options_.makeCorePublisher = [](NativeRelayQueuePolicy policy) -> std::shared_ptr<NativeTransportCoreAdapter> {
      return NativeTransportCoreBridge::create(NativeTransportRole::publisher, policy);
    };
  }
  if (!options_.makeLibraryPublisher) options_.makeLibraryPublisher = makeRelayPublisherLibrary;
  // Comes after loop_ is set, because the default dialer is built on that loop.
  dialer_ = options_.dialer ? options_.dialer : std::shared_ptr<QUICRelayDialer>(makeUdpRelayDialer(*loop_));
  preferredBackend_ = choosePreferredBackend();
  // The version switches are read from the environment only.
  const Environment environment = options_.environment();
  // This switch has an effect only together with the version 2 switch; see startConnection().
  preferRelayV3_ =
      NativeTransportEngine::environmentSwitch(QUICRelayTransportDefaults::nativeRelayV3Variable, environment);
  preferRelayV2_ =
      NativeTransportEngine::environmentSwitch(QUICRelayTransportDefaults::nativeRelayV2Variable, environment);
}

const platform::KeyValueStore& QUICRelayTransport::userDefaults() const { return *options_.userDefaults; }

QUICRelayTransport::~QUICRelayTransport() {
  // QUIC objects belong to the loop: they are let go there. Coroutines of
  // the transport hold it weakly and end when they next wake.
  for (auto& task : attemptTasks_) task.cancel();
  // The closure owns all it tears down and does not use `this`: when posted, it may run after the
  // destructor body has returned.
  auto teardown = [connection = std::move(connection_), auth = std::move(authStream_),
                   persistent = std::move(persistentMediaStream_), dialer = std::move(dialer_),
                   monitor = std::move(pathMonitor_)]() mutable {
    if (monitor) monitor->stop();
    monitor.reset();
    if (connection) connection->cancel();
    if (dialer) dialer->close();
  };
  if (loop_->isCurrent()) {
    teardown();
  } else {
    loop_->post(std::move(teardown));
  }
  releaseNativeBridges({std::move(nativeTransportPublisher_), std::move(nativeRelayPublisher_)});
  // loopHold_ goes last: destroying the transport's own queue runs the
  // teardown posted above.
}

// Runs `body` on the network loop and returns once it is done, so `body` may capture the caller's
// locals by reference. On the loop itself it runs inline, since waiting there for a posted task
// would block the thread that has to run it. Do not call it with lock_ held: bodies take that
// lock, and so may work queued ahead of them.
template <class F>
void QUICRelayTransport::onNetwork(F&& body) const {
  if (loop_->isCurrent()) {
    body();
    return;
  }
  std::promise<void> ran;
  auto finished = ran.get_future();
  loop_->post([&] {
    body();
    ran.set_value();
  });
  finished.wait();
}

// Tells a late completion whether its attempt still counts. If attempt 4 was under way when
// disconnect() raised the counter to 5, a completion that asks with 4 gets false.
bool QUICRelayTransport::isCurrent(std::int64_t generation) const {
  const std::lock_guard lock(lock_);
  return connectionGeneration_ == generation;
}

// --- callbacks ---------------------------------------------------------------

void QUICRelayTransport::setOnStateChange(std::function<void(QUICRelayState)> handler) {
  // setStateSerialized() copies the handler under this lock and calls the copy later, so a handler
  // replaced from another thread may still get one call.
  const std::lock_guard lock(lock_);
  onStateChange_ = std::move(handler);
}

void QUICRelayTransport::setOnReconnected(std::function<void()> handler) {
  const std::lock_guard lock(lock_);
  onReconnected_ = std::move(handler);
}

void QUICRelayTransport::setOnRecoveryKeyframeRequired(std::function<void()> handler) {
  const std::lock_guard lock(lock_);
  onRecoveryKeyframeRequired_ = std::move(handler);
}

void QUICRelayTransport::setOnViewerKeyframeRequested(std::function<void(std::uint8_t)> handler) {
  const std::lock_guard lock(lock_);
  onViewerKeyframeRequested_ = std::move(handler);
}

void QUICRelayTransport::setOnVideoSendFailed(VideoSendFailedHandler handler) {
  const std::lock_guard lock(lock_);
  onVideoSendFailed_ = std::move(handler);
}

QUICRelayState QUICRelayTransport::state() const {
  const std::lock_guard lock(lock_);
  return state_;
}

std::unique_ptr<QUICRelayStateObservation> QUICRelayTransport::addStateObserver(
    std::function<void(QUICRelayState)> observer) {
  const platform::Uuid id = platform::Uuid::generate();
  onNetwork([&] {
    // Registering and reporting in one step on the loop leaves no gap in which a state change
    // could be missed.
    stateObservers_[id] = observer;
    observer(state());
  });
  // The observation may outlive the transport, hence the weak pointer. Cancelling from another
  // thread returns only after the loop has erased the observer.
  return std::make_unique<QUICRelayStateObservation>([weak = weak_from_this(), id] {
    const auto self = weak.lock();
    if (!self) return;
    self->onNetwork([&] { self->stateObservers_.erase(id); });
  });
}

// --- connect, disconnect, reconnect -----------------------------------------

void QUICRelayTransport::connect(std::string relayURL, std::string token, std::string roomName) {
  onNetwork([&] { connectSerialized(relayURL, token, roomName); });
}

void QUICRelayTransport::disconnect() {
  onNetwork([&] { disconnectSerialized(); });
}

void QUICRelayTransport::reconnect() {
  onNetwork([&] { reconnectSerialized(); });
}

void QUICRelayTransport::connectSerialized(const std::string& relayURL, const std::string& token,
                                           const std::string& roomName) {
  // `reconnecting` also counts as busy here: a new address is accepted only after disconnect() or
  // after the transport has given up.
  if (const QUICRelayState current = state();
      current != QUICRelayState::disconnected && current != QUICRelayState::failed) {
    logger_->warn("Already connected or connecting");
    return;
  }
  // An explicit port is kept as written, 443 included; the QUIC port is one
  // above it, so 65535 has none and is refused like an invalid URL.
  const auto url = platform::Url::parse(relayURL);
  if (!url || !url->hasHost() || url->port.value_or(4443) == 65535) {
    logger_->error("Invalid relay URL: {}", relayURL);
    // A second invalid URL in a row notifies nobody, because `failed` to `failed` is not a state
    // change.
    setStateSerialized(QUICRelayState::failed);
    return;
  }
  {
    const std::lock_guard lock(lock_);
    relayHost_ = *url->host;
    // Without a port this gives 4443 + 1 = 4444; a written 443 gives 444. The check above keeps
    // 65536 from wrapping to 0, which reconnectSerialized() takes for a missing port.
    relayPort_ = static_cast<std::uint16_t>(url->port.value_or(4443) + 1);
    token_ = token;
    roomName_ = roomName;
    // Forgetting earlier fallbacks lets the new session begin with the highest relay version that
    // is switched on.
    triedRelayV3Fallback_ = false;
    triedRelayV2Fallback_ = false;
    nativeRelayFallbackReason_.reset();
    nativeConnectAttemptsTotal_ = 0;
    reconnectAttempt_ = 0;
    backoff_.failureStreak = 0;
    backoff_.connectedAt.reset();
    // Keeps the first `connected` of the new session from being reported as a reconnection.
    hasConnectedThisSession_ = false;
  }
  startPathMonitor();
  startConnection();
}

void QUICRelayTransport::startPathMonitor() {
  // The monitor lives through reconnects and even through giving up, so a later path change can
  // still bring a failed session back.
  if (pathMonitor_) return;
  // On the network loop itself: its debounce runs on the loop's clock.
  pathMonitor_ = std::make_unique<NetworkPathMonitor>(kPathMonitorDebounceSeconds, *loop_, options_.pathSources);
  // Only compared, never dereferenced, in the callback: this monitor may be gone by the time the
  // posted task runs.
  NetworkPathMonitor* const monitor = pathMonitor_.get();
  // The callback captures the loop itself, so it can post without first locking the transport.
  pathMonitor_->setPathChangedCallback([weak = weak_from_this(), monitor, loop = loop_](const std::string& path) {
    loop->post([weak, monitor, path] {
      const auto self = weak.lock();
      // A change seen by a monitor that has since been replaced is stale.
      if (!self || self->pathMonitor_.get() != monitor) return;
      self->handleNetworkPathChange(path);
    });
  });
  pathMonitor_->start();
}

void QUICRelayTransport::startConnection() {
  switch (preferredBackend_) {
    case QUICRelayNativePublisherBackend::nativeTransportCore: startConnectionNativeTransportCore(); return;
    case QUICRelayNativePublisherBackend::legacyRelayPublisher: startConnectionNativeRelayPublisher(); return;
    case QUICRelayNativePublisherBackend::disabled: break;
  }
  bool v2 = false;
  bool v3 = false;
  {
    const std::lock_guard lock(lock_);
    // With both switches on the order is 3, then 2 once triedRelayV3Fallback_ is set, then 1 once
    // triedRelayV2Fallback_ is set. Version 3 depends on version 2: with only the version 3 switch
    // on, the result is version 1.
    v2 = preferRelayV2_ && !triedRelayV2Fallback_;
    v3 = v2 && preferRelayV3_ && !triedRelayV3Fallback_;
  }
  if (!v2) {
    startConnectionV1();
  } else {
    startConnectionV2(v3 ? 3 : 2);
  }
}

void QUICRelayTransport::disconnectSerialized() {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  NativeBridges bridges;
  // Taken out first, so path changes already posted by this monitor no longer match pathMonitor_
  // and are dropped.
  std::unique_ptr<NetworkPathMonitor> monitor = std::move(pathMonitor_);
  {
    const std::lock_guard lock(lock_);
    frames = framesSent_;
    bytes = bytesSent_;
    bridges = endAttemptLocked();
    reconnectAttempt_ = 0;
    backoff_.failureStreak = 0;
    backoff_.connectedAt.reset();
    hasConnectedThisSession_ = false;
  }
  logger_->info("Disconnecting from QUIC relay (sent {} frames, {} bytes)", frames, bytes);
  if (monitor) monitor->stop();
  releaseNativeBridges(std::move(bridges));
  teardownPlatformObjects();
  dialer_->close();
  // Comes last, so an observer that calls connect() from its callback finds the old attempt
  // already gone.
  setStateSerialized(QUICRelayState::disconnected);
}

void QUICRelayTransport::reconnectSerialized() {
  NativeBridges bridges;
  RelayAddress address;
  bool haveToken = false;
  {
    const std::lock_guard lock(lock_);
    // An attempt under way or a live connection is left alone. restartConnection() is the way to
    // replace one.
    if (state_ != QUICRelayState::disconnected && state_ != QUICRelayState::failed &&
        state_ != QUICRelayState::reconnecting) {
      return;
    }
    // Version 1 is the resting value, as in endAttemptLocked().
    resetSendStateLocked(1);
    bridges = takeNativeBridgesLocked();
    connectionTimeoutWorkItem_.cancel();
    address = relayAddressLocked();
    haveToken = !token_.empty();
  }
  releaseNativeBridges(std::move(bridges));
  if (address.host.empty() || address.port == 0 || !haveToken) {
    logger_->warn("Cannot reconnect -- missing relay parameters");
    return;
  }
  logger_->info("Reconnecting to QUIC relay: {}:{} room={}", address.host, address.port, address.room);
  startConnection();
}

// Replaces whatever attempt or connection there is. The step to `reconnecting` is needed before
// the last call: reconnectSerialized() would return at once if the state were still `connected`.
// The failure streak and the attempt count are kept, but the fallback flags are cleared by
// endAttemptLocked().
void QUICRelayTransport::restartConnection() {
  NativeBridges bridges;
  {
    const std::lock_guard lock(lock_);
    bridges = endAttemptLocked();
  }
  releaseNativeBridges(std::move(bridges));
  teardownPlatformObjects();
  setStateSerialized(QUICRelayState::reconnecting);
  reconnectSerialized();
}

// Returns the new generation, which the attempt's completions hand to isCurrent() later.
std::int64_t QUICRelayTransport::beginAttempt(bool cancelStartTimer) {
  std::int64_t generation = 0;
  {
    const std::lock_guard lock(lock_);
    // A reconnect still waiting for its timer is void now, as its id can no longer be consumed.
    reconnectSchedule_.clear();
    generation = ++connectionGeneration_;
    if (cancelStartTimer) connectionTimeoutWorkItem_.cancel();
  }
  setStateSerialized(QUICRelayState::connecting);
  return generation;
}

// For this and the other functions ending in `Locked`, the caller must hold lock_.
QUICRelayTransport::RelayAddress QUICRelayTransport::relayAddressLocked() const {
  return {relayHost_, relayPort_, roomName_};
}

// Counts start again at zero with each reconnect, so framesSent() and bytesSent() on the platform
// path cover the current connection, not the whole session.
void QUICRelayTransport::resetSendStateLocked(std::uint8_t relayVersion) {
  framesSent_ = 0;
  bytesSent_ = 0;
  backpressureDrops_ = 0;
  pendingSends_ = 0;
  sendErrorCount_ = 0;
  persistentMediaReady_ = false;
  activeRelayVersion_ = relayVersion;
}

// Hands the bridges to the caller, who passes them to releaseNativeBridges() after unlocking. The
// active flag is cleared in the same step, so counterSource() goes back to the platform fields.
QUICRelayTransport::NativeBridges QUICRelayTransport::takeNativeBridgesLocked() {
  NativeBridges bridges{std::move(nativeTransportPublisher_), std::move(nativeRelayPublisher_)};
  nativeRelayActive_ = false;
  activeNativeRelayBackend_ = QUICRelayNativePublisherBackend::disabled;
  return bridges;
}

QUICRelayTransport::NativeBridges QUICRelayTransport::endAttemptLocked() {
  reconnectWorkItem_.cancel();
  connectionTimeoutWorkItem_.cancel();
  reconnectSchedule_.clear();
  // Cancelling cannot stop a timer callback that has already begun and is waiting for lock_; the
  // new generation turns it away.
  ++connectionGeneration_;
  NativeBridges bridges = takeNativeBridgesLocked();
  groupActive_ = false;
  persistentMediaReady_ = false;
  activeRelayVersion_ = 1;
  // The next attempt may try the higher versions again. attemptReconnectWithBackoff() does not
  // come through here, so its retries stay on the version already fallen back to.
  triedRelayV3Fallback_ = false;
  triedRelayV2Fallback_ = false;
  nativeRelayFallbackReason_.reset();
  return bridges;
}

// Drops the platform path's tasks, backlog, streams and connection; it must run on the loop. Raise
// connectionGeneration_ before calling it, as the callers do, or completions set off by the
// cancelling would still count as current. With 5 pending sends, 3 of them in the backlog,
// pendingSends_ becomes 2; it does not go below 0.
void QUICRelayTransport::teardownPlatformObjects() {
  {
    const std::lock_guard lock(lock_);
    groupActive_ = false;
    persistentMediaReady_ = false;
    // Records that waited for stream credit will not be sent.
    pendingSends_ = std::max(pendingSends_ - static_cast<int>(oneShotBacklog_.size()), 0);
  }
  for (auto& task : attemptTasks_) task.cancel();
  attemptTasks_.clear();
  oneShotBacklog_.clear();
  oneShotDrainRunning_ = false;
  // The members are emptied before the cancel, while these locals keep the streams alive until it
  // has returned.
  auto persistent = std::move(persistentMediaStream_);
  auto auth = std::move(authStream_);
  auto connection = std::move(connection_);
  // Cancelling the connection ends its streams; their completions find a
  // generation that has moved on.
  if (connection) connection->cancel();
}

// --- token refresh and path changes -------------------------------------------

void QUICRelayTransport::updatePublisherToken(std::string token) {
  // An empty token is ignored, so it cannot erase the one in use.
  if (token.empty()) return;
  onNetwork([&] {
    QUICRelayState state = QUICRelayState::disconnected;
    {
      const std::lock_guard lock(lock_);
      // The same token again must not interrupt a working connection.
      if (token == token_) return;
      token_ = token;
      state = state_;
    }
    // With nothing running, the token is only stored, and a later reconnect() uses it.
    if (state == QUICRelayState::disconnected || state == QUICRelayState::failed) return;
    logger_->info("Restarting the QUIC relay publisher with a refreshed token");
    restartConnection();
  });
}

void QUICRelayTransport::handleNetworkPathChange(const std::string& description) {
  std::optional<double> delay;
  int streak = 0;
  {
    const std::lock_guard lock(lock_);
    // Without a stored address and token there is nothing to reconnect to.
    if (relayHost_.empty() || relayPort_ == 0 || token_.empty()) return;
    // A connection that stayed up long enough ends the streak: no delay.
    delay = backoff_.reconnectDelay(loop_->clocks().monotonicNow(), options_.random);
    streak = static_cast<int>(backoff_.failureStreak);
  }
  if (!delay) {
    logger_->warn("Network path changed ({}) -- reconnecting QUIC relay publisher immediately", description);
    {
      const std::lock_guard lock(lock_);
      // A stable connection that lost its path gets the full number of attempts again.
      reconnectAttempt_ = 0;
    }
    restartConnection();
    return;
  }
  logger_->warn("Network path changed ({}) while unstable (streak {}) -- reconnecting QUIC relay publisher in {:.2f}s",
                description, streak, *delay);
  // The old connection is not torn down until the timer fires, although the state already reads
  // `reconnecting`. A further path change in the meantime replaces this timer and its delay.
  scheduleReconnect(*delay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->restartConnection();
  });
}

// --- reconnection with backoff ----------------------------------------------------

void QUICRelayTransport::attemptReconnectWithBackoff() {
  int attempt = 0;
  {
    const std::lock_guard lock(lock_);
    attempt = reconnectAttempt_;
  }
  // Calls that find 0, 1 or 2 earlier attempts schedule another; the one that finds 3 gives up.
  if (attempt >= kMaxReconnectAttempts) {
    logger_->error("QUIC relay exhausted {} reconnect attempts, giving up", kMaxReconnectAttempts);
    {
      const std::lock_guard lock(lock_);
      reconnectWorkItem_.cancel();
      reconnectSchedule_.clear();
      // Raised before the teardown, so that completions of the cancelled connection do not start
      // yet another retry.
      ++connectionGeneration_;
    }
    teardownPlatformObjects();
    setStateSerialized(QUICRelayState::failed);
    return;
  }
  double delay = 0;
  std::int64_t streak = 0;
  {
    const std::lock_guard lock(lock_);
    delay = backoff_.nextDelay(loop_->clocks().monotonicNow(), options_.random);
    streak = backoff_.failureStreak;
    // This count returns to 0 at each `connected`, while the streak needs a longer uptime to end.
    // A connection that drops after 5 s is therefore logged as attempt 1 again, but its streak
    // goes on.
    attempt = ++reconnectAttempt_;
    // Must come before scheduleReconnect(), which stores the current generation with its timer;
    // raising it afterwards would make that timer stale.
    ++connectionGeneration_;
  }
  // The lost attempt's objects go now: the next attempt starts from nothing.
  teardownPlatformObjects();
  logger_->warn("QUIC relay reconnect attempt {}/{} in {:.2f}s (failure streak {})", attempt, kMaxReconnectAttempts,
                delay, streak);
  scheduleReconnect(delay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->reconnectSerialized();
  });
}

// Sets the state to `reconnecting` and runs `action` on the loop after the delay. At most one
// reconnect is pending: a new call cancels the earlier timer and arms a new id.
void QUICRelayTransport::scheduleReconnect(double delaySeconds, std::function<void()> action) {
  platform::Uuid id;
  std::int64_t generation = 0;
  {
    const std::lock_guard lock(lock_);
    reconnectWorkItem_.cancel();
    id = reconnectSchedule_.arm();
    generation = connectionGeneration_;
  }
  // Observers run inside this call and may disconnect. The timer set below then carries an old
  // generation and does nothing when it fires.
  setStateSerialized(QUICRelayState::reconnecting);
  auto timer = loop_->after(platform::durationFromSeconds(delaySeconds),
                            [weak = weak_from_this(), generation, id, action = std::move(action)] {
                              const auto self = weak.lock();
                              if (!self) return;
                              {
                                const std::lock_guard lock(self->lock_);
                                // Both checks are needed. The generation rejects a timer whose
                                // attempt has ended; the id rejects one replaced by a newer
                                // schedule, which can happen without a change of generation.
                                if (self->connectionGeneration_ != generation || !self->reconnectSchedule_.consume(id))
                                  return;
                                self->reconnectWorkItem_ = {};
                              }
                              // Runs unlocked, because restartConnection() and
                              // reconnectSerialized() take lock_ themselves.
                              action();
                            });
  const std::lock_guard lock(lock_);
  reconnectWorkItem_ = std::move(timer);
}

// --- state --------------------------------------------------------------------

void QUICRelayTransport::setStateSerialized(QUICRelayState state) {
  QUICRelayState old{};
  bool reconnected = false;
  std::function<void(QUICRelayState)> onStateChange;
  std::function<void()> onReconnected;
  {
    const std::lock_guard lock(lock_);
    // Setting the current state again is silent, so callbacks see real changes only.
    if (state_ == state) return;
    old = state_;
    state_ = state;
    if (state == QUICRelayState::connected) {
      reconnectAttempt_ = 0;
      reconnectSchedule_.clear();
      reconnectWorkItem_.cancel();
      // Lets backoff_ tell at the next loss how long this connection held. The failure streak
      // itself is not touched here.
      backoff_.connectedAt = loop_->clocks().monotonicNow();
      // Read before the flag is set: the first `connected` of a session gives false, the next one
      // true.
      reconnected = hasConnectedThisSession_;
      hasConnectedThisSession_ = true;
    }
    // Copied here and called after unlocking, so a handler may call state() or disconnect()
    // without blocking on lock_.
    onStateChange = onStateChange_;
    onReconnected = onReconnected_;
  }
  logger_->info("QUIC relay state: {} -> {}", platform::toWire(old), platform::toWire(state));
  // Over a copy: an observer may cancel its own observation.
  const auto observers = stateObservers_;
  // An observer cancelled by another one during this round still gets this call, because the copy
  // holds it.
  for (const auto& [id, observer] : observers) observer(state);
  if (onStateChange) onStateChange(state);
  if (reconnected) {
    logger_->info("QUIC relay reconnected after gap");
    if (onReconnected) onReconnected();
  }
}

// --- counters and diagnostics ---------------------------------------------------
//
// Each getter picks its source under the lock (the active native backend's
// bridge, else the platform fields) and asks a bridge only after unlocking.

namespace {

// Keeps the later cast to int from overflowing: with a 32-bit int, a depth of 3,000,000,000 is
// reported as 2,147,483,647.
std::uint64_t clampToInt(std::uint64_t value) {
  return std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
}

}  // namespace

// Takes one consistent snapshot. At most one of `core` and `library` is set, and the getters ask
// that bridge first; the platform fields are filled in regardless and serve when neither is set.
QUICRelayTransport::CounterSource QUICRelayTransport::counterSource() const {
  const std::lock_guard lock(lock_);
  CounterSource source;
  if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::nativeTransportCore) {
    source.core = nativeTransportPublisher_;
  } else if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::legacyRelayPublisher) {
    source.library = nativeRelayPublisher_;
  }
  source.framesSent = framesSent_;
  source.bytesSent = bytesSent_;
  source.backpressureDrops = backpressureDrops_;
  source.pendingSends = pendingSends_;
  return source;
}

std::uint64_t QUICRelayTransport::framesSent() const {
  const CounterSource source = counterSource();
  if (source.core) {
    const NativeTransportStats stats = source.core->stats();
    // Counts messages of four kinds: 300 video, 500 audio, 2 sideband and 8 control give 810.
    return stats.videoFramesSent + stats.audioFramesSent + stats.sidebandMessagesSent + stats.controlMessagesSent;
  }
  if (source.library) return source.library->stats().framesSent;
  return source.framesSent;
}

std::uint64_t QUICRelayTransport::bytesSent() const {
  const CounterSource source = counterSource();
  if (source.core) return source.core->stats().bytesSent;
  if (source.library) return source.library->stats().bytesSent;
  return source.bytesSent;
}

std::uint64_t QUICRelayTransport::backpressureDrops() const {
  const CounterSource source = counterSource();
  if (source.core) return source.core->stats().queueDrops;
  if (source.library) return source.library->stats().queueDrops;
  return source.backpressureDrops;
}

int QUICRelayTransport::pendingSends() const {
  const CounterSource source = counterSource();
  if (source.core) return static_cast<int>(clampToInt(source.core->stats().queueDepth));
  if (source.library) return static_cast<int>(clampToInt(source.library->stats().queueDepth));
  return source.pendingSends;
}

std::uint64_t QUICRelayTransport::pendingSendBytes() const {
  const CounterSource source = counterSource();
  if (source.core) return source.core->stats().queueBytes;
  if (source.library) return source.library->stats().queueBytes;
  // The platform path reports no queued bytes here, so 0 does not mean that nothing is pending;
  // pendingSends() has its count.
  return 0;
}

std::uint64_t QUICRelayTransport::pendingSendHighWater() const {
  const CounterSource source = counterSource();
  if (source.core) return source.core->stats().queueHighWater;
  if (source.library) return source.library->stats().queueHighWater;
  return 0;
}

// Gives no value while a native backend is active, and 0 when the platform path has no ready
// connection. It waits for the loop, because connection_ belongs to it.
std::optional<std::uint64_t> QUICRelayTransport::unacknowledgedBytes() const {
  std::optional<std::uint64_t> bytes = 0;
  onNetwork([&] {
    {
      const std::lock_guard lock(lock_);
      if (nativeRelayActive_) {
        bytes.reset();
        // Leaves only the lambda; the emptied `bytes` is then returned below.
        return;
      }
    }
    if (connection_ && connection_->state() == platform::quic::QuicConnectionState::ready) {
      bytes = connection_->stats().unacknowledgedStreamBytes;
    }
  });
  return bytes;
}

std::uint64_t QUICRelayTransport::connectAttempts() const {
  const std::lock_guard lock(lock_);
  // connect() sets this total to zero; endAttemptLocked() and resetSendStateLocked() leave it
  // alone, so it runs on across restarts.
  return nativeConnectAttemptsTotal_;
}

std::optional<std::string> QUICRelayTransport::fallbackReason() const {
  const std::lock_guard lock(lock_);
  // Empty again after connect(), disconnect() or a restart.
  return nativeRelayFallbackReason_;
}

std::optional<std::string> QUICRelayTransport::nativeDiagnosticsJSON() const {
  const CounterSource source = counterSource();
  if (source.core) return source.core->diagnosticsJSON();
  return std::nullopt;
}

std::string QUICRelayTransport::carrierLabel() const {
  const std::lock_guard lock(lock_);
  switch (activeRelayVersion_) {
    // Version 1 is also the resting value, so this label appears after a disconnect too.
    case 1: return "quic_relay_v1_persistent_stream";
    // The specific label needs an active group; between groups the general one is given.
    case 2: return groupActive_ ? "quic_relay_v2_one_shot_stream" : "quic_relay";
    case 3:
      // A native backend is named first; persistentMediaReady_ matters only on the platform path.
      if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::nativeTransportCore) {
        return std::string(QUICRelayEngineLabels::nativeTransportCoreCarrier);
      }
      if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::legacyRelayPublisher) {
        return std::string(QUICRelayEngineLabels::relayPublisherLibraryCarrier);
      }
      return persistentMediaReady_ ? "quic_relay_v3_persistent_stream" : "quic_relay";
    default: return "quic_relay";
  }
}

std::string QUICRelayTransport::transportEngine() const {
  const std::lock_guard lock(lock_);
  if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::nativeTransportCore) {
    return std::string(QUICRelayEngineLabels::nativeTransportCore);
  }
  if (nativeRelayActive_ && activeNativeRelayBackend_ == QUICRelayNativePublisherBackend::legacyRelayPublisher) {
    return std::string(QUICRelayEngineLabels::relayPublisherLibrary);
  }
  // Also the answer when nothing is connected, since no native backend is active then.
  return std::string(QUICRelayEngineLabels::platform);
}

// Gives the average since connectTime_, not the present rate. 2,500,000 bytes in 10 s are
// 20,000,000 bits, or 2.0 Mbit/s.
double QUICRelayTransport::throughputMbps() const {
  std::optional<platform::MonotonicClock::time_point> since;
  {
    const std::lock_guard lock(lock_);
    if (state_ != QUICRelayState::connected || !connectTime_) return 0;
    // Copied so that lock_ is free again below, where bytesSent() takes it.
    since = connectTime_;
  }
  const double seconds = std::chrono::duration<double>(loop_->clocks().monotonicNow() - *since).count();
  // Avoids dividing by zero when asked at the very moment of connecting.
  if (seconds <= 0) return 0;
  return static_cast<double>(bytesSent()) * 8.0 / seconds / 1'000'000.0;
}

}  // namespace qel::transport
