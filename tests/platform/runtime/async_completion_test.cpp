// The bridge from a callback to a waiting coroutine: the first of
// completion and cancellation wins, cancellation runs the operation's
// cleanup, a completer thrown away never leaves the wait hanging, and a
// completion whose loop is gone is dropped, never run.
#include "platform/runtime/async_completion.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// Set when the coroutine's frame is destroyed.
struct FrameGuard {
  std::shared_ptr<bool> destroyed;
  ~FrameGuard() { *destroyed = true; }
};

// The operation outlives the loop that waits for it (a probe on another
// thread, finishing after the program's main loop has gone): calling or
// dropping its completer must not touch the loop.
TEST(AsyncCompletionLoopGoneTest, ACompletionWhoseLoopIsGoneIsDroppedNeverRun) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "completed late" : "completer dropped late");
    std::optional<Completer<int>> completer;
    auto frameDestroyed = std::make_shared<bool>(false);
    auto resumed = std::make_shared<bool>(false);
    int cleanups = 0;
    std::optional<Task<void>> task;
    {
      ManualExecutor loop;
      task = spawn(loop, [&, frameDestroyed, resumed]() -> asio::awaitable<void> {
        const FrameGuard guard{frameDestroyed};
        auto wait = awaitCompletion<int>([&](Completer<int> done) -> CompletionCleanup {
          completer.emplace(std::move(done));
          return [&] { ++cleanups; };
        });
        co_await std::move(wait);
        *resumed = true;
      });
      loop.runUntilIdle();
      ASSERT_TRUE(completer);
    }
    // The waiting coroutine went with its loop, not later with the completer.
    EXPECT_TRUE(*frameDestroyed);
    if (complete) (*completer)(7);
    completer.reset();
    EXPECT_FALSE(*resumed);
    EXPECT_EQ(cleanups, 0);
    EXPECT_FALSE(task->isDone());
    EXPECT_THROW(task->join(), std::exception);
  }
}

// A queue destroyed while another thread completes its waits: each
// completion is either run on the queue before it goes or dropped with it.
TEST(AsyncCompletionLoopGoneTest, CompletionsRacingTheirQueuesDestructionAreRunOrDropped) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> completing;
    std::atomic<int> resumed{0};
    {
      SerialQueue loop("async-completion-race");
      for (int i = 0; i < 4; ++i) {
        spawn(loop, [&]() -> asio::awaitable<void> {
          auto wait = awaitCompletion<int>([&](Completer<int> done) -> CompletionCleanup {
            completing.emplace_back([done] { done(1); });
            return {};
          });
          resumed += co_await std::move(wait);
        });
      }
      loop.sync([] {});
    }
    for (auto& thread : completing) thread.join();
    EXPECT_LE(resumed.load(), 4);
  }
}

}  // namespace
}  // namespace qel::platform
