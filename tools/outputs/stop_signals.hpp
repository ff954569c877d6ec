// SIGINT and SIGTERM as a value the commands wait on: blocked in every
// thread (block() runs before any thread starts, so the threads the program
// makes inherit the mask) and taken synchronously by the waiting thread, so
// a running signal stops between two waits of at most a second.
#pragma once

#include <signal.h>

#include <chrono>
#include <ctime>

namespace qel::tools::outputs {

class StopSignals {
 public:
  static StopSignals block() {
    StopSignals signals;
    sigemptyset(&signals.set_);
    sigaddset(&signals.set_, SIGINT);
    sigaddset(&signals.set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr);
    return signals;
  }

  // Waits up to `limit`; true when a stop signal came (now or before).
  bool waitFor(std::chrono::nanoseconds limit) {
    if (stopped_) return true;
    if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds(1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
    if (sigtimedwait(&set_, nullptr, &timeout) > 0) stopped_ = true;
    return stopped_;
  }

  bool stopped() const { return stopped_; }

 private:
  sigset_t set_{};
  bool stopped_ = false;
};

}  // namespace qel::tools::outputs
