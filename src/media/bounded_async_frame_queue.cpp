#include "media/bounded_async_frame_queue.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/data/json_object_reader.hpp"
#include "platform/runtime/log.hpp"

namespace qel::media {

namespace {

const char* frameQueueJsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string BoundedAsyncFrameQueue::Snapshot::toJsonText() const {
  return fmt::format(R"({{"pendingFrames":{},"droppedFrames":{},"pressureRecoveries":{},"waitingForKeyframe":{}}})",
                     pendingFrames, droppedFrames, pressureRecoveries, frameQueueJsonBool(waitingForKeyframe));
}

platform::JsonResult<BoundedAsyncFrameQueue::Snapshot> BoundedAsyncFrameQueue::Snapshot::fromJson(
    const platform::Json& value, std::string_view path) {
  Snapshot snapshot;
  platform::JsonObjectReader reader(value, path);
  reader.required("pendingFrames", platform::jsonInteger<std::int64_t>, snapshot.pendingFrames);
  reader.required("droppedFrames", platform::jsonInteger<std::uint64_t>, snapshot.droppedFrames);
  reader.required("pressureRecoveries", platform::jsonInteger<std::uint64_t>, snapshot.pressureRecoveries);
  reader.required("waitingForKeyframe", platform::jsonBool, snapshot.waitingForKeyframe);
  return reader.finish(snapshot);
}

platform::JsonResult<BoundedAsyncFrameQueue::Snapshot> BoundedAsyncFrameQueue::Snapshot::fromJsonText(
    std::string_view text) {
  auto json = platform::parseJson(text);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json);
}

std::shared_ptr<BoundedAsyncFrameQueue> BoundedAsyncFrameQueue::create(platform::RunLoop& loop, std::int64_t capacity,
                                                                       bool preserveFramesBeforeKeyframe) {
  return std::shared_ptr<BoundedAsyncFrameQueue>(
      new BoundedAsyncFrameQueue(loop, capacity, preserveFramesBeforeKeyframe));
}

BoundedAsyncFrameQueue::BoundedAsyncFrameQueue(platform::RunLoop& loop, std::int64_t capacity,
                                               bool preserveFramesBeforeKeyframe)
    : loop_(loop),
      capacity_(capacity < 1 ? 1 : capacity),
      preserveFramesBeforeKeyframe_(preserveFramesBeforeKeyframe) {}

BoundedAsyncFrameQueue::Admission BoundedAsyncFrameQueue::enqueue(bool isKeyframe, std::optional<TaskPriority> priority,
                                                                  Operation operation) {
  // Units thrown away are destroyed after the lock is released: their
  // captures may run arbitrary code on the way out. Made only when needed:
  // an empty deque already allocates, and most offers discard nothing.
  std::optional<std::deque<PendingWork>> discarded;
  Operation refused;
  std::unique_lock lock(mutex_);
  const auto waiting = static_cast<std::int64_t>(pending_.size());
  if (isKeyframe) {
    if (!preserveFramesBeforeKeyframe_ || waiting >= capacity_) {
      droppedFrames_ += pending_.size();
      discarded.emplace().swap(pending_);
    }
    waitingForKeyframe_ = false;
  } else if (waitingForKeyframe_) {
    droppedFrames_ += 1;
    keyframeWaitDrops_ += 1;
    refused = std::move(operation);
    lock.unlock();
    return Admission::waitingForKeyframe;
  } else if (waiting >= capacity_) {
    droppedFrames_ += pending_.size() + 1;
    pressureRecoveries_ += 1;
    discarded.emplace().swap(pending_);
    waitingForKeyframe_ = true;
    refused = std::move(operation);
    lock.unlock();
    return Admission::recoveryRequired;
  }
  pending_.push_back(PendingWork{isKeyframe, std::move(operation)});
  if (workerBusy_) return Admission::enqueued;
  workerBusy_ = true;
  workerPriority_ = priority;
  auto parked = std::exchange(parkedWorker_, std::nullopt);
  const bool start = !std::exchange(workerStarted_, true);
  lock.unlock();
  // A worker between its last unit and its park finds workerBusy_ set and
  // does not park; one that is parked is woken here, outside the lock (the
  // wake-up posts to its loop).
  if (parked) (*parked)(true);
  if (start) platform::spawn(loop_, runWorker(weak_from_this()));
  return Admission::enqueued;
}

asio::awaitable<void> BoundedAsyncFrameQueue::runWorker(std::weak_ptr<BoundedAsyncFrameQueue> weakQueue) {
  for (;;) {
    {
      // Held only while units run: a parked worker keeps no queue alive.
      const auto queue = weakQueue.lock();
      if (!queue) co_return;
      while (auto operation = queue->takeNextOrIdle()) {
        if (!*operation) continue;  // an empty unit has nothing to run
        try {
          auto running = (*operation)();
          co_await std::move(running);
        } catch (const std::exception& error) {
          // A unit fails inside its own body; the next one still runs.
          platform::logger("qel.media.playout")->warn("decode queue unit failed: {}", error.what());
        } catch (...) {
          platform::logger("qel.media.playout")->warn("decode queue unit failed");
        }
      }
    }
    try {
      co_await park(weakQueue);
    } catch (const std::system_error&) {
      // The queue is gone (its wake-up was dropped) or the loop is ending.
      co_return;
    }
  }
}

asio::awaitable<void> BoundedAsyncFrameQueue::park(const std::weak_ptr<BoundedAsyncFrameQueue>& weakQueue) {
  auto parkOrRunAgain = [&weakQueue](platform::Completer<bool> wake) -> platform::CompletionCleanup {
    const auto queue = weakQueue.lock();
    if (!queue) return {};  // the dropped completer ends the wait
    std::unique_lock lock(queue->mutex_);
    if (queue->workerBusy_) {
      // Offered to between the last unit and here: run again at once.
      lock.unlock();
      wake(true);
      return {};
    }
    queue->parkedWorker_.emplace(std::move(wake));
    return {};
  };
  auto woken = platform::awaitCompletion<bool>(std::move(parkOrRunAgain));
  co_await std::move(woken);
}

std::optional<BoundedAsyncFrameQueue::Operation> BoundedAsyncFrameQueue::takeNextOrIdle() {
  const std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    // Cleared under the same lock an offer wakes the worker under, so the
    // worker runs whenever units wait.
    workerBusy_ = false;
    workerPriority_.reset();
    return std::nullopt;
  }
  Operation next = std::move(pending_.front().operation);
  pending_.pop_front();
  return next;
}

BoundedAsyncFrameQueue::Snapshot BoundedAsyncFrameQueue::snapshot() const {
  const std::lock_guard lock(mutex_);
  return Snapshot{static_cast<std::int64_t>(pending_.size()), droppedFrames_, pressureRecoveries_, waitingForKeyframe_};
}

BoundedAsyncFrameQueue::DropCounts BoundedAsyncFrameQueue::dropCounts() const {
  const std::lock_guard lock(mutex_);
  return DropCounts{droppedFrames_ - keyframeWaitDrops_, keyframeWaitDrops_};
}

void BoundedAsyncFrameQueue::flush(bool countAsDropped) {
  std::deque<PendingWork> discarded;
  const std::lock_guard lock(mutex_);
  if (countAsDropped) droppedFrames_ += pending_.size();
  discarded.swap(pending_);
  waitingForKeyframe_ = false;
}

bool BoundedAsyncFrameQueue::hasWorker() const {
  const std::lock_guard lock(mutex_);
  return workerBusy_;
}

std::optional<TaskPriority> BoundedAsyncFrameQueue::workerPriority() const {
  const std::lock_guard lock(mutex_);
  return workerPriority_;
}

}  // namespace qel::media
