/*
 * Runs a session with one peer over a direct QUIC leg and a relay leg, with a mode that says which
 * of them is in use. make() builds the object first and then wires it, because the callbacks need
 * weak references to an object that already has a shared owner. The orchestrator changes the mode
 * and the relay through those callbacks, and the quality monitor reads counters through them. Leg
 * events that change the mode are posted to the main loop and judged there again. fanoutLock_
 * guards the leg pointers, their slot counters and the fan-out flag; statsLock_ guards the
 * counters; legs are called outside both.
 */
#include "transport/hybrid/hybrid_p2p_transport.hpp"

#include <spdlog/spdlog.h>

#include "platform/data/wire_enum.hpp"
#include "transport/hybrid/ice_agent.hpp"
#include "transport/relay/quic_relay_native_publisher_backend.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

// Default 48, clamped to 8 through 512: a setting of 4 gives 8, 1000 gives 512, and text that is
// no number gives 48.
constexpr IntegerSetting kRawPendingSendsSetting{48, 8, 512};

// A leg that is starting or waiting for its peer is not connected but has not been lost either, so
// those states do not count here.
bool isDropped(QUICDirectState state) {
  return state == QUICDirectState::disconnected || state == QUICDirectState::failed;
}

// Fires a main-loop task that does nothing once `weak` is gone.
template <class Body>
void postWeak(platform::RunLoop& loop, std::weak_ptr<HybridP2PTransport> weak, Body body) {
  // The reference is locked when the task runs, not when it is posted. A queued task therefore
  // does not keep the transport alive, yet the transport cannot vanish while the body runs.
  loop.post([weak = std::move(weak), body = std::move(body)]() mutable {
    if (const auto self = weak.lock()) body(*self);
  });
}

// What the options leave out comes from the system.
HybridPathDiscovery completedDiscovery(std::optional<HybridPathDiscovery> given) {
  if (!given) return HybridPathDiscovery::system();
  // A complete set returns here, so the system's discovery is not built when the caller has
  // supplied all four parts.
  if (given->interfaces && given->iceQueue && given->io && given->http) return std::move(*given);
  const auto system = HybridPathDiscovery::system();
  if (!given->interfaces) given->interfaces = system.interfaces;
  if (!given->iceQueue) given->iceQueue = system.iceQueue;
  if (!given->io) given->io = system.io;
  if (!given->http) given->http = system.http;
  return std::move(*given);
}

}  // namespace

std::int64_t rawPendingSendsLimitFrom(const Environment& environment) {
  return integerSetting(environment, QUICDirectTransport::rawPendingSendsVariable, kRawPendingSendsSetting);
}

std::int64_t HybridP2PTransport::processRawPendingSendsLimit() {
  // Read once, on the first call, and kept for the life of the process; a later change to the
  // environment has no effect. Initialising a local static is thread-safe.
  static const std::int64_t limit = rawPendingSendsLimitFrom(processEnvironment());
  return limit;
}

// --- construction and destruction -----------------------------------------

std::shared_ptr<HybridP2PTransport> HybridP2PTransport::make(std::shared_ptr<platform::room::Room> room,
                                                             HybridTransportConfig config,
                                                             HybridP2PTransportOptions options) {
  // The room is copied rather than moved because it is still needed below, where the finished
  // object registers as its delegate. That takes a shared pointer, so the constructor could not do
  // it.
  auto transport =
      std::make_shared<HybridP2PTransport>(Private{}, room, nullptr, std::move(config), std::move(options));
  if (room) room->addDelegate(transport);
  return finishMaking(std::move(transport));
}

std::shared_ptr<HybridP2PTransport> HybridP2PTransport::make(
    std::shared_ptr<HybridPlatformSignalingPublisher> publisher, HybridTransportConfig config,
    HybridP2PTransportOptions options) {
  return finishMaking(std::make_shared<HybridP2PTransport>(Private{}, nullptr, std::move(publisher), std::move(config),
                                                           std::move(options)));
}

