// Counts the unfinished work of one video pipeline run (its start, capture
// thread, retirement, reconfigurations, invalidations and previews), so the
// run's source lease is given back only when all of it has ended.
//
//   work.enter();                       // before queuing a piece of work
//   queue.post([&] { ...; work.leave(); });
//   work.notifyWhenEmpty([] { ... });   // once, when the count reaches 0
//   work.waitUntilEmpty(deadline);
//
// A notification registered while the count is 0 runs at once, on the
// caller's thread; otherwise on the thread whose leave() empties it, with no
// lock held.
//
// Threads: every member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::services {

class VideoRunWork {
 public:
  using Clock = std::chrono::steady_clock;

  void enter() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }

  void leave() {
    std::vector<std::function<void()>> notifications;
    {
      const std::lock_guard lock(mutex_);
      if (count_ == 0) return;  // unbalanced: never below empty
      if (--count_ > 0) return;
      notifications.swap(notifications_);
    }
    emptied_.notify_all();
    for (auto& notification : notifications) notification();
  }

  void notifyWhenEmpty(std::function<void()> notification) {
    {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) {
        notifications_.push_back(std::move(notification));
        return;
      }
    }
    notification();
  }

  // True when the count is 0 by the deadline.
  bool waitUntilEmpty(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_until(lock, deadline, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable emptied_;
  // Guarded by mutex_:
  std::uint64_t count_ = 0;
  std::vector<std::function<void()>> notifications_;
};

}  // namespace qel::services
