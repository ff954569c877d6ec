/*
 * Runs coroutines on a real runtime with worker loops and a thread for blocking work, and checks
 * how they start, move between threads and end. A test spawns a coroutine on a worker, which
 * answers through a promise while the test thread waits on the future. Shutdown cancels what still
 * runs and returns after it has ended, and a later spawn has no effect. The last test checks that
 * a time limit passes on the error of the operation it bounds.
 */
#include "common/native_runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/stop_signal.hpp"
#include "common/within_timeout.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::native {
namespace {

using namespace std::chrono_literals;

// The zeroed buffer keeps the result terminated, and empty if the lookup fails.
std::string threadName() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

std::unique_ptr<NativeRuntime> makeRuntime() {
  auto runtime = NativeRuntime::create({"qel.native.test", "qel-ntc-worker", "qel-ntc-block"});
  EXPECT_NE(runtime, nullptr);
  return runtime;
}

// Bounds the wait, so a lost answer fails the test with an exception instead of hanging it. It
// also consumes the future, so each one is awaited once.
template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no answer from the runtime");
  return future.get();
}

TEST(NativeRuntime, WorkersAndBlockingThreadCarryTheirNames) {
  auto runtime = makeRuntime();
  platform::RunLoop& first = runtime->worker();
  platform::RunLoop& second = runtime->worker();
  EXPECT_NE(&first, &second);  // round robin over the two workers
  EXPECT_EQ(&runtime->worker(), &first);

  std::promise<std::array<std::string, 4>> seen;
  auto future = seen.get_future();
  runtime->spawn(first, [&]() -> asio::awaitable<void> {
    const std::string worker = threadName();
    auto named = runtime->blocking([] { return threadName(); });
    const std::string blocking = co_await std::move(named);
    // The thread name cannot show this, as both workers carry the same one; only the loop itself
    // tells whether the coroutine resumed where it began.
    const bool backOnWorker = first.isCurrent();
    seen.set_value({worker, blocking, threadName(), backOnWorker ? "same loop" : "elsewhere"});
  });
  const auto names = await(future);
  EXPECT_EQ(names[0], "qel-ntc-worker");
  EXPECT_EQ(names[1], "qel-ntc-block");
  EXPECT_EQ(names[2], "qel-ntc-worker");
  EXPECT_EQ(names[3], "same loop");
}

TEST(NativeRuntime, ShutdownCancelsATaskStuckInALongSleep) {
  auto runtime = makeRuntime();
  platform::RunLoop& loop = runtime->worker();
  std::promise<void> started;
  std::atomic<bool> unwound{false};
  runtime->spawn(loop, [&]() -> asio::awaitable<void> {
    // Its destructor runs when the coroutine's scope is left, also by cancellation, which makes
    // the unwinding visible from outside.
    struct Flag {
      std::atomic<bool>& flag;
      ~Flag() { flag = true; }
    } flag{unwound};
    started.set_value();
    co_await platform::sleepFor(loop, std::chrono::hours(24));
  });
  // Shutdown must find a task that has begun; one cancelled before its first step would never
  // create the flag.
  started.get_future().wait();
  runtime->shutdown();  // returns only once the task has ended
  EXPECT_TRUE(unwound);
  runtime->shutdown();  // idempotent
}

TEST(NativeRuntime, SpawnAfterShutdownDoesNothing) {
  auto runtime = makeRuntime();
  platform::RunLoop& loop = runtime->worker();
  runtime->shutdown();
  bool ran = false;
  runtime->spawn(loop, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_FALSE(ran);
}

TEST(NativeRuntime, BlockingWaitIsCancellable) {
  using namespace asio::experimental::awaitable_operators;
  auto runtime = makeRuntime();
  platform::RunLoop& loop = runtime->worker();
  std::promise<void> release;
  // Shared, so the blocking closure holds its own copy and can go on waiting after the coroutine
  // that started it has finished.
  auto released = release.get_future().share();
  auto [sender, receiver] = makeStopSignal();
  std::promise<std::size_t> winner;
  auto future = winner.get_future();
  runtime->spawn(loop, [&, receiver = receiver]() -> asio::awaitable<void> {
    auto slow = runtime->blocking([released] {
      released.wait();
      return 1;
    });
    auto stop = receiver.wait();
    // The first to succeed wins and the other is cancelled. The index follows the operand order: 0
    // for the blocking work, 1 for the stop.
    auto first = co_await (std::move(slow) || std::move(stop));
    winner.set_value(first.index());
  });
  sender.fire();
  EXPECT_EQ(await(future), 1u);  // the stop, while the blocking work still runs
  release.set_value();
  runtime->shutdown();
}

TEST(WithinTimeout, AnErrorOfTheOperationIsRethrownAtOnceNotTakenForATimeout) {
  auto runtime = makeRuntime();
  platform::RunLoop& loop = runtime->worker();
  std::promise<std::string> outcome;
  auto future = outcome.get_future();
  runtime->spawn(loop, [&]() -> asio::awaitable<void> {
    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("operation failed");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself, before withinTimeout had anything to await.
      co_return 0;
    };
    try {
      // The limit of an hour lies far beyond the 20 s that await allows, so an error held back
      // until the limit would fail the test.
      auto bounded = withinTimeout(loop, std::chrono::hours(1), failing());
      const auto result = co_await std::move(bounded);
      outcome.set_value(result ? "value" : "timed out");
    } catch (const std::runtime_error& error) {
      outcome.set_value(error.what());
    }
  });
  EXPECT_EQ(await(future), "operation failed");
  runtime->shutdown();
}

}  // namespace
}  // namespace qel::native
