// The receiver's lifecycle, its two inputs (the transport's records and the
// room's topics), the resets and the statistics.
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"

#include <cassert>
#include <chrono>
#include <future>
#include <type_traits>
#include <utility>

#include "transport/description/stream_topic.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {
namespace {

enum RecordType : std::uint8_t {
  videoChunkRecord = 1,
  audioRecord = 2,
  videoFECRecord = 3,
  sidebandRecord = 4,
  opusExtensionRecord = 8,
};

enum SidebandKind : std::uint8_t { metadataSideband = 1, colorSideband = 2, timecodeSideband = 3 };

std::shared_ptr<platform::RunLoop> ownParseQueue() {
  return std::shared_ptr<platform::RunLoop>(makeTransportQueue(TransportQueueRole::streamReceiverParse));
}

HybridP2PTransportOptions transportOptions(HybridStreamReceiverServices& services) {
  HybridP2PTransportOptions options = std::move(services.transport);
  if (!options.mainLoop) options.mainLoop = services.mainLoop;
  return options;
}

}  // namespace

std::shared_ptr<HybridStreamReceiver> HybridStreamReceiver::make(std::shared_ptr<platform::room::Room> room,
                                                                 HybridTransportConfig config,
                                                                 HybridStreamReceiverServices services) {
  auto receiver =
      std::make_shared<HybridStreamReceiver>(Private{}, std::move(room), std::move(config), std::move(services));
  receiver->install();
  return receiver;
}

HybridStreamReceiver::HybridStreamReceiver(Private, std::shared_ptr<platform::room::Room> room,
                                           HybridTransportConfig config, HybridStreamReceiverServices services)
    : logger_(transportLogger(TransportLoggerOwner::hybridStreamReceiver)),
      room_(std::move(room)),
      mainLoop_(*services.mainLoop),
      parseQueue_(services.parseQueue ? services.parseQueue : ownParseQueue()),
      clocks_(parseQueue_->clocks()),
      videoFECDecoder_(std::make_unique<VideoFECDecoder>(clocks_)),
      audioRecoveryBuffer_(AudioPacketRecoveryBuffer::defaultMaximumTrackedSequences,
                           AudioPacketRecoveryBuffer::defaultMaximumReorderDistance,
                           AudioPacketRecoveryBuffer::defaultReorderTimeoutNanoseconds) {
  transport_ = HybridP2PTransport::make(room_, std::move(config), transportOptions(services));
}

HybridStreamReceiver::~HybridStreamReceiver() {
  if (room_) room_->removeDelegate(this);
}

void HybridStreamReceiver::install() {
  // The transport's buffer is its own: the record is copied once, into the
  // open batch.
  transport_->onDataReceived = [weak = weak_from_this()](std::span<const std::uint8_t> record) {
    const auto self = weak.lock();
    if (!self || record.empty()) return;
    self->queueTransportRecord(record);
  };
}

void HybridStreamReceiver::queueTransportRecord(std::span<const std::uint8_t> record) {
  // A record joins the batch that is open, whose task has been posted and not
  // run yet; only the first record of a batch posts a task. The task holds
  // the receiver until it has run, so no record is lost to a release racing
  // with it.
  std::shared_ptr<RecordBatch> opened;
  {
    const std::lock_guard lock(recordBatchLock_);
    if (!openRecordBatch_) {
      // A drained batch's buffer is used again: it has grown to a burst's size.
      openRecordBatch_ = spareRecordBatch_ ? std::move(spareRecordBatch_) : std::make_shared<RecordBatch>();
      opened = openRecordBatch_;
    }
    auto& batch = *openRecordBatch_;
    batch.bytes.insert(batch.bytes.end(), record.begin(), record.end());
    batch.ends.push_back(batch.bytes.size());
  }
  if (!opened) return;
  parseQueue_->post([self = shared_from_this(), batch = std::move(opened)]() mutable {
    {
      // Records that come from here on start a batch of their own.
      const std::lock_guard lock(self->recordBatchLock_);
      if (self->openRecordBatch_ == batch) self->openRecordBatch_.reset();
    }
    const std::span<const std::uint8_t> bytes(batch->bytes);
    std::size_t begin = 0;
    for (const std::size_t end : batch->ends) {
      self->handleTransportRecord(bytes.subspan(begin, end - begin));
      begin = end;
    }
    batch->bytes.clear();
    batch->ends.clear();
    const std::lock_guard lock(self->recordBatchLock_);
    if (!self->spareRecordBatch_) self->spareRecordBatch_ = std::move(batch);
  });
}

void HybridStreamReceiver::closeRecordBatch() const {
  const std::lock_guard lock(recordBatchLock_);
  openRecordBatch_.reset();
}

// --- lifecycle ---------------------------------------------------------------------------------

