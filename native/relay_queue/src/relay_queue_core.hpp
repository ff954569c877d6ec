// The state both halves of a relay queue share, whatever the policy: the
// count of live senders, the closed flag and the receiver's wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/runtime/async_waiters.hpp"
#include "relay_queue/frame.hpp"

namespace qel::native::detail {

// One receive step without waiting.
struct RecvStep {
  std::optional<Frame> frame;
  bool closed = false;  // meaningful only when no frame came: nothing more will
};

class RelayQueueCore {
 public:
  virtual ~RelayQueueCore() = default;

  virtual bool try_send(Frame frame, std::uint8_t queueClass) = 0;
  virtual RecvStep recv_step() = 0;
  // Dropping the receiving half: refuse every later send. Waits for a sender
  // that is inside the queue's lock to finish first.
  virtual void close_from_receiver() = 0;

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  // The last sender gone closes the queue and wakes the receiver so that it
  // drains and ends.
  void remove_sender();

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The receiver's wake-up. The epoch moves before waiters are woken, and a
  // waiter checks it under the waiters' lock, so a wake-up between a failed
  // look and the wait is never lost.
  std::uint64_t wake_epoch() const { return wakeEpoch_.load(std::memory_order_acquire); }
  platform::AsyncWaiters& waiters() { return waiters_; }

  // Never called with the queue's lock held.
  void wake_receiver();

 protected:
  void mark_closed() { closed_.store(true, std::memory_order_release); }

 private:
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> wakeEpoch_{0};
  platform::AsyncWaiters waiters_;
};

}  // namespace qel::native::detail
