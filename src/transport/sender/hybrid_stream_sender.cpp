/*
 * Runs the sending side of a stream: it starts and stops it, hands queued video frames to a
 * transmitter on a dedicated thread, and turns losses into keyframe requests. The sender, the
 * transport's mode callback and the send thread share one SendState under one lock, so that state
 * can outlive the sender. Start and stop each advance a stream generation, which tells a late
 * cleanup whether it still applies. Work on viewers is posted to the main loop, and the sender's
 * own event handlers run with the state lock released.
 */
#include "transport/sender/hybrid_stream_sender.hpp"

#include <asio/io_context.hpp>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

std::string modeName(HybridTransportMode mode) { return std::string(hybridTransportModeText(mode)); }

}  // namespace

// Built in two steps because the wiring uses weak_from_this, which is empty until a shared_ptr
// owns the sender; in the constructor, each callback would capture a pointer that never locks. A
// null room is accepted here, but startStream then throws.
std::shared_ptr<HybridStreamSender> HybridStreamSender::make(std::shared_ptr<platform::room::Room> room,
                                                             SenderConfig config,
                                                             std::shared_ptr<HybridP2PTransport> transport,
                                                             platform::RunLoop& mainLoop) {
  std::shared_ptr<HybridStreamSender> sender(
      new HybridStreamSender(std::move(room), config, std::move(transport), mainLoop));
  if (sender->room_) sender->room_->addDelegate(sender);
  sender->wireTransportCallbacks();
  return sender;
}

HybridStreamSender::HybridStreamSender(std::shared_ptr<platform::room::Room> room, SenderConfig config,
                                       std::shared_ptr<HybridP2PTransport> transport, platform::RunLoop& mainLoop)
    : room_(std::move(room)),
      transport_(std::move(transport)),
      logger_(transportLogger(TransportLoggerOwner::hybridStreamSender)),
      state_(std::make_shared<SendState>()),
      config_(config),
      topics_(TopicSet::forNamespace(config.topicNamespace())),
      mainLoop_(mainLoop),
      referenceRecovery_(std::make_shared<FanoutReferenceRecovery>()) {
  state_->audioPacketHistory.fecEnabled = config_.audioFEC();
}

HybridStreamSender::~HybridStreamSender() {
  // A loop still waiting ends at its next wake; it holds the state, not us.
  {
    const std::lock_guard lock(state_->lock);
    state_->sendLoopRunning = false;
  }
  state_->wake.release();
}

void HybridStreamSender::wireTransportCallbacks() {
  const std::weak_ptr<HybridStreamSender> weak = weak_from_this();
  // The wrapper records the mode even once the sender is gone, and keeps
  // calling the handler installed before it.
  transport_->onModeChange = [weak, state = state_, previous = std::move(transport_->onModeChange)](
                                 HybridTransportMode mode, const std::string& reason) {
    {
      // Recorded before either handler runs, so both find the new mode in place, and the lock is
      // released first so that a handler may call back into the sender.
      const std::lock_guard lock(state->lock);
      state->cachedTransportMode = mode;
    }
    if (previous) previous(mode, reason);
    if (const auto sender = weak.lock(); sender && sender->onModeChange) sender->onModeChange(mode, reason);
  };
  transport_->onRecoveryKeyframeRequired = [weak](std::uint64_t lostAtNs) {
    const auto sender = weak.lock();
    if (!sender) return;
    // Breaks only the relay chain of stream 0. The loss time lets the chain ignore a loss older
    // than its last admitted keyframe, and request spacing can also end this without a callback.
    if (sender->referenceRecovery_->markReferenceLost(0, ColourMediaDestinations::relay(), false, sender->uptimeNs(),
                                                      lostAtNs) &&
        sender->onKeyframeRequested) {
      sender->onKeyframeRequested();
    }
  };
  // The request's two fields belong to the main loop, where the viewers'
  // own requests are handled too.
  transport_->onViewerKeyframeRequested = [weak, loop = &mainLoop_](std::uint8_t) {
    loop->post([weak] {
      if (const auto sender = weak.lock()) sender->requestViewerKeyframe();
    });
  };
  transport_->onVideoSendFailed = [weak](const VideoSendFailure& failure, ColourMediaDestinations legs) {
    // The legs call this only for the attempt that is current when the send
    // fails, so there is nothing further to check under the send state.
    if (const auto sender = weak.lock()) sender->handleVideoSendFailure(failure, legs, [] { return true; });
  };
  transport_->onRelayFanoutDegraded = [weak, loop = &mainLoop_](const ColourRelayFanoutMetrics& metrics) {
    loop->post([weak, metrics] {
      if (const auto sender = weak.lock()) sender->handleRelayFanoutDegraded(metrics);
    });
  };
}

