// The viewer's receiver of one programme over a hybrid transport: it owns
// the transport, turns the typed records the transport delivers into
// reassembled video frames (with forward error correction and a keyframe
// wait), recovered audio, stream descriptions, colour metadata and
// timecode, and publishes them through its subjects. It also reads the
// stream topics of the room (descriptions, colour, timecode, control).
//
//   auto receiver = HybridStreamReceiver::make(room, config, {.mainLoop = &mainLoop});
//   auto video = receiver->videoFrameReceived().subscribe([](const core::ReceivedVideoFrame& f) { ... });
//   receiver->setOnKeyframeNeeded([] { ... ask the streamer ... });
//   receiver->startReceiving();
//   receiver->bindStreamerPeer("streamer", false);
//   ...
//   receiver->stopReceiving();
//
// Trust: room-topic messages count only when they come from the streamer
// this receiver was bound to (acceptConnection or bindStreamerPeer); any
// other participant could otherwise change the viewer's colour processing
// and timecode or end its stream. They are dropped and counted
// (untrustedRoomMessagesDropped). The transport's records are the bound
// peer's by construction.
//
// Memory: partial frames hold what arrived, never what a header claims (a
// frame's buffer follows its bytes, bounded by its declared size); at most
// maxPartialFrames of them and maxPartialFrameBytes in all are kept, past
// which the oldest goes as an overflow.
//
// Threads: every member may be called from any thread but the parse queue
// (the owner's is usually the main loop). All receive state lives on the
// parse queue: transport records and room data hop to it, the audio flush
// timer runs on it, and the subjects and onStreamEnded fire on it.
// onKeyframeNeeded runs on the main loop, as does the keyframe request's
// publication. The owner's writes (isReceiving, the start time, the packet
// counters, the partial-frame timeout) and every counter read are relaxed
// atomics: they gate room data and feed statistics only. The synchronous
// reads (nativeReceiverTraceSnapshot, receiverPathMetrics) wait for one turn
// of the parse queue and must not be made on it. Owners call stopReceiving()
// before they let the receiver go: it does not stop the transport itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "core/media_frames.hpp"
#include "core/receiver_path_metrics.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/receivers/programme_side_records.hpp"
#include "transport/receivers/received_programme.hpp"
#include "transport/receivers/relay/native_receiver_trace_snapshot.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/wire/audio_frame.hpp"
#include "transport/wire/audio_packet_recovery_buffer.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/wire/partial_video_frame.hpp"
#include "transport/wire/recovered_transport_audio_frame.hpp"
#include "transport/wire/video_fec_decoder.hpp"

