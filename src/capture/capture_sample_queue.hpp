// The audio sources' hand-over from the capture thread to the consumer: a
// bounded queue that drops its oldest block when full (a consumer that
// falls behind hears the newest sound) and lets the consumer wait a short
// while for the next block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qel::capture {

template <typename Item>
class CaptureSampleQueue {
 public:
  explicit CaptureSampleQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(Item item) {
    {
      std::lock_guard guard(lock_);
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
  }

  // Waits up to `wait` for a block while `running` says more may come.
  template <typename Running>
  std::optional<Item> pop(std::chrono::milliseconds wait, const Running& running) {
    std::unique_lock guard(lock_);
    if (items_.empty() && running()) changed_.wait_until(guard, std::chrono::steady_clock::now() + wait);
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Empties the queue and wakes a waiting consumer.
  void clear() {
    {
      std::lock_guard guard(lock_);
      items_.clear();
    }
    changed_.notify_all();
  }

  // Wakes a waiting consumer so it reads `running` again (taking the lock
  // first, so a consumer about to wait cannot miss the wake).
  void wake() {
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Item> items_;  // guarded by lock_
};

}  // namespace qel::capture