// Monotonic nanoseconds, the time base of the recovery chains. Warm-up uses the continuous clock
// in microseconds and startTime the wall clock, so values of the three must not be mixed.
std::uint64_t HybridStreamSender::uptimeNs() const {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(mainLoop_.clocks().monotonicNow().time_since_epoch())
          .count());
}

// --- lifecycle ---------------------------------------------------------------

asio::awaitable<void> HybridStreamSender::connectToViewer(std::string identity) {
  if (transport_->config().disableP2P) {
    logger_->info("P2P disabled, using {}", modeName(transport_->mode()));
    co_return;
  }
  logger_->info("Connecting to viewer: {}", identity);
  co_await transport_->connect(identity);
  logger_->info("Connected to viewer via {}", modeName(transport_->mode()));
}

asio::awaitable<void> HybridStreamSender::startStream(StreamMetadata metadata) {
  // Checked before anything changes, so a refused start leaves the viewers, counters and
  // generation as they were.
  if (!room_ || room_->connectionState() != platform::room::ConnectionState::connected) {
    throw P2PTransportFailure(P2PTransportError::notConnected);
  }
  cancelPendingViewerKeyframeRequest();
  connectedViewers.clear();
  colourViewerDeliveryPolicy = {};
  if (colourRelayRecoveryTask) colourRelayRecoveryTask->cancel();
  colourRelayRecoveryTask.reset();
  transport_->setRelayFanoutRequired(false);
  transport_->resetRelayFanoutMetrics();
  if (onViewerCountChanged) onViewerCountChanged(0);
  {
    // Chains and stream state restart under one hold of the lock, so handleVideoSendFailure, which
    // takes the same lock, sees both old or both new. The recovery locks nest inside this one;
    // taking them in the opposite order could deadlock.
    const std::lock_guard lock(state_->lock);
    referenceRecovery_->reset(config_.streamId());
    beginStreamLocked(metadata);
  }
  if (transport_->config().disableP2P && transport_->mode() == HybridTransportMode::disconnected) {
    transport_->connectRelayWithP2PDisabled();
  }
  {
    const std::lock_guard lock(state_->lock);
    state_->cachedTransportMode = transport_->mode();
  }
  // An exception from here ends the start before isStreaming is set and before a send loop is
  // started.
  co_await sendMetadata(metadata);
  const bool hostCandidate = transport_->activeCandidateType() == CandidateType::host;
  {
    const std::lock_guard lock(state_->lock);
    state_->isStreaming = true;
    if (config_.warmupPacing()) {
      state_->warmupBytesSent = 0;
      state_->warmupStartTime = std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(mainLoop_.clocks().continuousNow().time_since_epoch())
              .count());
      state_->warmupDisabled = hostCandidate;
    }
  }
  ensureSendLoop();
  auto bootstrap = bootstrapExistingViewers(metadata);
  co_await std::move(bootstrap);
  logger_->info("Stream started: {} via {}", metadata.name, modeName(transport_->mode()));
}

