// Delayed work ordered by deadline on the monotonic clock: the machinery under
// RunLoop::after(). Run loops own one queue each; other code uses TimerHandle.
//
// Threads: every member of both types is safe to call from any thread. Work is
// never run or destroyed while the queue's lock is held, so work (and its
// destructor) may add or cancel timers freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/clocks.hpp"

namespace qel::platform {

class TimerQueue;

// Refers to one piece of delayed work. Copyable; dropping a handle does not
// cancel the work. Stays safe to use after its run loop is gone (then
// cancel() just returns false).
class TimerHandle {
 public:
  TimerHandle() = default;

  // Removes the work if it has not started yet. True when this call kept it
  // from running; false when it already ran, is running, or was cancelled.
  bool cancel();

 private:
  friend class TimerQueue;
  using Key = std::pair<MonotonicClock::time_point, std::uint64_t>;
  TimerHandle(std::weak_ptr<TimerQueue> queue, Key key) : queue_(std::move(queue)), key_(key) {}

  std::weak_ptr<TimerQueue> queue_;
  Key key_{};
};

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Work = std::move_only_function<void()>;

  static std::shared_ptr<TimerQueue> create();

  TimerHandle add(MonotonicClock::time_point deadline, Work work);

  // The earliest deadline, if any work is pending.
  std::optional<MonotonicClock::time_point> nextDeadline() const;

  // Takes out the earliest work whose deadline is at or before `now` (work
  // with equal deadlines comes out in the order it was added); empty when
  // nothing is due.
  Work popDue(MonotonicClock::time_point now);

  // Drops every pending piece of work without running it.
  void clear();

  std::size_t size() const;

 private:
  friend class TimerHandle;
  TimerQueue() = default;
  bool cancel(const TimerHandle::Key& key);

  mutable std::mutex mutex_;
  // All fields below are guarded by mutex_.
  std::map<TimerHandle::Key, Work> entries_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace qel::platform
