/*
 * Keeps pending work in a map keyed by deadline, then sequence number, so the first entry is the
 * next due. popDue() and cancel() both claim work by extracting its entry under the lock, so only
 * one of them can get it.
 */
#include "platform/runtime/timer_queue.hpp"

namespace qel::platform {

bool TimerHandle::cancel() {
  const auto queue = queue_.lock();
  return queue && queue->cancel(key_);
}

std::shared_ptr<TimerQueue> TimerQueue::create() { return std::shared_ptr<TimerQueue>(new TimerQueue()); }

TimerHandle TimerQueue::add(MonotonicClock::time_point deadline, Work work) {
  std::unique_lock lock(mutex_);
  // The sequence number keeps keys unique: two works due at t become (t, 0) and (t, 1).
  const TimerHandle::Key key{deadline, nextSequence_++};
  entries_.emplace(key, std::move(work));
  lock.unlock();
  return TimerHandle(weak_from_this(), key);
}

std::optional<MonotonicClock::time_point> TimerQueue::nextDeadline() const {
  const std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

TimerQueue::Work TimerQueue::popDue(MonotonicClock::time_point now) {
  std::unique_lock lock(mutex_);
  if (entries_.empty() || entries_.begin()->first.first > now) return {};
  auto node = entries_.extract(entries_.begin());
  lock.unlock();
  return std::move(node.mapped());
}

void TimerQueue::clear() {
  std::map<TimerHandle::Key, Work> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
  // `dropped` dies here, outside the lock.
}

std::size_t TimerQueue::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool TimerQueue::cancel(const TimerHandle::Key& key) {
  std::unique_lock lock(mutex_);
  auto node = entries_.extract(key);
  // Unlocking first matters: the node destroys the work, whose destructor may call back into this
  // queue and would deadlock.
  lock.unlock();
  return !node.empty();
}

}  // namespace qel::platform
