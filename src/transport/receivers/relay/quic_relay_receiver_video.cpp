// Video chunks to delivered access units: parse, reassemble, deliver in
// frame-id order (parking frames that arrive ahead of a missing one for a
// short window), and wait for a keyframe whenever continuity is lost,
// asking the sender for one every 500 ms (at most nine requests an
// episode) and the owner through onKeyframeNeeded. The receiver never skips
// a missing frame: a hole the window does not close ends in a keyframe wait.
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {
namespace {

using Disposition = QUICRelayVideoReassemblyDisposition;

constexpr std::uint8_t kReverseControl = 0x06;
constexpr std::uint8_t kKeyframeRequest = 0x0A;

}  // namespace

// Filters a chunk by age, then by the keyframe wait, and only then lets it into reassembly. The
// cheap checks come first so that chunks with no use take no buffer space.
void QUICRelayReceiver::Impl::parseVideoFrame(const Bytes& record) {
  auto chunk = parseRelayVideoChunk(record, videoReassembly_.limits());
  if (!chunk) {
    log_->debug("QUIC relay receiver dropped invalid video packet: {}", chunk.error().description());
    return;
  }
  const std::uint32_t frameId = chunk->header.frameId;
  if (lastDeliveredVideoFrameId_ && !relayFrameIdIsNewer(frameId, *lastDeliveredVideoFrameId_)) return;
  // A parked frame is already complete; a duplicate chunk of it would otherwise go back into
  // reassembly.
  if (!videoReorderBuffer_.empty() && videoReorderBuffer_.contains(frameId)) return;
  // Taken before the keyframe check, so a request caused by a chunk that is itself dropped still
  // names the current stream.
  videoStreamId_ = chunk->header.streamId;
  const bool accepted =
      !waitingForKeyframe_ || chunk->header.isKeyFrame() || videoReassembly_.hasPartialKeyframe(frameId);
  if (!accepted) {
    // Counts a frame once, not once per chunk: 12 chunks of one unwanted frame add 1 while its id
    // stays in this bounded list.
    if (std::ranges::find(recentlyDroppedFrameIDs_, frameId) != recentlyDroppedFrameIDs_.end()) return;
    if (recentlyDroppedFrameIDs_.size() >= QUICRelayReceiverLimits::recentlyDroppedLimit) {
      recentlyDroppedFrameIDs_.pop_front();
    }
    recentlyDroppedFrameIDs_.push_back(frameId);
    addDroppedWaitingFrames(1);
    requestKeyframeWhileWaiting("waiting_for_keyframe");
    return;
  }
  auto outcome =
      videoReassembly_.insert(*chunk, clocks_.monotonicNow(), platform::durationFromSeconds(partialFrameTimeout_));
  // FEC is tried only after a chunk that was merely stored. The lookup hands out views of stored
  // chunks and holds the receiver weakly, so the callback does not extend its life.
  if (outcome.disposition == Disposition::stored) {
    const std::weak_ptr<Impl> weak = weak_from_this();
    auto rebuilt = videoFECDecoder_->attemptRSRecovery(
        frameId, chunk->header.totalChunks,
        [weak](std::uint32_t id, std::int64_t index) -> std::optional<std::span<const std::uint8_t>> {
          const auto self = weak.lock();
          if (!self) return std::nullopt;
          return self->videoReassembly_.storedChunk(id, index);
        });
    applyRecoveredVideoChunks(std::move(rebuilt));
  }
  handleVideoReassemblyOutcome(outcome, false);
}

// Losses are handled before the completed frame. If one outcome carries both, a completed delta
// frame then meets the keyframe wait, while a completed keyframe ends it at once.
void QUICRelayReceiver::Impl::handleVideoReassemblyOutcome(const QUICRelayVideoReassemblyOutcome& outcome,
                                                           bool recoveredByFEC) {
  std::uint64_t stale = 0;
  for (const std::uint32_t id : outcome.droppedFrameIDs) {
    // A dropped partial frame matters only if it is newer than the last delivery: with 100
    // delivered, dropping 99 and 101 counts 1. Before the first delivery every dropped id counts.
    if (!lastDeliveredVideoFrameId_ || relayFrameIdIsNewer(id, *lastDeliveredVideoFrameId_)) ++stale;
  }
  const bool rejected = outcome.disposition == Disposition::rejected;
  const std::string errorText = rejected && outcome.error ? outcome.error->description() : std::string();
  if (stale > 0) {
    stalePartialFramesDropped_ += stale;
    enterKeyframeWait(rejected ? "invalid_partial_frame: " + errorText : "expired_or_pressured_partial_frame");
  }
  if (rejected) log_->debug("QUIC relay receiver rejected video reassembly: {}", errorText);
  if (outcome.frame) handleCompletedVideoFrame(*outcome.frame, recoveredByFEC);
}

void QUICRelayReceiver::Impl::handleCompletedVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC) {
  const std::uint32_t id = frame.frameId;
  if (lastDeliveredVideoFrameId_ && !relayFrameIdIsNewer(id, *lastDeliveredVideoFrameId_)) return;
  // With 41 delivered, 42 is no gap and 43 is one. Before the first delivery there is no gap.
  const bool gap = lastDeliveredVideoFrameId_ && id != relayFrameIdNext(*lastDeliveredVideoFrameId_);
  if (waitingForKeyframe_ && !frame.isKeyFrame && !videoReassembly_.hasPartialKeyframe(id)) {
    addDroppedWaitingFrames(1);
    return;
  }
  // A keyframe may jump over missing frames because it starts decoding afresh. A delta frame must
  // directly follow the last delivery, otherwise it is parked below.
  if (frame.isKeyFrame || (!waitingForKeyframe_ && !gap)) {
    deliverVideoFrame(std::move(frame), recoveredByFEC);
    drainReorderBuffer();
    return;
  }
  if (!videoReorderBuffer_.insert(std::move(frame), recoveredByFEC, clocks_.monotonicNow())) {
    // The refused frame is counted here because enterKeyframeWait counts only those in the buffer.
    addDroppedWaitingFrames(1);
    enterKeyframeWait("video_reorder_capacity");
    return;
  }
  scheduleVideoReorderExpiry();
}

