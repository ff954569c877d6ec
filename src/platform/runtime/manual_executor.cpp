/*
 * Runs a loop's handlers and timers on virtual time, on the calling thread. Time moves in
 * advance() and advanceToNextTimer(), each of which then calls runUntilIdle() to run what has
 * become due. driveUntil() repeats such steps until its condition holds.
 */
#include "platform/runtime/manual_executor.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qel::platform {

ManualExecutor::ManualExecutor() : RunLoop(manualClocks_, false), owner_(std::this_thread::get_id()) {}

std::size_t ManualExecutor::runUntilIdle() {
  auto& context = this->context();
  std::size_t count = 0;
  for (;;) {
    // poll() leaves the context stopped once it runs out of work.
    context.restart();
    const auto ran = context.poll();
    count += ran;
    // One timer per pass, so handlers it posts run before the next due timer; only a pass that ran
    // nothing ends the loop.
    if (runOneDueTimer()) {
      ++count;
      continue;
    }
    if (ran == 0) return count;
  }
}

void ManualExecutor::advance(Duration delta) {
  const auto target = saturatingAdd(clocks().monotonicNow(), std::max(delta, Duration::zero()));
  runUntilIdle();
  // Stops at each deadline on the way and looks it up again, since a handler may add or cancel
  // timers. With timers due in 10 and 30 ms, advance(20 ms) runs the first at 10 and ends at 20.
  for (auto next = timers().nextDeadline(); next && *next <= target; next = timers().nextDeadline()) {
    manualClocks_.advance(*next - clocks().monotonicNow());
    runUntilIdle();
  }
  manualClocks_.advance(target - clocks().monotonicNow());
  runUntilIdle();
}

bool ManualExecutor::advanceToNextTimer() {
  const auto next = timers().nextDeadline();
  if (!next) return false;
  manualClocks_.advance(*next - clocks().monotonicNow());
  runUntilIdle();
  return true;
}

std::size_t ManualExecutor::pendingTimers() const { return timers().size(); }

bool ManualExecutor::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool ManualExecutor::driveUntil(const std::function<bool()>& done) {
  // Off the owner thread nothing is run and `done` is not called.
  if (!isCurrent()) return false;
  // Periodic timers would otherwise keep a wait for something that never
  // comes going forever.
  const auto giveUp = saturatingAdd(clocks().monotonicNow(), std::chrono::hours(24));
  runUntilIdle();
  while (!done()) {
    const auto next = timers().nextDeadline();
    if (!next) throw std::logic_error("ManualExecutor: nothing left to run and the awaited work has not finished");
    if (*next > giveUp) {
      throw std::logic_error("ManualExecutor: the awaited work has not finished within a virtual day");
    }
    advanceToNextTimer();
  }
  return true;
}

}  // namespace qel::platform
