#include "platform/runtime/task_group.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

class TaskGroupTest : public ::testing::Test {
 protected:
  // A child that answers `value` after `delay` seconds.
  asio::awaitable<int> answer(int value, int delay) {
    co_await sleepFor(loop, std::chrono::seconds(delay));
    co_return value;
  }

  ManualExecutor loop;
};

TEST_F(TaskGroupTest, YieldsOutcomesInCompletionOrder) {
  const auto start = loop.clocks().monotonicNow();
  auto collector = spawn(loop, [&]() -> asio::awaitable<std::vector<int>> {
    TaskGroup<int> group(loop);
    group.spawn(answer(3, 3));
    group.spawn(answer(1, 1));
    group.spawn([this] { return answer(2, 2); });
    std::vector<int> values;
    while (auto outcome = co_await group.next()) values.push_back(outcome->value());
    co_return values;
  });
  collector.join();
  EXPECT_EQ(collector.result().value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.clocks().monotonicNow() - start, 3s);
}

TEST_F(TaskGroupTest, FirstResultWinsAndTheRestAreCancelledAndAwaited) {
  const auto start = loop.clocks().monotonicNow();
  std::vector<bool> cancelled;
  auto race = spawn(loop, [&]() -> asio::awaitable<int> {
    TaskGroup<int> group(loop);
    for (int delay : {5, 2, 9}) group.spawn(answer(delay * 10, delay));
    const auto first = co_await group.next();
    group.cancelAll();
    co_await group.waitAll();
    EXPECT_EQ(group.running(), 0u);
    while (auto rest = co_await group.next()) cancelled.push_back(!rest->has_value() && isCancellation(rest->error()));
    co_return first->value();
  });
  race.join();
  EXPECT_EQ(race.result().value(), 20);
  EXPECT_EQ(cancelled, (std::vector<bool>{true, true}));
  EXPECT_EQ(loop.clocks().monotonicNow() - start, 2s);  // nobody waited for the slow ones
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(TaskGroupTest, FailuresArriveAsOutcomesAndAnEmptyGroupEndsAtOnce) {
  auto run = spawn(loop, [&]() -> asio::awaitable<int> {
    TaskGroup<void> group(loop);
    int failures = 0;
    const auto none = co_await group.next();
    EXPECT_FALSE(none);
    group.spawn([]() -> asio::awaitable<void> {
      throw std::runtime_error("no route");
      co_return;
    });
    group.spawn([]() -> asio::awaitable<void> { co_return; });
    while (auto outcome = co_await group.next()) failures += outcome->has_value() ? 0 : 1;
    co_return failures;
  });
  run.join();
  EXPECT_EQ(run.result().value(), 1);
}

TEST_F(TaskGroupTest, DestroyingTheGroupCancelsItsChildren) {
  int finishedNormally = 0;
  {
    TaskGroup<void> group(loop);
    for (int i = 0; i < 3; ++i) {
      group.spawn([&]() -> asio::awaitable<void> {
        co_await sleepFor(loop, 1min);
        ++finishedNormally;
      });
    }
    loop.runUntilIdle();
    EXPECT_EQ(group.running(), 3u);
  }
  loop.advance(2min);
  EXPECT_EQ(finishedNormally, 0);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

}  // namespace
}  // namespace qel::platform