// Releases the unbroken run behind the last delivery. If 41 was last, 43 and 44 are parked and 42
// arrives, then 43 and 44 follow it and the loop stops at 45. The id advances in admitVideoFrame,
// which must therefore run before the next lookup.
void QUICRelayReceiver::Impl::drainReorderBuffer() {
  while (lastDeliveredVideoFrameId_) {
    auto entry = videoReorderBuffer_.takeFrame(relayFrameIdNext(*lastDeliveredVideoFrameId_));
    if (!entry) break;
    ++videoFramesReordered_;
    if (!admitVideoFrame(entry->frame.frameId, entry->frame.isKeyFrame)) continue;
    publishVideoFrame(std::move(entry->frame), entry->recoveredByFEC);
  }
  // What is still parked waits for its own deadline, measured again.
  scheduleVideoReorderExpiry();
}

// The gate before publishing: it alone advances lastDeliveredVideoFrameId_. A refusal can also
// start a keyframe wait, which empties the reorder buffer, so callers must not assume that parked
// frames survive a false result.
bool QUICRelayReceiver::Impl::admitVideoFrame(std::uint32_t frameId, bool isKeyFrame) {
  if (lastDeliveredVideoFrameId_) {
    const std::uint32_t last = *lastDeliveredVideoFrameId_;
    if (!relayFrameIdIsNewer(frameId, last)) return false;
    if (frameId != relayFrameIdNext(last) && !isKeyFrame) {
      addDroppedWaitingFrames(1);
      enterKeyframeWait("video_frame_gap last=" + std::to_string(last) + " now=" + std::to_string(frameId));
      return false;
    }
  }
  if (waitingForKeyframe_) {
    if (!isKeyFrame) {
      addDroppedWaitingFrames(1);
      enterKeyframeWait("waiting_for_keyframe");
      return false;
    }
    // After a reset waitingForKeyframe_ is set but no episode is active, so a first keyframe that
    // arrives before any loss or dropped frame is not counted as a recovery.
    if (keyframeWaitActive_) ++receiverKeyframeRecoveries_;
  } else if (!isKeyFrame) {
    lastDeliveredVideoFrameId_ = frameId;
    return true;
  }
  // Reached by keyframes only, whether or not a wait was on. Cancelling the retry also opens the
  // request throttle, so the next loss can ask again at once.
  waitingForKeyframe_ = false;
  keyframeWaitActive_ = false;
  recentlyDroppedFrameIDs_.clear();
  cancelKeyframeRequestRetry();
  videoReassembly_.removePartialFrames(frameId);
  videoReorderBuffer_.removeFrames(frameId);
  lastDeliveredVideoFrameId_ = frameId;
  return true;
}

