#include "media/serial_async_task_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;

// Tasks run one after another although the earlier ones sleep longer; a
// cancel skips only the newest task, and the next enqueue starts afresh.
TEST(SerialAsyncTaskQueueTest, ChainsTasksAndCancelsOnlyTheTail) {
  platform::ManualExecutor loop;
  SerialAsyncTaskQueue queue(loop);
  std::vector<std::string> log;
  auto step = [&](std::string name, std::chrono::milliseconds delay) -> SerialAsyncTaskQueue::Operation {
    return [&, name, delay]() -> asio::awaitable<void> {
      log.push_back(name + " start");
      co_await platform::sleepFor(loop, delay);
      log.push_back(name + " end");
    };
  };
  queue.enqueue(TaskPriority::userInitiated, step("a", 30ms));
  queue.enqueue(std::nullopt, step("b", 10ms));
  const auto cancelled = queue.enqueue(std::nullopt, step("c", 1ms));
  queue.cancel();
  queue.cancel();  // nothing left to cancel
  const auto fresh = queue.enqueue(std::nullopt, step("d", 1ms));
  loop.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "d start", "d end", "a end", "b start", "b end"}));
  EXPECT_TRUE(cancelled.isDone());
  EXPECT_TRUE(fresh.isDone());
}

}  // namespace
}  // namespace qel::media
