// The receiver object: construction, the public operations, connect and
// disconnect, and the synchronous reads.
#include "transport/receivers/relay/quic_relay_receiver.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "platform/data/url.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "transport/native/native_transport_core_bridge.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {
namespace {

constexpr std::string_view kRelayV2Variable = "QEL_NATIVE_RELAY_V2";
// Taken when the relay URL names no port. The platform path dials one above the URL's port, so
// such a URL leads it to 4444; the native URL is left without a port instead.
constexpr std::uint16_t kDefaultRelayPort = 4443;

// The environment is read at the first call and the answer kept for the life of the process, so
// changing the variable later has no effect. The language makes the first initialisation safe when
// several threads construct receivers at once.
bool processRelayV2Switch() {
  static const bool value = relayV2SwitchFromEnvironment(processEnvironment());
  return value;
}

// The configuration outranks the injected switch, which outranks the environment: disablesRelayV2
// set together with relayV2Switch = true still gives false. The process-wide value is not even
// read unless the first two leave the question open.
bool choosePreferRelayV2(const QUICRelayReceiverConfiguration& configuration,
                         const QUICRelayReceiverServices& services) {
  if (configuration.disablesRelayV2) return false;
  if (services.relayV2Switch) return *services.relayV2Switch;
  return processRelayV2Switch();
}

std::shared_ptr<platform::RunLoop> networkLoopOf(const QUICRelayReceiverServices& services) {
  if (services.networkLoop) return services.networkLoop;
  return std::shared_ptr<platform::RunLoop>(makeTransportQueue(TransportQueueRole::quicRelayReceiver));
}

// The relay URL as the native core reads it: the same host and port under a
// scheme without a default port, so "https://relay:443" means port 443 on
// both paths (a default port written out is otherwise dropped by one parser
// and kept by the other).
std::string nativeRelayURL(const std::string& host, std::optional<std::uint16_t> port) {
  std::string url = "quic://";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) url += ":" + std::to_string(*port);
  return url;
}

// Passes room data on to the receiver. The Impl owns this delegate through roomDelegate_, so the
// reference back is weak; a strong one would form a cycle and neither object would be freed.
class ReceiverRoomDelegate final : public platform::room::RoomDelegate {
 public:
  explicit ReceiverRoomDelegate(std::weak_ptr<QUICRelayReceiver::Impl> receiver) : receiver_(std::move(receiver)) {}

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    // The locked pointer keeps the Impl alive until acceptRoomMetadata returns. Data that arrives
    // after the receiver is gone is dropped.
    const auto receiver = receiver_.lock();
    if (!receiver) return;
    // The role counts only where the service set it: a participant that may
    // update its own attributes could have written "streamer" itself.
    std::optional<std::string> role;
    if (sender && !sender->permissions().canUpdateMetadata) {
      const auto attributes = sender->attributes();
      if (auto it = attributes.find("qel.role"); it != attributes.end()) role = it->second;
    }
    // The payload is handed on even when no role was established: a missing sender, one that may
    // edit its own attributes and one without the attribute all arrive as an absent role, and
    // acceptRoomMetadata has to deal with that case.
    receiver->acceptRoomMetadata(payload, topic, role);
  }

 private:
  std::weak_ptr<QUICRelayReceiver::Impl> receiver_;
};

}  // namespace

// Four exact words switch v2 off once lower-cased, so "OFF" gives false. Nothing is trimmed and
// nothing else is understood: an empty value, "0 " with a trailing space or "disabled" all leave
// it on.
bool relayV2SwitchFromEnvironment(const Environment& environment) {
  const auto it = environment.find(kRelayV2Variable);
  if (it == environment.end()) return true;
  std::string value = it->second;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value != "0" && value != "false" && value != "no" && value != "off";
}

// --- the object ----------------------------------------------------------------