void QUICRelayReceiver::Impl::deliverVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC) {
  if (!admitVideoFrame(frame.frameId, frame.isKeyFrame)) return;
  publishVideoFrame(std::move(frame), recoveredByFEC);
}

void QUICRelayReceiver::Impl::publishVideoFrame(QUICRelayReassembledVideoFrame frame, bool recoveredByFEC) {
  if (recoveredByFEC) ++videoFECRecoveredFrames_;
  {
    std::lock_guard lock(mutex_);
    // Must be tested before the increment: with path_.stream set, only the delivery that finds the
    // count at zero stamps the connection time.
    if (videoFramesDelivered_ == 0 && path_.stream) backoff_.connectedAt = clocks_.monotonicNow();
    ++videoFramesDelivered_;
  }
  core::ReceivedVideoFrame received;
  received.frameId = frame.frameId;
  received.isKeyframe = frame.isKeyFrame;
  received.timestampUs = frame.timestamp;
  received.streamId = videoStreamId_;
  received.data = core::makeSharedBytes(std::move(frame.data));
  // Sent after the lock is released, so a subscriber that calls back into the receiver does not
  // run into mutex_ held here.
  videoFrameReceived_.send(std::move(received));
}

void QUICRelayReceiver::Impl::addDroppedWaitingFrames(std::uint64_t count) {
  framesDroppedWaitingForKeyframe_ += count;
  receiverKeyframeWaitFrames_ += count;
}

// --- the gap deadline ----------------------------------------------------------------------------

void QUICRelayReceiver::Impl::cancelVideoReorderExpiry() {
  // Cancelling may be too late for a callback already queued. Such a callback carries the old
  // epoch, say 7 when this is now 8, and videoReorderExpiryFired ignores it.
  ++videoReorderTimerEpoch_;
  videoReorderExpiry_.cancel();
}

std::optional<QUICRelayReceiver::Impl::Clock::time_point> QUICRelayReceiver::Impl::videoReorderDeadline() const {
  const platform::Duration wait =
      waitingForKeyframe_ ? platform::durationFromSeconds(partialFrameTimeout_) : platform::Duration::zero();
  return videoReorderBuffer_.gapDeadline(wait);
}

void QUICRelayReceiver::Impl::scheduleVideoReorderExpiry() {
  // Must come before the epoch is captured below; cancelling afterwards would make the new timer
  // stale.
  cancelVideoReorderExpiry();
  const auto deadline = videoReorderDeadline();
  if (!deadline) return;
  const std::int64_t generation = currentGeneration();
  // An overdue deadline becomes a zero delay, so expiry still runs from the loop and not inside
  // the caller.
  const auto delay = std::max(platform::Duration::zero(), *deadline - clocks_.monotonicNow());
  videoReorderExpiry_ = net_.after(delay, [weak = weak_from_this(), generation, epoch = videoReorderTimerEpoch_] {
    if (const auto self = weak.lock()) self->videoReorderExpiryFired(generation, epoch);
  });
}

void QUICRelayReceiver::Impl::videoReorderExpiryFired(std::int64_t generation, std::uint64_t epoch) {
  if (!isCurrent(generation) || epoch != videoReorderTimerEpoch_) return;
  // Measured again because the parked frames or the wait flag may have changed since the timer was
  // set; a deadline that has moved later gets a new timer.
  const auto deadline = videoReorderDeadline();
  if (!deadline) return;
  if (clocks_.monotonicNow() >= *deadline) {
    ++videoReorderTimeouts_;
    enterKeyframeWait("video_frame_gap_timeout");
  } else {
    scheduleVideoReorderExpiry();
  }
}

// --- keyframe waits and requests ------------------------------------------------------------

void QUICRelayReceiver::Impl::enterKeyframeWait(const std::string& reason) {
  // Counted before the buffer is emptied: three parked frames add 3, and a repeated call with
  // nothing parked adds 0.
  addDroppedWaitingFrames(videoReorderBuffer_.count());
  cancelVideoReorderExpiry();
  videoReorderBuffer_.removeAll();
  waitingForKeyframe_ = true;
  requestKeyframeWhileWaiting(reason);
}

void QUICRelayReceiver::Impl::requestKeyframeWhileWaiting(const std::string& reason) {
  // The counter and the warning mark the start of an episode; later calls in the same episode go
  // only to the throttled request.
  if (!keyframeWaitActive_) {
    ++receiverKeyframeWaits_;
    keyframeWaitActive_ = true;
    log_->warn("QUIC relay receiver waiting for keyframe after {}", reason);
  }
  requestKeyframeIfDue(reason, currentGeneration());
}

