#include "media/display_fallback_timer.hpp"

#include <mutex>
#include <utility>

namespace qel::media {

namespace {
// Taken alone; ranked above the display link's locks all the same.
constexpr int kDisplayFallbackTimerRank = 1120;
}  // namespace

std::shared_ptr<DisplayFallbackTimer> DisplayFallbackTimer::create(platform::RunLoop& loop, platform::Duration period,
                                                                   Fire fire) {
  return std::shared_ptr<DisplayFallbackTimer>(new DisplayFallbackTimer(loop, period, std::move(fire)));
}

DisplayFallbackTimer::DisplayFallbackTimer(platform::RunLoop& loop, platform::Duration period, Fire fire)
    : loop_(loop),
      period_(period > platform::Duration::zero() ? period : platform::Duration(1)),
      fire_(std::move(fire)),
      mutex_(kDisplayFallbackTimerRank, "display fallback timer") {}

void DisplayFallbackTimer::start() {
  std::lock_guard lock(mutex_);
  if (started_ || cancelled_) return;
  started_ = true;
  armLocked(loop_.clocks().monotonicNow());
}

void DisplayFallbackTimer::cancel() {
  platform::TimerHandle handle;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    handle = handle_;
  }
  handle.cancel();
}

void DisplayFallbackTimer::armLocked(platform::MonotonicClock::time_point due) {
  const auto delay = due - loop_.clocks().monotonicNow();
  handle_ = loop_.after(delay, [weak = weak_from_this(), due] {
    if (const auto self = weak.lock()) self->fired(due);
  });
}

void DisplayFallbackTimer::fired(platform::MonotonicClock::time_point due) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
  }
  fire_(due);
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  auto next = due + period_;
  const auto now = loop_.clocks().monotonicNow();
  if (next < now) next += ((now - next + period_ - platform::Duration(1)) / period_) * period_;
  armLocked(next);
}

}  // namespace qel::media
