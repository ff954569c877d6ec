// A run loop on virtual time for tests: nothing happens until the test thread
// drives it, and timers fire only when virtual time is moved past them. Every
// timed rule can thus be tested deterministically, without sleeping.
//
// runUntilIdle() runs whatever is ready now (posted work, coroutine
// continuations, timers already due) until nothing is. advance(d) moves time
// forward, stopping at each timer's deadline in order so that everything a
// timer sets off happens at that timer's time.
//
// Threads: created, driven and asked isCurrent() by one test thread (the
// "owner"). Other threads may post() and after(); their work runs when the
// owner next drives the loop.
#pragma once

#include <cstddef>
#include <thread>

#include "platform/runtime/manual_clocks.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

namespace detail {
// Constructed before the RunLoop base, which keeps a reference to the clocks.
struct ManualClocksHolder {
  ManualClocks manualClocks_;
};
}  // namespace detail

class ManualExecutor final : private detail::ManualClocksHolder, public RunLoop {
 public:
  ManualExecutor();

  // The clocks behind clocks(), for stepping the wall clock or simulating a
  // suspend. Move time through advance(), not manualClocks().advance(), or
  // timers are skipped over instead of fired.
  ManualClocks& manualClocks() { return manualClocks_; }

  // Runs ready work and due timers until none is left; returns how many ran.
  std::size_t runUntilIdle();

  // Moves virtual time forward by `delta`, firing due timers in deadline
  // order at their own deadlines, then runs until idle.
  void advance(Duration delta);

  // Moves virtual time to the earliest pending timer and runs until idle;
  // false (and time unchanged) when no timer is pending.
  bool advanceToNextTimer();

  std::size_t pendingTimers() const;

  // True on the owner thread, driving or not.
  bool isCurrent() const override;

  // From the owner thread: runs until idle, then moves virtual time from timer
  // to timer until `done` holds. Throws std::logic_error when the loop runs
  // out of work first, or would have to move more than a virtual day ahead:
  // in a test, that is a hang. From any other thread: returns false.
  bool driveUntil(const std::function<bool()>& done) override;

 private:
  std::thread::id owner_;
};

}  // namespace qel::platform