// options.mainLoop must be set, since it is dereferenced at once; the factory, the discovery and
// the path monitor's queue may be left out and then get defaults. Members are initialised in the
// order the class declares them, so mainLoop_, config_ and factory_ have to be declared before the
// quality monitor and the orchestrator, which read them here.
HybridP2PTransport::HybridP2PTransport(Private, std::shared_ptr<platform::room::Room> room,
                                       std::shared_ptr<HybridPlatformSignalingPublisher> publisher,
                                       HybridTransportConfig config, HybridP2PTransportOptions options)
    : logger_(transportLogger(TransportLoggerOwner::hybridP2PTransport)),
      mainLoop_(*options.mainLoop),
      factory_(options.factory ? options.factory : makeHybridTransportFactory()),
      discovery_(completedDiscovery(std::move(options.discovery))),
      videoBackpressureThreshold_(HybridP2PTransportDefaults::videoBackPressureThresholdBytes),
      room_(std::move(room)),
      platformSignalingPublisher_(std::move(publisher)),
      config_(std::move(config)),
      signalingTopic_(HybridP2PTransportDefaults::signalingTopic),
      pathMonitor_(options.pathMonitorQueue
                       ? std::make_unique<NetworkPathMonitor>(HybridP2PTransportDefaults::pathMonitorDebounceSeconds,
                                                              *options.pathMonitorQueue, options.pathSources)
                       : std::make_unique<NetworkPathMonitor>(HybridP2PTransportDefaults::pathMonitorDebounceSeconds)),
      diagnosticsCollector_(std::make_shared<DiagnosticsCollector>()),
      qualityMonitor_(QualityMonitor::make({.checkIntervalMs = config_.qualityCheckIntervalMs,
                                            .minThroughputMbps = config_.minThroughputMbps,
                                            .maxRttMs = config_.maxRttMs,
                                            .degradeChecksThreshold = 3,
                                            .warmupGraceSeconds = 8.0},
                                           mainLoop_)),
      orchestrator_(std::make_shared<TransportTierOrchestrator>(config_, mainLoop_, factory_)) {}

// Second half of construction, shared by both make() functions. It cannot move into the
// constructor, where weak_from_this() is still empty and every wired callback would find nobody.
std::shared_ptr<HybridP2PTransport> HybridP2PTransport::finishMaking(std::shared_ptr<HybridP2PTransport> transport) {
  transport->wireComponents();
  // The monitor's queue only forwards: the weak reference is locked on the
  // main loop, so the last reference never drops on the monitor's queue.
  transport->pathMonitor_->setPathChangedCallback(
      [weak = Weak(transport), loop = &transport->mainLoop_](const std::string& signature) {
        // The signature is captured by value because the task outlives the callback that was
        // handed the reference.
        postWeak(*loop, weak, [signature](HybridP2PTransport& self) {
          platform::spawn(self.mainLoop_, [weak = self.weak_from_this(), signature]() -> asio::awaitable<void> {
            if (const auto self = weak.lock()) co_await self->handleNetworkPathChange(signature);
          });
        });
      });
  // Started last, so that the first path change already finds its callback set and the components
  // wired.
  transport->pathMonitor_->start();
  return transport;
}

// By now no weak reference to this object can be locked, so callbacks that reach it through one do
// nothing.
HybridP2PTransport::~HybridP2PTransport() {
  pathMonitor_->stop();
  qualityMonitor_->stop();
  if (browserProbeTask) browserProbeTask->cancel();
  if (receiverLANProbeTask) receiverLANProbeTask->cancel();
  if (iceAgent) iceAgent->cancel();
  std::shared_ptr<HybridDirectLeg> direct;
  {
    // The pointer is copied under the lock and the leg stopped after it is released, so that none
    // of the leg's shutdown runs with fanoutLock_ held. The relay below is handled the same way.
    const std::lock_guard lock(fanoutLock_);
    direct = quicDirectTransport_;
  }
  if (direct) direct->stop();
  std::shared_ptr<HybridRelayLeg> relay;
  {
    const std::lock_guard lock(fanoutLock_);
    relay = quicRelayTransport_;
  }
  if (relay) relay->disconnect();
}

