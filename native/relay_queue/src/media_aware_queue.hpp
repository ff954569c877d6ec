// The media-aware policy: one lock-protected double-ended queue that knows
// what each record is, bounds itself by count, bytes and age, evicts the
// least useful records first, keeps only the newest value of each sideband
// kind, refuses undecodable video after a loss until a keyframe arrives, and
// asks the host for a keyframe once per loss (again after
// kRecoveryRepeatInterval without one, and when a keyframe's chunk is lost).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "relay_queue/queued_media_kind.hpp"
#include "relay_queue/relay_queue.hpp"
#include "relay_queue/relay_queue_config.hpp"
#include "relay_queue/relay_queue_stats.hpp"
#include "relay_queue_core.hpp"

namespace qel::native::detail {

class MediaAwareQueue final : public RelayQueueCore {
 public:
  MediaAwareQueue(const RelayQueueConfig& config, std::shared_ptr<RelayQueueStats> stats,
                  RelayQueueRecoveryCallback recovery, const platform::Clocks& clocks);

  bool try_send(Frame frame, std::uint8_t queueClass) override;
  RecvStep recv_step() override;
  void close_from_receiver() override;

  // Sets continuity_lost (picture continuity is gone until a whole keyframe).
  void mark_continuity_lost();
  // Reports the loss once: only when continuity is lost and no report was
  // made for it yet; among concurrent callers exactly one calls back.
  void ensure_recovery_reported(std::string_view reason);

  // The host's request may be lost (it travels as a datagram) or swallowed
  // by the sender's spacing of keyframes: while refused video still waits
  // for a keyframe this long after the request, it is made again.
  static constexpr platform::Duration kRecoveryRepeatInterval = std::chrono::seconds(1);

  // Records queued now; for checks of the published statistics.
  std::size_t queued_count() const;
  std::uint64_t queued_bytes() const;

 private:
  struct Entry {
    platform::MonotonicClock::time_point enqueued_at;
    Frame frame;
    ClassifiedFrame info;
    std::uint64_t size() const { return frame ? frame->size() : 0; }
  };

  struct PurgeResult {
    std::size_t removed = 0;
    std::size_t removedVideo = 0;  // non-keyframe video among them
  };

  // The keyframe being reassembled in the queue while continuity is lost.
  struct RecoveryTracker {
    QueuedMediaKind kind = QueuedMediaKind::videoChunk;
    std::uint8_t stream_id = 0;
    std::uint32_t frame_id = 0;
    std::uint16_t total_chunks = 0;
    std::vector<std::uint16_t> chunks;  // distinct indices admitted so far, sorted
  };

  // All of the following run with mutex_ held.
  PurgeResult purge_expired(platform::MonotonicClock::time_point now);
  PurgeResult purge_and_count(platform::MonotonicClock::time_point now);
  void update_queue_stats(platform::MonotonicClock::time_point now);
  template <class Predicate>
  std::size_t remove_where(Predicate&& remove);
  bool fits_soft(std::uint64_t size) const;
  bool fits_hard(std::uint64_t size) const;
  bool over_soft_bytes(std::uint64_t size) const;
  void track_keyframe_chunk(const ClassifiedFrame& info);

  // Outside the lock.
  void report_recovery_once(std::string_view reason);

  const RelayQueueConfig config_;
  const std::shared_ptr<RelayQueueStats> stats_;
  const RelayQueueRecoveryCallback recovery_;
  const platform::Clocks& clocks_;

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;               // guarded by mutex_; front = oldest
  std::uint64_t queuedBytes_ = 0;           // guarded by mutex_
  std::size_t timedAudioCount_ = 0;         // guarded by mutex_
  std::optional<RecoveryTracker> tracker_;  // guarded by mutex_
  // The keyframe picture (frameKey) whose lost chunk last asked for a new
  // keyframe; guarded by mutex_.
  std::optional<std::uint64_t> brokenKeyframe_;

  std::atomic<bool> continuityLost_{false};
  std::atomic<bool> recoveryReported_{false};
  // When the last request was made (monotonic nanoseconds).
  std::atomic<std::int64_t> recoveryReportedAtNs_{0};
};

}  // namespace qel::native::detail