QUICRelayReceiver::Impl::Impl(QUICRelayReceiverConfiguration configuration, QUICRelayReceiverServices services)
    : config_(configuration),
      main_(*services.mainLoop),
      netHolder_(networkLoopOf(services)),
      net_(*netHolder_),
      clocks_(net_.clocks()),
      dialer_(std::move(services.dialer)),
      makePathMonitor_(std::move(services.makePathMonitor)),
      makeNativeAdapter_(std::move(services.makeNativeAdapter)),
      environment_(std::move(services.environment)),
      userDefaults_(std::move(services.userDefaults)),
      unitDraw_(std::move(services.unitDraw)),
      preferRelayV2_(choosePreferRelayV2(configuration, services)),
      log_(transportLogger(TransportLoggerOwner::quicRelayReceiver)),
      audioRecoveryBuffer_(AudioPacketRecoveryBuffer::defaultMaximumTrackedSequences,
                           AudioPacketRecoveryBuffer::defaultMaximumReorderDistance,
                           AudioPacketRecoveryBuffer::defaultReorderTimeoutNanoseconds),
      videoFECDecoder_(std::make_unique<VideoFECDecoder>(net_.clocks())),
      lastStatsLog_(clocks_.monotonicNow()) {
  backoff_.config = ReconnectBackoff::Config::relay();
  audioConfig_ = AudioConfig(SMAudioCodec::aac, QUICRelayReceiverDefaults::audioSampleRate,
                             QUICRelayReceiverDefaults::audioChannels, QUICRelayReceiverDefaults::audioBitDepth,
                             std::string(QUICRelayReceiverDefaults::audioChannelLayout));
  audioFramesPerPacket_ = QUICRelayReceiverDefaults::audioFramesPerPacket;
  // The three fallbacks below fill in whatever the services left empty, so the rest of the Impl
  // can call these members without testing them. The UDP dialer is tied to net_, the loop all
  // network work runs on.
  if (!dialer_) dialer_ = makeUdpRelayReceiverDialer(net_);
  if (!makePathMonitor_) {
    makePathMonitor_ = [] { return std::make_unique<NetworkPathMonitor>(0.5); };
  }
  if (!makeNativeAdapter_) {
    makeNativeAdapter_ = [](NativeRelayQueuePolicy policy) -> std::shared_ptr<NativeTransportCoreAdapter> {
      return NativeTransportCoreBridge::create(NativeTransportRole::receiver, policy);
    };
  }
}

QUICRelayReceiver::Impl::~Impl() = default;

QUICRelayReceiver::QUICRelayReceiver(QUICRelayReceiverConfiguration configuration, QUICRelayReceiverServices services)
    : impl_(std::make_shared<Impl>(configuration, std::move(services))) {
  // The delegate needs a weak pointer to the Impl, and none exists until make_shared has returned,
  // so it is attached here and not in the Impl's constructor. The room holds its delegate weakly,
  // so roomDelegate_ is what keeps it alive.
  impl_->roomDelegate_ = std::make_shared<ReceiverRoomDelegate>(impl_);
}

QUICRelayReceiver::~QUICRelayReceiver() {
  // Must come before impl_ is moved away below. The tasks it posts hold the Impl weakly; the loop
  // is serial, so they run before the release posted last and still find the object.
  impl_->disconnect();
  // The receiver's QUIC objects belong to the network loop: the last
  // reference goes there, after everything the disconnect queued.
  auto& loop = impl_->net_;
  // The posted task may destroy the Impl, and the loop reference inside it, before post has
  // returned on this thread. This copy keeps the loop valid for the whole call.
  auto keepLoop = impl_->netHolder_;
  loop.post([impl = std::move(impl_)]() mutable { impl.reset(); });
}

// The subjects are members of the Impl, so a reference from this or the accessors below must not
// be used once the receiver is destroyed.
platform::Subject<core::ReceivedVideoFrame>& QUICRelayReceiver::videoFrameReceived() {
  return impl_->videoFrameReceived_;
}
platform::Subject<AudioFrame>& QUICRelayReceiver::audioFrameReceived() { return impl_->audioFrameReceived_; }
platform::Subject<StreamMetadata>& QUICRelayReceiver::metadataReceived() { return impl_->metadataReceived_; }
platform::Subject<color::ColorMetadataMessage>& QUICRelayReceiver::colorMetadataReceived() {
  return impl_->colorMetadataReceived_;
}
platform::Subject<color::TimecodeMessage>& QUICRelayReceiver::timecodeReceived() { return impl_->timecodeReceived_; }
platform::Subject<core::SharedBytes>& QUICRelayReceiver::rawFrameReceived() { return impl_->rawFrameReceived_; }
platform::Subject<std::uint64_t>& QUICRelayReceiver::streamChanged() { return impl_->streamChanged_; }
platform::Subject<void>& QUICRelayReceiver::streamEnded() { return impl_->streamEnded_; }