// Each callback that needs this object holds it weakly, because the monitor and the orchestrator
// are its own members and a strong capture would form a cycle. Once the object is gone, the
// getters answer with zero counters, disconnected, or nothing, and the actions do nothing.
void HybridP2PTransport::wireComponents() {
  const Weak weak = weak_from_this();
  auto& monitor = *qualityMonitor_;
  monitor.diagnosticsCollector = diagnosticsCollector_;
  monitor.getByteCounters = [weak] {
    const auto self = weak.lock();
    return self ? self->byteCounters() : QualityMonitor::ByteCounters{};
  };
  const auto currentMode = [weak] {
    const auto self = weak.lock();
    return self ? self->mode() : HybridTransportMode::disconnected;
  };
  monitor.getCurrentMode = currentMode;
  monitor.getQUICDirectState = [weak] {
    const auto self = weak.lock();
    const auto direct = self ? self->currentDirectTransport() : nullptr;
    if (!direct) return QualityMonitor::DirectState{};
    const auto state = direct->state();
    // The two flags are not opposites: a leg that is still starting is neither connected nor
    // dropped.
    return QualityMonitor::DirectState{state == QUICDirectState::connected, isDropped(state)};
  };
  monitor.onStatsUpdated = [weak](const TransportStats& stats) {
    const auto self = weak.lock();
    if (!self) return;
    // Stored before the owner is told, so that a listener calling stats() gets the values it was
    // just handed.
    self->setStats(stats);
    if (self->onStats) self->onStats(stats);
  };
  // The monitor and the orchestrator reach each other through these two
  // bindings; each holds the other weakly until it is called and strongly
  // only in the task it posts, so that the pair never keeps itself alive.
  monitor.onQUICDegrade = [weakOrchestrator = std::weak_ptr(orchestrator_),
                           loop = &mainLoop_](const std::string& reason) {
    if (auto orchestrator = weakOrchestrator.lock()) {
      loop->post([orchestrator = std::move(orchestrator), reason] { orchestrator->fallbackFromQUICP2P(reason); });
    }
  };

  auto& tiers = *orchestrator_;
  tiers.getRoomName = [weak]() -> std::optional<std::string> {
    const auto self = weak.lock();
    // A transport made from a signaling publisher has no room, and so no room name.
    if (!self || !self->room_) return std::nullopt;
    return self->room_->name();
  };
  tiers.setMode = [weak](HybridTransportMode mode, const std::string& reason) {
    if (const auto self = weak.lock()) self->applyOrchestratorMode(mode, reason);
  };
  tiers.onQUICRelayCreated = [weak](const std::shared_ptr<HybridRelayLeg>& relay) {
    if (const auto self = weak.lock()) self->adoptRelay(relay);
  };
  tiers.getQuicRelay = [weak] {
    const auto self = weak.lock();
    return self ? self->currentRelayTransport() : nullptr;
  };
  tiers.getQuicDirect = [weak] {
    const auto self = weak.lock();
    return self ? self->currentDirectTransport() : nullptr;
  };
  tiers.getMode = currentMode;
  tiers.clearQuicRelay = [weak] {
    if (const auto self = weak.lock()) self->clearRelayTransport();
  };
  tiers.clearQuicDirect = [weak] {
    // Null means no particular leg is expected: whichever one is installed gets cleared.
    if (const auto self = weak.lock()) self->clearDirectTransport(nullptr);
  };
  tiers.clearICEAgent = [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // Cancelled first, since resetting the pointer only drops this reference and would not end an
    // agent that something else still holds.
    if (self->iceAgent) self->iceAgent->cancel();
    self->iceAgent.reset();
  };
  tiers.startQualityMonitor = [weakMonitor = std::weak_ptr(qualityMonitor_), loop = &mainLoop_] {
    if (auto monitor = weakMonitor.lock()) loop->post([monitor = std::move(monitor)] { monitor->start(); });
  };
}

// --- stored values and children -------------------------------------------

std::optional<TransportStats> HybridP2PTransport::stats() const {
  const std::lock_guard lock(statsValueLock_);
  return stats_;
}

void HybridP2PTransport::setStats(std::optional<TransportStats> stats) {
  const std::lock_guard lock(statsValueLock_);
  stats_ = stats;
}

// Hands out a strong reference, so the leg stays alive for the caller even if it is cleared
// meanwhile. It may then no longer be the current one; code that acts later checks again with
// isCurrentDirect().
std::shared_ptr<HybridDirectLeg> HybridP2PTransport::currentDirectTransport() const {
  const std::lock_guard lock(fanoutLock_);
  return quicDirectTransport_;
}

std::shared_ptr<HybridRelayLeg> HybridP2PTransport::currentRelayTransport() const {
  const std::lock_guard lock(fanoutLock_);
  return quicRelayTransport_;
}

bool HybridP2PTransport::isCurrentDirect(const HybridDirectLeg* direct) const {
  const std::lock_guard lock(fanoutLock_);
  // Null is refused explicitly; otherwise it would match an empty slot and pass for the current
  // leg.
  return direct != nullptr && quicDirectTransport_.get() == direct;
}

bool HybridP2PTransport::isCurrentRelay(const HybridRelayLeg* relay) const {
  const std::lock_guard lock(fanoutLock_);
  return relay != nullptr && quicRelayTransport_.get() == relay;
}

