// The wake-up lists under the runtime's waits: every way a wait can end
// (woken, ready at once, cancelled, its list gone) leaves no entry behind,
// and a wake-up from another thread between a failed look and the wait is
// never lost.
#include "platform/runtime/async_waiters.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::platform {
namespace {

class AsyncWaitersTest : public ::testing::Test {
 protected:
  Task<void> waitOn(AsyncWaiters& list) {
    return spawn(loop, [&list]() -> asio::awaitable<void> { co_await list.wait(); });
  }
  Task<void> waitOnEither() {
    return spawn(loop, [this]() -> asio::awaitable<void> {
      auto either = AsyncWaiters::waitAny({first, second});
      co_await std::move(either);
    });
  }

  ManualExecutor loop;
  AsyncWaiters first;
  AsyncWaiters second;
};

TEST_F(AsyncWaitersTest, NotifyAllWakesEveryWaiterOnTheirLoopNotInsideTheCall) {
  auto a = waitOn(first);
  auto b = waitOn(first);
  loop.runUntilIdle();
  EXPECT_EQ(first.size(), 2u);

  first.notifyAll();
  EXPECT_EQ(first.size(), 0u);
  EXPECT_FALSE(a.isDone());  // posted, not run inside notifyAll()
  loop.runUntilIdle();
  EXPECT_TRUE(a.isDone() && a.result().has_value());
  EXPECT_TRUE(b.isDone() && b.result().has_value());
}

TEST_F(AsyncWaitersTest, WaitUnlessReturnsAtOnceWhenReadyAndWaitsOtherwise) {
  bool ready = true;
  auto atOnce = spawn(loop, [&]() -> asio::awaitable<void> {
    auto wait = first.waitUnless([&] { return ready; });
    co_await std::move(wait);
  });
  loop.runUntilIdle();
  EXPECT_TRUE(atOnce.isDone());
  EXPECT_EQ(first.size(), 0u);

  ready = false;
  auto parked = spawn(loop, [&]() -> asio::awaitable<void> {
    auto wait = first.waitUnless([&] { return ready; });
    co_await std::move(wait);
  });
  loop.runUntilIdle();
  EXPECT_FALSE(parked.isDone());
  first.notifyAll();
  loop.runUntilIdle();
  EXPECT_TRUE(parked.isDone());
}

TEST_F(AsyncWaitersTest, WaitAnyWokenByOneListLeavesNoEntryInTheOther) {
  auto woken = waitOnEither();
  loop.runUntilIdle();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);

  second.notifyAll();
  loop.runUntilIdle();
  ASSERT_TRUE(woken.isDone());
  EXPECT_TRUE(woken.result().has_value());
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.size(), 0u);
}

TEST_F(AsyncWaitersTest, CancelledWaitThrowsAbortedAndLeavesNoEntryInAnyList) {
  auto cancelled = waitOnEither();
  auto bystander = waitOn(first);
  loop.runUntilIdle();
  cancelled.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(cancelled.isDone());
  EXPECT_TRUE(isCancellation(cancelled.result().error()));
  EXPECT_EQ(first.size(), 1u);  // only the bystander
  EXPECT_EQ(second.size(), 0u);

  first.notifyAll();
  loop.runUntilIdle();
  EXPECT_TRUE(bystander.isDone() && bystander.result().has_value());
}

TEST_F(AsyncWaitersTest, ListDestroyedUnderAWaiterEndsTheWaitWithAborted) {
  auto list = std::make_unique<AsyncWaiters>();
  auto orphaned = waitOn(*list);
  loop.runUntilIdle();
  list.reset();
  loop.runUntilIdle();
  ASSERT_TRUE(orphaned.isDone());
  EXPECT_TRUE(isCancellation(orphaned.result().error()));
}

// The condition and the notify come from another thread: a notify landing
// between the waiter's look and its parking must still wake it.
TEST(AsyncWaitersThreadsTest, NotifyFromAnotherThreadIsNeverLostBetweenLookAndWait) {
  SerialQueue loop("async-waiters-test");
  for (int round = 0; round < 200; ++round) {
    AsyncWaiters changed;
    std::atomic<bool> set{false};
    auto waiter = spawn(loop, [&]() -> asio::awaitable<void> {
      auto wait = changed.waitUnless([&] { return set.load(); });
      co_await std::move(wait);
    });
    std::thread setter([&] {
      set = true;
      changed.notifyAll();
    });
    waiter.join();
    setter.join();
    ASSERT_TRUE(waiter.result().has_value()) << "round " << round;
    EXPECT_EQ(changed.size(), 0u);
  }
}

}  // namespace
}  // namespace qel::platform
