/*
 * Keeps relay records in arrival order and decides, under one mutex, which to admit, evict or
 * expire. Sends and receives both start by purging what is too old, then change the deque and
 * republish the gauges from it. Losing dependent video sets a continuity flag that turns away
 * further dependent video until the chunks of a whole keyframe have been queued. Such a loss leads
 * to a keyframe request, held back by a second flag so that it is not repeated for each dropped
 * record. Recovery callbacks and receiver wake-ups run after the mutex is released.
 */
#include "media_aware_queue.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "queue_stats.hpp"

namespace qel::native::detail {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr std::string_view reasonQueueAge = "queue_age";
constexpr std::string_view reasonAwaitingKeyframe = "awaiting_keyframe";
constexpr std::string_view reasonQueueFull = "queue_full";
constexpr std::string_view reasonQueueBytes = "queue_bytes";

// Clamps instead of wrapping: a wrapped total would look small and pass the byte limits.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Stream in the high half, frame in the low 32 bits, so equal frame ids on two streams stay apart:
// stream 1, frame 5 gives 4294967301.
std::uint64_t frameKey(const ClassifiedFrame& info) {
  return (static_cast<std::uint64_t>(info.stream_id) << 32) | info.frame_id;
}

bool isKind(const ClassifiedFrame& info, QueuedMediaKind kind) { return info.kind == kind; }

// Kinds that only matter while fresh: a keyframe needing room and the age
// purge may discard them.
bool isExpendable(QueuedMediaKind kind) {
  return kind == QueuedMediaKind::audio || kind == QueuedMediaKind::timedAudio || kind == QueuedMediaKind::timecode ||
         kind == QueuedMediaKind::fecParity;
}

// Records admitted up to the hard limits: sideband values the picture cannot
// be shown correctly without, control records, and keyframes.
bool isPriority(const ClassifiedFrame& info) {
  return info.kind == QueuedMediaKind::streamMetadata || info.kind == QueuedMediaKind::colorMetadata ||
         info.kind == QueuedMediaKind::control || info.isKeyframeVideo();
}

// Only the newest value of these is worth sending.
bool isLatestValueKind(QueuedMediaKind kind) {
  return kind == QueuedMediaKind::streamMetadata || kind == QueuedMediaKind::colorMetadata ||
         kind == QueuedMediaKind::timecode;
}

}  // namespace

MediaAwareQueue::MediaAwareQueue(const RelayQueueConfig& config, std::shared_ptr<RelayQueueStats> stats,
                                 RelayQueueRecoveryCallback recovery, const platform::Clocks& clocks)
    : config_(config), stats_(std::move(stats)), recovery_(std::move(recovery)), clocks_(clocks) {}

