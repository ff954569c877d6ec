/*
 * Keeps the state, the counters and the two session slots consistent while the handle and its
 * sessions change them from several threads. The generation tells sessions apart: a report or
 * clean-up under an older id leaves the newer session alone. Slot contents are moved out under the
 * lock and then dropped or fired outside it, since either can wake a session.
 */
#include "lib/inner.hpp"

#include <string>
#include <utility>

#include "common/c_text.hpp"

namespace qel::native::relay_publisher {

void saturatingSubtract(std::atomic<std::uint64_t>& value, std::uint64_t amount) {
  auto current = value.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the result is worked out afresh on each try. 8 minus 5
  // stores 3; 5 minus 8 stores 0.
  while (!value.compare_exchange_weak(current, current > amount ? current - amount : 0, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {}
}

namespace {

// Outside the slot's lock: firing wakes the session.
void fireTaken(std::optional<StopSignalSender> signal) {
  if (signal) signal->fire();
}

}  // namespace

void Inner::set_state(PublisherState newState, std::string_view text) {
  state.store(newState, std::memory_order_release);
  notify(newState, text);
}

bool Inner::set_state_if_current(std::uint64_t id, PublisherState newState, std::string_view text) {
  {
    const std::lock_guard lock(generationMutex_);
    if (!is_current_session(id)) return false;
    state.store(newState, std::memory_order_release);
  }
  notify(newState, text);
  return true;
}

std::uint64_t Inner::next_generation() {
  const std::lock_guard lock(generationMutex_);
  // fetch_add returns the old value, hence the 1. The first id is 1, so the slots' initial owner
  // of 0 matches no session.
  return generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void Inner::notify(PublisherState newState, std::string_view text) {
  if (!callbacks_.isSet()) return;
  // The callback gets a pointer into this local string, which is why the text is valid only during
  // the call.
  const std::string message = callbackText(text, kUnreportableText);
  callbacks_.invoke(std::to_underlying(newState), message.c_str());
}

void Inner::record_dequeued(std::uint64_t length) {
  // The floor at 0 matters when stop_session() has already zeroed the counters and a frame is
  // subtracted afterwards; a plain subtraction would wrap round.
  saturatingSubtract(queueDepth, 1);
  saturatingSubtract(queueBytes, length);
}

void Inner::undo_enqueue(std::uint64_t length) { record_dequeued(length); }

void Inner::raise_high_water(std::uint64_t depthBefore) {
  // The new frame counts too: with 4 waiting before it, a mark of 3 becomes 5 and a mark of 7
  // stays. The loop also ends once another thread has stored as much or more.
  const auto reached = depthBefore + 1;
  auto current = queueHighWater.load(std::memory_order_relaxed);
  while (reached > current && !queueHighWater.compare_exchange_weak(current, reached, std::memory_order_acq_rel,
                                                                    std::memory_order_relaxed)) {}
}

void Inner::stop_session() {
  // Each slot's lock is let go before the next is taken.
  auto sender = take_sender(std::nullopt);
  sender.reset();  // outside the lock: closing the queue wakes the session
  // No owner given means whatever the slot holds, whichever session put it there.
  fireTaken(take_stop_signal(std::nullopt));
  queueDepth.store(0, std::memory_order_release);
  queueBytes.store(0, std::memory_order_release);
}

void Inner::stop_own_session(std::uint64_t id) {
  auto sender = take_sender(id);
  // Noted before the reset, which empties the optional. The signal below is matched separately,
  // because a newer connect may have replaced one slot and not yet the other.
  const bool tookQueue = sender.has_value();
  sender.reset();
  fireTaken(take_stop_signal(id));
  // Without its own queue in the slot, the counters belong to a newer session.
  if (!tookQueue) return;
  queueDepth.store(0, std::memory_order_release);
  queueBytes.store(0, std::memory_order_release);
}

std::optional<FrameSender> Inner::take_sender(std::optional<std::uint64_t> owner) {
  std::optional<FrameSender> taken;
  const std::lock_guard lock(senderMutex_);
  // The owner mark stays after a take, so a second call with the same id passes this test but
  // finds the slot empty.
  if (owner && *owner != senderOwner_) return taken;
  taken.swap(sender_);
  return taken;
}

std::optional<StopSignalSender> Inner::take_stop_signal(std::optional<std::uint64_t> owner) {
  std::optional<StopSignalSender> taken;
  const std::lock_guard lock(sessionMutex_);
  if (owner && *owner != stopSignalOwner_) return taken;
  taken.swap(stopSignal_);
  return taken;
}

void Inner::reset_session_counters() {
  for (auto* counter :
       {&framesQueued, &framesSent, &bytesSent, &queueDrops, &queueDepth, &queueBytes, &queueHighWater}) {
    counter->store(0, std::memory_order_release);
  }
  connectAttempts.fetch_add(1, std::memory_order_acq_rel);
}

void Inner::install_sender(FrameSender sender, std::uint64_t session) {
  // Receives the replaced sender in the swap and drops it after the lock is gone, as that may
  // close the older queue.
  std::optional<FrameSender> older(std::move(sender));
  {
    const std::lock_guard lock(senderMutex_);
    older.swap(sender_);
    senderOwner_ = session;
  }
}

void Inner::install_stop_signal(StopSignalSender signal, std::uint64_t session) {
  // A replaced signal is likewise destroyed outside the lock; it is not fired here, so a caller
  // that wants the old session stopped does that first.
  std::optional<StopSignalSender> older(std::move(signal));
  {
    const std::lock_guard lock(sessionMutex_);
    older.swap(stopSignal_);
    stopSignalOwner_ = session;
  }
}

// The copy counts as a sender, so the queue stays open until the caller lets it go.
std::optional<FrameSender> Inner::copy_sender() {
  const std::lock_guard lock(senderMutex_);
  return sender_;
}

}  // namespace qel::native::relay_publisher
