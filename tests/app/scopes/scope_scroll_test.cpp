// The scroll-wheel target: event sequences and the steps they give, one per
// gesture at most.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/scopes/scope_scroll.hpp"

namespace qel::app::test {
namespace {

using Input = ScopeScroll::Input;
using Phase = Input::Phase;

// Feeds made-up scroll events to a ScrollTarget and checks which of them give a step, and in which
// direction. The builders imitate a trackpad, with precise deltas and phases, and a wheel, with
// line deltas and no phase. Negative vertical distances step forward (+1) and positive ones back
// (-1).
Input precise(double t, double dy, Phase phase = Phase::changed, double dx = 0) {
  return {.phase = phase, .momentum = false, .timestamp = t, .precise = true, .deltaX = dx, .deltaY = dy};
}
// With no phase to mark a start or an end, only the time between events separates one gesture from
// the next.
Input lines(double t, double dy) {
  return {.phase = Phase::none, .momentum = false, .timestamp = t, .precise = false, .deltaX = 0, .deltaY = dy};
}
Input momentum(double t, double dy) {
  Input input = precise(t, dy);
  input.momentum = true;
  return input;
}

// A trackpad swipe of `total` points in 5-point events, 10 ms apart.
std::vector<Input> swipe(double start, double total, double dxPerEvent = 0) {
  std::vector<Input> events{precise(start, 0, Phase::began)};
  // 100 points give 20 moving events; with the began and ended events a swipe has 22. In a joined
  // pair the second swipe therefore starts at index 22 and steps at 22 + 9 = 31.
  const int count = int(std::abs(total) / 5);
  for (int i = 1; i <= count; ++i)
    events.push_back(precise(start + 0.01 * i, total > 0 ? 5 : -5, Phase::changed, dxPerEvent));
  events.push_back(precise(start + 0.01 * (count + 1), 0, Phase::ended));
  return events;
}

std::vector<Input> joined(std::initializer_list<std::vector<Input>> parts) {
  std::vector<Input> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ScopeScrollTest, GesturesStepOnceEach) {
  constexpr double kHuge = std::numeric_limits<double>::max();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Input> events;
    std::vector<std::pair<int, int>> steps;  // (event index, step)
  };
  // Line deltas step once they add up to 4. In the pause case, 1.4 to 1.7 is 0.3 s, over the 0.25
  // s limit, so counting restarts at index 3 and the fourth line is index 6. In the backwards
  // case, 4.5 steps because it comes 0.4 s after 4.1: the latest stamp counts, not the highest.
  const Case cases[] = {
      // 9 × 5 = 45 points is the first sum past 44.
      {"two trackpad swipes of 100 pt", joined({swipe(1, -100), swipe(2, -100)}), {{9, +1}, {31, +1}}},
      {"a positive distance steps back", swipe(1, 60), {{9, -1}}},
      {"line events under 0.25 s apart step on the fourth",
       {lines(1.0, -1), lines(1.2, -1), lines(1.4, -1), lines(1.6, -1), lines(1.8, -1)},
       {{3, +1}}},
      {"a longer pause restarts the count",
       {lines(1.0, -1), lines(1.2, -1), lines(1.4, -1), lines(1.7, -1), lines(1.9, -1), lines(2.1, -1), lines(2.3, -1)},
       {{6, +1}}},
      {"a horizontal part of half the vertical never steps", swipe(1, -200, 2.5), {}},
      {"momentum never steps", {precise(1, 0, Phase::began), momentum(1.1, -100), momentum(1.2, -100)}, {}},
      {"a cancelled phase never steps", {precise(1, 0, Phase::began), precise(1.1, -100, Phase::cancelled)}, {}},
      {"a huge delta steps once", {lines(1, -kHuge), lines(1.1, -kHuge), lines(1.2, kHuge)}, {{0, +1}}},
      {"deltas that are not finite are ignored",
       {lines(1, -kInfinity), lines(1.1, std::numeric_limits<double>::quiet_NaN()), lines(1.2, -4)},
       {{2, +1}}},
      {"a time stamp going backwards starts no gesture",
       {lines(5.0, -4), lines(4.0, -4), lines(4.1, -4), lines(4.5, -4)},
       {{0, +1}, {3, +1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target keeps state between events, so each case needs its own.
    ScopeScroll::ScrollTarget target;
    std::vector<std::pair<int, int>> steps;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      if (const auto step = target.handle(c.events[i])) steps.emplace_back(int(i), *step);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(ScopeScrollTest, ADoneGestureOnlyNotesTheTime) {
  ScopeScroll::ScrollTarget target;
  // The first event alone can step: 50 points exceed 44, and the horizontal 10 is well under half
  // of that.
  EXPECT_EQ(target.handle(precise(1, -50, Phase::began, 10)), std::optional(+1));
  EXPECT_TRUE(target.cycled);
  EXPECT_FALSE(target.handle(precise(1.1, -50, Phase::changed, 10)).has_value());
  // Once done, a gesture only notes the time.
  EXPECT_EQ(target.lastEvent, 1.1);
  // Still the first event's distance; adding the second would give -100.
  EXPECT_EQ(target.distance.height, -50);
}

}  // namespace
}  // namespace qel::app::test
