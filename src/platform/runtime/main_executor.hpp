// A program's main loop: the executor that owns the application state (view
// model, conference services). Real clocks, real timers.
//
// Threads: run() is called by one thread (usually main()), which then runs
// every handler; stop() and everything RunLoop offers may be called from any
// thread. Nothing that runs on it may block.
#pragma once

#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

class MainExecutor final : public RunLoop {
 public:
  MainExecutor();

  // Runs handlers on the calling thread until stop() is called, idle or not.
  // A stop() that came before run() makes the next run() return at once.
  void run();

  // Makes run() return after the handler in progress; pending work stays
  // queued for a later run().
  void stop();
};

}  // namespace qel::platform
