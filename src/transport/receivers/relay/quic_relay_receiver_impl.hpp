// The relay receiver's state and its paths, shared by the receiver's source
// files (one per path: state and reconnection, connection and
// authentication, inbound streams, reverse sends, video, audio and
// sideband, room data, path changes, the native core). Only those files
// include it.
//
// Threads. `mutex_` guards the fields under "Guarded by mutex_"; it is held
// only to read and write them: never while logging, calling a handler,
// publishing, touching a QUIC object or the native adapter, and no other
// lock is taken under it. The fields under "Network loop only" are touched
// only by work running on `net_`. QUIC objects belong to `net_`: they are
// created, used and cancelled there. Every closure the receiver schedules
// holds it weakly and the connection generation it belongs to, and does
// nothing once that generation is no longer current.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/relay_record_reader.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/timer_queue.hpp"
#include "transport/p2p/network_path_monitor.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/p2p/reconnect_backoff.hpp"
#include "transport/receivers/programme_side_records.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/receivers/relay/quic_relay_receiver_video_buffers.hpp"
#include "transport/receivers/relay/quic_relay_reverse_input_stream.hpp"
#include "transport/transport_error.hpp"
#include "transport/wire/audio_packet_recovery_buffer.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/description/stream_metadata_ordering.hpp"
#include "transport/wire/video_fec_decoder.hpp"

namespace qel::transport {

// Limits of the relay's framing and of what the receiver holds.
struct QUICRelayReceiverLimits {
  static constexpr std::size_t readBytes = 65'536;
  static constexpr std::size_t v1RecordBound = 16'777'215;  // the length's top byte is zero
  static constexpr std::size_t v2RecordBound = 16'777'241;  // 16 MiB plus a chunk header
  static constexpr std::size_t authWatchBytes = 4'096;
  // Relay-opened streams at once; credit comes back as each is released.
  static constexpr std::uint64_t maxRelayStreams = 128;
  // Bytes of unfinished one-shot records held at once; past it only the
  // oldest unfinished one-shot stream is read, so it can finish and free
  // its share, and flow control holds the relay back meanwhile.
  static constexpr std::size_t oneShotPendingBudget = 64u << 20;
  static constexpr std::size_t recentlyDroppedLimit = 32;
  static constexpr std::size_t fecBufferMaxSize = 32;
  static constexpr int keyframeRetryLimit = 7;
  static constexpr auto keyframeRetryInterval = std::chrono::milliseconds(500);
  static constexpr auto audioFlushInterval = std::chrono::milliseconds(12);
  static constexpr auto statsInterval = std::chrono::seconds(10);
  static constexpr auto keepAliveInterval = std::chrono::seconds(10);
  static constexpr std::int64_t nativeQueueCapacity = 1024;
};

class QUICRelayReceiver::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = platform::MonotonicClock;
  using StreamPtr = std::shared_ptr<platform::quic::QuicStream>;
  using ConnectionPtr = std::shared_ptr<platform::quic::QuicConnection>;

  Impl(QUICRelayReceiverConfiguration configuration, QUICRelayReceiverServices services);
  ~Impl();

  // --- public operations -----------------------------------------------------
  void connect(std::string relayURL, std::string token, std::string roomName);
  void updateSubscriberToken(std::string token);
  void disconnect();
  void startPathMonitorIfNeeded();
  std::optional<core::ReceiverPathMetrics> receiverPathMetrics();
  NativeReceiverTraceSnapshot traceSnapshot();
  std::string transportCarrier() const;
  double throughputMbps() const;
  template <class F>
  auto onNetwork(F&& work) -> decltype(work());

  // --- state, failures, reconnection -----------------------------------------
  void setState(QUICRelayReceiverState state, std::optional<std::int64_t> generation);
  void reportFailure(const QELTransportFailure& failure, std::optional<std::int64_t> generation);
  ProgrammeReconnectReason reconnectReason(const platform::quic::QuicError& error, std::int64_t generation,
                                           bool report);
  void attemptReconnect(std::int64_t generation, ProgrammeReconnectReason reason);
  void checkProgrammeTraffic(ProgrammeReconnectReason reason, ProgrammeRelayTraffic baseline);
  bool isCurrent(std::int64_t generation) const;
  std::int64_t currentGeneration() const;

