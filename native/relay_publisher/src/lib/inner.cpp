#include "lib/inner.hpp"

#include <string>
#include <utility>

#include "common/c_text.hpp"

namespace qel::native::relay_publisher {

void saturatingSubtract(std::atomic<std::uint64_t>& value, std::uint64_t amount) {
  auto current = value.load(std::memory_order_relaxed);
  while (!value.compare_exchange_weak(current, current > amount ? current - amount : 0, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
  }
}

void Inner::set_state(std::uint8_t newState, std::string_view text) {
  state.store(newState, std::memory_order_release);
  if (!callbacks_.isSet()) return;
  const std::string message = callbackText(text, kUnreportableText);
  callbacks_.invoke(newState, message.c_str());
}

void Inner::record_dequeued(std::uint64_t length) {
  saturatingSubtract(queueDepth, 1);
  saturatingSubtract(queueBytes, length);
}

void Inner::undo_enqueue(std::uint64_t length) { record_dequeued(length); }

void Inner::raise_high_water(std::uint64_t depthBefore) {
  const auto reached = depthBefore + 1;
  auto current = queueHighWater.load(std::memory_order_relaxed);
  while (reached > current &&
         !queueHighWater.compare_exchange_weak(current, reached, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void Inner::stop_session() {
  std::optional<FrameSender> sender;
  {
    const std::lock_guard lock(senderMutex_);
    sender.swap(sender_);
  }
  sender.reset();  // outside the lock: closing the queue wakes the session
  std::optional<StopSignalSender> signal;
  {
    const std::lock_guard lock(sessionMutex_);
    signal.swap(stopSignal_);
  }
  if (signal) signal->fire();
  signal.reset();
  queueDepth.store(0, std::memory_order_release);
  queueBytes.store(0, std::memory_order_release);
}

void Inner::reset_session_counters() {
  for (auto* counter : {&framesQueued, &framesSent, &bytesSent, &queueDrops, &queueDepth, &queueBytes, &queueHighWater}) {
    counter->store(0, std::memory_order_release);
  }
  connectAttempts.fetch_add(1, std::memory_order_acq_rel);
}

void Inner::install_sender(FrameSender sender) {
  std::optional<FrameSender> older(std::move(sender));
  {
    const std::lock_guard lock(senderMutex_);
    older.swap(sender_);
  }
}

void Inner::install_stop_signal(StopSignalSender signal) {
  std::optional<StopSignalSender> older(std::move(signal));
  {
    const std::lock_guard lock(sessionMutex_);
    older.swap(stopSignal_);
  }
}

std::optional<FrameSender> Inner::copy_sender() {
  const std::lock_guard lock(senderMutex_);
  return sender_;
}

}  // namespace qel::native::relay_publisher
