// The sending side's publisher to the media relay: one authenticated
// connection for one room, identified by a publisher token, carrying relay
// records (video chunks, audio, FEC, sideband messages).
//
// It drives one of three backends, chosen once at creation: the native
// transport core, the relay publisher library, or the platform path on our
// own QUIC layer with relay protocol version 1 (one stream), 2 (one stream
// per record) or 3 (one persistent stream), falling back 3 -> 2 -> 1. A
// lost or failed attempt is retried with backoff (three attempts, then
// `failed`); a network path change or a refreshed token restarts the
// connection.
//
// Files: quic_relay_transport.cpp (lifecycle, state, reconnection),
// quic_relay_connections.cpp (platform path: versions, authentication,
// fallback), quic_relay_sending.cpp (sends, drains, warm-up),
// quic_relay_native_backends.cpp (the two native libraries, driven through
// NativeTransportCoreAdapter and QUICRelayLibraryPublisher).
//
// Threads: everything runs on one network loop (a SerialQueue labelled
// "com.qel.quic-relay" in programs, a ManualExecutor in tests), which owns
// every QUIC object of the transport. Public operations may be called from
// any thread: they run their body on the loop and return once it ran
// (inline when called there, so callbacks may call them). Platform sends
// from other threads count the record at once and post its write to the
// loop; native sends hand the record to the library on the caller's thread.
// The libraries' reports come on their own threads and are posted to the
// loop. Every callback of this object runs on the loop. `lock_` guards the fields
// marked so and is never held while a callback, a bridge, a log call or a
// QUIC call runs; every asynchronous result carries the generation of the
// attempt that started it and is dropped when the generation moved on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "platform/data/uuid.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timer_queue.hpp"
#include "platform/storage/key_value_store.hpp"
#include "platform/network/network_path_source.hpp"
#include "transport/p2p/network_path_monitor.hpp"
#include "transport/native/native_transport_core_adapter.hpp"
#include "transport/native/native_transport_engine.hpp"
#include "transport/p2p/reconnect_backoff.hpp"
#include "transport/relay/quic_relay_dialer.hpp"
#include "transport/relay/quic_relay_library_publisher.hpp"
#include "transport/relay/quic_relay_native_publisher_backend.hpp"
#include "transport/relay/quic_relay_retry_schedule.hpp"
#include "transport/quic_relay_state.hpp"
#include "transport/relay/quic_relay_state_observation.hpp"
#include "transport/video_send_failure.hpp"

namespace qel::transport {

// What the transport takes from its surroundings. Every member has a
// program default; tests replace them.
struct QUICRelayTransportOptions {
  // The network loop; null: the transport makes its own serial queue.
  platform::RunLoop* networkLoop = nullptr;
  // The environment, read at creation (backend, version switches) and at
  // every start of the core backend (its queue policy); empty: the process's.
  std::function<Environment()> environment;
  // The standard user defaults; null: none stored.
  platform::KeyValueStore* userDefaults = nullptr;
  // The platform path's way to the relay; null: UDP.
  std::shared_ptr<QUICRelayDialer> dialer;
  // Where the session's network path monitor (on the network loop) reads
  // the machine's path; empty: the system's. A source of null: no monitor.
  platform::NetworkPathSourceFactory pathSources;
  // A uniform draw in [0, 1] for the backoff's jitter; empty: the system's
  // random source.
  ReconnectBackoff::UnitDraw random;
  // The spacing of the reconnection attempts (three, then the transport
  // gives up).
  ReconnectBackoff::Config backoff = ReconnectBackoff::Config::relay();
  // The native backends; empty: the real libraries' bridges.
  std::function<std::shared_ptr<NativeTransportCoreAdapter>(NativeRelayQueuePolicy)> makeCorePublisher;
  std::function<std::shared_ptr<QUICRelayLibraryPublisher>()> makeLibraryPublisher;
};

// The QUIC transport settings of a platform attempt: the relay's protocol
// table, written out in full (our QUIC layer has no defaults of its own to
// fall back on).
platform::quic::QuicTransportSettings quicRelayTransportSettings(std::uint8_t version);

class QUICRelayTransport final : public QUICRelayStateSource, public std::enable_shared_from_this<QUICRelayTransport> {
 public:
  using VideoSendFailedHandler =
      std::function<void(const VideoSendFailure&, const std::function<bool()>& isCurrentAttempt)>;