void HybridP2PTransport::installDirectTransport(std::shared_ptr<HybridDirectLeg> direct) {
  // Locals are destroyed in reverse order, so this must stay above the guard; below it, the old
  // leg's destructor could run with fanoutLock_ held.
  std::shared_ptr<HybridDirectLeg> previous;  // released outside the lock
  const std::lock_guard lock(fanoutLock_);
  previous = std::exchange(quicDirectTransport_, std::move(direct));
  // Counts changes of the slot, so that a new leg gets a different connection id even if its own
  // generation number equals that of the leg before it.
  ++directTransportSlot_;
}

// `expected` non-null: only when that transport is still the current one.
void HybridP2PTransport::clearDirectTransport(const HybridDirectLeg* expected) {
  std::shared_ptr<HybridDirectLeg> previous;
  {
    const std::lock_guard lock(fanoutLock_);
    // A late event about an old leg must not remove its successor. Leaving here also keeps the
    // slot number, so the successor's connection id stays the same.
    if (expected != nullptr && quicDirectTransport_.get() != expected) return;
    previous = std::move(quicDirectTransport_);
    quicDirectTransport_.reset();
    ++directTransportSlot_;
  }
}

void HybridP2PTransport::clearRelayTransport() {
  std::shared_ptr<HybridRelayLeg> previous;
  {
    const std::lock_guard lock(fanoutLock_);
    previous = std::move(quicRelayTransport_);
    quicRelayTransport_.reset();
    ++relayTransportSlot_;
  }
}

void HybridP2PTransport::stopAndClearDirectTransport() {
  // Clearing alone would only drop the reference held here; a leg in use elsewhere would carry on.
  if (const auto direct = currentDirectTransport()) direct->stop();
  clearDirectTransport(nullptr);
}

std::uint64_t HybridP2PTransport::directTransportSlot() const {
  const std::lock_guard lock(fanoutLock_);
  return directTransportSlot_;
}

std::uint64_t HybridP2PTransport::relayTransportSlot() const {
  const std::lock_guard lock(fanoutLock_);
  return relayTransportSlot_;
}

bool HybridP2PTransport::isRelayFanoutRequired() const {
  const std::lock_guard lock(fanoutLock_);
  return relayFanoutRequired_;
}

void HybridP2PTransport::setRelayFanoutRequiredFlag(bool required) {
  const std::lock_guard lock(fanoutLock_);
  relayFanoutRequired_ = required;
}

void HybridP2PTransport::addBytesSentP2P(std::uint64_t count) {
  const std::lock_guard lock(statsLock_);
  bytesSentP2P_ += count;
}

void HybridP2PTransport::addBytesSentRelay(std::uint64_t count) {
  const std::lock_guard lock(statsLock_);
  bytesSentRelay_ += count;
}

void HybridP2PTransport::addBytesReceivedRelay(std::uint64_t count) {
  const std::lock_guard lock(statsLock_);
  bytesReceivedRelay_ += count;
}

QualityMonitor::ByteCounters HybridP2PTransport::byteCounters() const {
  const std::lock_guard lock(statsLock_);
  // All four counts are read under one lock, so they belong to the same moment. They are filled in
  // by position: sent before received, direct before relay.
  return {bytesSentP2P_, bytesReceivedP2P_, bytesSentRelay_, bytesReceivedRelay_};
}

// --- statistics -------------------------------------------------------------

std::int64_t HybridP2PTransport::relayReconnects() const {
  const std::lock_guard lock(statsLock_);
  return relayReconnects_;
}

std::shared_ptr<QUICPathTiming> HybridP2PTransport::directPathTiming() const {
  // A direct leg can exist while another mode is in force, for instance during a new attempt
  // beside the relay. Its timing counts only when it carries the session.
  if (mode() != HybridTransportMode::quicP2P) return nullptr;
  const auto direct = currentDirectTransport();
  return direct ? direct->connectedPathTiming() : nullptr;
}

HybridP2PTransport::LegConnectionIDs HybridP2PTransport::connectedLegConnectionIDs() const {
  std::shared_ptr<HybridDirectLeg> direct;
  std::shared_ptr<HybridRelayLeg> relay;
  std::uint64_t directSlot = 0;
  std::uint64_t relaySlot = 0;
  {
    // Each leg is read together with its slot number; with separate locks a leg could be paired
    // with the slot of its successor.
    const std::lock_guard lock(fanoutLock_);
    direct = quicDirectTransport_;
    relay = quicRelayTransport_;
    directSlot = directTransportSlot_;
    relaySlot = relayTransportSlot_;
  }
  LegConnectionIDs ids;
  if (direct && direct->state() == QUICDirectState::connected) {
    // Slot in the high half, the leg's own generation in the low half: slot 3 and generation 5
    // give 12884901893. The halves stay apart as long as the generation fits in 32 bits. A leg
    // that is not connected leaves its id at the default.
    ids.direct = (directSlot << 32) | direct->lifecycleGeneration();
  }
  if (relay && relay->state() == QUICRelayState::connected) {
    ids.relay = (relaySlot << 32) | relay->connectionGeneration();
  }
  return ids;
}

