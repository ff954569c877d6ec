// The bridge from a callback to a waiting coroutine: the first of
// completion and cancellation wins, cancellation runs the operation's
// cleanup, and a completer thrown away never leaves the wait hanging.
#include "platform/runtime/async_completion.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::platform {
namespace {

class AsyncCompletionTest : public ::testing::Test {
 protected:
  // Starts a wait whose completer is kept in `completer`; `cleanups` counts
  // the cleanup runs.
  Task<int> startWait() {
    return spawn(loop, [this]() -> asio::awaitable<int> {
      auto wait = awaitCompletion<int>([this](Completer<int> done) -> CompletionCleanup {
        completer.emplace(std::move(done));
        return [this] { ++cleanups; };
      });
      co_return co_await std::move(wait);
    });
  }

  ManualExecutor loop;
  std::optional<Completer<int>> completer;
  int cleanups = 0;
};

TEST_F(AsyncCompletionTest, FirstCompletionResumesTheWaiterOnItsLoopAndLaterOnesAreIgnored) {
  auto task = startWait();
  loop.runUntilIdle();
  ASSERT_TRUE(completer);
  (*completer)(7);
  EXPECT_FALSE(task.isDone());  // posted, not run inside the completer
  (*completer)(8);
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result().value(), 7);
  EXPECT_EQ(cleanups, 0);
}

TEST_F(AsyncCompletionTest, CancellationRunsTheCleanupAndWinsOverALateCompletion) {
  auto task = startWait();
  loop.runUntilIdle();
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(isCancellation(task.result().error()));
  EXPECT_EQ(cleanups, 1);
  (*completer)(7);  // the operation completes after all: nobody hears it
  loop.runUntilIdle();
  EXPECT_EQ(cleanups, 1);
}

TEST_F(AsyncCompletionTest, CompleterDroppedUncalledEndsTheWaitWithAborted) {
  auto task = startWait();
  loop.runUntilIdle();
  completer.reset();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(isCancellation(task.result().error()));
  EXPECT_EQ(cleanups, 0);
}

TEST(AsyncCompletionThreadsTest, CompletionFromAnotherThreadResumesOnTheWaitersLoop) {
  SerialQueue loop("async-completion-test");
  std::thread completing;
  auto task = spawn(loop, [&]() -> asio::awaitable<bool> {
    auto wait = awaitCompletion<int>([&](Completer<int> done) -> CompletionCleanup {
      completing = std::thread([done] { done(42); });
      return {};
    });
    const int value = co_await std::move(wait);
    co_return value == 42 && loop.isCurrent();
  });
  task.join();
  completing.join();
  EXPECT_TRUE(task.result().value());
}

}  // namespace
}  // namespace qel::platform
