/*
 * Checks the one-shot stop signal: a task waits on the receiver, and firing or destroying the
 * sender ends the wait. The manual executor makes progress only when driven, so each test runs it
 * idle once to park the task in its wait and again after the event to let it resume.
 */
#include "common/stop_signal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native {
namespace {

// The receiver is taken by value, so the task waits on its own copy.
platform::Task<void> waitFor(platform::ManualExecutor& loop, StopSignalReceiver receiver) {
  return platform::spawn(loop, [receiver]() -> asio::awaitable<void> { co_await receiver.wait(); });
}

TEST(StopSignal, FireWakesTheWaiter) {
  platform::ManualExecutor loop;
  auto [sender, receiver] = makeStopSignal();
  auto task = waitFor(loop, receiver);
  loop.runUntilIdle();
  EXPECT_FALSE(task.isDone());
  EXPECT_FALSE(receiver.fired());
  sender.fire();
  sender.fire();  // idempotent
  loop.runUntilIdle();
  EXPECT_TRUE(task.isDone());
  EXPECT_TRUE(task.result().has_value());
  EXPECT_TRUE(receiver.fired());
}

TEST(StopSignal, DestroyedSenderCountsAsFired) {
  platform::ManualExecutor loop;
  auto signal = makeStopSignal();
  auto task = waitFor(loop, signal.receiver);
  loop.runUntilIdle();
  { auto gone = std::move(signal.sender); }
  loop.runUntilIdle();
  EXPECT_TRUE(task.isDone());
  EXPECT_TRUE(signal.receiver.fired());

  // Replacing a sender releases the one it held.
  auto first = makeStopSignal();
  auto second = makeStopSignal();
  first.sender = std::move(second.sender);
  // The second signal has not fired, because its sender lives on inside first.sender.
  EXPECT_TRUE(first.receiver.fired());
  EXPECT_FALSE(second.receiver.fired());
}

TEST(StopSignal, AlreadyFiredReturnsAtOnceAndAFiringThreadWakesTheLoop) {
  platform::ManualExecutor loop;
  auto fired = makeStopSignal();
  fired.sender.fire();
  auto early = waitFor(loop, fired.receiver);
  loop.runUntilIdle();
  EXPECT_TRUE(early.isDone());

  auto signal = makeStopSignal();
  auto task = waitFor(loop, signal.receiver);
  loop.runUntilIdle();
  // The join puts the firing before the next run of the loop, which then resumes the task on this
  // thread.
  std::thread([sender = std::move(signal.sender)]() mutable { sender.fire(); }).join();
  loop.runUntilIdle();
  EXPECT_TRUE(task.isDone());
}

TEST(StopSignal, WaitIsCancellable) {
  platform::ManualExecutor loop;
  auto signal = makeStopSignal();
  auto task = waitFor(loop, signal.receiver);
  loop.runUntilIdle();
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  // Cancelling ends the task with an error and leaves the signal itself unfired.
  EXPECT_TRUE(platform::isCancellation(task.result().error()));
  EXPECT_FALSE(signal.receiver.fired());
}

}  // namespace
}  // namespace qel::native