// Handlers have a mutex of their own, apart from mutex_, which guards the state and counters read
// below. The handler may be replaced from any thread, also while the receiver is running.
void QUICRelayReceiver::setOnKeyframeNeeded(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlerMutex_);
  impl_->onKeyframeNeeded_ = std::move(handler);
}
void QUICRelayReceiver::setOnStateChange(std::function<void(QUICRelayReceiverState)> handler) {
  std::lock_guard lock(impl_->handlerMutex_);
  impl_->onStateChange_ = std::move(handler);
}
void QUICRelayReceiver::setOnFailure(std::function<void(const QELTransportFailure&)> handler) {
  std::lock_guard lock(impl_->handlerMutex_);
  impl_->onFailure_ = std::move(handler);
}
void QUICRelayReceiver::setOnReverseSendFailure(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->handlerMutex_);
  impl_->onReverseSendFailure_ = std::move(handler);
}

QUICRelayReceiverState QUICRelayReceiver::state() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->state_;
}
std::optional<QELTransportFailure> QUICRelayReceiver::latestFailure() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->latestFailure_;
}
std::optional<core::ReceiverPathMetrics> QUICRelayReceiver::receiverPathMetrics() const {
  return impl_->receiverPathMetrics();
}
std::uint64_t QUICRelayReceiver::framesReceived() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->framesReceived_;
}
std::uint64_t QUICRelayReceiver::videoFramesDelivered() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->videoFramesDelivered_;
}
ProgrammeRelayTraffic QUICRelayReceiver::programmeRelayTraffic() const {
  std::lock_guard lock(impl_->mutex_);
  // All three values are read under one lock, so the counts belong to the generation beside them.
  // Calling the separate getters in turn could pair one connection's generation with the next
  // one's counts, and a stall check would then compare unrelated numbers.
  return {impl_->generation_, impl_->framesReceived_, impl_->videoFramesDelivered_};
}
std::uint64_t QUICRelayReceiver::bytesReceived() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->bytesReceived_;
}
std::string QUICRelayReceiver::transportCarrier() const { return impl_->transportCarrier(); }
std::uint8_t QUICRelayReceiver::activeProtocolVersion() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->activeProtocolVersion_;
}
std::uint64_t QUICRelayReceiver::reverseFramesQueued() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->reverseFramesQueued_;
}
std::uint64_t QUICRelayReceiver::reverseSendFailures() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->reverseSendFailures_;
}
std::optional<std::string> QUICRelayReceiver::lastReverseSendError() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->lastReverseSendError_;
}
std::map<ProgrammeReconnectReason, std::int64_t> QUICRelayReceiver::reconnectReasons() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->reconnectReasons_;
}
bool QUICRelayReceiver::hasStreamMetadata() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->hasStreamMetadata_;
}
std::int64_t QUICRelayReceiver::reconnectCount() const {
  std::lock_guard lock(impl_->mutex_);
  // Summed from the per-reason counts, so the two can't disagree: two "relay silent" and one "path
  // change" give 3. An accepted connect clears the map, so the total covers the time since then.
  std::int64_t total = 0;
  for (const auto& [reason, count] : impl_->reconnectReasons_) total += count;
  return total;
}
double QUICRelayReceiver::throughputMbps() const { return impl_->throughputMbps(); }
NativeReceiverTraceSnapshot QUICRelayReceiver::nativeReceiverTraceSnapshot() const { return impl_->traceSnapshot(); }

