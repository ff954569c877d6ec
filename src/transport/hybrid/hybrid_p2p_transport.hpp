// The tiered media transport between a host and a viewer: a direct QUIC
// path between the peers when one can be made, the QUIC media relay
// otherwise. One class serves both sides; `isInitiator` is true on the host.
//
// It owns its quality monitor, tier orchestrator, network path monitor and
// diagnostics collector, and holds the current direct transport and relay
// publisher (children made through HybridTransportFactory), each with a slot
// counter that moves whenever the reference is installed or cleared.
//
// Made only through make(), which returns a shared pointer: the room holds
// its delegates weakly, so registration comes after construction.
//
// Threads: the negotiation state and every mode change live on the main
// loop (`mainLoop`); children call back on their own network queues and hop
// to the main loop with a task that holds this object weakly. `mode` is an
// atomic read from any thread; `stats` is written on the main loop and read
// elsewhere as a copy under its own small lock. statsLock, bpLock and
// fanoutLock are leaf locks of one rank (a debug build aborts on nesting);
// a child's own lock is taken only after fanoutLock is released. The last
// reference may drop on any thread (the main loop, the direct transport's
// queue, the relay's loop): destruction then stops the children without
// waiting on the queue it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "core/color_profile.hpp"
#include "platform/network/network_path_source.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "transport/diagnostics_collector.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"
#include "transport/environment.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/hybrid/ice_candidate.hpp"
#include "transport/hybrid/lan_prefix.hpp"
#include "transport/hybrid/quic_native_advertisement.hpp"
#include "transport/p2p/p2p_signaling_messages.hpp"
#include "transport/p2p/p2p_signaling_session_gate.hpp"
#include "transport/hybrid/quality_monitor.hpp"
#include "transport/hybrid/transport_tier_orchestrator.hpp"
#include "transport/p2p/network_path_monitor.hpp"
#include "transport/qel_transport_failure.hpp"
#include "transport/transport_lock_ranks.hpp"
#include "transport/video_send_failure.hpp"