bool HybridP2PTransport::hasRelayConfiguration() const {
  // Both are needed; a URL without a publisher token counts as no relay configuration.
  return config_.relayURL.has_value() && config_.relayPublisherToken.has_value();
}

std::int64_t HybridP2PTransport::rawPendingSends() const {
  // The count belongs to the leg the mode names, not to every leg that exists. In the other modes,
  // or when the leg has just been cleared, it is 0.
  switch (mode()) {
    case HybridTransportMode::quicP2P: {
      const auto direct = currentDirectTransport();
      return direct ? direct->pendingSends() : 0;
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return relay ? relay->pendingSends() : 0;
    }
    default: return 0;
  }
}

std::int64_t HybridP2PTransport::rawPendingSendsLimit() const {
  if (mode() == HybridTransportMode::quicP2P) {
    // A direct leg brings its own limit. The relay, the idle modes and the moment when the direct
    // leg is already gone use the process-wide one.
    if (const auto direct = currentDirectTransport()) return direct->maxPendingSends();
  }
  return processRawPendingSendsLimit();
}

// One reference read and one child lock, as rawPendingSends() and
// rawPendingSendsLimit() together would give.
bool HybridP2PTransport::isRawSendQueueSaturated() const {
  switch (mode()) {
    case HybridTransportMode::quicP2P: {
      const auto direct = currentDirectTransport();
      // Without a leg the pending count is 0. The process limit is clamped to at least 8, so this
      // comes out false: a missing leg does not read as a full queue.
      if (!direct) return 0 >= processRawPendingSendsLimit();
      return direct->pendingSends() >= direct->maxPendingSends();
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return (relay ? relay->pendingSends() : 0) >= processRawPendingSendsLimit();
    }
    default: return 0 >= processRawPendingSendsLimit();
  }
}

std::uint64_t HybridP2PTransport::rawPendingSendBytes() const {
  // Only the relay reports queued bytes here, so 0 in direct mode says nothing about the direct
  // leg's queue; rawPendingSends() covers that one. The high-water mark and the connect attempts
  // below follow the same rule.
  if (mode() != HybridTransportMode::quicRelay) return 0;
  const auto relay = currentRelayTransport();
  return relay ? relay->queuedBytes() : 0;
}

std::uint64_t HybridP2PTransport::rawPendingSendHighWater() const {
  if (mode() != HybridTransportMode::quicRelay) return 0;
  const auto relay = currentRelayTransport();
  return relay ? relay->queueHighWater() : 0;
}

std::uint64_t HybridP2PTransport::rawRelayConnectAttempts() const {
  if (mode() != HybridTransportMode::quicRelay) return 0;
  const auto relay = currentRelayTransport();
  return relay ? relay->connectAttempts() : 0;
}

std::uint64_t HybridP2PTransport::rawBackpressureDrops() const {
  switch (mode()) {
    case HybridTransportMode::quicP2P: {
      const auto direct = currentDirectTransport();
      return direct ? direct->backpressureDrops() : 0;
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return relay ? relay->backpressureDrops() : 0;
    }
    default: return 0;
  }
}

std::string_view HybridP2PTransport::transportCarrier() const {
  switch (mode()) {
    case HybridTransportMode::disconnected: return "disconnected";
    case HybridTransportMode::connecting: return "connecting";
    case HybridTransportMode::quicP2P: {
      const auto direct = currentDirectTransport();
      // The leg can be cleared before the mode changes, so a plain label stands in for the carrier
      // that can no longer be asked.
      if (!direct) return "quic_direct";
      // Only creditStream is told apart; a leg using dropLate is reported as the persistent
      // stream.
      return direct->mediaCarrier() == QUICDirectMediaCarrier::creditStream ? "quic_direct_credit_stream"
                                                                            : "quic_direct_persistent_stream";
    }
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return relay ? relay->transportCarrier() : "quic_relay";
    }
  }
  // Reached only by a value outside the enumeration, since each mode returns above.
  return "disconnected";
}

std::string_view HybridP2PTransport::transportEngine() const {
  switch (mode()) {
    case HybridTransportMode::disconnected: return "disconnected";
    case HybridTransportMode::connecting: return "connecting";
    case HybridTransportMode::quicP2P: return HybridTransportEngineLabels::direct;
    case HybridTransportMode::quicRelay: {
      const auto relay = currentRelayTransport();
      return relay ? relay->transportEngine() : QUICRelayEngineLabels::platform;
    }
  }
  return "disconnected";
}