void QUICRelayReceiver::setPartialFrameTimeout(double seconds) {
  // The setting is written on the loop that processes the media, so it needs no lock and never
  // changes in the middle of a frame's handling. The weak pointer turns a call still queued when
  // the receiver goes away into a no-op.
  impl_->net_.post([weak = std::weak_ptr(impl_), seconds] {
    if (const auto self = weak.lock()) self->partialFrameTimeout_ = seconds;
  });
}

// Sets more than the timeout: the frame and byte limits go back to their defaults. To keep other
// limits, call setVideoReorderLimits with all three values.
void QUICRelayReceiver::setVideoReorderTimeout(double seconds) {
  setVideoReorderLimits(QUICRelayReceiverDefaults::reorderMaxFrames, QUICRelayReceiverDefaults::reorderMaxBytes,
                        seconds);
}

void QUICRelayReceiver::setVideoReorderLimits(std::size_t maxFrames, std::size_t maxBytes, double timeoutSeconds) {
  impl_->net_.post([weak = std::weak_ptr(impl_), maxFrames, maxBytes, timeoutSeconds] {
    const auto self = weak.lock();
    if (!self) return;
    // The pending expiry was armed for a gap in the old buffer. It is cancelled before the buffer
    // is replaced, or it could fire against the new one, which has no such gap.
    self->cancelVideoReorderExpiry();
    self->videoReorderBuffer_ =
        QUICRelayVideoReorderBuffer(maxFrames, maxBytes, platform::durationFromSeconds(timeoutSeconds));
  });
}

void QUICRelayReceiver::requestKeyframe(std::string reason) {
  // Taken on the caller's thread, not on the loop. If a reconnect happens while the request is
  // queued, it arrives with the older generation and can be told from one meant for the new
  // connection.
  const std::int64_t generation = impl_->currentGeneration();
  impl_->net_.post([weak = std::weak_ptr(impl_), reason = std::move(reason), generation] {
    if (const auto self = weak.lock()) self->requestKeyframeIfDue(reason, generation);
  });
}

void QUICRelayReceiver::checkProgrammeTraffic(ProgrammeReconnectReason reason, ProgrammeRelayTraffic baseline,
                                              bool captureBaselineNow) {
  // The baseline is read here, before the task is posted, so records that arrive while the check
  // waits its turn count as movement. Reading it inside the task would compare the counters with
  // themselves.
  if (captureBaselineNow) baseline = programmeRelayTraffic();
  impl_->net_.post([weak = std::weak_ptr(impl_), reason, baseline] {
    if (const auto self = weak.lock()) self->checkProgrammeTraffic(reason, baseline);
  });
}

void QUICRelayReceiver::connect(std::string relayURL, std::string token, std::string roomName) {
  impl_->connect(std::move(relayURL), std::move(token), std::move(roomName));
}
void QUICRelayReceiver::updateSubscriberToken(std::string token) { impl_->updateSubscriberToken(std::move(token)); }
void QUICRelayReceiver::disconnect() { impl_->disconnect(); }

bool QUICRelayReceiver::sendReverseRecord(std::span<const std::uint8_t> record, bool coalescible) {
  return impl_->sendReverseRecord(record, coalescible, std::nullopt);
}

std::shared_ptr<platform::room::RoomDelegate> QUICRelayReceiver::roomDelegate() { return impl_->roomDelegate_; }

// --- connect, token, disconnect -----------------------------------------------

