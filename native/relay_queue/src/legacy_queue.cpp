/*
 * Carries records from sending threads to the receiver through a deque guarded by a mutex,
 * refusing whatever arrives while the deque is at capacity. A send raises the shared gauges before
 * it takes the lock and undoes that if the record is refused. A receive lowers them once the
 * record is out.
 */
#include "legacy_queue.hpp"

#include <utility>

#include "queue_stats.hpp"
#include "relay_queue/relay_queue.hpp"

namespace qel::native::detail {

LegacyQueue::LegacyQueue(std::size_t capacity, std::shared_ptr<RelayQueueStats> stats)
    : capacity_(capacity), stats_(std::move(stats)) {}

bool LegacyQueue::try_send(Frame frame, std::uint8_t /*queueClass*/) {
  const std::uint64_t size = frame ? frame->size() : 0;
  // The gauges count the record before it is in the channel, so a receiver
  // that takes it at once never drives them below zero.
  const auto depth = stats_->queueDepth.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto bytes = stats_->queueBytes.fetch_add(size, std::memory_order_relaxed) + size;

  bool full = false;
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    // When the queue is closed, full stays false, so the send fails without being counted as a
    // drop.
    if (!closed()) {
      full = frames_.size() >= capacity_;
      if (!full) {
        frames_.push_back(std::move(frame));
        queued = true;
      }
    }
  }
  if (!queued) {
    rollback_queue_stats(*stats_, size);
    if (full) {
      add(stats_->queueDrops, 1);
      add(stats_->queueDropsFull, 1);
    }
    frame.reset();
    return false;
  }
  wake_receiver();
  add(stats_->framesQueued, 1);
  raiseTo(stats_->queueHighWater, depth);
  raiseTo(stats_->queueBytesHighWater, bytes);
  return true;
}

RecvStep LegacyQueue::recv_step() {
  RecvStep step;
  {
    const std::lock_guard lock(mutex_);
    if (!frames_.empty()) {
      step.frame = std::move(frames_.front());
      frames_.pop_front();
    } else {
      // Closed is reported only once the deque is empty, so records queued before the close are
      // still delivered.
      step.closed = closed();
    }
  }
  if (step.frame) rollback_queue_stats(*stats_, *step.frame ? (*step.frame)->size() : 0);
  return step;
}

void LegacyQueue::close_from_receiver() {
  mark_closed();
  // Waits out a send that saw the queue open; later sends see it closed.
  const std::lock_guard lock(mutex_);
}

}  // namespace qel::native::detail