namespace qel::transport {

class ICEAgent;

// Publishes signalling without a room: the local identity and a publish of
// envelope bytes.
class HybridPlatformSignalingPublisher {
 public:
  virtual ~HybridPlatformSignalingPublisher() = default;
  virtual std::string localIdentity() const = 0;
  virtual asio::awaitable<void> publish(std::vector<std::uint8_t> envelope) = 0;
};

// Whether the coroutine whose cancellation state this is has been asked to
// stop. Read it inline (co_await asio::this_coro::cancellation_state): once
// cancelled, awaiting a nested coroutine throws instead.
inline bool cancellationRequested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// What sendColorProfile() throws for a profile that cannot be written as
// JSON (text that is not UTF-8).
struct ColorProfileEncodingFailure : std::exception {
  const char* what() const noexcept override { return "The colour profile could not be encoded as JSON"; }
};

// What a signalling send throws when the envelope cannot be made.
struct P2PSignalingFailure : std::exception {
  explicit P2PSignalingFailure(P2PSignalingError error) : error(error) {}
  const char* what() const noexcept override { return p2pSignalingErrorName(error).data(); }
  P2PSignalingError error;
};

struct HybridP2PTransportOptions {
  // The main loop: the owner's MainExecutor (a ManualExecutor in tests).
  platform::RunLoop* mainLoop = nullptr;
  // The children; null: the real transports.
  std::shared_ptr<HybridTransportFactory> factory;
  // The path monitor's queue and path sources; null queue: the monitor's own
  // queue and the system's paths.
  platform::RunLoop* pathMonitorQueue = nullptr;
  platform::NetworkPathSourceFactory pathSources;
  // The interfaces, STUN servers and ICE agent services; absent, and any
  // part left empty: the system's (HybridPathDiscovery::system()).
  std::optional<HybridPathDiscovery> discovery;
};

// Engine labels of the sender's statistics.
struct HybridTransportEngineLabels {
  static constexpr std::string_view direct = "quic_direct_builtin";
};

// The raw pending-sends limit an environment gives: QEL_QUIC_RAW_PENDING_SENDS,
// 48 when absent or unusable, clamped to 8...512.
std::int64_t rawPendingSendsLimitFrom(const Environment& environment);

class HybridP2PTransport : public platform::room::RoomDelegate,
                           public std::enable_shared_from_this<HybridP2PTransport> {
 public:
  // Leg identities of connectedLegConnectionIDs().
  struct LegConnectionIDs {
    std::optional<std::uint64_t> direct;
    std::optional<std::uint64_t> relay;
  };

  static std::shared_ptr<HybridP2PTransport> make(std::shared_ptr<platform::room::Room> room,
                                                  HybridTransportConfig config, HybridP2PTransportOptions options);
  static std::shared_ptr<HybridP2PTransport> make(std::shared_ptr<HybridPlatformSignalingPublisher> publisher,
                                                  HybridTransportConfig config, HybridP2PTransportOptions options);
  ~HybridP2PTransport() override;
  HybridP2PTransport(const HybridP2PTransport&) = delete;
  HybridP2PTransport& operator=(const HybridP2PTransport&) = delete;

  // --- callbacks: set by the owner before negotiation, read without a lock,
  // called outside every lock of the transport.
  std::function<void(HybridTransportMode, const std::string& reason)> onModeChange;
  std::function<void(std::uint64_t uptimeNs)> onRecoveryKeyframeRequired;
  std::function<void(std::uint8_t)> onViewerKeyframeRequested;
  std::function<void(const VideoSendFailure&, ColourMediaDestinations leg)> onVideoSendFailed;
  std::function<void(const TransportStats&)> onStats;
  std::function<void(std::span<const std::uint8_t>)> onDataReceived;
  std::function<void(const std::exception_ptr&)> onError;
  std::function<void(const QELTransportFailure&)> onDirectFailure;
  bool remoteDesktopMode = false;
  std::function<void(std::span<const std::uint8_t>)> onRemoteInputReceived;
  std::function<void(std::span<const std::uint8_t>)> onRemoteControlReceived;
  std::function<void(std::span<const std::uint8_t>, HybridRemoteSidebandCarrier)> onRemoteControlFrameReceived;
  std::function<void(const ColourRelayFanoutMetrics&)> onRelayFanoutDegraded;
  std::function<void()> onTargetedDirectNegotiationStarted;
  std::function<bool(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&)>
      shouldAdmitRoomSignaling;
  std::function<asio::awaitable<void>(std::string peerIdentity, platform::Uuid sessionId)>
      onAuthenticatedSignalingEpochStarted;
  std::function<asio::awaitable<void>(HybridAuthenticatedSignalingMessage)> onAuthenticatedSignalingMessage;

  // --- state of the main loop
  // The bound peer. Set it through bindTargetIdentity(), which also tells
  // the room's strand (remote input and control are taken from it alone).
  std::optional<std::string> targetIdentity;
  bool isInitiator = false;
  std::optional<std::vector<ICECandidate>> pendingRemoteICECandidates;
  std::vector<ICECandidate> lastRemoteICECandidates;
  std::optional<QUICDirectEndpoint> lastQUICEndpoint;
  QUICNativeOfferSelector nativeOfferSelector;
  P2PSignalingSessionGate signalingSession;
  bool quicDirectServerStarting = false;
  bool quicDirectDialInProgress = false;
  bool directReraceRequested = false;
  bool quicDirectLANCandidate = false;
  std::vector<ICECandidate> advertisedQUICCandidates;
  std::vector<std::string> localLANPrefixes;
  std::vector<std::string> peerLANPrefixes;
  std::optional<platform::Task<void>> browserProbeTask;
  std::optional<platform::Task<void>> receiverLANProbeTask;
  // The viewer's LAN probe waits for the signalling session the host's
  // first message starts: it can only be sent inside one.
  bool receiverLANProbeWaitsForSession = false;
  std::int64_t browserProbeCount = 0;
  bool browserProbeInitialPublished = false;
  bool directSuppressedForSession = false;
  std::int64_t directAttemptGeneration = 0;
  std::optional<platform::Task<void>> directServerTask;
  std::optional<platform::Task<void>> directCandidateTask;
  std::optional<platform::Task<void>> directDialTask;
  QUICNativeAdvertisementAckGate nativeAdvertisementAckGate;
  std::shared_ptr<ICEAgent> iceAgent;
  std::uint32_t frameIdCounter = 0;

  const HybridTransportConfig& config() const { return config_; }
  HybridTransportMode mode() const { return mode_.load(std::memory_order_relaxed); }
  void setMode(HybridTransportMode mode) { mode_.store(mode, std::memory_order_relaxed); }
  std::optional<TransportStats> stats() const;
  void setStats(std::optional<TransportStats> stats);
  const std::shared_ptr<QualityMonitor>& qualityMonitor() const { return qualityMonitor_; }
  const std::shared_ptr<TransportTierOrchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<DiagnosticsCollector>& diagnosticsCollector() const { return diagnosticsCollector_; }
  platform::RunLoop& mainLoop() const { return mainLoop_; }
  std::string_view signalingTopic() const { return signalingTopic_; }

  // --- statistics: any thread, no allocation.
  std::int64_t relayReconnects() const;
  std::shared_ptr<QUICPathTiming> directPathTiming() const;
  LegConnectionIDs connectedLegConnectionIDs() const;
  bool hasRelayConfiguration() const;
  std::int64_t rawPendingSends() const;
  std::int64_t rawPendingSendsLimit() const;
  bool isRawSendQueueSaturated() const;
  std::uint64_t rawPendingSendBytes() const;
  std::uint64_t rawPendingSendHighWater() const;
  std::uint64_t rawRelayConnectAttempts() const;
  std::uint64_t rawBackpressureDrops() const;
  std::string_view transportCarrier() const;
  std::string_view transportEngine() const;
  std::optional<std::string> transportFallbackReason() const;
  // The process-wide limit, read from the environment once.
  static std::int64_t processRawPendingSendsLimit();

  // --- the current children (fanoutLock inside).
  std::shared_ptr<HybridDirectLeg> currentDirectTransport() const;
  std::shared_ptr<HybridRelayLeg> currentRelayTransport() const;
  // Makes `direct` the current direct transport (or clears it with null).
  void installDirectTransport(std::shared_ptr<HybridDirectLeg> direct);
  // The slot counters (fanoutLock inside): they move whenever a child is
  // installed or cleared.
  std::uint64_t directTransportSlot() const;
  std::uint64_t relayTransportSlot() const;
  bool isRelayFanoutRequired() const;
  void setRelayFanoutRequiredFlag(bool required);

  // --- direct path activation, failures and network changes (main loop
  // unless said).
  void switchToQUICP2P();
  // Any thread.
  void installDirectTransportHandlers(const std::shared_ptr<HybridDirectLeg>& direct);
  // Any context.
  void reportDirectFailure(const QELTransportFailure& failure);
  asio::awaitable<void> handleNetworkPathChange(std::string signature);

  // --- connection start, receiver negotiation and teardown (main loop).
  // A new direct attempt: the generation moves on, the attempt's tasks and
  // ICE agent go. Returns the new generation.
  std::int64_t resetDirectAttempt();
  // Whether a continuation still belongs to the current attempt. Coroutines
  // pass whether their task is cancelled (cancellationRequested()).
  bool isCurrentDirectAttempt(std::int64_t generation, const std::string& target,
                              const HybridDirectLeg* transport = nullptr, bool taskCancelled = false) const;
  // Host: binds `target`, restarts the direct server and runs the tiered
  // connect; throws the orchestrator's HybridTransportFailure.
  asio::awaitable<void> connect(std::string target);
  // Viewer: binds the streamer peer; the first message admitted from it
  // starts the session, or `sessionId` is made the active one at once.
  void waitForConnection(const std::string& peer, bool forceReset = false);
  void waitForConnection(const std::string& peer, platform::Uuid sessionId, bool forceReset);
  void startReceiverDirectNegotiation();
  void releaseSignalingPeer();
  void disconnect();
  // disconnect(), then the path monitor stops and the room forgets us.
  void shutdown();
  void suppressDirectForSession();
  void handleColourPrimaryViewerLeft();
  void connectRelayWithP2PDisabled();
  // A transport left disconnected connects its relay again as a relay-only
  // start does, so that a later loss of the relay is reported again too
  // (attemptQUICRelay's relay is not watched for that). Nothing while
  // connected or connecting, or without a relay configured.
  void retryQUICRelay();
  asio::awaitable<bool> attemptQUICRelay();
  asio::awaitable<bool> reconnectQUICRelay();
  void updateRelayPublisherToken(const std::string& token);

  // --- signalling publication and probes (main loop).
  // Throws HybridTransportFailure (noTargetIdentity, notConnected),
  // P2PSignalingFailure, the room's or publisher's error, or the task's
  // cancellation.
  asio::awaitable<void> sendSignaling(P2PSignalingMessageType type, std::string payload, std::string target);
  asio::awaitable<void> sendAuthenticatedSignaling(HybridAuthenticatedSignalingType type,
                                                   std::vector<std::uint8_t> payload);
  asio::awaitable<void> publishLANProbe(std::int64_t generation, std::string target);
  void spawnReceiverLANProbe();
  void startBrowserProbeTask();
  asio::awaitable<void> publishInitialBrowserProbe(std::string reason, std::int64_t generation, std::string target);
  asio::awaitable<void> publishBrowserProbe(std::string reason);
  asio::awaitable<std::vector<BrowserProbePayload>> gatherBrowserProbeMappings();
  std::vector<std::string> computeLocalLANPrefixes() const;

  // --- the host's direct server and its advertisement (main loop).
  asio::awaitable<void> startAndAdvertiseQUICDirectServer();
  asio::awaitable<std::vector<ICECandidate>> gatherQUICDirectCandidates(QUICDirectEndpoint endpoint);
  // Throws HybridTransportFailure (noTargetIdentity, notConnected) or the
  // error of sendSignaling().
  asio::awaitable<void> publishQUICDirectAdvertisement(QUICDirectEndpoint endpoint,
                                                       std::vector<ICECandidate> candidates);
  std::vector<ICECandidate> initialHostCandidates(const QUICDirectEndpoint& endpoint) const;

  // --- signalling reception and the viewer's negotiation (main loop).
  // Every received signalling message enters here with its sender's
  // identity and "qel.role". A refused envelope is logged and dropped; once
  // admitted, any error undoes the admission (so the peer may send the
  // message again) and is rethrown.
  asio::awaitable<void> handleSignalingMessage(std::vector<std::uint8_t> bytes,
                                               std::optional<std::string> participantIdentity,
                                               std::optional<std::string> participantRole);
  // Throws only when the acknowledgement fails and a platform publisher is
  // installed.
  asio::awaitable<void> acknowledgeNativeAdvertisementIfReady(P2PSignalingMessageType type);
  // The handlers ignore what is not for this side, this attempt or this
  // peer; `taskCancelled` is whether the calling task has been cancelled.
  void handleQUICEndpoint(std::string_view json, const std::string& from, std::int64_t generation,
                          bool taskCancelled = false);
  void handleQUICIceCandidates(std::string_view json, const std::string& from);
  void handleNativeQUICEndpoint(std::string_view json, const std::string& from, std::int64_t generation,
                                bool taskCancelled = false);
  void handleNativeQUICCandidates(std::string_view json, const std::string& from);
  void handleLANProbe(std::string_view json, const std::string& from);
  void acceptQUICDirectEndpoint(QUICDirectEndpoint endpoint, const std::string& from, std::int64_t generation,
                                bool taskCancelled = false);
  // At most one race runs; requests meanwhile become one more race after it.
  void scheduleDirectRerace(const std::string& reason);
  // One full candidate race against lastQUICEndpoint.
  asio::awaitable<void> runDirectRerace();
  void finishDirectDial(std::int64_t generation, const std::string& reason);
  // One address of a race with the transport made to dial it.
  struct QUICDirectDialAttempt {
    QUICDirectDialCandidate candidate;
    std::shared_ptr<HybridDirectLeg> transport;
  };
  // Dials the candidates; true when a direct connection was made and adopted.
  // Never throws.
  asio::awaitable<bool> raceQUICConnect(std::vector<QUICDirectDialCandidate> candidates, std::string fingerprint,
                                        std::vector<std::string> capabilities,
                                        std::optional<QUICDirectClientAuth> clientAuth, std::int64_t generation,
                                        std::string target);
  // One round: every candidate dialled at once; the first to connect, the
  // rest stopped once every dial has ended.
  asio::awaitable<std::optional<QUICDirectDialAttempt>> raceQUICConnectRound(
      const std::vector<QUICDirectDialCandidate>& candidates, const std::string& fingerprint,
      const std::set<std::string>& capabilities, const std::optional<QUICDirectClientAuth>& clientAuth);

  const HybridPathDiscovery& discovery() const { return discovery_; }

  // --- the paths' state: any thread (children read under their own locks).
  // quicP2P with a connected direct transport.
  bool isDirectPathActive() const;
  // The active mode's child is connected (false when no path is active).
  bool isActivePathConnected() const;
  // The relay or the direct transport is connected, whatever the mode.
  bool isMediaPathConnected() const;
  // The last quality sample's candidate type; unknown before the first.
  CandidateType activeCandidateType() const;

  // --- backpressure statistics (bpLock inside). No send here reads the
  // threshold or moves the counters: video is dropped only inside the
  // children.
  std::uint64_t videoBackpressureThreshold() const;
  void setVideoBackpressureThreshold(std::uint64_t bytes);
  std::uint64_t videoBackpressureDrops() const;
  std::uint64_t videoSendBackpressureTrips() const;
  std::uint64_t peakVideoBufferedAmount() const;
  void resetPeakVideoBufferedAmount();

  // --- media sending. A refusal of a missing path, of one not connected and
  // of a refused packet are alike: notConnected.
  // The direct send rule: the host's video chunks go frame-aware, anything
  // else (and every packet of the viewer) on the primary stream with
  // droppable backpressure. True when the leg accepted the packet.
  static bool sendOnDirectLeg(HybridDirectLeg& direct, std::span<const std::uint8_t> packet);
  // On the active path; any thread. With the direct path gone in quicP2P,
  // asks the orchestrator to fall back to the relay (on the main loop)
  // before it refuses.
  [[nodiscard]] std::expected<void, HybridTransportError> sendPacket(std::span<const std::uint8_t> packet);
  // The same for the stream sender's audio (main loop).
  [[nodiscard]] std::expected<void, HybridTransportError> sendAudioPacket(std::span<const std::uint8_t> packet);
  // Main loop. No fallback request; on the relay the frames are numbered
  // with frameIdCounter.
  [[nodiscard]] std::expected<void, HybridTransportError> sendVideoFrame(std::span<const std::uint8_t> data,
                                                                         bool isKeyFrame, std::uint64_t timestamp);
  // Best effort on the active path, else published to the bound peer on
  // "remote/control"; with no room, or no bound peer, onError gets
  // notConnected. Any thread; counts no bytes.
  void sendRemoteControlFrame(std::span<const std::uint8_t> frame);
  // Reverse-channel messages on the connected direct path (quicP2P only);
  // false otherwise, and the completion is then not called. Any thread.
  bool sendRemoteControl(std::span<const std::uint8_t> message);
  // Kinds 5 (coalescible input), 6 (control) and 7 (input) go on reverse
  // streams; any other kind is sent as one record, the kind byte first.
  bool sendReverseRecord(std::uint8_t kind, std::span<const std::uint8_t> data,
                         QUICDirectReverseCompletion completion = nullptr);
  // Main loop. Publishes the profile to every participant on "qel/color" as
  // indented JSON with sorted keys. Throws ColorProfileEncodingFailure,
  // HybridTransportFailure(notConnected) without a room, or the room's
  // publish error.
  asio::awaitable<void> sendColorProfile(core::ColorProfile profile);

  // --- colour delivery: synchronous on the caller's thread, never throws;
  // allocates nothing but a typed record. The legs are the children that
  // are up now, the relay only while fan-out is required once the direct
  // leg is up; the mode plays no part.
  ColourMediaDestinations availableMediaDestinations() const;
  // One video chunk to the requested legs that are up. The relay counts
  // (relayRequired, and the health record when asked) when it is not up or
  // was requested.
  ColourMediaDeliveryResult deliverColourVideoPacket(std::span<const std::uint8_t> packet,
                                                     ColourMediaDestinations requested, bool recordFanoutHealth);
  ColourMediaDeliveryResult deliverColourVideoPacket(std::span<const std::uint8_t> packet);
  bool sendColourVideoPacket(std::span<const std::uint8_t> packet);
  // A typed side-channel record (0x04, the subtype, the payload) to every
  // leg that is up. Nothing is recorded.
  ColourMediaDeliveryResult deliverColourTypedPacket(std::uint8_t subtype, std::span<const std::uint8_t> payload,
                                                     bool relayRequired);
  // With the fan-out setting as relayRequired, recorded.
  ColourMediaDeliveryResult deliverColourTypedPacket(std::uint8_t subtype, std::span<const std::uint8_t> payload);
  ColourMediaDeliveryResult deliverColourTypedPacketUnrecorded(std::uint8_t subtype,
                                                               std::span<const std::uint8_t> payload);
  // The delivery verdicts (isComplete()) of the recorded deliveries.
  bool sendColourTypedPacket(std::uint8_t subtype, std::span<const std::uint8_t> payload);

  // --- relay fan-out health (fanoutLock inside). A failed required relay
  // delivery is counted; onRelayFanoutDegraded hears of it on the main loop
  // at most once each 0.5 s.
  void recordRelayFanoutDelivery(const ColourMediaDeliveryResult& result);
  void setRelayFanoutRequired(bool required);
  void resetRelayFanoutMetrics();
  ColourRelayFanoutMetrics relayFanoutMetrics() const;

  // --- room data (the room's strand). Remote input and control reach their
  // callbacks there, from the bound peer only; signalling hops to the main
  // loop, where a sender that re-joined since (a new sid) is dropped when
  // shouldAdmitRoomSignaling is set, and "qel.role" is handed to admission
  // only when the service set it (the sender cannot edit its attributes).
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;
  // Main loop: binds the peer (or none) for signalling and room data alike.
  void bindTargetIdentity(std::optional<std::string> peer);
  // Remote input and control messages the room brought from anyone but the
  // bound peer, dropped.
  std::uint64_t droppedRoomRemoteMessages() const { return droppedRoomRemoteMessages_.load(std::memory_order_relaxed); }

  // Counters of the direct path and the relay (statsLock inside).
  void addBytesSentP2P(std::uint64_t count);
  void addBytesSentRelay(std::uint64_t count);
  void addBytesReceivedRelay(std::uint64_t count);
  QualityMonitor::ByteCounters byteCounters() const;

 private:
  struct Private {};

 public:
  HybridP2PTransport(Private, std::shared_ptr<platform::room::Room> room,
                     std::shared_ptr<HybridPlatformSignalingPublisher> publisher, HybridTransportConfig config,
                     HybridP2PTransportOptions options);

 private:
  using Weak = std::weak_ptr<HybridP2PTransport>;

  static std::shared_ptr<HybridP2PTransport> finishMaking(std::shared_ptr<HybridP2PTransport> transport);
  void wireComponents();
  void applyOrchestratorMode(HybridTransportMode mode, const std::string& reason);
  void adoptRelay(const std::shared_ptr<HybridRelayLeg>& relay);
  void announce(HybridTransportMode mode, const std::string& reason);
  void clearDirectTransport(const HybridDirectLeg* expected);
  void clearRelayTransport();
  void stopAndClearDirectTransport();
  bool isCurrentDirect(const HybridDirectLeg* direct) const;
  bool isCurrentRelay(const HybridRelayLeg* relay) const;
  void handleDirectState(const std::weak_ptr<HybridDirectLeg>& weakDirect, QUICDirectState state);
  void handleDirectFailure(const std::weak_ptr<HybridDirectLeg>& weakDirect, const QELTransportFailure& failure);
  void handleDirectRecord(std::span<const std::uint8_t> record);
  void clearNegotiationState();
  // The direct leg when it is connected; null otherwise.
  std::shared_ptr<HybridDirectLeg> connectedDirectTransport() const;
  void requestFallbackFromQUICP2P(std::string reason);
  std::expected<void, HybridTransportError> sendOnActivePath(std::span<const std::uint8_t> packet,
                                                             const char* fallbackReason);
  void publishRemoteControlFallback(std::span<const std::uint8_t> frame);
  void cancelBrowserProbeTask();
  std::shared_ptr<ICEAgent> makeICEAgent() const;
  asio::awaitable<void> publishProbeMappings(const std::vector<BrowserProbePayload>& mappings,
                                             const std::string& reason, const std::string& target,
                                             std::int64_t generation);
  bool probeRoundIsCurrent(std::int64_t generation, const std::string& target, bool taskCancelled) const;
  void installServerCallbacks(const std::shared_ptr<HybridDirectLeg>& server, std::int64_t generation,
                              const std::string& target);
  asio::awaitable<void> republishWaitingServer(const std::shared_ptr<HybridDirectLeg>& server, std::int64_t generation,
                                               const std::string& target);
  void startCandidateRefresh(const std::shared_ptr<HybridDirectLeg>& server, std::int64_t generation,
                             const std::string& target, QUICDirectEndpoint endpoint);
  std::uint64_t wallNowMs() const;
  struct ColourLegs {
    std::shared_ptr<HybridDirectLeg> direct;
    std::shared_ptr<HybridRelayLeg> relay;
    bool fanoutRequired = false;
    ColourMediaDestinations available;
  };
  ColourLegs colourLegs() const;
  bool isFromBoundPeer(const std::shared_ptr<platform::room::RemoteParticipant>& sender) const;
  static std::optional<std::string> trustedRole(const platform::room::RemoteParticipant& participant);

  const std::shared_ptr<spdlog::logger> logger_;
  platform::RunLoop& mainLoop_;
  const std::shared_ptr<HybridTransportFactory> factory_;
  const HybridPathDiscovery discovery_;
  std::atomic<HybridTransportMode> mode_{HybridTransportMode::disconnected};

  mutable std::mutex statsValueLock_;
  std::optional<TransportStats> stats_;  // guarded by statsValueLock_

  mutable platform::OrderedMutex statsLock_{lock_rank::kHybridTransportLeaf, "hybrid statsLock"};
  std::uint64_t bytesSentP2P_ = 0;        // statsLock_
  std::uint64_t bytesReceivedP2P_ = 0;    // statsLock_
  std::uint64_t bytesSentRelay_ = 0;      // statsLock_
  std::uint64_t bytesReceivedRelay_ = 0;  // statsLock_
  std::int64_t relayReconnects_ = 0;      // statsLock_

  mutable platform::OrderedMutex bpLock_{lock_rank::kHybridTransportLeaf, "hybrid bpLock"};
  std::uint64_t videoBackpressureThreshold_;      // bpLock_
  std::uint64_t videoBackpressureDrops_ = 0;      // bpLock_
  std::uint64_t videoSendBackpressureTrips_ = 0;  // bpLock_
  std::uint64_t peakVideoBufferedAmount_ = 0;     // bpLock_

  mutable platform::OrderedMutex fanoutLock_{lock_rank::kHybridTransportLeaf, "hybrid fanoutLock"};
  std::shared_ptr<HybridRelayLeg> quicRelayTransport_;       // fanoutLock_
  std::shared_ptr<HybridDirectLeg> quicDirectTransport_;     // fanoutLock_
  std::uint64_t directTransportSlot_ = 0;                    // fanoutLock_
  std::uint64_t relayTransportSlot_ = 0;                     // fanoutLock_
  bool relayFanoutRequired_ = false;                         // fanoutLock_
  std::uint64_t relayFanoutRequiredSendFailures_ = 0;        // fanoutLock_
  std::uint64_t relayFanoutDegradedEvents_ = 0;              // fanoutLock_
  std::uint64_t relayFanoutConsecutiveFailures_ = 0;         // fanoutLock_
  std::uint64_t lastRelayFanoutDegradedNotificationNs_ = 0;  // fanoutLock_

  // A copy of targetIdentity for the room's strand.
  mutable std::mutex roomPeerLock_;
  std::optional<std::string> roomPeer_;  // roomPeerLock_
  std::atomic<std::uint64_t> droppedRoomRemoteMessages_{0};

  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<HybridPlatformSignalingPublisher> platformSignalingPublisher_;
  const HybridTransportConfig config_;
  const std::string_view signalingTopic_;
  std::unique_ptr<NetworkPathMonitor> pathMonitor_;
  const std::shared_ptr<DiagnosticsCollector> diagnosticsCollector_;
  std::shared_ptr<QualityMonitor> qualityMonitor_;
  std::shared_ptr<TransportTierOrchestrator> orchestrator_;
};

}  // namespace qel::transport
