/*
 * Keeps three simulated times as atomic nanosecond counts that move only through advance(),
 * stepWall() and suspend(). Each count is updated on its own, so a reader on another thread can
 * see one clock moved and the next not yet. Reads wrap the current count in that clock's
 * time_point.
 */
#include "platform/runtime/manual_clocks.hpp"

#include <limits>

namespace qel::platform {
namespace {

using Rep = Duration::rep;

// 2024-01-01T00:00:00Z in nanoseconds since the Unix epoch.
constexpr Rep wallStart = 1'704'067'200LL * 1'000'000'000LL;
constexpr Rep uptimeStart = 1'000LL * 1'000'000'000LL;

// A failed exchange reloads `current`, so the sum is redone from the newest value and no
// concurrent move is lost. Overflow sticks at the end of the range: max - 5 plus 10 gives max.
void addSaturating(std::atomic<Rep>& clock, Rep delta) {
  Rep current = clock.load();
  Rep next = 0;
  do {
    if (__builtin_add_overflow(current, delta, &next)) {
      next = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    }
  } while (!clock.compare_exchange_weak(current, next));
}

}  // namespace

ManualClocks::ManualClocks() : wall_(wallStart), monotonic_(uptimeStart), continuous_(uptimeStart) {}

WallClock::time_point ManualClocks::wallNow() const {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(Duration(wall_.load())));
}

MonotonicClock::time_point ManualClocks::monotonicNow() const {
  return MonotonicClock::time_point(Duration(monotonic_.load()));
}

ContinuousClock::time_point ManualClocks::continuousNow() const {
  return ContinuousClock::time_point(Duration(continuous_.load()));
}

void ManualClocks::advance(Duration delta) {
  if (delta <= Duration::zero()) return;
  addSaturating(wall_, delta.count());
  addSaturating(monotonic_, delta.count());
  addSaturating(continuous_, delta.count());
}

void ManualClocks::stepWall(Duration delta) { addSaturating(wall_, delta.count()); }

void ManualClocks::suspend(Duration delta) {
  if (delta <= Duration::zero()) return;
  addSaturating(wall_, delta.count());
  addSaturating(continuous_, delta.count());
}

}  // namespace qel::platform