void QUICRelayReceiver::Impl::connect(std::string relayURL, std::string token, std::string roomName) {
  {
    // A new session may start from disconnected or failed; in other states the call leaves the
    // running session as it is. The lock ends with this block because the refusals below call
    // handlers on this thread, and a handler may ask for state(), which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (state_ != QUICRelayReceiverState::disconnected && state_ != QUICRelayReceiverState::failed) {
      log_->warn("Already connected or connecting");
      return;
    }
  }
  // Reports the cause first and then moves to failed, so whoever sees the state change has already
  // had the reason. Refusals come before any session field is written, and since failed is a state
  // connect accepts, the caller may try again with corrected values.
  const auto refuse = [&](std::string message, std::string detail) {
    reportFailure({QELTransportPath::relay, QELTransportFailureCategory::invalidConfiguration, std::move(message),
                   std::move(detail), false},
                  std::nullopt);
    setState(QUICRelayReceiverState::failed, std::nullopt);
  };
  const auto url = platform::Url::parse(relayURL);
  if (!url || !url->hasHost()) {
    log_->error("Invalid relay URL: {}", relayURL);
    refuse("The session returned an invalid media relay address.", "Invalid relay URL.");
    return;
  }
  const std::uint16_t port = url->port.value_or(kDefaultRelayPort);
  // The platform path uses port + 1 in 16 bits. 65534 still works and gives 65535, whereas 65535
  // would wrap to 0, so it is refused here.
  if (port > 65534) {
    refuse("The session returned an invalid media relay port.", "The native subscriber port must be below 65535.");
    return;
  }
  // The auth request carries 16-bit lengths: a longer text cannot be sent
  // whole, and is never sent cut.
  if (token.size() > 65535 || roomName.size() > 65535) {
    log_->error("Relay credentials too long (token {} bytes, room name {} bytes)", token.size(), roomName.size());
    refuse("The session returned invalid media relay credentials.",
           "The relay token and room name must each be at most 65535 bytes.");
    return;
  }
  {
    // The whole session is reset under one lock, so a reader on another thread never sees the new
    // address beside the old counters or failure.
    std::lock_guard lock(mutex_);
    // The native URL carries the port as the caller wrote it, or none; the increment two lines
    // down applies to relayPort_ alone.
    relayURL_ = nativeRelayURL(*url->host, url->port);
    relayHost_ = *url->host;
    relayPort_ = static_cast<std::uint16_t>(port + 1);
    token_ = token;
    roomName_ = roomName;
    reconnectAttempt_ = 0;
    reconnectReasons_.clear();
    triedRelayV2Fallback_ = false;
    backoff_.failureStreak = 0;
    backoff_.connectedAt.reset();
    hasConnectedThisSession_ = false;
    latestFailure_.reset();
    activeProtocolVersion_ = 0;
    reverseFramesQueued_ = 0;
    reverseSendFailures_ = 0;
    lastReverseSendError_.reset();
    // After a failed session a reconnect or timeout may still be scheduled. Left in place, it
    // could act on the session that starts here.
    reconnectWorkItem_.cancel();
    connectionTimeoutWorkItem_.cancel();
  }
  if (config_.backend == QUICRelayReceiverBackend::automatic) {
    // Static so that the reference bound to it below stays valid; it is never written to and
    // stands for "nothing stored".
    static const platform::MemoryKeyValueStore noDefaults;
    const Environment environment = environment_ ? *environment_ : processEnvironment();
    const platform::KeyValueStore& defaults = userDefaults_ ? *userDefaults_ : noDefaults;
    const auto decision = NativeTransportEngine::factoryDecision(NativeTransportRole::receiver, environment, defaults);
    if (decision.useNative) {
      const auto policy = NativeTransportEngine::relayQueuePolicy(environment, defaults);
      // A factory may return null. Then, as when the engine decides against the native core,
      // control falls through to the platform path below.
      if (auto adapter = makeNativeAdapter_(policy)) {
        std::string nativeURL;
        {
          // Copied under the lock because startNativeReceiver is called without it, and the member
          // may be rewritten by a connect on another thread.
          std::lock_guard lock(mutex_);
          nativeURL = relayURL_;
        }
        startNativeReceiver(adapter, nativeURL, token, roomName, std::nullopt);
        return;
      }
    }
  }
  startPathMonitorIfNeeded();
  // Dialling happens on the network loop, so connect returns before the attempt has begun and its
  // outcome arrives through the state and failure handlers.
  net_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->startConnection(std::nullopt);
  });
}

void QUICRelayReceiver::Impl::startPathMonitorIfNeeded() {
  NetworkPathMonitor* monitor = nullptr;
  {
    std::lock_guard lock(mutex_);
    // An existing monitor is kept, so repeated calls don't stack up callbacks. disconnect takes
    // the monitor out, which lets the next session make a new one.
    if (pathMonitor_) return;
    pathMonitor_ = makePathMonitor_();
    monitor = pathMonitor_.get();
  }
  // Without a monitor the receiver carries on, just without news of path changes. pathMonitor_
  // stays null, so a later call tries the factory again.
  if (!monitor) return;
  // Installed before start, so a change reported straight away isn't lost.
  monitor->setPathChangedCallback([weak = weak_from_this()](const std::string& description) {
    if (const auto self = weak.lock()) self->handleNetworkPathChange(description);
  });
  monitor->start();
}

