// One direct peer-to-peer QUIC path between a host and a player.
//
// Made with a role: the host (`server`) listens, advertises a
// QUICDirectEndpoint and admits exactly one client that proves the
// single-use credential; the player (`client`) dials that endpoint, pins the
// host's certificate and proves the credential. The hybrid transport is the
// only creator: one object per role and attempt. It installs the callbacks,
// starts the object, sends media through it and stops it.
//
// Lifecycle: disconnected -> starting -> (host: waitingForPeer ->) connected;
// starting or waitingForPeer -> failed; connected -> disconnected when the
// primary stream ends; any -> disconnected on stop(). Every transition goes
// through setState(), which is silent when nothing changes. A stopped or
// failed object may be started again.
//
// Generation: lifecycleGeneration goes up (wrapping) on every start, every
// stop() and every host-wide authentication failure. Work that can outlive
// its cause (timers, stream completions) captures it when armed and does
// nothing but let go of what it owns once it has moved on.
//
// Threads: public operations may be called from any thread. Every QUIC
// object of the path lives on the network queue (one per transport), where
// every network callback and timer runs; calls that touch those objects
// from elsewhere are posted to it, and a stop() on the queue itself runs
// inline. One mutex, `lock_`, guards every mutable field below it; no
// callback, completion or network cancellation ever runs under it, so an
// observer may call back into the object, stop() included. onStateChange
// and onFailure run on the thread that made the transition or reported the
// failure. Callbacks and timers hold the transport weakly; the destructor
// runs stop(). The last reference may go on any thread, the network queue's
// own included: a queue the transport made itself then drains on it before
// it goes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/network/interface_address_source.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"
#include "transport/direct/quic_direct_error.hpp"
#include "transport/direct/quic_direct_network.hpp"
#include "transport/direct/quic_direct_path_parts.hpp"
#include "transport/direct/quic_direct_server_auth_policy.hpp"
#include "transport/direct/quic_direct_types.hpp"
#include "transport/environment.hpp"
#include "transport/qel_transport_failure.hpp"
#include "transport/video_send_failure.hpp"

namespace spdlog {
class logger;
}

namespace qel::platform::quic {
class QuicConnection;
class QuicEndpoint;
class QuicStream;
}  // namespace qel::platform::quic

namespace qel::transport {

class QUICPathTiming;

// A router port mapping of the listener (none is ever made by the direct
// transport itself; teardown forgets one).
struct QUICDirectPortMapping {
  std::string externalIP;
  std::uint16_t externalPort = 0;
  std::string controlURL;
  std::string serviceType;
};

// What a transport runs on and reads; each absent part is the system's.
struct QUICDirectTransportOptions {
  // The network queue; absent, a queue of its own ("com.qel.quic-direct").
  std::shared_ptr<platform::RunLoop> networkQueue;
  // Absent: the network queue's clocks.
  const platform::Clocks* clocks = nullptr;
  // Absent: this process's environment.
  std::optional<Environment> environment;
  // Absent: the system's interface list.
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces;
  // What the host listens and the client dials with; absent: UDP sockets on
  // the network queue.
  std::shared_ptr<QUICDirectNetwork> network;
  // The client keeps the dialled connection as its connection group, so
  // that the host's streams on it (reverse lanes, credit streams) reach the
  // client. Off, the client holds the connection without a group.
  bool dialledConnectionIsGroup = false;
};

class QUICDirectTransport : public std::enable_shared_from_this<QUICDirectTransport> {
 public:
  // Settings read once, at construction, from the environment.
  static constexpr IntegerSetting pendingSendsSetting{32, 8, 128};
  static constexpr IntegerSetting creditPendingSetting{96, 8, 256};
  static constexpr IntegerSetting mediaCreditsSetting{0, 0, 16};
  static constexpr std::string_view pendingSendsVariable = "QEL_QUIC_DIRECT_PENDING_SENDS";
  static constexpr std::string_view rawPendingSendsVariable = "QEL_QUIC_RAW_PENDING_SENDS";
  static constexpr std::string_view creditPendingVariable = "QEL_QUIC_DIRECT_CREDIT_PENDING";
  static constexpr std::string_view mediaCreditsVariable = "QEL_QUIC_DIRECT_MEDIA_CREDITS";