std::optional<std::string> HybridP2PTransport::transportFallbackReason() const {
  if (mode() != HybridTransportMode::quicRelay) return std::nullopt;
  const auto relay = currentRelayTransport();
  return relay ? relay->fallbackReason() : std::nullopt;
}

// --- modes and the relay ---------------------------------------------------

void HybridP2PTransport::announce(HybridTransportMode mode, const std::string& reason) {
  if (onModeChange) onModeChange(mode, reason);
}

void HybridP2PTransport::applyOrchestratorMode(HybridTransportMode mode, const std::string& reason) {
  // The mode is stored before it is announced, so a listener that calls mode() sees the new one.
  setMode(mode);
  announce(mode, reason);
  if (mode == HybridTransportMode::quicP2P) {
    qualityMonitor_->primeDirectPath(quicDirectLANCandidate);
  } else if (mode == HybridTransportMode::quicRelay) {
    // The LAN finding belonged to the direct path being left; kept, it would prime the quality
    // monitor for the next direct path with a stale answer.
    quicDirectLANCandidate = false;
    qualityMonitor_->recordFallback();
  }
}

void HybridP2PTransport::adoptRelay(const std::shared_ptr<HybridRelayLeg>& relay) {
  const Weak weak = weak_from_this();
  // Set before the relay becomes current, so a sender that gets it from currentRelayTransport()
  // already has its failures reported.
  relay->setOnVideoSendFailed([weak](const VideoSendFailure& failure, const std::function<bool()>&) {
    const auto self = weak.lock();
    if (self && self->onVideoSendFailed) self->onVideoSendFailed(failure, ColourMediaDestinations::relay());
  });
  {
    const std::lock_guard lock(fanoutLock_);
    quicRelayTransport_ = relay;
    ++relayTransportSlot_;
  }
  auto* loop = &mainLoop_;
  // Used only to compare addresses, not to reach the relay. A shared pointer captured by the
  // relay's own handlers would keep the relay alive through itself.
  const auto* identity = relay.get();
  relay->setOnReconnected([weak, loop, identity] {
    postWeak(*loop, weak, [identity](HybridP2PTransport& self) {
      // The relay may have been replaced between the event and this task; events from an old one
      // are ignored.
      if (!self.isCurrentRelay(identity)) return;
      if (self.mode() == HybridTransportMode::quicRelay) {
        {
          // The lock covers only the increment. announce() runs the owner's code, which may call
          // relayReconnects() and would deadlock if statsLock_ were still held.
          const std::lock_guard lock(self.statsLock_);
          ++self.relayReconnects_;
        }
        self.announce(HybridTransportMode::quicRelay, "QUIC relay reconnected");
      } else if (self.isRelayFanoutRequired()) {
        const std::lock_guard lock(self.statsLock_);
        ++self.relayReconnects_;
      }
    });
  });
  relay->setOnRecoveryKeyframeRequired([weak, loop, identity] {
    // Read before posting, so the owner learns when the need arose and not when the main loop got
    // round to it.
    const auto uptimeNs = static_cast<std::uint64_t>(loop->clocks().monotonicNow().time_since_epoch().count());
    postWeak(*loop, weak, [identity, uptimeNs](HybridP2PTransport& self) {
      if (!self.isCurrentRelay(identity)) return;
      // A relay that neither carries the session nor serves a required fan-out does not justify a
      // key frame.
      if (self.mode() != HybridTransportMode::quicRelay && !self.isRelayFanoutRequired()) return;
      if (self.onRecoveryKeyframeRequired) self.onRecoveryKeyframeRequired(uptimeNs);
    });
  });
  relay->setOnViewerKeyframeRequested([weak, loop, weakRelay = std::weak_ptr(relay)](std::uint8_t streamId) {
    const auto relay = weakRelay.lock();
    if (!relay) return;
    // The generation is noted when the request arrives and compared in the task. A request taken
    // at generation 4 is dropped if the relay has moved on to 5, since it concerned the earlier
    // connection.
    const auto generation = relay->connectionGeneration();
    postWeak(*loop, weak, [weakRelay, generation, streamId](HybridP2PTransport& self) {
      const auto relay = weakRelay.lock();
      if (!relay || !self.isCurrentRelay(relay.get())) return;
      if (relay->connectionGeneration() != generation) return;
      if (self.onViewerKeyframeRequested) self.onViewerKeyframeRequested(streamId);
    });
  });
}

