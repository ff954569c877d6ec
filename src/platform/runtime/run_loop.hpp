// An executor with timers and clocks: the one abstraction every asynchronous
// part of the program runs on.
//
// A RunLoop owns an asio::io_context (serial: one thread runs it at a time),
// the clocks its timers are measured with, and a queue of delayed work.
// Coroutines run on it with asio::co_spawn(loop.executor(), ...) or, better,
// platform::spawn (task.hpp); coroutines sleep with platform::sleepFor
// (sleep.hpp), which goes through after() so it works on real and virtual time
// alike.
//
// Implementations: MainExecutor (a program's main loop, run by the thread that
// calls run()), SerialQueue (a labelled loop on its own thread) and
// ManualExecutor (tests: virtual time, driven by the test thread).
//
// Threads: post(), after(), executor(), clocks() and isCurrent() may be called
// from any thread; posted work and timers run on the loop's thread, one at a
// time, in order.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/timer_queue.hpp"

namespace qel::platform {

class RunLoop {
 public:
  using Executor = asio::io_context::executor_type;

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  virtual ~RunLoop();

  Executor executor() const;
  const Clocks& clocks() const { return *clocks_; }

  // True on the thread that is running this loop's work.
  virtual bool isCurrent() const;

  // Runs `work` on the loop, after everything posted before it.
  template <class F>
  void post(F&& work) {
    asio::post(executor(), std::forward<F>(work));
  }

  // Runs `work` on the loop once `delay` has passed on the monotonic clock
  // (a zero or negative delay: as soon as possible, after work already due).
  TimerHandle after(Duration delay, TimerQueue::Work work);

  // Loops that are driven by their caller (ManualExecutor) run until `done`
  // holds and return true; every other loop returns false at once, and the
  // caller has to wait for the loop's own thread instead.
  virtual bool driveUntil(const std::function<bool()>& done);

  // Expires when the loop is destroyed: lets handles that may outlive the
  // loop (tasks) check before they touch it.
  std::weak_ptr<const void> lifetime() const;

 protected:
  // `realTimers`: fire delayed work from an asio timer on the real monotonic
  // clock. Without it, the derived loop fires due work itself
  // (runOneDueTimer).
  RunLoop(const Clocks& clocks, bool realTimers);

  asio::io_context& context() const;
  TimerQueue& timers() const;

  // Runs the earliest piece of delayed work that is due; false when none is.
  bool runOneDueTimer();

  // Work that, run on the loop, drops all delayed work and stops the loop.
  // It touches only the loop's shared core, never the RunLoop object, so it
  // may run after that object is gone.
  std::move_only_function<void()> shutdownJob() const;

  // Keeps the io_context and timers alive (for a thread that must outlive
  // this object).
  std::shared_ptr<const void> keepAlive() const;

 private:
  struct Core;

  const Clocks* clocks_;
  std::shared_ptr<Core> core_;
};

}  // namespace qel::platform