  // The largest record body on the primary stream (and on a media credit
  // stream): 10,000,001 bytes, 10,000,054 in remote-desktop mode.
  static constexpr std::uint32_t maximumRecordLength = 10'000'001;
  static constexpr std::uint32_t remoteDesktopMaximumRecordLength = 10'000'054;

  using Options = QUICDirectTransportOptions;

  static std::shared_ptr<QUICDirectTransport> make(QUICDirectRole role, bool remoteDesktopMode, Options options = {});
  ~QUICDirectTransport();
  QUICDirectTransport(const QUICDirectTransport&) = delete;
  QUICDirectTransport& operator=(const QUICDirectTransport&) = delete;

  // Callbacks: plain fields, set by the creator before it starts the object.
  std::function<void(QUICDirectState)> onStateChange;
  std::function<void(const QELTransportFailure&)> onFailure;
  std::function<void(const QUICReceivedFrame&)> onFrameReceived;
  std::function<void()> onConnectionReady;
  std::function<void(const QUICDirectEndpoint&)> onEndpointRotated;
  // The function tells whether the transport generation that sent the frame
  // is still current.
  std::function<void(const VideoSendFailure&, const std::function<bool()>&)> onVideoSendFailed;

  QUICDirectRole role() const { return role_; }
  bool remoteDesktopMode() const { return remoteDesktopMode_; }
  platform::RunLoop& networkQueue() const { return *networkQueue_; }

  // --- locked getters ---------------------------------------------------
  QUICDirectState state() const;
  std::optional<QELTransportFailure> latestFailure() const;
  std::optional<QUICDirectEndpoint> endpoint() const;
  // The path's timing while connected, else nothing.
  std::shared_ptr<QUICPathTiming> connectedPathTiming() const;
  std::uint64_t framesSent() const;
  std::uint64_t bytesSent() const;
  std::uint64_t framesReceived() const;
  std::uint64_t bytesReceived() const;
  std::uint64_t backpressureDrops() const;
  int pendingSends() const;
  int pendingSendLimit() const { return maxPendingSends_; }
  int pendingCreditSendLimit() const { return maxPendingCreditSends_; }
  int mediaCreditTarget() const { return mediaCreditTarget_; }
  int mediaCreditStreamCount() const;
  // "quic_direct_credit_stream" once the host saw a credit stream or while
  // the client holds credit streams open; else "quic_direct_persistent_stream".
  std::string mediaCarrierLabel() const;
  // The same, as its case: for readers on every send, which must not allocate.
  QUICDirectMediaCarrier mediaCarrier() const;
  // Megabits per second sent since the path became connected (measured on
  // the monotonic clock); 0 unless connected.
  double sendThroughputMbps() const;
  std::uint64_t lifecycleGeneration() const;
  std::optional<platform::WallClock::time_point> connectTime() const;
  // Both incoming-stream budgets, as they stand.
  QUICDirectIncomingStreamBudget reverseIncomingBudget() const;
  QUICDirectIncomingStreamBudget mediaIncomingBudget() const;

  // --- lifecycle --------------------------------------------------------
  // Teardown; never fails, any state, any thread, any number of times.
  void stop();
  // The one path of every state transition: silent when unchanged; entering
  // connected clears the latest failure; logs "QUIC P2P state: a -> b" and
  // calls onStateChange outside the lock.
  void setState(QUICDirectState state);
  // Keeps the failure as the latest, logs "QUIC P2P failure [category]:
  // detail" and calls onFailure; the state is the caller's business.
  void reportFailure(const QELTransportFailure& failure);

  // The path is established: the authenticated group (host) or the
  // connection group (client) and its primary stream become the connected
  // path, its timing is kept, the state becomes connected and the primary
  // stream's read loop starts. On the network queue only. False (and
  // nothing changed) when `generation` is no longer current.
  bool becomeConnected(std::shared_ptr<platform::quic::QuicConnection> group,
                       std::shared_ptr<platform::quic::QuicStream> primaryStream,
                       std::shared_ptr<QUICPathTiming> timing, std::uint64_t generation);

