/*
 * Runs coroutine tasks started with spawn and checks how they sleep, end, fail, get cancelled and
 * get joined. The fixture tests use a ManualExecutor, whose clock moves when a test calls advance
 * or when join drives it, so hours of sleep cost no real time and times can be compared exactly.
 * Spawning alone runs nothing there: the loop has to be driven before a coroutine body starts or a
 * cancellation is delivered. The remaining tests use a SerialQueue or a MainExecutor on its own
 * thread, where join really blocks and promises fix the order between threads.
 */
#include "platform/runtime/task.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

class TaskOnVirtualTime : public ::testing::Test {
 protected:
  Duration elapsed() const { return loop.clocks().monotonicNow() - start; }

  ManualExecutor loop;
  // Must stay declared after loop: members initialise in declaration order, and this initialiser
  // reads loop's clock.
  MonotonicClock::time_point start = loop.clocks().monotonicNow();
};

TEST_F(TaskOnVirtualTime, SleepEndsExactlyAtItsDeadline) {
  auto task = spawn(loop, [&]() -> asio::awaitable<Duration> {
    co_await sleepFor(loop, 5s);
    co_return elapsed();
  });
  // This call also starts the coroutine, and does so before moving the clock. A sleep begun at 5s
  // - 1ns would still be pending after the further 1ns below.
  loop.advance(5s - 1ns);
  EXPECT_FALSE(task.isDone());
  loop.advance(1ns);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result().value(), 5s);
}

TEST_F(TaskOnVirtualTime, CancelEndsASleepAtOnceAndRemovesItsTimer) {
  bool resumedNormally = false;
  auto task = spawn(loop, [&]() -> asio::awaitable<void> {
    co_await sleepFor(loop, 1h);
    resumedNormally = true;
  });
  // Starts the body and leaves it suspended in its sleep, so that the cancel below meets a
  // registered timer and not a task that has yet to begin.
  loop.runUntilIdle();
  EXPECT_EQ(loop.pendingTimers(), 1u);
  EXPECT_FALSE(task.isCancelled());

  task.cancel();
  // The request is visible at once, but the coroutine needs another turn of the loop to unwind and
  // become done.
  EXPECT_TRUE(task.isCancelled());
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_FALSE(resumedNormally);
  EXPECT_TRUE(isCancellation(task.result().error()));
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_EQ(elapsed(), Duration::zero());
}

TEST_F(TaskOnVirtualTime, CancelledTaskThatCatchesStillEndsAtItsNextAwait) {
  std::vector<std::string> steps;
  auto task = spawn(loop, [&]() -> asio::awaitable<void> {
    try {
      co_await sleepFor(loop, 1h);
    } catch (const std::system_error&) {
      steps.push_back("caught");
    }
    co_await sleepFor(loop, 1s);  // throws: the task stays cancelled
    steps.push_back("not reached");
  });
  loop.runUntilIdle();
  task.cancel();
  // Two seconds would be enough for the 1s sleep to finish, so the missing second step means that
  // the await threw, not that it is still waiting.
  loop.advance(2s);
  EXPECT_EQ(steps, (std::vector<std::string>{"caught"}));
  EXPECT_TRUE(isCancellation(task.result().error()));
}

TEST_F(TaskOnVirtualTime, TaskCancelledBeforeItStartsNeverRuns) {
  bool ran = false;
  auto task = spawn(loop, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  // The loop has not been driven since spawn, so the body is still queued here; join then drives
  // it to the cancelled end.
  task.cancel();
  task.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(isCancellation(task.result().error()));
}

TEST_F(TaskOnVirtualTime, JoinDrivesTheLoopThroughVirtualTime) {
  auto task = spawn(loop, [&]() -> asio::awaitable<int> {
    co_await sleepFor(loop, 10s);
    co_await sleepFor(loop, 20s);
    co_return 7;
  });
  // No advance is needed: join moves the clock from one timer to the next, 10s and then 20s more,
  // which gives the 30s checked below.
  task.join();
  EXPECT_EQ(task.result().value(), 7);
  EXPECT_EQ(elapsed(), 30s);
}

TEST_F(TaskOnVirtualTime, JoinOnATaskThatCanNeverFinishThrows) {
  auto never = spawn(loop, [&]() -> asio::awaitable<void> { co_await sleepFor(loop, Duration::max()); });
  // No timer can ever end this sleep, so join reports that instead of looping, and leaves the
  // clock where it was. The task itself stays intact: once cancelled, it can be joined normally.
  EXPECT_THROW(never.join(), std::logic_error);
  EXPECT_EQ(elapsed(), Duration::zero());
  never.cancel();
  never.join();
  EXPECT_TRUE(never.isDone());
}

TEST_F(TaskOnVirtualTime, ExceptionsAndValuesEndUpInTheResult) {
  auto failing = spawn(loop, []() -> asio::awaitable<int> {
    throw std::runtime_error("attempt failed");
    // Unreachable, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call and not be raised inside the task.
    co_return 0;
  });
  auto moveOnly = spawn(loop, []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(3); });
  failing.join();
  moveOnly.join();
  EXPECT_THROW(std::rethrow_exception(failing.result().error()), std::runtime_error);
  EXPECT_FALSE(isCancellation(failing.result().error()));
  // The first dereference reaches the value in the result, the second the integer behind the
  // unique_ptr; nothing is moved out.
  EXPECT_EQ(**moveOnly.result(), 3);
  // Nothing drives the loop after this spawn, so the task is unfinished and asking for its result
  // throws.
  EXPECT_THROW(spawn(loop, []() -> asio::awaitable<void> { co_return; }).result(), std::logic_error);
}