// The steps build on each other: expiry first, then the continuity check, then evictions from the
// least to the most costly, and only then the admission test against the room that is left.
bool MediaAwareQueue::try_send(Frame frame, std::uint8_t queueClass) {
  if (closed()) return false;
  const std::uint64_t size = frame->size();
  const ClassifiedFrame info = classify_frame(*frame, queueClass);

  std::unique_lock lock(mutex_);
  // The check before the lock is only a shortcut. This one decides, because the receiver marks the
  // queue closed before it takes the mutex.
  if (closed()) {
    lock.unlock();
    frame.reset();
    return false;
  }
  // Read under the lock, so entries are stamped in queue order and the front one is the oldest;
  // the purge and the age gauge rely on that.
  const auto now = clocks_.monotonicNow();
  const PurgeResult purged = purge_and_count(now);
  // Only dependent video counts as a loss here; expired audio or timecode alone calls for no
  // keyframe.
  const bool ageLoss = purged.removedVideo > 0;

  // After a loss, video that depends on earlier pictures cannot be decoded
  // until a keyframe has gone through.
  if (continuityLost_.load(std::memory_order_acquire) && info.isNonKeyframeVideo()) {
    add(stats_->queueDrops, 1);
    add(stats_->queueDropsAwaitingKeyframe, 1);
    // Nothing of a keyframe has come since the request: it is asked for
    // again (a keyframe on its way, partly queued, is waited for).
    const auto sinceRequest = now.time_since_epoch() - std::chrono::nanoseconds(recoveryReportedAtNs_.load(relaxed));
    // Clearing the flag lets the report below go through again. A present tracker means that
    // chunks of a keyframe have been queued, so no repeat is made.
    if (!tracker_ && recoveryReported_.load(std::memory_order_acquire) && sinceRequest >= kRecoveryRepeatInterval) {
      recoveryReported_.store(false, std::memory_order_release);
    }
    update_queue_stats(now);
    lock.unlock();
    frame.reset();
    report_recovery_once(ageLoss ? reasonQueueAge : reasonAwaitingKeyframe);
    return false;
  }

  // The old value leaves before the limits are tested, so its room is free for the new one, which
  // joins at the back. These removals count as replacements, not as drops.
  if (isLatestValueKind(info.kind)) {
    const auto replaced = remove_where([&](const Entry& entry) { return entry.info.kind == info.kind; });
    add(stats_->queueLatestReplacements, replaced);
  }

  // Timed audio is the first to give way to any other kind. With a capacity of 4 and two video and
  // two timed audio records queued, a plain audio record does not fit (4 + 1 > 4); both timed
  // audio records go and it is admitted as the third.
  if (timedAudioCount_ > 0 && info.kind != QueuedMediaKind::timedAudio && !fits_soft(size)) {
    const auto shed = remove_where([](const Entry& entry) { return isKind(entry.info, QueuedMediaKind::timedAudio); });
    add(stats_->queueDropsFull, shed);
    add(stats_->queueDrops, shed);
  }

  const bool keyframe = info.isKeyframeVideo();
  // Runs only if shedding timed audio did not make enough room. Evicted dependent video marks the
  // loss before admission, so this keyframe's own chunks are tracked below and can end it.
  if (keyframe && !fits_soft(size)) {
    std::size_t deltas = 0;
    const auto evicted = remove_where([&](const Entry& entry) {
      if (entry.info.isNonKeyframeVideo()) {
        ++deltas;
        return true;
      }
      return isExpendable(entry.info.kind);
    });
    add(stats_->queueDropsFull, evicted);
    add(stats_->queueDrops, evicted);
    if (deltas > 0) {
      mark_continuity_lost();
      add(stats_->queueDropsPurgedDelta, deltas);
    }
  }

  // With a capacity of 8 and a hard capacity of 16, and bytes to spare, a ninth audio record is
  // refused while a control record is still taken, until 16 are queued.
  const bool admitted = fits_soft(size) || (isPriority(info) && fits_hard(size));
  if (admitted) {
    entries_.push_back(Entry{now, std::move(frame), info});
    queuedBytes_ = saturatingSum(queuedBytes_, size);
    if (info.kind == QueuedMediaKind::timedAudio) ++timedAudioCount_;
    add(stats_->framesQueued, 1);
    if (keyframe && continuityLost_.load(std::memory_order_acquire)) track_keyframe_chunk(info);
    update_queue_stats(now);
    lock.unlock();
    // A keyframe completed by this very record has already cleared the loss, and then nothing is
    // requested.
    if (ageLoss) ensure_recovery_reported(reasonQueueAge);
    wake_receiver();
    return true;
  }

  // Measured against the soft limit for priority records too. When both count and bytes are
  // exceeded, the drop is booked under bytes.
  const bool overBytes = over_soft_bytes(size);
  add(stats_->queueDrops, 1);
  add(overBytes ? stats_->queueDropsBytes : stats_->queueDropsFull, 1);
  std::string_view reason;
  if (info.isVideo()) {
    // A lost chunk breaks its picture and every picture after it: drop the
    // dependent video already queued and wait for a keyframe. A keyframe's
    // lost chunk also spends the request that brought it (the keyframe that
    // was to restore continuity cannot): ask once more per such picture, or
    // the pictures stall until the encoder's next keyframe of its own.
    if (info.isKeyframeVideo() && brokenKeyframe_ != frameKey(info)) {
      brokenKeyframe_ = frameKey(info);
      recoveryReported_.store(false, std::memory_order_release);
    }
    // The keyframe being collected can no longer be completed. An empty tracker also allows the
    // timed repeat of the request.
    tracker_.reset();
    const auto deltas = remove_where([](const Entry& entry) { return entry.info.isNonKeyframeVideo(); });
    add(stats_->queueDropsPurgedDelta, deltas);
    add(stats_->queueDrops, deltas);
    mark_continuity_lost();
    reason = overBytes ? reasonQueueBytes : reasonQueueFull;
  } else if (ageLoss) {
    // A refused record that is not video breaks no picture, so only a loss from the purge above is
    // reported.
    reason = reasonQueueAge;
  }
  update_queue_stats(now);
  lock.unlock();
  frame.reset();
  if (!reason.empty()) ensure_recovery_reported(reason);
  return false;
}

