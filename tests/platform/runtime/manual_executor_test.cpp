#include "platform/runtime/manual_executor.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsNothingUntilDriven) {
  ManualExecutor loop;
  std::vector<int> ran;
  loop.post([&] { ran.push_back(1); });
  loop.after(0s, [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.runUntilIdle(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ManualExecutor, FiresTimersInDeadlineOrderAtTheirOwnTime) {
  ManualExecutor loop;
  const auto start = loop.clocks().monotonicNow();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, loop.clocks().monotonicNow() - start); };
  };
  loop.after(3s, record("c"));
  loop.after(1s, record("a"));
  loop.after(2s, record("b1"));
  loop.after(2s, record("b2"));  // equal deadlines: in the order added
  loop.after(10s, record("late"));

  loop.advance(2500ms);
  const std::vector<std::pair<std::string, Duration>> expected{{"a", 1s}, {"b1", 2s}, {"b2", 2s}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(loop.clocks().monotonicNow() - start, 2500ms);

  loop.advance(500ms);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired.back(), std::make_pair(std::string("c"), Duration(3s)));
  EXPECT_EQ(loop.pendingTimers(), 1u);
}

TEST(ManualExecutor, WorkATimerStartsHappensAtThatTimersTime) {
  ManualExecutor loop;
  const auto start = loop.clocks().monotonicNow();
  std::vector<Duration> times;
  loop.after(1s, [&] {
    loop.post([&] { times.push_back(loop.clocks().monotonicNow() - start); });
    loop.after(1s, [&] { times.push_back(loop.clocks().monotonicNow() - start); });
  });
  loop.after(1500ms, [&] { times.push_back(loop.clocks().monotonicNow() - start); });
  loop.advance(5s);
  EXPECT_EQ(times, (std::vector<Duration>{1s, 1500ms, 2s}));
}

TEST(ManualExecutor, CancelledDelayedWorkNeverRuns) {
  ManualExecutor loop;
  int ran = 0;
  auto handle = loop.after(1s, [&] { ++ran; });
  EXPECT_TRUE(handle.cancel());
  EXPECT_FALSE(handle.cancel());
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(2s);
  EXPECT_EQ(ran, 0);

  auto fired = loop.after(1s, [&] { ++ran; });
  loop.advance(1s);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(fired.cancel());  // too late
}

TEST(ManualExecutor, TimerHandleOutlivesTheLoop) {
  TimerHandle handle;
  {
    ManualExecutor loop;
    handle = loop.after(1s, [] {});
  }
  EXPECT_FALSE(handle.cancel());
}

TEST(ManualExecutor, HugeDelaysSaturateInsteadOfOverflowing) {
  ManualExecutor loop;
  int ran = 0;
  loop.after(Duration::max(), [&] { ++ran; });
  loop.advance(Duration::max());
  EXPECT_EQ(ran, 1);
}

TEST(ManualExecutor, AdvanceToNextTimerJumpsStraightThere) {
  ManualExecutor loop;
  const auto start = loop.clocks().monotonicNow();
  EXPECT_FALSE(loop.advanceToNextTimer());
  loop.after(42s, [] {});
  EXPECT_TRUE(loop.advanceToNextTimer());
  EXPECT_EQ(loop.clocks().monotonicNow() - start, 42s);
}

TEST(ManualExecutor, DriveUntilReportsAHangInsteadOfHanging) {
  ManualExecutor loop;
  bool done = false;
  loop.after(3s, [&] { done = true; });
  EXPECT_TRUE(loop.driveUntil([&] { return done; }));
  EXPECT_THROW(loop.driveUntil([] { return false; }), std::logic_error);

  // A periodic timer alone does not keep it going forever.
  std::function<void()> tick = [&] { loop.after(1s, tick); };
  loop.after(1s, tick);
  EXPECT_THROW(loop.driveUntil([] { return false; }), std::logic_error);
}

}  // namespace
}  // namespace qel::platform
