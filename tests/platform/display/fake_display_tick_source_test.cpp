#include "platform/display/fake_display_tick_source.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeDisplayTickSource, TicksOnAnExactGridWithBoundedJitter) {
  ManualExecutor loop;
  const std::vector<FakeDisplay> displays{{DisplayId{7}, RefreshPeriod{1001, 60000, false}}};
  FakeDisplayTickSourceFactory factory(loop, displays, {.jitter = 1ms, .seed = 3});
  auto created = factory.create(std::nullopt);
  ASSERT_TRUE(created);
  auto source = *created;
  const auto origin = loop.clocks().monotonicNow();
  std::vector<std::pair<Duration, Duration>> seen;  // wake, reported refresh
  (void)source->setOutput([&](std::optional<MonotonicClock::time_point> refresh) {
    ASSERT_TRUE(refresh);
    seen.emplace_back(loop.clocks().monotonicNow() - origin, *refresh - origin);
  });
  ASSERT_TRUE(source->start());
  loop.advance(10min);
  ASSERT_TRUE(source->stop());

  // 600 s at 60000/1001 Hz: 35964 refreshes, the last one's wake-up possibly
  // pushed past the end by jitter.
  ASSERT_GE(seen.size(), 35963u);
  ASSERT_LE(seen.size(), 35964u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto k = static_cast<std::int64_t>(i) + 1;
    const Duration grid(k * 1001 * 1'000'000'000LL / 60000);
    const Duration next((k + 1) * 1001 * 1'000'000'000LL / 60000);
    ASSERT_EQ(seen[i].second, next) << i;
    ASSERT_LE(seen[i].first - grid, 1ms) << i;
    ASSERT_GE(seen[i].first - grid, -1ms) << i;
  }
  EXPECT_EQ(source->nominalRefreshPeriod(), (RefreshPeriod{1001, 60000, false}));
  EXPECT_EQ(source->currentDisplay(), DisplayId{7});
}

TEST(FakeDisplayTickSource, BehavesAsConfigured) {
  ManualExecutor loop;
  const std::vector<FakeDisplay> displays{{DisplayId{1}}, {DisplayId{2}, RefreshPeriod{1, 30, false}}};

  FakeDisplayTickSourceFactory silent(loop, displays, {.silent = true});
  auto quiet = *silent.create(std::nullopt);
  int quietTicks = 0;
  (void)quiet->setOutput([&](auto) { ++quietTicks; });
  EXPECT_TRUE(quiet->start());
  loop.advance(1s);
  EXPECT_EQ(quietTicks, 0);
  EXPECT_TRUE(quiet->isRunning());

  FakeDisplayTickSourceFactory failing(loop, displays, {.failStart = true, .failRetarget = true});
  EXPECT_EQ(failing.create(DisplayId{5}).error(), DisplayTickError::noSuchDisplay);
  auto refusing = *failing.create(DisplayId{2});
  EXPECT_EQ(refusing->currentDisplay(), DisplayId{2});
  EXPECT_EQ(refusing->start().error(), DisplayTickError::startFailed);
  EXPECT_EQ(refusing->setCurrentDisplay(DisplayId{1}).error(), DisplayTickError::retargetFailed);
  failing.failCreate = true;
  EXPECT_EQ(failing.create(std::nullopt).error(), DisplayTickError::unavailable);

  // Without host times, and a stop from inside the callback refused.
  FakeDisplayTickSourceFactory plain(loop, displays, {.reportsHostTime = false});
  const auto created = plain.create(DisplayId{2});
  ASSERT_TRUE(created);
  auto ticking = plain.last();
  int ticks = 0;
  (void)ticking->setOutput([&](std::optional<MonotonicClock::time_point> refresh) {
    EXPECT_FALSE(refresh);
    ++ticks;
    EXPECT_EQ(ticking->stop().error(), DisplayTickError::stopFailed);
  });
  EXPECT_TRUE(ticking->start());
  loop.advance(100ms);
  EXPECT_EQ(ticks, 3);  // 30 Hz
  EXPECT_EQ(ticking->stopsInsideOwnCallback(), 3u);
  EXPECT_TRUE(ticking->stop());
  loop.advance(100ms);
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace qel::platform