void HybridStreamSender::beginStreamLocked(const StreamMetadata& metadata) {
  SendState& s = *state_;
  ++s.streamGeneration;
  s.metadata = metadata;
  s.startTime = mainLoop_.clocks().wallNow();
  s.videoPacketsSent = s.audioPacketsSent = s.bytesSent = 0;
  s.videoEncodedBytesSent = s.videoProtectionBytesSent = s.videoRetransmitBytesSent = 0;
  s.videoFramesSent = 0;
  s.videoNAKsReceived = s.videoNAKChunksRequested = s.videoRetransmitChunksSent = 0;
  s.videoRetransmitChunksCacheMissed = s.videoRetransmitChunksExpired = 0;
  s.droppedFrameCount = 0;
  s.lastNAKFrameId.reset();
  s.lastNAKMissingChunkCount = 0;
  s.frameIdCounter = 0;
  s.lastVideoFrameIdSent.reset();
  s.lastKeyframeFrameIdSent.reset();
  // Both records compare frame ids, so they must go when the counter returns to 0. Were keyframe
  // 500 still recorded, a failure of the new frame 3 would give 3 - 500, a negative difference,
  // and be skipped as older than that keyframe.
  s.failedVideoFrameIds.clear();
  s.lastAcceptedKeyframeIds.clear();
  s.audioPacketHistory.nextSequenceNumber = 0;
  s.audioPacketHistory.previous.reset();
  s.streamEpochTimestamp.reset();
  s.audioEpochTimestamp.reset();
  s.consecutiveDropCount = 0;
  s.directSendLogCount = 0;
  s.pendingFrames.clear();
  s.videoSendInFlight = false;
  // Frame ids start again at 0: a chunk kept from the previous stream
  // would answer a retransmission request for the new stream's chunk.
  s.retransmitBuffer.clear();
}

// Restarts audio numbering and packet counts without beginStreamLocked: the generation, frame ids,
// pending frames and retransmit buffer stay as they are, and no metadata is sent.
void HybridStreamSender::armForRemoteDesktop() {
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    s.audioPacketHistory.nextSequenceNumber = 0;
    s.audioPacketHistory.previous.reset();
    s.audioEpochTimestamp.reset();
    s.isStreaming = true;
    s.startTime = mainLoop_.clocks().wallNow();
    s.videoPacketsSent = s.audioPacketsSent = s.bytesSent = 0;
    s.warmupDisabled = true;
    s.isRemoteDesktop = true;
  }
  ensureSendLoop();
  logger_->info("Sender armed for remote desktop (warm-up skipped) via {}", modeName(transport_->mode()));
}

// Works in two stages: what the send thread sees ends here under the lock, while viewers and
// transport are torn down later on the main loop by stopCleanup.
void HybridStreamSender::stopStream() {
  std::uint64_t video = 0;
  std::uint64_t audio = 0;
  std::uint64_t bytes = 0;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    referenceRecovery_->reset(config_.streamId());
    s.isStreaming = false;
    s.sendLoopRunning = false;
    s.pendingFrames.clear();
    s.videoSendInFlight = false;
    s.streamEpochTimestamp.reset();
    s.audioEpochTimestamp.reset();
    s.audioPacketHistory.nextSequenceNumber = 0;
    s.audioPacketHistory.previous.reset();
    video = s.videoPacketsSent;
    audio = s.audioPacketsSent;
    bytes = s.bytesSent;
    // The cleanup carries this number. If the stop makes it 4 and a new start makes it 5 before
    // the main loop runs the task, the two differ and the cleanup leaves the new stream alone.
    generation = ++s.streamGeneration;
  }
  state_->wake.release();
  mainLoop_.post([weak = weak_from_this(), generation] {
    if (const auto sender = weak.lock()) sender->stopCleanup(generation);
  });
  if (config_.autoResendOnJoin() && room_) room_->removeDelegate(this);
  logger_->info("Stream stopped. Video: {} packets, Audio: {} packets, Total: {} bytes", video, audio, bytes);
}

void HybridStreamSender::stopCleanup(std::uint64_t generation) {
  {
    // A start since the stop owns the viewers and the transport now.
    const std::lock_guard lock(state_->lock);
    if (state_->streamGeneration != generation) return;
  }
  cancelPendingViewerKeyframeRequest();
  if (colourRelayRecoveryTask) colourRelayRecoveryTask->cancel();
  colourRelayRecoveryTask.reset();
  connectedViewers.clear();
  colourViewerDeliveryPolicy = {};
  transport_->setRelayFanoutRequired(false);
  if (onViewerCountChanged) onViewerCountChanged(0);
  transport_->disconnect();
}