void HybridStreamReceiver::startReceiving() {
  room_->addDelegate(weak_from_this());
  isReceiving_.store(true, std::memory_order_relaxed);
  startTimeNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.monotonicNow().time_since_epoch()).count(),
      std::memory_order_relaxed);
  hasStartTime_.store(true, std::memory_order_release);
  videoPacketsReceived_.store(0, std::memory_order_relaxed);
  audioPacketsReceived_.store(0, std::memory_order_relaxed);
  bytesReceived_.store(0, std::memory_order_relaxed);
  closeRecordBatch();
  parseQueue_->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->resetReceiveState();
  });
  logger_->info("Hybrid receiver started");
}

void HybridStreamReceiver::stopReceiving() {
  room_->removeDelegate(this);
  // disconnect(), the path monitor stopped, the transport gone from its room.
  transport_->shutdown();
  isReceiving_.store(false, std::memory_order_relaxed);
  closeRecordBatch();
  parseQueue_->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->resetAudioState();
  });
  logger_->info("Hybrid receiver stopped. Received {} video, {} audio packets", videoPacketsReceived(),
                audioPacketsReceived());
}

void HybridStreamReceiver::acceptConnection(const std::string& participantIdentity) {
  logger_->info("Ready to accept connection from: {}", participantIdentity);
  {
    const std::lock_guard lock(boundPeerLock_);
    boundPeer_ = participantIdentity;
  }
  transport_->waitForConnection(participantIdentity, false);
}

void HybridStreamReceiver::bindStreamerPeer(const std::string& participantIdentity, bool forceReset) {
  logger_->info("Binding Direct signaling to streamer {} reset={}", participantIdentity, forceReset);
  {
    const std::lock_guard lock(boundPeerLock_);
    boundPeer_ = participantIdentity;
  }
  transport_->waitForConnection(participantIdentity, forceReset);
  // Every (re)binding starts from clean video state and a keyframe wait.
  closeRecordBatch();
  parseQueue_->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->resetReceiveState();
  });
  transport_->startReceiverDirectNegotiation();
}

void HybridStreamReceiver::releaseStreamerPeer() {
  {
    const std::lock_guard lock(boundPeerLock_);
    boundPeer_.reset();
  }
  transport_->releaseSignalingPeer();
}

void HybridStreamReceiver::suppressDirectForSession() { transport_->suppressDirectForSession(); }

void HybridStreamReceiver::setPartialFrameTimeout(double seconds) {
  partialFrameTimeout_.store(seconds, std::memory_order_relaxed);
}

void HybridStreamReceiver::setOnStreamEnded(std::function<void()> handler) {
  const std::lock_guard lock(callbackLock_);
  onStreamEnded_ = std::move(handler);
}

void HybridStreamReceiver::setOnKeyframeNeeded(std::function<void()> handler) {
  const std::lock_guard lock(callbackLock_);
  onKeyframeNeeded_ = std::move(handler);
}

// --- inputs ----------------------------------------------------------------------------------

void HybridStreamReceiver::roomDidReceiveData(platform::room::Room&,
                                              const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                              std::span<const std::uint8_t> payload, const std::string& topic) {
  bool fromBoundPeer = false;
  if (sender) {
    const auto identity = sender->identity();
    const std::lock_guard lock(boundPeerLock_);
    fromBoundPeer = identity && boundPeer_ && *identity == *boundPeer_;
  }
  closeRecordBatch();
  parseQueue_->post([weak = weak_from_this(), data = Bytes(payload.begin(), payload.end()), topic, fromBoundPeer] {
    if (const auto self = weak.lock()) self->handleData(data, topic, fromBoundPeer);
  });
}

void HybridStreamReceiver::handleTransportRecord(std::span<const std::uint8_t> record) {
  const std::span<const std::uint8_t> bytes = record;
  switch (record.front()) {
    case videoChunkRecord: parseVideoData(bytes.subspan(1)); break;
    case audioRecord: handleAudioPacket(record); break;
    case videoFECRecord: handleFECRecord(record); break;
    case sidebandRecord: handleSidebandRecord(bytes.subspan(1)); break;
    case opusExtensionRecord: handleOpusExtensionRecord(record); break;
    default: break;
  }
}

void HybridStreamReceiver::handleSidebandRecord(std::span<const std::uint8_t> body) {
  if (body.empty()) return;
  const auto message = body.subspan(1);
  switch (body.front()) {
    case metadataSideband: handleMetadata(message); break;
    case colorSideband: handleColorMetadata(message); break;
    case timecodeSideband: handleTimecode(message); break;
    default: break;
  }
}

void HybridStreamReceiver::handleData(std::span<const std::uint8_t> data, const std::string& topic,
                                      bool fromBoundPeer) {
  if (!isReceiving()) return;
  // The room's family is learnt from any topic of it, whoever sent it.
  if (isEditorialTopic(topic)) useEditorialTopics_.store(true, std::memory_order_relaxed);

  void (HybridStreamReceiver::*handler)(std::span<const std::uint8_t>) = nullptr;
  if (topic == "qel/metadata" || topic == "editorial/metadata") {
    handler = &HybridStreamReceiver::handleMetadata;
  } else if (topic == "qel/color" || topic == "editorial/color") {
    handler = &HybridStreamReceiver::handleColorMetadata;
  } else if (topic == "qel/timecode" || topic == "editorial/timecode") {
    handler = &HybridStreamReceiver::handleTimecode;
  } else if (topic == "qel/control" || topic == "editorial/control") {
    handler = &HybridStreamReceiver::handleControlMessage;
  }
  if (!handler) return;
  if (!fromBoundPeer) {
    bump(untrustedRoomMessagesDropped_);
    return;
  }
  (this->*handler)(data);
}