// --- the direct path ---------------------------------------------------------

void HybridP2PTransport::switchToQUICP2P() {
  // A direct leg may still connect after the session has given up on the direct path. It is
  // stopped and the mode stays as it is, without an announcement.
  if (directSuppressedForSession) {
    stopAndClearDirectTransport();
    return;
  }
  setMode(HybridTransportMode::quicP2P);
  if (browserProbeTask) browserProbeTask->cancel();
  browserProbeTask.reset();
  logger_->info("Connected via QUIC Direct P2P");
  announce(HybridTransportMode::quicP2P, "QUIC Direct connection established");
  qualityMonitor_->resetDegradedQualityCount();
  // Prefixes already known are used as they are; they are worked out here only when none have been
  // stored.
  const auto local = localLANPrefixes.empty() ? computeLocalLANPrefixes() : localLANPrefixes;
  const bool overlap = lanPrefixOverlap(local, peerLANPrefixes).has_value();
  // Either sign is enough: a prefix shared with the peer, or the earlier finding that the direct
  // endpoint was a LAN candidate.
  qualityMonitor_->primeDirectPath(overlap || quicDirectLANCandidate);
  if (isInitiator) {
    if (const auto direct = currentDirectTransport()) installDirectTransportHandlers(direct);
  }
}

void HybridP2PTransport::installDirectTransportHandlers(const std::shared_ptr<HybridDirectLeg>& direct) {
  const Weak weak = weak_from_this();
  // The leg stores these handlers, so a strong capture of the leg would be a cycle that keeps it
  // alive for good.
  const std::weak_ptr<HybridDirectLeg> weakDirect = direct;
  direct->setOnStateChange([weak, weakDirect](QUICDirectState state) {
    // States on the way up are filtered out here, before anything is locked or posted.
    if (!isDropped(state)) return;
    if (const auto self = weak.lock()) self->handleDirectState(weakDirect, state);
  });
  direct->setOnFailure([weak, weakDirect](const QELTransportFailure& failure) {
    if (const auto self = weak.lock()) self->handleDirectFailure(weakDirect, failure);
  });
  direct->setOnFrameReceived([weak](const QUICReceivedFrame& frame) {
    if (const auto self = weak.lock()) self->handleDirectRecord(frame.packet);
  });
  // Not one of the three handlers the race installs on every candidate, but
  // the direct leg's failed video sends reach the owner the same way.
  direct->setOnVideoSendFailed([weak](const VideoSendFailure& failure, const std::function<bool()>&) {
    const auto self = weak.lock();
    if (self && self->onVideoSendFailed) self->onVideoSendFailed(failure, ColourMediaDestinations::direct());
  });
}

// On the direct transport's queue: hop to the main loop before judging.
void HybridP2PTransport::handleDirectState(const std::weak_ptr<HybridDirectLeg>& weakDirect, QUICDirectState) {
  postWeak(mainLoop_, weak_from_this(), [weakDirect](HybridP2PTransport& self) {
    const auto direct = weakDirect.lock();
    // The initiator does not react to a lost state here; handleDirectFailure() starts its server
    // again instead.
    if (!direct || self.isInitiator) return;
    if (self.mode() != HybridTransportMode::quicP2P || !self.isCurrentDirect(direct.get())) return;
    // Names the leg just checked, so that one installed since the check is left alone. The slot is
    // emptied before the mode is announced, so listeners do not find the lost leg still installed.
    self.clearDirectTransport(direct.get());
    self.setMode(HybridTransportMode::disconnected);
    self.announce(HybridTransportMode::disconnected, "QUIC Direct connection lost");
  });
}

void HybridP2PTransport::handleDirectFailure(const std::weak_ptr<HybridDirectLeg>& weakDirect,
                                             const QELTransportFailure& failure) {
  const auto direct = weakDirect.lock();
  // A failure of a leg that has been replaced is neither reported nor acted on.
  if (!direct || !isCurrentDirect(direct.get())) return;
  reportDirectFailure(failure);
  // Reporting is done for both sides. Only the initiator goes on, and only when the leg has ended
  // in the failed state; a failure the leg survives is reported and nothing more.
  if (!isInitiator || direct->state() != QUICDirectState::failed) return;
  postWeak(mainLoop_, weak_from_this(), [weakDirect](HybridP2PTransport& self) {
    const auto direct = weakDirect.lock();
    // Checked again because the leg may have been replaced while the task waited. Without a target
    // identity there is no peer to advertise a server to.
    if (!direct || !self.isCurrentDirect(direct.get()) || !self.targetIdentity) return;
    // The earlier start is cancelled before its handle is overwritten, since afterwards it could
    // not be reached from here and two starts might overlap.
    if (self.directServerTask) self.directServerTask->cancel();
    self.directServerTask = platform::spawn(self.mainLoop_, [weak = self.weak_from_this()]() -> asio::awaitable<void> {
      if (const auto self = weak.lock()) co_await self->startAndAdvertiseQUICDirectServer();
    });
  });
}