void HybridStreamSender::cancelPendingViewerKeyframeRequest() {
  if (pendingViewerKeyframeRequest) pendingViewerKeyframeRequest->cancel();
  pendingViewerKeyframeRequest.reset();
  ++viewerKeyframeDeferral_;
  nextViewerKeyframeRequest.reset();
}

// Does nothing when a loop is already marked as running; testing and setting the flag under one
// lock keeps two callers from both starting a thread. The live count rises here, so it includes a
// thread that has not run yet.
void HybridStreamSender::ensureSendLoop() {
  {
    const std::lock_guard lock(state_->lock);
    if (state_->sendLoopRunning) return;
    state_->sendLoopRunning = true;
    ++state_->liveSendLoops;
  }
  logger_->debug("Starting the video send loop on {}", kSendQueueLabel);
  // The thread holds the state and the sender only weakly, so a discarded
  // sender ends it with one wake; it is detached for that reason.
  std::thread([weak = weak_from_this(), state = state_] {
    pthread_setname_np(pthread_self(), kSendThreadName);
    SendState& s = *state;
    s.wake.acquire();
    std::unique_lock lock(s.lock);
    // Declared after the lock and so destroyed before it, which lowers the count while the lock is
    // still held, on the early return as well as at the normal end.
    const struct Ended {
      SendState& s;
      ~Ended() { --s.liveSendLoops; }  // with the lock held
    } ended{s};
    if (!s.sendLoopRunning) return;
    // One context for the thread's life: a frame's chunk coroutine runs in
    // it to completion, then it is restarted for the next.
    asio::io_context context;
    while (s.isStreaming) {
      bool transmitted = false;
      // One pass sends at most one frame and then waits for a wake, so a second queued frame stays
      // until the next release.
      if (!s.pendingFrames.empty()) {
        PendingFrame frame = std::move(s.pendingFrames.front());
        s.pendingFrames.pop_front();
        // Marks the time in which the frame has left the queue but is still being sent; the lock
        // is free then, and an empty queue alone would look idle.
        s.videoSendInFlight = true;
        lock.unlock();
        // The strong reference lives only in this block, while the lock is released. If it turns
        // out to be the last one, the destructor runs on this thread and takes the state lock,
        // which would deadlock if it were held here. The reference taken for onFrameTransmitted
        // follows the same rule.
        if (const auto sender = weak.lock()) {
          if (sender->pendingFrameTransmitter) {
            sender->pendingFrameTransmitter(std::move(frame));
          } else {
            sender->transmitPendingFrame(std::move(frame), context);
          }
        }
        lock.lock();
        s.videoSendInFlight = false;
        transmitted = true;
      }
      lock.unlock();
      if (transmitted) {
        if (const auto sender = weak.lock(); sender && sender->onFrameTransmitted) sender->onFrameTransmitted();
      }
      s.wake.acquire();
      lock.lock();
      if (!s.sendLoopRunning) break;
    }
  }).detach();
}

// --- admission and failures ---------------------------------------------------

bool HybridStreamSender::isBackpressured() const {
  std::size_t queued = 0;
  {
    const std::lock_guard lock(state_->lock);
    queued = state_->pendingFrames.size();
  }
  const ColourMediaDestinations available = transport_->availableMediaDestinations();
  if (!available.isEmpty() && queued < 2) {
    bool everyFull = true;
    if (available.contains(ColourMediaDestinations::direct())) {
      const auto direct = transport_->currentDirectTransport();
      // A null transport makes everyFull false, so a leg that is listed but has no transport
      // counts as having room.
      everyFull = everyFull && direct && direct->pendingSends() >= direct->maxPendingSends();
    }
    if (available.contains(ColourMediaDestinations::relay())) {
      const auto relay = transport_->currentRelayTransport();
      everyFull = everyFull && relay && relay->pendingSends() >= HybridP2PTransport::processRawPendingSendsLimit();
    }
    return everyFull;
  }
  if (queued >= 2 || !available.isEmpty()) return true;
  return transport_->isRawSendQueueSaturated();
}

