// A repeating timer on absolute steps: fires at its start, then at start +
// k × period, each fire re-armed from the previous step, never from the time
// the fire happened to run, so late fires do not add up to drift. Steps
// that passed while a fire ran late are skipped, not caught up in a burst.
//
// It paces the display link's timer ticks when no refresh ticks are to be
// had, on the link's timer loop (a ManualExecutor in tests).
//
// Threads: start() and cancel() from any thread; fires run on the loop. After
// cancel() returns no fire starts; one already running finishes.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::media {

class DisplayFallbackTimer : public std::enable_shared_from_this<DisplayFallbackTimer> {
 public:
  // Called with the step the fire was due at.
  using Fire = std::function<void(platform::MonotonicClock::time_point due)>;

  static std::shared_ptr<DisplayFallbackTimer> create(platform::RunLoop& loop, platform::Duration period, Fire fire);

  // Arms the first fire for now; the step grid starts here. Does nothing once
  // started or cancelled.
  void start();
  void cancel();

 private:
  DisplayFallbackTimer(platform::RunLoop& loop, platform::Duration period, Fire fire);
  void armLocked(platform::MonotonicClock::time_point due);
  void fired(platform::MonotonicClock::time_point due);

  platform::RunLoop& loop_;
  const platform::Duration period_;
  const Fire fire_;
  platform::OrderedMutex mutex_;
  // Guarded by mutex_.
  bool started_ = false;
  bool cancelled_ = false;
  platform::TimerHandle handle_;
};

}  // namespace qel::media