void HybridP2PTransport::handleDirectRecord(std::span<const std::uint8_t> record) {
  if (record.empty()) return;  // never delivered; nothing to dispatch by
  {
    const std::lock_guard lock(statsLock_);
    // The leading type byte is not counted as payload: a record of 1200 bytes adds 1199. The lock
    // is released before any handler runs, so a handler may cause the counters to be read.
    bytesReceivedP2P_ += record.size() - 1;
  }
  // The first byte picks the receiver. Type 6 goes to both control handlers if both are set, the
  // second also learning the carrier; type 5 goes to input, and the rest to the general handler.
  // They run on the thread that delivered the record, with no hop to the main loop, and the span
  // only views the leg's frame, so a handler that needs the bytes later must copy them.
  switch (record[0]) {
    case 6:
      if (onRemoteControlReceived) onRemoteControlReceived(record);
      if (onRemoteControlFrameReceived) onRemoteControlFrameReceived(record, HybridRemoteSidebandCarrier::quicDirect);
      break;
    case 5:
      if (onRemoteInputReceived) onRemoteInputReceived(record);
      break;
    default:
      if (onDataReceived) onDataReceived(record);
      break;
  }
}

void HybridP2PTransport::reportDirectFailure(const QELTransportFailure& failure) {
  // The level is tested first so the text is not put together for a line that would be discarded.
  // The owner's callback below does not depend on the level.
  if (logger_->should_log(spdlog::level::warn)) {
    logger_->warn("QUIC Direct failure [{}]: {}", platform::toWire(failure.category),
                  failure.technicalDetail.value_or(failure.message));
  }
  if (onDirectFailure) onDirectFailure(failure);
}

// The signature is taken by value: a coroutine keeps its parameters in its frame, and a reference
// could dangle after the first suspension.
asio::awaitable<void> HybridP2PTransport::handleNetworkPathChange(std::string signature) {
  // The awaits below may outlast the caller's reference.
  const auto self = shared_from_this();
  switch (mode()) {
    // Nothing is being carried or attempted, so there is nothing to move to the new path.
    case HybridTransportMode::disconnected: co_return;
    case HybridTransportMode::connecting:
      // The running attempt was made on the old path, so it is dropped and begun again. The mode
      // stays connecting and nothing is announced. The initiator offers a new server; the other
      // side races its dials again.
      resetDirectAttempt();
      stopAndClearDirectTransport();
      if (isInitiator) {
        co_await startAndAdvertiseQUICDirectServer();
      } else {
        co_await runDirectRerace();
      }
      co_return;
    case HybridTransportMode::quicP2P:
      logger_->warn("Network path changed ({}) while on QUIC P2P -- re-racing tiers", signature);
      resetDirectAttempt();
      // This can change the mode through the setMode callback, which is why mode() is read again
      // below instead of assuming quicP2P.
      orchestrator_->fallbackFromQUICP2P("network path changed");
      if (isInitiator) {
        co_await startAndAdvertiseQUICDirectServer();
        co_return;
      }
      // Applies when the fallback left the session disconnected and an endpoint is known to dial.
      // If the relay has taken over, the mode stays quicRelay and the new race runs beside it.
      if (mode() == HybridTransportMode::disconnected && lastQUICEndpoint) {
        setMode(HybridTransportMode::connecting);
        announce(HybridTransportMode::connecting, "Network path changed -- re-dialing QUIC P2P");
      }
      co_await runDirectRerace();
      co_return;
    case HybridTransportMode::quicRelay:
      // The relay goes on carrying the session, so a new direct attempt is optional. It needs a
      // known peer and a direct path that neither the configuration nor this session has ruled
      // out.
      if (!targetIdentity || config_.disableQUICDirect || directSuppressedForSession) co_return;
      resetDirectAttempt();
      // Removes only the direct leg made on the old path; the mode and the relay are untouched
      // while the new attempt runs.
      stopAndClearDirectTransport();
      if (isInitiator) {
        co_await startAndAdvertiseQUICDirectServer();
      } else {
        co_await runDirectRerace();
      }
      co_return;
  }
}

}  // namespace qel::transport
