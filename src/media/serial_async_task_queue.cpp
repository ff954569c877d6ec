#include "media/serial_async_task_queue.hpp"

#include <utility>

namespace qel::media {

namespace {

asio::awaitable<void> runChainedTask(std::optional<platform::Task<void>> predecessor,
                                     std::shared_ptr<std::atomic<bool>> cancelled,
                                     SerialAsyncTaskQueue::Operation operation) {
  if (predecessor) {
    auto joining = predecessor->joined();
    co_await std::move(joining);
    predecessor.reset();
  }
  if (cancelled->load() || !operation) co_return;
  auto running = operation();
  co_await std::move(running);
}

}  // namespace

platform::Task<void> SerialAsyncTaskQueue::enqueue(std::optional<TaskPriority> /*priority*/, Operation operation) {
  const std::lock_guard lock(mutex_);
  std::optional<platform::Task<void>> predecessor;
  if (tail_) predecessor = tail_->task;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = platform::spawn(loop_, runChainedTask(std::move(predecessor), cancelled, std::move(operation)));
  tail_.emplace(Link{task, std::move(cancelled)});
  return task;
}

void SerialAsyncTaskQueue::cancel() {
  std::optional<Link> last;
  {
    const std::lock_guard lock(mutex_);
    last.swap(tail_);
  }
  if (!last) return;
  last->cancelled->store(true);
  last->task.cancel();
}

}  // namespace qel::media