void QUICRelayReceiver::Impl::requestKeyframeIfDue(const std::string& reason, std::int64_t generation) {
  // The handle doubles as the throttle: while it is set, further losses send nothing and do not
  // notify the owner.
  if (keyframeRequestRetry_) return;
  if (!isCurrent(generation)) return;
  if (!config_.requestsStreamKeyframes) {
    keyframeRequestRetry_ = platform::TimerHandle{};  // holds the throttle; never fires
    // Counted although no record goes to the sender; in this mode the owner's callback is the
    // whole request.
    ++keyframeRequestsSent_;
  } else {
    bool scheduleRetry = true;
    if (reason == "retry") {
      // The retry that exceeds the limit still sends its request but books no successor. With a
      // limit of 2, the first request and retries 1 and 2 each book another, and retry 3 is the
      // last. Any other reason restarts the count.
      scheduleRetry = ++keyframeRetryAttempts_ <= QUICRelayReceiverLimits::keyframeRetryLimit;
    } else {
      keyframeRetryAttempts_ = 0;
    }
    if (scheduleRetry) {
      keyframeRequestRetry_ =
          net_.after(QUICRelayReceiverLimits::keyframeRetryInterval, [weak = weak_from_this(), generation] {
            if (const auto self = weak.lock()) self->keyframeRequestRetryFired(generation);
          });
    }
    ++keyframeRequestsSent_;
    log_->debug("QUIC relay receiver requesting keyframe ({})", reason);
    const std::uint8_t request[] = {kReverseControl, kKeyframeRequest, videoStreamId_};
    sendReverseRecord(request, false, generation);
  }
  // The owner is told in both modes, on the main loop. The generation goes along so that a notice
  // overtaken by a new connection is discarded.
  main_.post([weak = weak_from_this(), generation] {
    if (const auto self = weak.lock()) self->notifyKeyframeNeeded(generation);
  });
}

void QUICRelayReceiver::Impl::keyframeRequestRetryFired(std::int64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != QUICRelayReceiverState::connected) return;
  }
  // Cleared first, since requestKeyframeIfDue returns at once while a handle is set.
  keyframeRequestRetry_.reset();
  requestKeyframeIfDue("retry", generation);
}

void QUICRelayReceiver::Impl::notifyKeyframeNeeded(std::int64_t generation) {
  if (!isCurrent(generation)) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(handlerMutex_);
    // Copied under the lock and called outside it, so the handler may replace itself without
    // deadlock.
    handler = onKeyframeNeeded_;
  }
  if (handler) handler();
}

void QUICRelayReceiver::Impl::cancelKeyframeRequestRetry() {
  if (keyframeRequestRetry_) keyframeRequestRetry_->cancel();
  keyframeRequestRetry_.reset();
}

void QUICRelayReceiver::Impl::clearKeyframeRequestThrottle() {
  // Runs on the network loop, where the retry timer fires, so the handle is not changed from the
  // caller's thread. The throttle therefore opens slightly after this returns.
  net_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->cancelKeyframeRequestRetry();
  });
}

void QUICRelayReceiver::Impl::resetVideoState(bool resetCounters) {
  cancelVideoReorderExpiry();
  cancelKeyframeRequestRetry();
  videoReorderBuffer_.removeAll();
  videoReassembly_.removeAll();
  // A new decoder ensures that no parity from the earlier stream is combined with new chunks.
  videoFECDecoder_ = std::make_unique<VideoFECDecoder>(clocks_);
  if (resetCounters) {
    videoFramesReordered_ = 0;
    videoReorderTimeouts_ = 0;
    stalePartialFramesDropped_ = 0;
    keyframeRequestsSent_ = 0;
    framesDroppedWaitingForKeyframe_ = 0;
    receiverKeyframeWaits_ = 0;
    receiverKeyframeWaitFrames_ = 0;
    receiverKeyframeRecoveries_ = 0;
    videoFECParityPacketsReceived_ = 0;
    videoFECRecoveredChunks_ = 0;
    videoFECRecoveredFrames_ = 0;
  }
  // Delivery must begin with a keyframe, but no episode is opened until a frame is dropped or
  // lost.
  waitingForKeyframe_ = true;
  keyframeWaitActive_ = false;
  recentlyDroppedFrameIDs_.clear();
  videoStreamId_ = 0;
  // Without this, a new stream that starts at lower ids would be discarded as old.
  lastDeliveredVideoFrameId_.reset();
}

}  // namespace qel::transport