  // --- connection and authentication -----------------------------------------
  struct PlatformPath {
    std::shared_ptr<QUICRelayReceiverDial> dial;
    ConnectionPtr quic;  // the v1 connection, or the v2 multiplexed connection
    StreamPtr stream;    // the v1 record stream, or the v2 auth stream
    bool multiplexed = false;
  };
  void startConnection(std::optional<ProgrammeReconnectReason> reason);
  std::int64_t beginConnectionAttempt(std::optional<ProgrammeReconnectReason> reason);
  // The start both versions share: a new generation, `connecting`, the last
  // path cancelled, the counters and media state reset, and the dial begun
  // with the version's settings; `dialled` takes the connection it makes.
  // The caller keeps the dial while the generation holds.
  using DialledHandler = void (Impl::*)(std::int64_t, const ConnectionPtr&);
  struct Dialling {
    std::int64_t generation = 0;
    std::shared_ptr<QUICRelayReceiverDial> dial;
  };
  Dialling beginDial(std::optional<ProgrammeReconnectReason> reason, std::uint8_t version,
                     platform::quic::QuicTransportSettings settings, DialledHandler dialled);
  void startConnectionV1(std::optional<ProgrammeReconnectReason> reason);
  void startConnectionV2(std::optional<ProgrammeReconnectReason> reason);
  void scheduleV1ConnectionTimeout(std::int64_t generation);
  // A dial's result: cancelled when its attempt has moved on, the version's
  // connection failure when it failed, else the connection for `dialled`.
  void dialFinished(std::int64_t generation, bool multiplexed, DialledHandler dialled,
                    std::expected<ConnectionPtr, platform::quic::QuicError> result);
  void v1Dialled(std::int64_t generation, const ConnectionPtr& connection);
  void v2Dialled(std::int64_t generation, const ConnectionPtr& connection);
  void installConnectionHandlers(const ConnectionPtr& connection, std::int64_t generation, bool multiplexed);
  void connectionFailed(std::int64_t generation, bool multiplexed, const platform::quic::QuicError& error);
  void v2Timeout(std::int64_t generation);
  void fallbackToV1(std::string reason, std::int64_t generation, ProgrammeReconnectReason cause);
  void sendAuthMessage(const StreamPtr& stream, std::uint8_t version, std::int64_t generation);
  void authReply(const StreamPtr& stream, std::uint8_t version, std::int64_t generation, Clock::time_point started,
                 std::expected<platform::quic::QuicReceived, platform::quic::QuicError> reply);
  void authFailed(std::uint8_t version, std::int64_t generation, std::string reason,
                  const platform::quic::QuicError& error);
  void watchV2AuthStream(const StreamPtr& stream, std::int64_t generation);
  void resetStreamState();
  static void cancelPath(PlatformPath& path);
  void cancelPathOnNetwork(PlatformPath path);

  // --- inbound streams and record dispatch -----------------------------------
  void handleGroupDatagram(std::int64_t generation,
                           std::expected<platform::quic::QuicDatagram, platform::quic::QuicError> datagram,
                           const ConnectionPtr& connection);
  void handleIncomingStream(const StreamPtr& stream, std::int64_t generation);
  void readV1Stream(const StreamPtr& stream, std::int64_t generation);
  bool processV1StreamChunk(std::span<const std::uint8_t> piece, bool isComplete, std::int64_t generation);
  void handleRelayRecord(Bytes record, std::size_t byteCount);
  void dispatchRelayRecord(const core::SharedBytes& record);
  void logRelayStatsIfDue();
  struct InboundStream;
  void readInbound(const std::shared_ptr<InboundStream>& inbound);
  void inboundRead(const std::shared_ptr<InboundStream>& inbound,
                   std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received);
  void endInbound(const std::shared_ptr<InboundStream>& inbound, bool cancel);
  void shareOneShotBytes(InboundStream& inbound, std::size_t pending);
  void resumePausedStreams();