// Breaks both legs' chains as an ordinary loss. Without a loss time, no earlier keyframe can
// cancel it, and a request swallowed by the spacing still leaves both chains waiting for a
// keyframe.
void HybridStreamSender::requestRecoveryKeyframe(std::uint8_t stream) {
  if (referenceRecovery_->markReferenceLost(stream,
                                            ColourMediaDestinations::direct() | ColourMediaDestinations::relay(), false,
                                            uptimeNs(), std::nullopt) &&
      onKeyframeRequested) {
    onKeyframeRequested();
  }
}

// A failure is recorded only after passing every filter, so one turned away can be judged afresh
// if reported again. shouldRecover runs with the state lock held and must not take it.
void HybridStreamSender::handleVideoSendFailure(const VideoSendFailure& failure, ColourMediaDestinations legs,
                                                const std::function<bool()>& shouldRecover) {
  bool requested = false;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    if (!s.isStreaming) return;
    // The legs fill the upper half and the frame id the lower: relay, raw value 2, with frame 7
    // gives 2 * 4294967296 + 7 = 8589934599. The same frame failing on direct has another key and
    // is handled separately.
    const std::uint64_t key = (std::uint64_t(legs.rawValue) << 32) | failure.frameId;
    if (std::ranges::find(s.failedVideoFrameIds, key) != s.failedVideoFrameIds.end()) return;
    if (shouldRecover && !shouldRecover()) return;
    const auto accepted = s.lastAcceptedKeyframeIds.find(std::uint16_t(legs.rawValue * 256 + failure.streamId));
    // Identifiers wrap: the failed frame precedes the accepted keyframe when
    // their 32-bit difference is negative.
    if (accepted != s.lastAcceptedKeyframeIds.end() && std::int32_t(failure.frameId - accepted->second) < 0) {
      return;
    }
    recordFailedVideoFrame(s, failure.frameId, legs);
    // Marked inside the lock, so the reset in stopStream cannot fall between the isStreaming check
    // and the new epoch. A lost keyframe counts as urgent and gets the shorter request spacing.
    requested =
        referenceRecovery_->markReferenceLost(failure.streamId, legs, failure.isKeyFrame, uptimeNs(), std::nullopt);
  }
  if (requested && onKeyframeRequested) onKeyframeRequested();
}

// --- statistics -----------------------------------------------------------------

TransportStatsSnapshot HybridStreamSender::transportStats() const {
  TransportStatsSnapshot snapshot;
  {
    const std::lock_guard lock(state_->lock);
    const SendState& s = *state_;
    snapshot.bytesSent = s.bytesSent;
    snapshot.videoEncodedBytesSent = s.videoEncodedBytesSent;
    snapshot.videoProtectionBytesSent = s.videoProtectionBytesSent;
    snapshot.videoRetransmitBytesSent = s.videoRetransmitBytesSent;
    snapshot.videoNAKsReceived = s.videoNAKsReceived;
    snapshot.videoNAKChunksRequested = s.videoNAKChunksRequested;
    snapshot.videoRetransmitChunksSent = s.videoRetransmitChunksSent;
    snapshot.videoRetransmitChunksCacheMissed = s.videoRetransmitChunksCacheMissed;
    snapshot.videoRetransmitChunksExpired = s.videoRetransmitChunksExpired;
    snapshot.retransmitBufferDepth =
        std::uint32_t(std::min<std::size_t>(s.retransmitBuffer.size(), std::numeric_limits<std::uint32_t>::max()));
    snapshot.lastNAKFrameId = s.lastNAKFrameId;
    snapshot.lastNAKMissingChunkCount = s.lastNAKMissingChunkCount;
    snapshot.videoPacketsSent = s.videoPacketsSent;
    snapshot.audioPacketsSent = s.audioPacketsSent;
    snapshot.videoFramesSent = s.videoFramesSent;
    snapshot.nextVideoFrameId = s.frameIdCounter;
    snapshot.lastVideoFrameIdSent = s.lastVideoFrameIdSent;
    snapshot.lastKeyframeFrameIdSent = s.lastKeyframeFrameIdSent;
    snapshot.droppedFrameCount = s.droppedFrameCount;
  }
  snapshot.retransmitBufferCapacity = std::uint32_t(SendState::kRetransmitCapacity);
  // Raised to at least 0 before the unsigned cast, as -1 would otherwise show as 4294967295.
  snapshot.rawPendingSends = std::uint32_t(std::max<std::int64_t>(transport_->rawPendingSends(), 0));
  snapshot.rawPendingSendBytes = transport_->rawPendingSendBytes();
  snapshot.rawPendingSendHighWater = transport_->rawPendingSendHighWater();
  snapshot.rawRelayConnectAttempts = transport_->rawRelayConnectAttempts();
  snapshot.rawBackpressureDrops = transport_->rawBackpressureDrops();
  snapshot.transportCarrier = std::string(transport_->transportCarrier());
  snapshot.transportEngine = std::string(transport_->transportEngine());
  snapshot.transportFallbackReason = transport_->transportFallbackReason();
  return snapshot;
}