RecvStep MediaAwareQueue::recv_step() {
  RecvStep step;
  std::unique_lock lock(mutex_);
  const auto now = clocks_.monotonicNow();
  // Purging before taking the front keeps expired audio and dependent video from being handed out,
  // however long the receiver was away.
  const PurgeResult purged = purge_and_count(now);
  if (!entries_.empty()) {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    const auto size = entry.size();
    queuedBytes_ = queuedBytes_ > size ? queuedBytes_ - size : 0;
    if (entry.info.kind == QueuedMediaKind::timedAudio && timedAudioCount_ > 0) --timedAudioCount_;
    step.frame = std::move(entry.frame);
  } else {
    // Set only when nothing is left, so a closed queue is drained before its end is reported.
    step.closed = closed();
  }
  update_queue_stats(now);
  lock.unlock();
  if (purged.removedVideo > 0) ensure_recovery_reported(reasonQueueAge);
  return step;
}

void MediaAwareQueue::close_from_receiver() {
  mark_closed();
  // Taking the lock once waits for a send that passed its closed check before the mark; after that
  // no record can be added.
  const std::lock_guard lock(mutex_);
}

void MediaAwareQueue::mark_continuity_lost() { continuityLost_.store(true, std::memory_order_release); }

// For callers that have released the lock: a keyframe may have restored continuity meanwhile,
// which makes the request needless.
void MediaAwareQueue::ensure_recovery_reported(std::string_view reason) {
  if (!continuityLost_.load(std::memory_order_acquire)) return;
  report_recovery_once(reason);
}

void MediaAwareQueue::report_recovery_once(std::string_view reason) {
  bool expected = false;
  // The exchange lets one of several competing threads through. The flag is cleared by a completed
  // keyframe, a newly broken one or the repeat interval.
  if (!recoveryReported_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  recoveryReportedAtNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.monotonicNow().time_since_epoch()).count(), relaxed);
  add(stats_->queueRecoveryRequests, 1);
  if (recovery_) recovery_(reason);
}

std::size_t MediaAwareQueue::queued_count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t MediaAwareQueue::queued_bytes() const {
  const std::lock_guard lock(mutex_);
  return queuedBytes_;
}

MediaAwareQueue::PurgeResult MediaAwareQueue::purge_expired(platform::MonotonicClock::time_point now) {
  // The comparison is strict: with a limit of 100 ms, a record aged exactly 100 ms stays.
  const auto expired = [&](const Entry& entry) { return now - entry.enqueued_at > config_.max_age; };
  // The front entry is the oldest, so if it is still fresh, nothing needs scanning.
  if (entries_.empty() || !expired(entries_.front())) return {};

  // A picture is only decodable whole: once one of its chunks has expired,
  // its fresher chunks are useless too.
  std::unordered_set<std::uint64_t> expiredPictures;
  // A separate pass, since all expired pictures must be known before removal starts. With a 100 ms
  // limit, a picture with chunks aged 120 and 90 ms loses both.
  for (const auto& entry : entries_) {
    if (isKind(entry.info, QueuedMediaKind::videoChunk) && !entry.info.keyframe && expired(entry)) {
      expiredPictures.insert(frameKey(entry.info));
    }
  }
  PurgeResult result;
  result.removed = remove_where([&](const Entry& entry) {
    const auto& info = entry.info;
    bool remove = false;
    if (isKind(info, QueuedMediaKind::videoChunk) && !info.keyframe) {
      remove = expiredPictures.contains(frameKey(info));
    } else if (expired(entry)) {
      // Keyframes, stream and colour metadata and control records are not listed, so they stay
      // queued whatever their age.
      remove = (isKind(info, QueuedMediaKind::videoUndecoded) && !info.keyframe) ||
               isKind(info, QueuedMediaKind::audio) || isKind(info, QueuedMediaKind::timedAudio) ||
               isKind(info, QueuedMediaKind::timecode) || isKind(info, QueuedMediaKind::fecParity);
    }
    if (remove && info.isNonKeyframeVideo()) ++result.removedVideo;
    return remove;
  });
  return result;
}