  // --- reverse sends ---------------------------------------------------------
  bool sendReverseRecord(std::span<const std::uint8_t> record, bool coalescible,
                         std::optional<std::int64_t> generation);
  void sendAuthenticatedReverse(Bytes record, bool coalescible, const StreamPtr& stream, std::int64_t generation);
  void sendFramedReverse(const Bytes& record, const StreamPtr& stream, std::int64_t generation, bool motion);
  void recordReverseSendFailure(const std::string& text, std::optional<std::int64_t> generation);

  // --- video -----------------------------------------------------------------
  void parseVideoFrame(const Bytes& record);
  void handleVideoReassemblyOutcome(const QUICRelayVideoReassemblyOutcome& outcome, bool recoveredByFEC);
  void handleCompletedVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC);
  bool admitVideoFrame(std::uint32_t frameId, bool isKeyFrame);
  void deliverVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC);
  void publishVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC);
  void drainReorderBuffer();
  void scheduleVideoReorderExpiry();
  void cancelVideoReorderExpiry();
  void videoReorderExpiryFired(std::int64_t generation, std::uint64_t epoch);
  std::optional<Clock::time_point> videoReorderDeadline() const;
  void enterKeyframeWait(const std::string& reason);
  void requestKeyframeWhileWaiting(const std::string& reason);
  void requestKeyframeIfDue(const std::string& reason, std::int64_t generation);
  void keyframeRequestRetryFired(std::int64_t generation);
  void notifyKeyframeNeeded(std::int64_t generation);
  void clearKeyframeRequestThrottle();
  void cancelKeyframeRequestRetry();
  void resetVideoState(bool resetCounters);
  void addDroppedWaitingFrames(std::uint64_t count);

  // --- audio, FEC, sideband --------------------------------------------------
  void handleAudioRecord(const Bytes& record);
  void deliverAudioFrames(std::vector<RecoveredTransportAudioFrame> frames);
  void scheduleAudioReorderFlush();
  void audioReorderFlushFired(std::uint64_t generation);
  void storeAudioFrameForFEC(std::uint32_t sequence, std::uint64_t timestamp, const Bytes& payload);
  void handleOpusExtensionRecord(const Bytes& record);
  void handleFECRecord(const Bytes& record);
  void applyRecoveredVideoChunks(std::vector<VideoFECDecoder::RecoveredChunk> chunks);
  void recoverAudioFrameFromParity(const Bytes& record);
  void handleSidebandRecord(const Bytes& record);
  void acceptMetadata(std::span<const std::uint8_t> payload);
  void acceptRoomMetadata(std::span<const std::uint8_t> payload, const std::string& topic,
                          const std::optional<std::string>& role);
  void resetAudioAndFECState();
  void announceStreamChange();
  void logReplacedStreamOnce(const std::string& streamId);
  std::uint64_t nowNanoseconds() const;

  // --- path changes ----------------------------------------------------------
  void handleNetworkPathChange(const std::string& description);
  void reconnectAfterPathChange();

  // --- native core -----------------------------------------------------------
  void startNativeReceiver(const std::shared_ptr<NativeTransportCoreAdapter>& adapter, const std::string& relayURL,
                           const std::string& token, const std::string& roomName,
                           std::optional<ProgrammeReconnectReason> reason);
  void nativeState(const std::weak_ptr<NativeTransportCoreAdapter>& adapter, std::int64_t generation,
                   NativeTransportState state, const std::optional<std::string>& reason);
  void restartNativeWithToken(const std::weak_ptr<NativeTransportCoreAdapter>& adapter, std::string relayURL,
                              std::string token, std::string roomName);
  void fallbackFromNativeReceiver(const std::shared_ptr<NativeTransportCoreAdapter>& adapter, const std::string& reason,
                                  std::int64_t generation, ProgrammeReconnectReason cause);
  static void detachAdapter(const std::shared_ptr<NativeTransportCoreAdapter>& adapter);

  // --- constant after construction -------------------------------------------
  const QUICRelayReceiverConfiguration config_;
  platform::RunLoop& main_;
  const std::shared_ptr<platform::RunLoop> netHolder_;  // keeps the network loop as long as the receiver
  platform::RunLoop& net_;
  const platform::Clocks& clocks_;
  std::shared_ptr<QUICRelayReceiverDialer> dialer_;
  std::function<std::unique_ptr<NetworkPathMonitor>()> makePathMonitor_;
  std::function<std::shared_ptr<NativeTransportCoreAdapter>(NativeRelayQueuePolicy)> makeNativeAdapter_;
  std::optional<Environment> environment_;
  std::shared_ptr<const platform::KeyValueStore> userDefaults_;
  std::function<double()> unitDraw_;
  const bool preferRelayV2_;
  const std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<platform::room::RoomDelegate> roomDelegate_;

  platform::Subject<core::ReceivedVideoFrame> videoFrameReceived_;
  platform::Subject<AudioFrame> audioFrameReceived_;
  platform::Subject<StreamMetadata> metadataReceived_;
  platform::Subject<color::ColorMetadataMessage> colorMetadataReceived_;
  platform::Subject<color::TimecodeMessage> timecodeReceived_;
  platform::Subject<core::SharedBytes> rawFrameReceived_;
  platform::Subject<std::uint64_t> streamChanged_;
  // Never publishes: the relay carries no stream-ended record.
  platform::Subject<void> streamEnded_;
  // Unlogged, as the relay's sideband always was.
  ProgrammeSideRecords sideRecords_{{colorMetadataReceived_, timecodeReceived_, streamEnded_}, nullptr};

  // Guarded by handlerMutex_ (never held while a handler runs).
  mutable std::mutex handlerMutex_;
  std::function<void()> onKeyframeNeeded_;
  std::function<void(QUICRelayReceiverState)> onStateChange_;
  std::function<void(const QELTransportFailure&)> onFailure_;
  std::function<void(const std::string&)> onReverseSendFailure_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  QUICRelayReceiverState state_ = QUICRelayReceiverState::disconnected;
  std::optional<QELTransportFailure> latestFailure_;
  std::shared_ptr<QUICPathTiming> timing_;  // of the live platform connection
  PlatformPath path_;
  std::shared_ptr<NativeTransportCoreAdapter> nativeReceiver_;
  std::string relayURL_;
  std::string relayHost_;
  std::uint16_t relayPort_ = 0;
  std::string token_;
  std::string roomName_;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t videoFramesDelivered_ = 0;
  bool hasReceivedRawRecord_ = false;
  std::uint64_t bytesReceived_ = 0;
  std::uint8_t activeProtocolVersion_ = 0;
  std::uint64_t reverseFramesQueued_ = 0;
  std::uint64_t reverseSendFailures_ = 0;
  std::optional<std::string> lastReverseSendError_;
  std::optional<Clock::time_point> connectTime_;
  std::int64_t reconnectAttempt_ = 0;
  std::map<ProgrammeReconnectReason, std::int64_t> reconnectReasons_;
  bool hasStreamMetadata_ = false;
  ReconnectBackoff backoff_;
  bool hasConnectedThisSession_ = false;
  platform::TimerHandle reconnectWorkItem_;
  platform::TimerHandle connectionTimeoutWorkItem_;
  bool programmeSceneActive_ = true;
  std::unique_ptr<NetworkPathMonitor> pathMonitor_;
  std::int64_t generation_ = 0;
  QUICRelayReverseInputStream reverseInput_;
  bool triedRelayV2Fallback_ = false;
  AudioConfig audioConfig_;
  std::int64_t audioFramesPerPacket_ = 0;

  // Network loop only:
  native::RelayRecordReader v1Reader_{native::RelayRecordReader::Form::lengthPrefixed,
                                      QUICRelayReceiverLimits::v1RecordBound};
  std::map<std::uint32_t, std::pair<std::uint64_t, Bytes>> fecFrameBuffer_;
  std::deque<std::uint32_t> fecBufferKeys_;
  std::uint64_t fecRecoveries_ = 0;
  AudioPacketRecoveryBuffer audioRecoveryBuffer_;
  OpusExtensionBuffer opusExtensionBuffer_;
  std::uint64_t audioReorderFlushGeneration_ = 0;
  bool audioReorderFlushScheduled_ = false;
  std::unique_ptr<VideoFECDecoder> videoFECDecoder_;
  std::optional<Bytes> lastMetadataPayload_;
  StreamMetadataOrdering metadataOrdering_;
  std::optional<std::string> mediaStreamID_;
  // The stream number last published on streamChanged_ (0: none yet).
  std::uint64_t streamNumber_ = 0;
  // The audio numbering of the stream being followed: the last frame
  // delivered, kept across connections so that the first frame of a new
  // connection shows whether the publisher's audio went on or started over
  // (set while that first frame is awaited).
  std::optional<std::uint32_t> lastAudioSequence_;
  bool audioContinuityPending_ = false;
  // A new stream number was published without a description: the next
  // description of the current stream is published even if it repeats one.
  bool describeAgain_ = false;
  // Replaced streams whose return has been logged (at most
  // StreamMetadataOrdering::kReplacedStreamIdLimit, oldest first).
  std::deque<std::string> replacedStreamsLogged_;
  QUICRelayVideoReassemblyBuffer videoReassembly_;
  double partialFrameTimeout_ = 3.0;
  QUICRelayVideoReorderBuffer videoReorderBuffer_;
  platform::TimerHandle videoReorderExpiry_;
  std::uint64_t videoReorderTimerEpoch_ = 0;
  std::optional<platform::TimerHandle> keyframeRequestRetry_;  // present: further requests wait
  std::int64_t keyframeRetryAttempts_ = 0;
  std::uint8_t videoStreamId_ = 0;
  std::uint64_t videoFramesReordered_ = 0;
  std::uint64_t videoReorderTimeouts_ = 0;
  std::uint64_t stalePartialFramesDropped_ = 0;
  std::uint64_t keyframeRequestsSent_ = 0;
  std::uint64_t receiverKeyframeWaits_ = 0;
  std::uint64_t receiverKeyframeWaitFrames_ = 0;
  std::uint64_t receiverKeyframeRecoveries_ = 0;
  std::uint64_t framesDroppedWaitingForKeyframe_ = 0;
  std::uint64_t videoFECParityPacketsReceived_ = 0;
  std::uint64_t videoFECRecoveredChunks_ = 0;
  std::uint64_t videoFECRecoveredFrames_ = 0;
  bool waitingForKeyframe_ = true;
  bool keyframeWaitActive_ = false;
  std::deque<std::uint32_t> recentlyDroppedFrameIDs_;
  std::optional<std::uint32_t> lastDeliveredVideoFrameId_;
  Clock::time_point lastStatsLog_;
  std::uint64_t videoFramesSinceLog_ = 0;
  std::uint64_t audioFramesSinceLog_ = 0;
  // Unfinished one-shot records held, and the one-shot streams whose reading
  // waits for that total to fall (oldest first).
  std::size_t oneShotPendingBytes_ = 0;
  std::deque<std::weak_ptr<InboundStream>> pausedOneShots_;
  std::deque<std::weak_ptr<InboundStream>> unfinishedOneShots_;  // arrival order
};

// The network loop runs `work` and gives its result to a caller on another
// thread, or inline on the loop itself.
template <class F>
auto QUICRelayReceiver::Impl::onNetwork(F&& work) -> decltype(work()) {
  using Result = decltype(work());
  if (net_.isCurrent()) return work();
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  net_.post([promise, &work] {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace qel::transport