TEST_F(TaskOnVirtualTime, JoinedWaitsFromAnotherCoroutine) {
  auto worker = spawn(loop, [&]() -> asio::awaitable<int> {
    co_await sleepFor(loop, 3s);
    co_return 5;
  });
  auto waiter = spawn(loop, [&]() -> asio::awaitable<Duration> {
    co_await worker.joined();
    co_return elapsed();
  });
  loop.advance(10s);
  ASSERT_TRUE(waiter.isDone());
  // The clock ends at 10s, but the waiter resumed while it stood at 3s, the moment the worker
  // ended.
  EXPECT_EQ(waiter.result().value(), 3s);

  // Joining a task that has already ended returns at once.
  auto late = spawn(loop, [&]() -> asio::awaitable<void> { co_await worker.joined(); });
  loop.runUntilIdle();
  EXPECT_TRUE(late.isDone());
  EXPECT_TRUE(late.result().has_value());
}

TEST_F(TaskOnVirtualTime, CancellingAJoinerLeavesTheJoinedTaskRunning) {
  auto worker = spawn(loop, [&]() -> asio::awaitable<void> { co_await sleepFor(loop, 1h); });
  auto waiter = spawn(loop, [&]() -> asio::awaitable<void> { co_await worker.joined(); });
  loop.runUntilIdle();
  // Cancellation stops at the task it is asked of: the waiter leaves its wait, and the worker
  // sleeps on until its own cancel below.
  waiter.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(waiter.isDone());
  EXPECT_TRUE(isCancellation(waiter.result().error()));
  EXPECT_FALSE(worker.isDone());
  worker.cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(worker.isDone());
}

TEST_F(TaskOnVirtualTime, AsyncSleepTakesOtherCompletionTokens) {
  std::vector<std::error_code> results;
  asio::cancellation_signal signal;
  asyncSleep(loop, 1s, [&](std::error_code error) { results.push_back(error); });
  asyncSleep(loop, 1s,
             asio::bind_cancellation_slot(signal.slot(), [&](std::error_code error) { results.push_back(error); }));
  // The slot belongs to the second sleep alone, so that one completes first, with
  // operation_aborted, and the first still waits for its full second and reports an empty error
  // code.
  signal.emit(asio::cancellation_type::terminal);
  loop.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);
  loop.advance(1s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
}

TEST_F(TaskOnVirtualTime, UnfinishedTasksAreReleasedWithTheLoop) {
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  std::optional<Task<void>> handle;
  {
    ManualExecutor other;
    handle = spawn(other,
                   [&other, payload = std::move(payload)]() -> asio::awaitable<void> { co_await sleepFor(other, 1h); });
    other.runUntilIdle();
  }
  EXPECT_TRUE(watch.expired());
  handle->cancel();  // the loop is gone: nothing happens
  EXPECT_FALSE(handle->isDone());
  EXPECT_THROW(handle->join(), std::logic_error);
}

TEST(TaskOnRealThreads, JoinBlocksUntilTheTaskEndsOnAnotherThread) {
  SerialQueue queue("qel.test.task");
  std::promise<void> release;
  auto released = release.get_future().share();
  auto task = spawn(queue, [released]() -> asio::awaitable<int> {
    released.wait();
    co_return 9;
  });
  // Has to come before join: the task blocks the queue's thread until this value is set, so the
  // opposite order would deadlock.
  release.set_value();
  task.join();
  EXPECT_EQ(task.result().value(), 9);
}

TEST(TaskOnRealThreads, RealTimersWakeSleepsOnTheMainExecutor) {
  MainExecutor main;
  std::thread runner([&] { main.run(); });
  auto task = spawn(main, [&]() -> asio::awaitable<bool> {
    const auto before = main.clocks().monotonicNow();
    co_await sleepFor(main, 1ms);
    co_return main.clocks().monotonicNow() - before >= 1ms;
  });
  task.join();
  EXPECT_TRUE(task.result().value());

  // Joining from the loop's own thread would never return.
  std::promise<bool> threw;
  // Posting makes the inner join run on the loop's own thread. The promise carries the outcome
  // back to the test thread, which does the checking.
  main.post([&] {
    try {
      spawn(main, []() -> asio::awaitable<void> { co_return; }).join();
      threw.set_value(false);
    } catch (const std::logic_error&) {
      threw.set_value(true);
    }
  });
  EXPECT_TRUE(threw.get_future().get());
  // Stopping comes first because the runner thread ends only when run returns.
  main.stop();
  runner.join();
}

TEST(TaskOnRealThreads, CancelFromAnotherThreadReachesTheTask) {
  SerialQueue queue("qel.test.cancel");
  std::promise<void> sleeping;
  auto task = spawn(queue, [&]() -> asio::awaitable<void> {
    // Queued behind the running coroutine, this block gets its turn once the coroutine has
    // suspended in its sleep, so the cancel below reaches a sleeping task.
    queue.post([&] { sleeping.set_value(); });
    co_await sleepFor(queue, 1h);
  });
  sleeping.get_future().wait();
  task.cancel();
  task.join();
  EXPECT_TRUE(isCancellation(task.result().error()));
}

}  // namespace
}  // namespace qel::platform