  // Chooses the backend (native transport core unless the engine setting
  // leaves the publisher role off; then the relay publisher library when
  // QEL_NATIVE_RELAY_LIBRARY says so; else the platform path with the
  // versions QEL_NATIVE_RELAY_V2 and _V3 allow). Starts nothing.
  static std::shared_ptr<QUICRelayTransport> create(QUICRelayTransportOptions options = {});
  // Releasing does not disconnect gracefully: owners call disconnect()
  // first. What still runs is cancelled.
  ~QUICRelayTransport() override;
  QUICRelayTransport(const QUICRelayTransport&) = delete;
  QUICRelayTransport& operator=(const QUICRelayTransport&) = delete;

  QUICRelayState state() const;
  QUICRelayNativePublisherBackend preferredNativePublisherBackend() const { return preferredBackend_; }
  platform::RunLoop& networkLoop() const { return *loop_; }

  // Called on the network loop.
  void setOnStateChange(std::function<void(QUICRelayState)> handler);
  void setOnReconnected(std::function<void()> handler);  // `connected` again within one session
  void setOnRecoveryKeyframeRequired(std::function<void()> handler);
  void setOnViewerKeyframeRequested(std::function<void(std::uint8_t streamId)> handler);
  void setOnVideoSendFailed(VideoSendFailedHandler handler);

  // Counters of the active backend (safe from any thread, never waiting for
  // the loop).
  std::uint64_t framesSent() const;
  std::uint64_t bytesSent() const;
  std::uint64_t backpressureDrops() const;
  int pendingSends() const;
  int pendingVideoStreams() const { return pendingSends(); }
  std::uint64_t pendingSendBytes() const;
  std::uint64_t pendingSendHighWater() const;
  std::uint64_t connectAttempts() const;
  std::string carrierLabel() const;
  std::string transportEngine() const;
  std::optional<std::string> fallbackReason() const;
  std::optional<std::string> nativeDiagnosticsJSON() const;
  double throughputMbps() const;

  // Stream bytes the relay has not acknowledged yet, read on the network
  // loop (waiting for it when called elsewhere): a sender that stops once
  // this is 0 loses nothing it sent to a lost packet, which pendingSends()
  // cannot tell (a record counts as sent once QUIC took it). 0 without a
  // ready platform connection (nothing more will be acknowledged); nothing
  // on the native backends, whose statistics do not carry it.
  std::optional<std::uint64_t> unacknowledgedBytes() const;

  // The relay URL's QUIC port is its explicit port (or 4443) plus one.
  void connect(std::string relayURL, std::string token, std::string roomName);
  void updatePublisherToken(std::string token);
  void disconnect();
  void reconnect();
  // The bodies of connect() and disconnect(), for callers already on the
  // network loop.
  void connectSerialized(const std::string& relayURL, const std::string& token, const std::string& roomName);
  void disconnectSerialized();

  // Sends (any thread). True: handed to a backend, not delivered.
  void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                      std::uint32_t frameId);
  void sendAudioFrame(std::span<const std::uint8_t> data, std::uint64_t timestamp, std::uint32_t sequenceNumber);
  bool sendSideband(std::uint8_t subType, std::span<const std::uint8_t> data);
  bool sendRawFrame(std::span<const std::uint8_t> record);
  bool sendRawPacket(std::span<const std::uint8_t> record);
  // sendRawPacket() while the state is connected; otherwise false, unsent.
  bool sendRawPacketIfConnected(std::span<const std::uint8_t> record);

