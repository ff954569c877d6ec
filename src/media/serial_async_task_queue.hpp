// A chain of asynchronous tasks: each one starts its operation only after the
// task enqueued before it has ended.
//
// cancel() cancels only the most recently enqueued task and forgets it as
// the tail: earlier tasks still run, the cancelled one skips its operation
// (once its predecessor has ended), and the next enqueue starts a new chain.
//
// Threads: enqueue() and cancel() from any thread; tasks run on the loop
// given at construction.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "media/task_priority.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"

namespace qel::media {

class SerialAsyncTaskQueue {
 public:
  using Operation = std::move_only_function<asio::awaitable<void>()>;

  explicit SerialAsyncTaskQueue(platform::RunLoop& loop) : loop_(loop) {}

  // `priority` is not applied (see task_priority.hpp).
  // Returns the new task, for callers that want to wait for it.
  platform::Task<void> enqueue(std::optional<TaskPriority> priority, Operation operation);
  void cancel();

 private:
  struct Link {
    platform::Task<void> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  platform::RunLoop& loop_;
  std::mutex mutex_;
  std::optional<Link> tail_;  // guarded by mutex_
};

}  // namespace qel::media