void QUICRelayReceiver::Impl::updateSubscriberToken(std::string token) {
  if (token.empty()) return;
  std::string old;
  std::shared_ptr<NativeTransportCoreAdapter> adapter;
  std::string relayURL;
  std::string roomName;
  {
    std::lock_guard lock(mutex_);
    // The new token is stored and the old one fetched in one step, together with the adapter and
    // address they belong to. For the platform path this is all that happens: the running
    // connection is not touched.
    old = std::exchange(token_, token);
    adapter = nativeReceiver_;
    relayURL = relayURL_;
    roomName = roomName_;
  }
  // Restarting the native core interrupts the programme, so a token equal to the present one does
  // nothing.
  if (!adapter || token == old) return;
  // The adapter travels as a weak pointer: the queued task doesn't prolong its life, and
  // restartNativeWithToken learns which adapter the new token was meant for, should another have
  // replaced it by then.
  net_.post([weak = weak_from_this(), adapter = std::weak_ptr(adapter), relayURL, token, roomName] {
    if (const auto self = weak.lock()) self->restartNativeWithToken(adapter, relayURL, token, roomName);
  });
}

void QUICRelayReceiver::Impl::disconnect() {
  PlatformPath path;
  std::shared_ptr<NativeTransportCoreAdapter> adapter;
  std::unique_ptr<NetworkPathMonitor> monitor;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    // Work already queued carries the generation it was made under, so raising the number marks it
    // as belonging to a finished connection.
    ++generation_;
    reconnectWorkItem_.cancel();
    connectionTimeoutWorkItem_.cancel();
    // Path, adapter and monitor are moved out under the lock and shut down after it is released. A
    // second disconnect, such as the destructor's after an explicit one, finds them empty.
    path = std::exchange(path_, {});
    adapter = std::exchange(nativeReceiver_, nullptr);
    activeProtocolVersion_ = 0;
    triedRelayV2Fallback_ = false;
    backoff_.failureStreak = 0;
    backoff_.connectedAt.reset();
    hasConnectedThisSession_ = false;
    monitor = std::move(pathMonitor_);
    frames = framesReceived_;
    bytes = bytesReceived_;
  }
  log_->info("Disconnecting from QUIC relay (received {} frames, {} bytes)", frames, bytes);
  if (monitor) monitor->stop();
  cancelPathOnNetwork(std::move(path));
  detachAdapter(adapter);
  // The media state belongs to the network loop, so it is cleared there and may still be intact
  // when disconnect returns. A connect that follows at once is unaffected, because its
  // startConnection is queued behind this task. The monitor, already stopped, is held by the task
  // and released with it.
  net_.post([weak = weak_from_this(), monitor = std::shared_ptr<NetworkPathMonitor>(std::move(monitor))] {
    const auto self = weak.lock();
    if (!self) return;
    self->resetStreamState();
    self->resetVideoState(true);
    self->resetAudioAndFECState();
    // Audio numbering and stream identity are forgotten so that the next session isn't judged as a
    // continuation of this one.
    self->lastAudioSequence_.reset();
    self->describeAgain_ = false;
    self->replacedStreamsLogged_.clear();
    self->mediaStreamID_.reset();
    self->lastMetadataPayload_.reset();
    self->metadataOrdering_ = {};
    // hasStreamMetadata() reads this flag from any thread, so unlike the loop's own fields above
    // it is written under mutex_.
    std::lock_guard lock(self->mutex_);
    self->hasStreamMetadata_ = false;
  });
  setState(QUICRelayReceiverState::disconnected, std::nullopt);
}

// --- synchronous reads ----------------------------------------------------------