  // Changes with every connection of this object (read under its lock):
  // tells a request of an older connection from one of the current one.
  std::uint32_t connectionGeneration() const;

  std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) override;

  // Video frames refused for want of a connection, by every transport of
  // the process.
  static std::uint64_t droppedVideoFrames();

 private:
  struct Private {};

 public:
  QUICRelayTransport(Private, QUICRelayTransportOptions options);

 private:
  // A platform send on its way to the loop: four bytes of length prefix
  // (filled where the carrier takes one), then the record.
  struct PlatformSend {
    std::shared_ptr<std::vector<std::uint8_t>> buffer;
    std::optional<VideoSendFailure> videoFailure;  // what a failed video chunk reports
    std::int64_t generation = 0;
  };
  // Which carrier a platform send takes.
  enum class Carrier : std::uint8_t { v1Stream, v2OneShot, v3Persistent };

  using Weak = std::weak_ptr<QUICRelayTransport>;

  // Where an attempt goes, read under lock_.
  struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string room;
  };
  // The native backends' bridges, taken out under lock_ and released after
  // it (releaseNativeBridges).
  struct NativeBridges {
    std::shared_ptr<NativeTransportCoreAdapter> core;
    std::shared_ptr<QUICRelayLibraryPublisher> library;
  };

  // Where the counters come from: the active native backend's bridge, else
  // the platform fields (copied).
  struct CounterSource {
    std::shared_ptr<NativeTransportCoreAdapter> core;
    std::shared_ptr<QUICRelayLibraryPublisher> library;
    std::uint64_t framesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t backpressureDrops = 0;
    int pendingSends = 0;
  };
  CounterSource counterSource() const;

  // --- lifecycle (quic_relay_transport.cpp) ---
  template <class F>
  void onNetwork(F&& body) const;
  bool isCurrent(std::int64_t generation) const;
  void startPathMonitor();
  void handleNetworkPathChange(const std::string& description);
  void reconnectSerialized();
  void restartConnection();
  void startConnection();
  void attemptReconnectWithBackoff();
  void scheduleReconnect(double delaySeconds, std::function<void()> action);
  void setStateSerialized(QUICRelayState state);
  const platform::KeyValueStore& userDefaults() const;
  // Cancels the platform path's connection, streams and coroutines and
  // clears their fields.
  void teardownPlatformObjects();
  // The start of every attempt, platform or native: the last one's retry
  // schedule cleared (and its start timer cancelled when
  // `cancelStartTimer`), a new generation, then `connecting`. Returns the
  // attempt's generation.
  std::int64_t beginAttempt(bool cancelStartTimer);
  // With lock_ held.
  RelayAddress relayAddressLocked() const;
  // With lock_ held: the session's send counters start from zero, no
  // persistent media stream is ready, and records go to `relayVersion`.
  void resetSendStateLocked(std::uint8_t relayVersion);
  // With lock_ held: no native backend drives the connection any more; its
  // bridges (and a leftover of the other's) come back to be released.
  NativeBridges takeNativeBridgesLocked();
  // With lock_ held, when the session stops or restarts: the attempt's
  // timers and retry schedule go, its generation moves on, every backend is
  // let go and the next start takes the highest version allowed again.
  NativeBridges endAttemptLocked();

  // --- platform connections (quic_relay_connections.cpp) ---
  void startConnectionV1();
  void startConnectionV2(std::uint8_t version);
  // The start shared by every version: a new generation, the state, the
  // counters zeroed. Returns the attempt's generation.
  std::int64_t beginPlatformAttempt(std::uint8_t version);
  bool refuseUnencodableAuth(std::int64_t generation);
  void spawnAttemptTask(std::function<asio::awaitable<void>()> body);
  static asio::awaitable<void> runAttempt(Weak weak, std::shared_ptr<QUICRelayDialer> dialer, std::uint8_t version,
                                          std::int64_t generation);
  void adoptConnection(const std::shared_ptr<platform::quic::QuicConnection>& connection, std::uint8_t version,
                       std::int64_t generation);
  static asio::awaitable<void> watchConnection(Weak weak, std::shared_ptr<platform::quic::QuicConnection> connection,
                                               std::uint8_t version, std::int64_t generation);
  void connectionFailed(std::uint8_t version, const std::string& error, std::int64_t generation);
  void versionFailed(std::uint8_t version, const std::string& what, std::int64_t generation);
  void scheduleV2ConnectionTimeout(std::uint8_t version, std::int64_t generation);
  static asio::awaitable<void> sendAuthMessage(Weak weak, std::shared_ptr<platform::quic::QuicStream> stream,
                                               std::uint8_t version, std::int64_t generation);
  void authenticated(std::shared_ptr<platform::quic::QuicStream> stream, std::uint8_t version, std::int64_t generation);
  void rejectedV1(std::int64_t generation);
  static asio::awaitable<void> startPersistentMediaStream(Weak weak, std::int64_t generation);
  void fallbackToV2(const std::string& reason, std::int64_t generation);
  void fallbackToV1(const std::string& reason, std::int64_t generation);

  // --- sending (quic_relay_sending.cpp) ---
  bool sendPrepared(std::vector<std::uint8_t> buffer);
  void writeRecord(PlatformSend send, Carrier carrier);
  void sendOneShot(PlatformSend send);
  void writeOneShot(const std::shared_ptr<platform::quic::QuicStream>& stream, PlatformSend send);
  static asio::awaitable<void> drainOneShotBacklog(Weak weak);
  void finishSend(const std::optional<VideoSendFailure>& failure,
                  const std::expected<void, platform::quic::QuicError>& result, std::int64_t generation);
  void completeFrameSend(const std::optional<platform::quic::QuicError>& error, std::int64_t generation);
  static asio::awaitable<void> drainHeartbeat(Weak weak, std::shared_ptr<platform::quic::QuicStream> stream,
                                              std::int64_t generation);
  static asio::awaitable<void> drainDatagrams(Weak weak, std::shared_ptr<platform::quic::QuicConnection> connection,
                                              std::int64_t generation);
  void sendWarmupBurst(std::shared_ptr<platform::quic::QuicStream> stream, std::int64_t generation);

  // --- native backends (quic_relay_native_backends.cpp) ---
  QUICRelayNativePublisherBackend choosePreferredBackend() const;
  // The start shared by both backends: a new generation, the state, the
  // platform objects and counters cleared, the other backend's bridge let
  // go. Returns the attempt's generation.
  std::int64_t beginNativeAttempt(QUICRelayNativePublisherBackend backend);
  void startConnectionNativeTransportCore();
  void handleNativeTransportCoreState(NativeTransportState state, NativeTransportMode mode,
                                      const std::optional<std::string>& reason, std::int64_t generation);
  void handleNativeTransportCoreEvent(const NativeTransportEvent& event, std::int64_t generation);
  void dispatchNativeTransportCoreEvent(const NativeTransportEvent& event);
  void startConnectionNativeRelayPublisher();
  void handleNativeRelayState(QUICRelayState state, const std::optional<std::string>& reason, std::int64_t generation);
  void scheduleNativeConnectTimeout(QUICRelayNativePublisherBackend backend, std::int64_t generation);
  // Marks the native connection up: the timer goes, the attempt count resets.
  void nativeConnected(QUICRelayNativePublisherBackend backend);
  void handleNativePublisherFailure(const std::string& reason, std::int64_t generation);
  // The relay's QUIC endpoint for the libraries: "quic://host:port" (a
  // scheme without a default port, so port 443 survives their parsing).
  std::string nativeRelayURLString() const;
  // Handlers cleared first, so their own "disconnected" does not come back.
  static void releaseNativeBridges(NativeBridges bridges);
  // The record through the active native backend, or nothing when none
  // drives the attempt (the platform path takes it). Unlocks `lock` before
  // calling the bridge.
  std::optional<bool> sendNative(std::span<const std::uint8_t> record, std::unique_lock<std::mutex>& lock);

  // Fixed at creation.
  // The network loop, shared with the libraries' handlers: a handler that
  // runs while the transport goes must still find the loop it posts to.
  // (The transport's own queue, or a loop the options lend, not owned.)
  std::shared_ptr<platform::RunLoop> loopHold_;
  platform::RunLoop* loop_ = nullptr;
  std::shared_ptr<spdlog::logger> logger_;
  QUICRelayTransportOptions options_;
  std::unique_ptr<platform::KeyValueStore> noUserDefaults_;  // when none were given
  QUICRelayNativePublisherBackend preferredBackend_ = QUICRelayNativePublisherBackend::disabled;
  bool preferRelayV3_ = false;
  bool preferRelayV2_ = false;

  // Network loop only.
  std::map<platform::Uuid, std::function<void(QUICRelayState)>> stateObservers_;
  std::shared_ptr<QUICRelayDialer> dialer_;
  std::shared_ptr<platform::quic::QuicConnection> connection_;  // v1 connection, or the v2/v3 group
  std::shared_ptr<platform::quic::QuicStream> authStream_;      // v1: the only stream
  std::shared_ptr<platform::quic::QuicStream> persistentMediaStream_;
  std::vector<platform::Task<void>> attemptTasks_;
  std::deque<PlatformSend> oneShotBacklog_;
  bool oneShotDrainRunning_ = false;
  std::unique_ptr<NetworkPathMonitor> pathMonitor_;
  std::uint64_t heartbeatCount_ = 0;

  mutable std::mutex lock_;
  // Guarded by lock_:
  QUICRelayState state_ = QUICRelayState::disconnected;
  std::function<void(QUICRelayState)> onStateChange_;
  std::function<void()> onReconnected_;
  std::function<void()> onRecoveryKeyframeRequired_;
  std::function<void(std::uint8_t)> onViewerKeyframeRequested_;
  VideoSendFailedHandler onVideoSendFailed_;
  bool groupActive_ = false;  // a v2/v3 connection is held
  bool persistentMediaReady_ = false;
  std::uint8_t activeRelayVersion_ = 1;
  bool nativeRelayActive_ = false;
  QUICRelayNativePublisherBackend activeNativeRelayBackend_ = QUICRelayNativePublisherBackend::disabled;
  std::shared_ptr<NativeTransportCoreAdapter> nativeTransportPublisher_;
  std::shared_ptr<QUICRelayLibraryPublisher> nativeRelayPublisher_;
  std::optional<std::string> nativeRelayFallbackReason_;
  std::uint64_t nativeConnectAttemptsTotal_ = 0;
  std::string relayHost_;  // as the URL gives it; IPv6 without brackets
  std::uint16_t relayPort_ = 0;
  std::string token_;
  std::string roomName_;
  std::uint64_t framesSent_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t backpressureDrops_ = 0;
  std::optional<platform::MonotonicClock::time_point> connectTime_;
  int pendingSends_ = 0;
  int sendErrorCount_ = 0;
  bool triedRelayV3Fallback_ = false;
  bool triedRelayV2Fallback_ = false;
  int reconnectAttempt_ = 0;
  ReconnectBackoff backoff_{};  // its config from the options
  bool hasConnectedThisSession_ = false;
  platform::TimerHandle reconnectWorkItem_;
  QUICRelayRetrySchedule reconnectSchedule_;
  platform::TimerHandle connectionTimeoutWorkItem_;
  std::int64_t connectionGeneration_ = 0;
};

}  // namespace qel::transport