// Call with the mutex held. The caller must request recovery itself after unlocking, as the
// callback may not run under the lock.
MediaAwareQueue::PurgeResult MediaAwareQueue::purge_and_count(platform::MonotonicClock::time_point now) {
  const PurgeResult purged = purge_expired(now);
  if (purged.removedVideo > 0) {
    mark_continuity_lost();
    add(stats_->queueDropsPurgedDelta, purged.removedVideo);
  }
  add(stats_->queueDropsExpired, purged.removed);
  add(stats_->queueDrops, purged.removed);
  return purged;
}

// Stores absolute values taken from the deque, so it must follow the changes made under the same
// lock.
void MediaAwareQueue::update_queue_stats(platform::MonotonicClock::time_point now) {
  const std::uint64_t depth = entries_.size();
  stats_->queueDepth.store(depth, relaxed);
  stats_->queueBytes.store(queuedBytes_, relaxed);
  raiseTo(stats_->queueHighWater, depth);
  raiseTo(stats_->queueBytesHighWater, queuedBytes_);
  std::uint64_t oldestMs = 0;
  if (!entries_.empty()) {
    const auto age = now - entries_.front().enqueued_at;
    if (age.count() > 0)
      oldestMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  }
  stats_->queueOldestAgeMs.store(oldestMs, relaxed);
  raiseTo(stats_->queueMaxObservedAgeMs, oldestMs);
}

// The predicate sees each entry once, in queue order, so callers may count inside it. Byte total
// and timed audio count are adjusted along with each removal; the mutex must be held.
template <class Predicate>
std::size_t MediaAwareQueue::remove_where(Predicate&& remove) {
  // One in-place pass that keeps the order of the rest.
  std::size_t removed = 0;
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (remove(*it)) {
      const auto size = it->size();
      queuedBytes_ = queuedBytes_ > size ? queuedBytes_ - size : 0;
      if (it->info.kind == QueuedMediaKind::timedAudio && timedAudioCount_ > 0) --timedAudioCount_;
      ++removed;
      continue;
    }
    // Until the first removal both positions coincide and nothing moves. Removing B from A B C D
    // shifts C and D forward, and the leftover tail is erased below.
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  entries_.erase(kept, entries_.end());
  return removed;
}

bool MediaAwareQueue::fits_soft(std::uint64_t size) const {
  // The added 1 is the incoming record: with a capacity of 4, three queued records leave room and
  // four do not.
  return entries_.size() + 1 <= config_.capacity && saturatingSum(queuedBytes_, size) <= config_.max_bytes;
}

bool MediaAwareQueue::fits_hard(std::uint64_t size) const {
  return entries_.size() + 1 <= config_.hard_capacity && saturatingSum(queuedBytes_, size) <= config_.hard_max_bytes;
}

bool MediaAwareQueue::over_soft_bytes(std::uint64_t size) const {
  return saturatingSum(queuedBytes_, size) > config_.max_bytes;
}

// Called only while continuity is lost. Chunks of a different keyframe start the collection
// afresh.
void MediaAwareQueue::track_keyframe_chunk(const ClassifiedFrame& info) {
  const bool sameFrame = tracker_ && tracker_->kind == info.kind && tracker_->stream_id == info.stream_id &&
                         tracker_->frame_id == info.frame_id && tracker_->total_chunks == info.total_chunks;
  if (!sameFrame) tracker_ = RecoveryTracker{info.kind, info.stream_id, info.frame_id, info.total_chunks, {}};
  auto& chunks = tracker_->chunks;
  const auto at = std::lower_bound(chunks.begin(), chunks.end(), info.chunk_index);
  // Indexes are kept sorted and distinct, so a repeated chunk does not count twice: of three
  // chunks, arrivals 0, 2, 2, 1 give sizes 1, 2, 2, 3, and only the last completes the picture.
  if (at == chunks.end() || *at != info.chunk_index) chunks.insert(at, info.chunk_index);
  if (chunks.size() < info.total_chunks) return;

  // The whole keyframe is queued: the pictures after it decode again, and the
  // next loss may be reported anew.
  tracker_.reset();
  brokenKeyframe_.reset();
  continuityLost_.store(false, std::memory_order_release);
  recoveryReported_.store(false, std::memory_order_release);
  add(stats_->queueKeyframeRecoveries, 1);
}

}  // namespace qel::native::detail