std::string QUICRelayReceiver::Impl::transportCarrier() const {
  std::lock_guard lock(mutex_);
  // The native core is asked about first, since it takes precedence over whatever path_ holds. The
  // v1 label at the end is the remaining case and is also returned when there is no connection, so
  // it doesn't prove that one exists.
  if (nativeReceiver_) return std::string(kNativeReceiverCarrier);
  if (path_.multiplexed) return "quic_relay_v2_receiver";
  return "quic_relay_v1_persistent_stream";
}

double QUICRelayReceiver::Impl::throughputMbps() const {
  std::uint64_t bytes = 0;
  Clock::time_point since;
  {
    std::lock_guard lock(mutex_);
    // Outside the connected state the rate is 0, although bytesReceived_ may still hold the last
    // connection's count.
    if (!connectTime_ || state_ != QUICRelayReceiverState::connected) return 0;
    bytes = bytesReceived_;
    since = *connectTime_;
  }
  const double elapsed = std::chrono::duration<double>(clocks_.monotonicNow() - since).count();
  // An average since connectTime_, not a recent rate: 2,500,000 bytes in 4 seconds are 20,000,000
  // bits, or 5 Mbps. The test avoids dividing by zero when read at the very moment of connecting.
  return elapsed > 0 ? static_cast<double>(bytes) * 8 / elapsed / 1'000'000 : 0;
}

std::optional<core::ReceiverPathMetrics> QUICRelayReceiver::Impl::receiverPathMetrics() {
  // Waits for the loop because the audio recovery counters belong to it; capturing this is fine as
  // the call doesn't return before the lambda has run. The lambda takes mutex_, so the caller must
  // not hold it.
  return onNetwork([this]() -> std::optional<core::ReceiverPathMetrics> {
    std::shared_ptr<QUICPathTiming> timing;
    {
      std::lock_guard lock(mutex_);
      if (state_ != QUICRelayReceiverState::connected) return std::nullopt;
      timing = timing_;
    }
    core::ReceiverPathMetrics metrics;
    metrics.route = core::ReceiverPathMetrics::Route::relay;
    if (timing) metrics.roundTrip = timing->roundTrip();
    const std::uint64_t missing = audioRecoveryBuffer_.missing;
    const std::uint64_t delivered = audioRecoveryBuffer_.delivered;
    // With no audio counted yet the loss field is left unset, which avoids 0/0 and keeps "unknown"
    // apart from "no loss". Otherwise 3 missing and 97 delivered give 3 percent.
    if (missing + delivered > 0) {
      metrics.audioLossPercent = static_cast<double>(missing) * 100.0 / static_cast<double>(missing + delivered);
    }
    return metrics;
  });
}

NativeReceiverTraceSnapshot QUICRelayReceiver::Impl::traceSnapshot() {
  // The fields are copied in a single turn of the loop that updates them, so they describe the
  // same moment and need no lock.
  return onNetwork([this] {
    NativeReceiverTraceSnapshot snapshot;
    snapshot.partialFrames = static_cast<std::int64_t>(videoReassembly_.partialFrameCount());
    snapshot.stalePartialFramesDropped = stalePartialFramesDropped_;
    snapshot.keyframeRequestsSent = keyframeRequestsSent_;
    snapshot.receiverKeyframeWaits = receiverKeyframeWaits_;
    snapshot.receiverKeyframeWaitFrames = receiverKeyframeWaitFrames_;
    snapshot.receiverKeyframeRecoveries = receiverKeyframeRecoveries_;
    snapshot.framesDroppedWaitingForKeyframe = framesDroppedWaitingForKeyframe_;
    snapshot.waitingForKeyframe = waitingForKeyframe_;
    snapshot.videoFECParityPacketsReceived = videoFECParityPacketsReceived_;
    snapshot.videoFECRecoveredChunks = videoFECRecoveredChunks_;
    snapshot.videoFECRecoveredFrames = videoFECRecoveredFrames_;
    snapshot.videoFramesReordered = videoFramesReordered_;
    snapshot.videoReorderTimeouts = videoReorderTimeouts_;
    snapshot.pendingReorderedFrames = static_cast<std::int64_t>(videoReorderBuffer_.count());
    return snapshot;
  });
}

}  // namespace qel::transport