namespace qel::transport {

// What the receiver takes from its surroundings.
struct HybridStreamReceiverServices {
  // Where onKeyframeNeeded runs and keyframe requests are published; also
  // the transport's main loop unless `transport` names one. Required.
  platform::RunLoop* mainLoop = nullptr;
  // The parse queue; null: a queue of the receiver's own.
  std::shared_ptr<platform::RunLoop> parseQueue;
  // How the transport is made (its factory, path monitor and discovery).
  HybridP2PTransportOptions transport;
};

class HybridStreamReceiver final : public platform::room::RoomDelegate,
                                   public ReceivedProgramme,
                                   public std::enable_shared_from_this<HybridStreamReceiver> {
 public:
  static constexpr std::size_t maxPartialFrames =
      static_cast<std::size_t>(HybridStreamReceiverDefaults::maxPartialFrames);
  // The bytes all partial frames may reserve together, as on the relay path.
  static constexpr std::size_t maxPartialFrameBytes = 64 * 1024 * 1024;

  // Makes the transport from the room and configuration and hands its
  // records to this receiver; starts nothing of its own.
  static std::shared_ptr<HybridStreamReceiver> make(std::shared_ptr<platform::room::Room> room,
                                                    HybridTransportConfig config,
                                                    HybridStreamReceiverServices services);
  ~HybridStreamReceiver() override;
  HybridStreamReceiver(const HybridStreamReceiver&) = delete;
  HybridStreamReceiver& operator=(const HybridStreamReceiver&) = delete;

  // The transport, for its callbacks (onModeChange,
  // onTargetedDirectNegotiationStarted) and statistics.
  const std::shared_ptr<HybridP2PTransport>& transport() const { return transport_; }

  // --- lifecycle (the owner's thread)
  // Listens to the room's topics, resets the packet counters and the start
  // time, and queues a reset of the receive state.
  void startReceiving();
  // Stops listening, shuts the transport down and queues an audio reset;
  // video state stays until the next reset. Can be started again.
  void stopReceiving();
  void acceptConnection(const std::string& participantIdentity);
  // Re-arms the transport for the streamer, queues a reset of the receive
  // state (whatever forceReset is) and starts direct negotiation.
  void bindStreamerPeer(const std::string& participantIdentity, bool forceReset);
  void releaseStreamerPeer();
  void suppressDirectForSession();
  void setPartialFrameTimeout(double seconds);
  // Asks the streamer for a keyframe on the room's control topic; any thread.
  void requestKeyframe();

  // --- outputs
  platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() override { return videoFrameReceived_; }
  platform::Subject<AudioFrame>& audioFrameReceived() override { return audioFrameReceived_; }
  platform::Subject<StreamMetadata>& metadataReceived() override { return metadataReceived_; }
  platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() override { return colorMetadataReceived_; }
  platform::Subject<color::TimecodeMessage>& timecodeReceived() override { return timecodeReceived_; }
  platform::Subject<void>& streamEnded() override { return streamEnded_; }
  // Never publishes: this receiver does not number the streamer's stream.
  platform::Subject<std::uint64_t>& streamChanged() override { return streamChanged_; }
  void setOnStreamEnded(std::function<void()> handler);
  void setOnKeyframeNeeded(std::function<void()> handler);

  // --- statistics (any thread but the parse queue for the synchronous ones)
  NativeReceiverTraceSnapshot nativeReceiverTraceSnapshot() const;
  std::optional<core::ReceiverPathMetrics> receiverPathMetrics() const;
  // The last accepted stream description; waits for the parse queue.
  std::optional<StreamMetadata> metadata() const;
  double throughputMbps() const;
  HybridTransportMode mode() const { return transport_->mode(); }
  std::optional<TransportStats> stats() const { return transport_->stats(); }
  CandidateType candidateType() const;
  const std::shared_ptr<DiagnosticsCollector>& diagnosticsCollector() const {
    return transport_->diagnosticsCollector();
  }
  std::optional<platform::MonotonicClock::time_point> startTime() const;
  bool isReceiving() const { return isReceiving_.load(std::memory_order_relaxed); }
  bool useEditorialTopics() const { return useEditorialTopics_.load(std::memory_order_relaxed); }
  double partialFrameTimeout() const { return partialFrameTimeout_.load(std::memory_order_relaxed); }

  std::uint64_t videoPacketsReceived() const { return read(videoPacketsReceived_); }
  std::uint64_t videoFramesReceived() const { return read(videoFramesReceived_); }
  std::uint64_t audioPacketsReceived() const { return read(audioPacketsReceived_); }
  std::uint64_t bytesReceived() const { return read(bytesReceived_); }
  std::uint64_t framesDropped() const { return read(framesDropped_); }
  std::uint64_t untrustedRoomMessagesDropped() const { return read(untrustedRoomMessagesDropped_); }
  // Bytes reserved by partial frames now (parse queue's view, relaxed).
  std::uint64_t partialFrameBytes() const { return read(partialFrameBytesGauge_); }

  // The room's data: hops to the parse queue.
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;

 private:
  struct Private {};

 public:
  HybridStreamReceiver(Private, std::shared_ptr<platform::room::Room> room, HybridTransportConfig config,
                       HybridStreamReceiverServices services);

 private:
  using Bytes = std::vector<std::uint8_t>;
  using Counter = std::atomic<std::uint64_t>;

  // One frame being put together, keyed by its frame id. Later chunks are
  // not compared with the first one's header: only their index and payload
  // count.
  struct PartialFrame {
    PartialVideoFrame frame;
    std::uint64_t order = 0;  // creation order: breaks ties between equal ages
  };

  static std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
  static void bump(Counter& counter, std::uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }
  void install();
  // Runs `work` on the parse queue and returns its result to a caller on
  // another thread.
  template <class F>
  auto onParseQueue(F work) const -> decltype(work());
  std::uint64_t uptimeNanoseconds() const;

  // Queues a transport record for the parse queue; see install().
  void queueTransportRecord(std::span<const std::uint8_t> record);
  // Ends the batch records are being added to, so that a task posted next
  // runs after them and the records that follow run after it.
  void closeRecordBatch() const;

  // --- dispatch (parse queue)
  void handleTransportRecord(std::span<const std::uint8_t> record);
  void handleData(std::span<const std::uint8_t> data, const std::string& topic, bool fromBoundPeer);
  void handleSidebandRecord(std::span<const std::uint8_t> body);
  void resetReceiveState();
  void resetAudioState();

  // --- video (parse queue)
  void parseVideoData(std::span<const std::uint8_t> data);
  void handleFECRecord(std::span<const std::uint8_t> record);
  void applyRecoveredChunks(std::vector<VideoFECDecoder::RecoveredChunk> chunks);
  // Stores a chunk's payload in its frame; false when the frame refused it.
  bool storeChunk(PartialFrame& partial, std::int64_t chunkIndex, std::span<const std::uint8_t> payload);
  void retryFEC(std::uint32_t frameId, std::int64_t totalChunks);
  void completeFrame(std::uint32_t frameId, bool recoveredByFEC);
  void publishVideoFrame(Bytes data, std::uint32_t frameId, bool isKeyFrame, std::uint64_t timestampUs,
                         std::uint8_t streamId);
  bool shouldDeliverVideoFrame(std::uint32_t frameId, bool isKeyFrame);
  void enterKeyframeWait(const std::string& reason);
  void cleanupPartialFrames();
  // Removes partial frames, oldest first, while their bytes pass the limit;
  // `current` goes last.
  void enforcePartialFrameByteLimit(std::uint32_t current);
  void dropPartialFrame(std::uint32_t frameId, const char* reason);
  void erasePartialFrame(std::uint32_t frameId);
  std::optional<std::uint32_t> oldestPartialFrame(std::optional<std::uint32_t> excluding) const;
  VideoFECDecoder::ChunkProvider chunkLookup() const;
  VideoFECDecoder::TotalChunksProvider totalChunksLookup() const;

  // --- audio and side messages (parse queue)
  void handleAudioPacket(std::span<const std::uint8_t> record);
  void deliverAudioFrames(std::vector<RecoveredTransportAudioFrame> frames);
  void scheduleAudioReorderFlush();
  void flushAudioReorder(std::uint64_t generation);
  void handleOpusExtensionRecord(std::span<const std::uint8_t> record);
  void handleMetadata(std::span<const std::uint8_t> data);
  void handleColorMetadata(std::span<const std::uint8_t> data);
  void handleTimecode(std::span<const std::uint8_t> data);
  void handleControlMessage(std::span<const std::uint8_t> data);
  void runStreamEndedHandler();

  const std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<platform::room::Room> room_;
  platform::RunLoop& mainLoop_;
  std::shared_ptr<platform::RunLoop> parseQueue_;
  // Records the transport has handed over that the parse queue has not taken
  // yet, end to end in one buffer: a batch is one task and no allocation per
  // record.
  struct RecordBatch {
    Bytes bytes;
    std::vector<std::size_t> ends;  // each record's end in bytes
  };
  mutable std::mutex recordBatchLock_;
  mutable std::shared_ptr<RecordBatch> openRecordBatch_;
  std::shared_ptr<RecordBatch> spareRecordBatch_;  // guarded by recordBatchLock_  // guarded by recordBatchLock_
  const platform::Clocks& clocks_;
  std::shared_ptr<HybridP2PTransport> transport_;

  platform::Subject<core::ReceivedVideoFrame> videoFrameReceived_;
  platform::Subject<AudioFrame> audioFrameReceived_;
  platform::Subject<StreamMetadata> metadataReceived_;
  platform::Subject<color::ColorMetadataMessage> colorMetadataReceived_;
  platform::Subject<color::TimecodeMessage> timecodeReceived_;
  platform::Subject<void> streamEnded_;
  platform::Subject<std::uint64_t> streamChanged_;

  mutable std::mutex callbackLock_;
  std::function<void()> onStreamEnded_;     // callbackLock_
  std::function<void()> onKeyframeNeeded_;  // callbackLock_

  ProgrammeSideRecords sideRecords_{
      {colorMetadataReceived_, timecodeReceived_, streamEnded_}, logger_, [this] { runStreamEndedHandler(); }};

  // The streamer bound by acceptConnection or bindStreamerPeer, for the
  // room's thread.
  mutable std::mutex boundPeerLock_;
  std::optional<std::string> boundPeer_;  // boundPeerLock_

  // --- the owner's writes, read elsewhere
  std::atomic<bool> isReceiving_{false};
  std::atomic<bool> useEditorialTopics_{false};
  std::atomic<double> partialFrameTimeout_{HybridStreamReceiverDefaults::partialFrameTimeoutSeconds};
  // Nanoseconds on the monotonic clock; absent before the first start.
  std::atomic<std::int64_t> startTimeNs_;
  std::atomic<bool> hasStartTime_{false};

  // --- counters: reset by the owner's start (packets, bytes) or on the
  // parse queue, changed on the parse queue.
  Counter videoPacketsReceived_{0};
  Counter videoFramesReceived_{0};
  Counter audioPacketsReceived_{0};
  Counter bytesReceived_{0};
  Counter framesDropped_{0};
  Counter untrustedRoomMessagesDropped_{0};
  Counter partialFrameBytesGauge_{0};

  // --- parse queue state
  std::optional<StreamMetadata> metadata_;
  std::unordered_map<std::uint32_t, PartialFrame> partialFrames_;
  std::uint64_t nextPartialFrameOrder_ = 0;
  std::size_t partialFrameBytes_ = 0;  // reserved by every partial frame
  std::unique_ptr<VideoFECDecoder> videoFECDecoder_;
  AudioPacketRecoveryBuffer audioRecoveryBuffer_;
  OpusExtensionBuffer opusExtensionBuffer_;
  std::uint64_t audioPacketDurationUs_ = HybridStreamReceiverDefaults::audioPacketDurationUs;
  std::uint64_t audioReorderFlushGeneration_ = 0;
  bool audioReorderFlushScheduled_ = false;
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
  bool keyframeRequestPending_ = false;
  std::optional<std::uint32_t> lastDeliveredVideoFrameId_;
};

}  // namespace qel::transport