// Expands to a guard and a return, so it has to be the whole body of a getter; the value is copied
// out before the guard releases the lock.
#define QEL_SENDER_READ(field)              \
  const std::lock_guard lock(state_->lock); \
  return state_->field

bool HybridStreamSender::isStreaming() const { QEL_SENDER_READ(isStreaming); }
std::uint64_t HybridStreamSender::bytesSent() const { QEL_SENDER_READ(bytesSent); }
std::uint64_t HybridStreamSender::videoPacketsSent() const { QEL_SENDER_READ(videoPacketsSent); }
std::uint64_t HybridStreamSender::audioPacketsSent() const { QEL_SENDER_READ(audioPacketsSent); }
std::uint64_t HybridStreamSender::videoFramesSent() const { QEL_SENDER_READ(videoFramesSent); }
std::uint64_t HybridStreamSender::droppedFrameCount() const { QEL_SENDER_READ(droppedFrameCount); }
std::optional<std::chrono::system_clock::time_point> HybridStreamSender::startTime() const {
  QEL_SENDER_READ(startTime);
}
std::optional<platform::MediaTime> HybridStreamSender::streamEpochTimestamp() const {
  QEL_SENDER_READ(streamEpochTimestamp);
}
std::uint64_t HybridStreamSender::consecutiveDropCount() const { QEL_SENDER_READ(consecutiveDropCount); }
bool HybridStreamSender::audioFECEnabled() const { QEL_SENDER_READ(audioPacketHistory.fecEnabled); }
#undef QEL_SENDER_READ

void HybridStreamSender::setConsecutiveDropCount(std::uint64_t count) {
  const std::lock_guard lock(state_->lock);
  state_->consecutiveDropCount = count;
}

void HybridStreamSender::setAudioFECEnabled(bool enabled) {
  const std::lock_guard lock(state_->lock);
  auto& history = state_->audioPacketHistory;
  // Setting the same value again returns before the reset, so it does not cost the next packet its
  // redundancy.
  if (history.fecEnabled == enabled) return;
  history.fecEnabled = enabled;
  // The next packet carries no redundancy from before the change.
  history.previous.reset();
}

// Gives the average since startTime, not a momentary rate: 12500000 bytes over 10 s are 100000000
// bits, or 10 Mbps. stopStream clears neither input, so after a stop the result falls as time
// passes.
double HybridStreamSender::currentBitrateMbps() const {
  std::uint64_t bytes = 0;
  std::optional<std::chrono::system_clock::time_point> start;
  {
    const std::lock_guard lock(state_->lock);
    bytes = state_->bytesSent;
    start = state_->startTime;
  }
  if (!start) return 0;
  const double elapsed = std::chrono::duration<double>(mainLoop_.clocks().wallNow() - *start).count();
  // The wall clock can be set back, so a zero or negative span gives 0 and not an infinite or
  // negative rate.
  return elapsed > 0 ? double(bytes) * 8 / (elapsed * 1'000'000) : 0;
}

}  // namespace qel::transport