  // --- primary stream read loop (on the network queue) --------------------
  void readNextFrame(const std::shared_ptr<platform::quic::QuicStream>& stream);
  void readFrameBody(const std::shared_ptr<platform::quic::QuicStream>& stream, std::uint32_t length);
  // Counts one complete record (byteCount on the wire) and hands it to
  // onFrameReceived; an empty record is neither counted nor delivered.
  void deliverReceivedFrame(std::span<const std::uint8_t> record, std::uint64_t byteCount);
  void deliverReceivedFrame(std::vector<std::uint8_t>&& record, std::uint64_t byteCount);
  bool isCurrentPrimaryStream(const platform::quic::QuicStream* stream) const;
  std::uint32_t recordLengthLimit() const {
    return remoteDesktopMode_ ? remoteDesktopMaximumRecordLength : maximumRecordLength;
  }

  // The operations below are declared here and filled by the host listener,
  // the client connection, the media send paths and the reverse channel.

  // --- host: listener and authentication ---------------------------------
  // The STUN server and port are accepted and not used. `isCancelled`, when
  // given, tells whether the caller gave up: the start then ends with
  // `cancelled` before its identity is kept and once its port is known.
  std::expected<QUICDirectEndpoint, QUICDirectError> startServer(const std::string& stunServer,
                                                                std::uint16_t stunPort,
                                                                std::function<bool()> isCancelled = {});
  std::expected<QUICDirectEndpoint, QUICDirectError> rotateClientAuthCredential();

  // --- client: dial and authentication ----------------------------------
  using ConnectCompletion = std::move_only_function<void(std::expected<void, QUICDirectError>)>;
  // Completes once, on the network queue or (for a refused connect) on the
  // calling thread.
  void connectToServer(const std::string& host, std::uint16_t port, const std::string& expectedFingerprint,
                       const std::set<std::string>& peerCapabilities,
                       const std::optional<QUICDirectClientAuth>& clientAuth, double timeoutSeconds,
                       ConnectCompletion completion);
  // The same, awaited by the caller's task: a cancellation of the task stops
  // the transport while this connect's generation is still current, and the
  // connect then ends with `cancelled`.
  asio::awaitable<std::expected<void, QUICDirectError>> connectToServer(
      std::string host, std::uint16_t port, std::string expectedFingerprint, std::set<std::string> peerCapabilities,
      std::optional<QUICDirectClientAuth> clientAuth, double timeoutSeconds);

