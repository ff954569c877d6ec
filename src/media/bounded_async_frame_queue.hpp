// The bounded queue between the receiver and the video decoder.
//
// Every received access unit is one unit of asynchronous work (decode it and
// hand the picture on). The queue keeps at most `capacity` units waiting and
// runs them strictly one after another on a single worker coroutine. When
// the decoder falls behind it does not let latency grow: it throws the
// backlog away, answers recoveryRequired once (so the caller can ask the
// sender for a keyframe) and admits nothing but a keyframe until one comes.
//
// Threads: every member may be called from any thread. One mutex guards all
// state; operations run with it released, so an operation may offer new
// work. The worker runs on the RunLoop given at construction. It is started
// by the first offer and then stays parked while the list is empty, so an
// offer to an idle queue only wakes it (one post to the loop) instead of
// starting a coroutine per unit. Between runs it holds the queue only
// weakly: a queue that is gone ends its worker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "media/task_priority.hpp"
#include "platform/data/json.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"

namespace qel::media {

class BoundedAsyncFrameQueue : public std::enable_shared_from_this<BoundedAsyncFrameQueue> {
 public:
  using Operation = std::move_only_function<asio::awaitable<void>()>;

  enum class Admission : std::uint8_t { enqueued, waitingForKeyframe, recoveryRequired };

  struct Snapshot {
    std::int64_t pendingFrames = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t pressureRecoveries = 0;
    bool waitingForKeyframe = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    // {"pendingFrames":…,"droppedFrames":…,"pressureRecoveries":…,"waitingForKeyframe":…},
    // keys in that order.
    std::string toJsonText() const;
    // All four keys required with their exact types; others ignored.
    static platform::JsonResult<Snapshot> fromJson(const platform::Json& value, std::string_view path = {});
    static platform::JsonResult<Snapshot> fromJsonText(std::string_view text);
  };

  struct DropCounts {
    std::uint64_t pressure = 0;      // every drop but the keyframe-wait ones (flushes included)
    std::uint64_t keyframeWait = 0;  // non-keyframes refused while waiting for a keyframe
    friend bool operator==(const DropCounts&, const DropCounts&) = default;
  };

  // `capacity` below 1 is raised to 1. The worker runs on `loop`, which must
  // outlive every unit that is still to run.
  static std::shared_ptr<BoundedAsyncFrameQueue> create(platform::RunLoop& loop, std::int64_t capacity,
                                                        bool preserveFramesBeforeKeyframe);

  BoundedAsyncFrameQueue(const BoundedAsyncFrameQueue&) = delete;
  BoundedAsyncFrameQueue& operator=(const BoundedAsyncFrameQueue&) = delete;

  // Offers one unit. `priority` is recorded for the run this call wakes the
  // worker for, if it wakes it.
  Admission enqueue(bool isKeyframe, std::optional<TaskPriority> priority, Operation operation);

  Snapshot snapshot() const;
  DropCounts dropCounts() const;
  // Removes every waiting unit (counted as dropped when asked) and ends a
  // keyframe wait. A unit already running is not interrupted.
  void flush(bool countAsDropped);

  std::int64_t capacity() const { return capacity_; }
  // Whether the worker is running units (woken and not yet parked again),
  // and the priority it was woken with (none when it was woken without one,
  // or while it is parked).
  bool hasWorker() const;
  std::optional<TaskPriority> workerPriority() const;

 private:
  struct PendingWork {
    bool isKeyframe = false;
    Operation operation;
  };

  BoundedAsyncFrameQueue(platform::RunLoop& loop, std::int64_t capacity, bool preserveFramesBeforeKeyframe);

  static asio::awaitable<void> runWorker(std::weak_ptr<BoundedAsyncFrameQueue> weakQueue);
  static asio::awaitable<void> park(const std::weak_ptr<BoundedAsyncFrameQueue>& weakQueue);
  std::optional<Operation> takeNextOrIdle();

  platform::RunLoop& loop_;
  const std::int64_t capacity_;
  const bool preserveFramesBeforeKeyframe_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::deque<PendingWork> pending_;
  bool workerStarted_ = false;
  // Set by the offer that wakes the worker, cleared when the list runs empty.
  bool workerBusy_ = false;
  // The parked worker's wake-up; empty while it runs or is on its way to park.
  std::optional<platform::Completer<bool>> parkedWorker_;
  std::optional<TaskPriority> workerPriority_;
  bool waitingForKeyframe_ = false;
  std::uint64_t droppedFrames_ = 0;
  std::uint64_t keyframeWaitDrops_ = 0;
  std::uint64_t pressureRecoveries_ = 0;
};

}  // namespace qel::media