// --- resets (parse queue) ----------------------------------------------------------------------

void HybridStreamReceiver::resetReceiveState() {
  partialFrames_.clear();
  partialFrameBytes_ = 0;
  partialFrameBytesGauge_.store(0, std::memory_order_relaxed);
  videoFECDecoder_ = std::make_unique<VideoFECDecoder>(clocks_);
  resetAudioState();
  framesDropped_.store(0, std::memory_order_relaxed);
  stalePartialFramesDropped_ = 0;
  keyframeRequestsSent_ = 0;
  receiverKeyframeWaits_ = 0;
  receiverKeyframeWaitFrames_ = 0;
  receiverKeyframeRecoveries_ = 0;
  framesDroppedWaitingForKeyframe_ = 0;
  videoFECParityPacketsReceived_ = 0;
  videoFECRecoveredChunks_ = 0;
  videoFECRecoveredFrames_ = 0;
  waitingForKeyframe_ = true;
  keyframeWaitActive_ = false;
  keyframeRequestPending_ = false;
  lastDeliveredVideoFrameId_.reset();
}

void HybridStreamReceiver::resetAudioState() {
  audioRecoveryBuffer_.reset();
  opusExtensionBuffer_.pending.clear();
  opusExtensionBuffer_.lastDeliveredSequence.reset();
  // Voids a pending flush timer: it finds another generation when it fires.
  ++audioReorderFlushGeneration_;
  audioReorderFlushScheduled_ = false;
}

// --- statistics -------------------------------------------------------------------------------

template <class F>
auto HybridStreamReceiver::onParseQueue(F work) const -> decltype(work()) {
  using Result = decltype(work());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  closeRecordBatch();
  parseQueue_->post([promise, &work] {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  const auto ready = [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // A loop driven by its caller (tests) is driven here. Any other runs on
  // its own thread, where waiting for it would never end.
  if (!parseQueue_->driveUntil(ready) && parseQueue_->isCurrent()) {
    assert(false && "a synchronous read on the parse queue");
    return work();
  }
  return future.get();
}

NativeReceiverTraceSnapshot HybridStreamReceiver::nativeReceiverTraceSnapshot() const {
  return onParseQueue([this] {
    NativeReceiverTraceSnapshot snapshot;
    snapshot.partialFrames = static_cast<std::int64_t>(partialFrames_.size());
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
    // Video is never reordered here: frames leave in frame-id order or not
    // at all.
    snapshot.videoFramesReordered = 0;
    snapshot.videoReorderTimeouts = 0;
    snapshot.pendingReorderedFrames = 0;
    return snapshot;
  });
}

std::optional<core::ReceiverPathMetrics> HybridStreamReceiver::receiverPathMetrics() const {
  const auto timing = transport_->directPathTiming();
  if (!timing) return std::nullopt;
  core::ReceiverPathMetrics metrics;
  metrics.route = core::ReceiverPathMetrics::Route::direct;
  metrics.roundTrip = timing->roundTrip();
  metrics.audioLossPercent = onParseQueue([this]() -> std::optional<double> {
    const std::uint64_t missing = audioRecoveryBuffer_.missing;
    const std::uint64_t delivered = audioRecoveryBuffer_.delivered;
    if (missing + delivered == 0) return std::nullopt;
    return static_cast<double>(missing) * 100.0 / static_cast<double>(missing + delivered);
  });
  return metrics;
}

std::optional<StreamMetadata> HybridStreamReceiver::metadata() const {
  return onParseQueue([this] { return metadata_; });
}

std::optional<platform::MonotonicClock::time_point> HybridStreamReceiver::startTime() const {
  if (!hasStartTime_.load(std::memory_order_acquire)) return std::nullopt;
  return platform::MonotonicClock::time_point(std::chrono::nanoseconds(startTimeNs_.load(std::memory_order_relaxed)));
}

double HybridStreamReceiver::throughputMbps() const {
  const auto since = startTime();
  if (!since) return 0;
  const double elapsed = std::chrono::duration<double>(clocks_.monotonicNow() - *since).count();
  if (!(elapsed > 0)) return 0;
  return static_cast<double>(bytesReceived()) * 8 / (elapsed * 1'000'000);
}

CandidateType HybridStreamReceiver::candidateType() const {
  const auto stats = transport_->stats();
  return stats ? stats->candidateType : CandidateType::unknown;
}

std::uint64_t HybridStreamReceiver::uptimeNanoseconds() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.monotonicNow().time_since_epoch()).count());
}

}  // namespace qel::transport