  // --- media send paths --------------------------------------------------
  // True: the packet was handed to the network; false: refused (not
  // connected, no stream, or dropped by a backpressure or lateness rule).
  // Network failures come later, through the counters, the log, stop() and
  // onVideoSendFailed.
  void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                      std::uint32_t frameId);
  void sendAudioFrame(std::span<const std::uint8_t> data, std::uint64_t timestamp, std::uint32_t sequenceNumber);
  // Host video chunks go frame-aware; everything else (and every packet of
  // the client) goes on the primary stream with droppable backpressure.
  bool sendRawPacket(std::span<const std::uint8_t> packet);
  bool sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure);
  bool sendRawVideoPacket(std::span<const std::uint8_t> packet, const QUICDirectVideoPacketSummary& info);
  // The carrier of a frame: the one its first chunk chose, or a new choice.
  QUICDirectMediaCarrier videoFrameCarrier(const QUICDirectVideoPacketSummary& info, bool isKeyFrame);
  bool sendRawOnMediaCreditStream(std::span<const std::uint8_t> packet, const QUICDirectVideoPacketSummary& info);
  bool sendTypedPacket(std::uint8_t type, std::span<const std::uint8_t> payload);
  void flushAudioFEC();

  // --- reverse channel ----------------------------------------------------
  // True: accepted, and the completion will be called exactly once; false:
  // refused, and the completion is not called.
  bool sendReverseControl(std::span<const std::uint8_t> message, QUICDirectReverseCompletion completion);
  bool sendReverseInput(std::span<const std::uint8_t> message, std::uint8_t recordType,
                        QUICDirectReverseCompletion completion);
  bool sendCoalescibleInput(std::span<const std::uint8_t> message, QUICDirectReverseCompletion completion);
  bool sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag, const std::string& label,
                         bool coalescible, QUICDirectReverseCompletion completion);
  // Streams the client has finished sending on and still holds open.
  std::size_t completedReverseStreamCount() const;

  // --- incoming streams ---------------------------------------------------
  // Host: every stream the client opens on the authenticated group after
  // its primary stream; admitted against the budget and classified by its
  // first chunk. On the network queue only.
  void handleConnectedIncomingStream(std::shared_ptr<platform::quic::QuicStream> stream);

 private:
  struct Token {};

 public:
  QUICDirectTransport(Token, QUICDirectRole role, bool remoteDesktopMode, Options options);

 private:
  struct TeardownSnapshot;

  // --- filled by the host listener, the client connection, the send paths,
  // the reverse channel and the incoming streams ---------------------------
  using Connection = std::shared_ptr<platform::quic::QuicConnection>;
  using Stream = std::shared_ptr<platform::quic::QuicStream>;
  using GroupContext = std::shared_ptr<QUICDirectServerGroupContext>;
  struct ClientAttempt;
  using Attempt = std::shared_ptr<ClientAttempt>;
  std::expected<QUICDirectClientAuth, QUICDirectError> issueClientAuthCredential() const;
  void installServerAuthPolicy(const QUICDirectClientAuth& credential);
  std::expected<std::shared_ptr<QUICDirectListener>, QUICDirectError> startListener(std::uint64_t generation);
  void scheduleClientAuthRotation(std::uint64_t generation);
  void runClientAuthRotation(std::uint64_t generation);
  void handleIncomingConnectionGroup(Connection group);
  bool isEnteredContext(const GroupContext& context) const;  // under lock_
  static void cancelServerGroupContext(const GroupContext& context);
  // The generation of an accepted connect, else nothing (the completion then
  // already ran).
  std::optional<std::uint64_t> beginConnect(const std::string& host, std::uint16_t port,
                                            const std::string& expectedFingerprint,
                                            const std::set<std::string>& peerCapabilities,
                                            const std::optional<QUICDirectClientAuth>& clientAuth,
                                            double timeoutSeconds, ConnectCompletion& completion);
  void authenticateClientConnection(std::string host, std::uint16_t port,
                                    platform::quic::QuicClientConfiguration configuration,
                                    const QUICDirectClientAuth& clientAuth, double timeoutSeconds,
                                    std::uint64_t generation, ConnectCompletion completion);
  bool isAttemptGenerationCurrent(const Attempt& attempt) const;
  void handleClientConnectionState(const Attempt& attempt,
                                   std::expected<Connection, platform::quic::QuicError> dialled);
  void handleClientConnectionEnded(const Attempt& attempt, platform::quic::QuicConnectionState state,
                                   const std::optional<platform::quic::QuicError>& error);
  void sendClientAuthPreface(const Attempt& attempt);
  void handleClientAcknowledgement(const Attempt& attempt,
                                   std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received);
  void handleClientAuthDeadline(const Attempt& attempt);
  bool isCurrentAuthenticationAttempt(const Attempt& attempt) const;  // under lock_
  void installAuthenticatedClientStream(const Attempt& attempt);
  void failClientAttempt(const Attempt& attempt, const QELTransportFailure& failure, bool cancelConnection);
  static void finishAttempt(const Attempt& attempt, std::expected<void, QUICDirectError> result);
  // A stop ends the attempt it finds at once, with `cancelled`.
  static void abandonClientAttempt(const Attempt& attempt);
  void handleIncomingStream(Stream stream, const GroupContext& context);
  void rejectAuthenticationStream(const Stream& stream, const GroupContext& context, std::string_view reason);
  void retainCompletedAuthenticationCandidate(const Stream& stream, const GroupContext& context);
  void readAuthenticationPreface(const Stream& stream, const GroupContext& context);
  void verifyAuthenticationPreface(const Stream& stream, const GroupContext& context,
                                   std::span<const std::uint8_t> preface);
  void promoteAuthenticatedServerGroup(const GroupContext& context, const Stream& primaryStream);
  bool isAuthenticatedConnectedGroup(const GroupContext& context) const;
  void rejectServerGroup(const GroupContext& context, std::string_view reason);
  void handleAuthenticationWindowExpired(const GroupContext& context);
  // A failure of `context` (when given) counts only while that group is
  // still one of this session's: a stop and a new start may come between.
  void failServerAuthentication(const std::string& reason, const GroupContext* context = nullptr);
  void handleServerGroupClosed(const GroupContext& context, const std::optional<platform::quic::QuicError>& error);
  // Runs `work` on the network queue: inline when this is it.
  template <class F>
  void onNetworkQueue(F&& work) {
    if (networkQueue_->isCurrent()) {
      work();
    } else {
      networkQueue_->post(std::forward<F>(work));
    }
  }
  // The common end of the video, audio and credit sends: the pending count
  // comes down, the error count moves, and from the fifth consecutive
  // error of the current generation the path is stopped.
  enum class SendKind : std::uint8_t { video, audio, credit };
  void finishMediaSend(SendKind kind, std::uint64_t generation, const std::optional<platform::quic::QuicError>& error);
  void reportVideoSendFailure(std::span<const std::uint8_t> packet, std::uint64_t generation);
  bool countDrop();  // under lock_: true when this drop is logged
  void removeFrameCarrierIfLast(const QUICDirectVideoPacketSummary& info);
  void sendReverseOnSingleCarrier(std::span<const std::uint8_t> message, const std::string& label,
                                  QUICDirectReverseCompletion completion);
  void startReverseRequest(QUICDirectReverseRequest request, bool coalescible);
  void reverseRequestCouldNotStart(QUICDirectReverseRequest request, bool coalescible);
  void handleReverseStreamState(const std::shared_ptr<QUICDirectReverseOperation>& operation, bool coalescible,
                                platform::quic::QuicStreamState state,
                                const std::optional<platform::quic::QuicError>& error);
  void beginReverseWrite(const std::shared_ptr<QUICDirectReverseOperation>& operation, bool coalescible);
  void resolveReverseOperation(const std::shared_ptr<QUICDirectReverseOperation>& operation, bool coalescible,
                               QUICDirectReverseResult result, bool requireWaiting = false,
                               const std::function<void()>& announce = {});
  void finishReverseOperation(std::shared_ptr<QUICDirectReverseOperation> operation, bool coalescible,
                              QUICDirectReverseResult result);
  void startNextReverseRequest(bool coalescible);
  void startMediaCreditStreamsIfNegotiated();
  void replenishMediaReceiveCreditStreams();
  void openMediaReceiveCreditStream(Stream stream);
  void readMediaReceiveCreditStream(Stream stream, std::vector<std::vector<std::uint8_t>> chunks,
                                    std::size_t totalBytes);
  void untrackMediaReceiveCreditStream(const platform::quic::QuicStream* stream);
  void dropMediaReceiveCreditStream(const Stream& stream, bool replenish);
  void readConnectedIncomingStreamStart(Stream stream);
  void readReverseIncomingStream(Stream stream, std::vector<std::vector<std::uint8_t>> chunks, std::size_t totalBytes,
                                 std::size_t maximumBytes, bool completed);
  void removeIncomingStream(const Stream& stream);
  void scheduleIncomingCompletionDeadline(Stream stream, bool media);
  void untrackIncomingStream(const platform::quic::QuicStream* stream, bool media, bool cancelDeadline);
  void addMediaCreditStream(Stream stream);
  bool isTrackedIncomingStream(const platform::quic::QuicStream* stream) const;
  void endPrimaryStream(const std::shared_ptr<platform::quic::QuicStream>& stream, bool cancel);
  // Cancels what teardown took off the object; on the network queue.
  static void cancelNetworkObjects(TeardownSnapshot& snapshot);

  const QUICDirectRole role_;
  const bool remoteDesktopMode_;
  // Made by the transport itself, not handed in.
  const bool ownsNetworkQueue_;
  std::shared_ptr<platform::RunLoop> networkQueue_;
  const platform::Clocks& clocks_;
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_;
  std::shared_ptr<QUICDirectNetwork> network_;
  const bool dialledConnectionIsGroup_;
  std::shared_ptr<spdlog::logger> logger_;
  // Read once, at construction.
  int maxPendingSends_ = 32;
  int maxPendingCreditSends_ = 96;
  int mediaCreditTarget_ = 0;

  mutable std::mutex lock_;
  // Every field below is guarded by lock_. The QUIC objects among them are
  // touched only on the network queue.
  QUICDirectState state_ = QUICDirectState::disconnected;
  std::optional<QELTransportFailure> latestFailure_;
  std::optional<QUICDirectEndpoint> endpoint_;
  std::shared_ptr<QUICPathTiming> timing_;
  std::shared_ptr<QUICDirectListener> listener_;
  // Client: the dial of the current attempt (it holds the socket) and the
  // dialled connection.
  std::shared_ptr<QUICDial> dial_;
  std::shared_ptr<platform::quic::QuicConnection> dialledConnection_;
  std::weak_ptr<ClientAttempt> clientAttempt_;
  // Client: the authentication stream of the current attempt; host: the
  // primary stream once a group is promoted.
  std::shared_ptr<platform::quic::QuicStream> connection_;
  std::shared_ptr<platform::quic::QuicStream> quicStream_;
  std::map<const platform::quic::QuicConnection*, std::shared_ptr<QUICDirectServerGroupContext>>
      serverConnectionGroups_;
  std::shared_ptr<platform::quic::QuicConnection> authenticatedServerGroup_;
  std::optional<QUICDirectServerAuthPolicy> serverAuthPolicy_;
  platform::TimerHandle credentialRotationTask_;
  bool credentialRotationPending_ = false;
  std::uint64_t lifecycleGeneration_ = 0;
  std::shared_ptr<platform::quic::QuicConnection> connectionGroup_;
  std::set<std::string> peerCapabilities_;
  std::optional<platform::quic::QuicIdentity> tlsIdentity_;
  std::string tlsFingerprint_;
  std::optional<QUICDirectPortMapping> upnpMapping_;
  std::uint64_t framesSent_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::uint64_t backpressureDrops_ = 0;
  std::optional<platform::WallClock::time_point> connectTime_;
  // The same moment on the monotonic clock: the send rate's time base, so
  // that a step of the wall clock cannot skew it.
  std::optional<platform::MonotonicClock::time_point> connectInstant_;
  int pendingSends_ = 0;
  int sendErrorCount_ = 0;
  std::deque<QUICDirectReverseRequest> reliableReverseQueue_;
  std::shared_ptr<QUICDirectReverseOperation> reliableReverseActive_;
  bool reliableReverseStarting_ = false;
  std::optional<QUICDirectReverseRequest> coalescibleReversePending_;
  std::shared_ptr<QUICDirectReverseOperation> coalescibleReverseActive_;
  bool coalescibleReverseStarting_ = false;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> completedReverseConnections_;
  std::map<const platform::quic::QuicStream*, std::shared_ptr<platform::quic::QuicStream>> incomingStreams_;
  std::map<const platform::quic::QuicStream*, platform::TimerHandle> incomingStreamDeadlines_;
  QUICDirectIncomingStreamBudget reverseIncomingBudget_ = QUICDirectIncomingStreamBudget::reverse();
  QUICDirectIncomingStreamBudget mediaIncomingBudget_ = QUICDirectIncomingStreamBudget::media();
  std::deque<std::shared_ptr<platform::quic::QuicStream>> mediaCreditStreams_;
  std::map<const platform::quic::QuicStream*, std::shared_ptr<platform::quic::QuicStream>>
      mediaReceiveCreditStreams_;
  bool mediaCreditModeObserved_ = false;
  std::unordered_map<std::uint32_t, QUICDirectMediaCarrier> videoFrameCarriers_;
  int fecGroupSize_ = QUICDirectTransportDefaults::fecGroupSize;
  struct FecEntry {
    std::uint32_t seq = 0;
    std::uint64_t ts = 0;
    std::vector<std::uint8_t> data;
  };
  std::vector<FecEntry> fecBuffer_;
};

}  // namespace qel::transport
