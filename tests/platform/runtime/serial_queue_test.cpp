#include "platform/runtime/serial_queue.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueue, RunsWorkOneAtATimeInPostedOrder) {
  SerialQueue queue("qel.test.order");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 1000; ++i) {
    queue.post([&, i] {
      overlapped = overlapped || running.fetch_add(1) != 0;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, PostsFromManyThreadsKeepEachThreadsOrder) {
  SerialQueue queue("qel.test.fanin");
  std::vector<std::vector<int>> perThread(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < perThread.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) queue.post([&, t, i] { perThread[t].push_back(i); });
    });
  }
  for (auto& thread : threads) thread.join();
  queue.sync([] {});
  for (const auto& seen : perThread) {
    ASSERT_EQ(seen.size(), 200u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

TEST(SerialQueue, SyncReturnsTheResultAndRethrows) {
  SerialQueue queue("qel.test.sync");
  EXPECT_EQ(queue.sync([] { return 41 + 1; }), 42);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncOnItsOwnQueueRunsInline) {
  SerialQueue queue("qel.test.inline");
  std::promise<int> result;
  queue.post([&] {
    // Would deadlock if it waited for the queue it is running on.
    const int inner = queue.sync([&] { return queue.sync([] { return 7; }) * 6; });
    result.set_value(inner);
  });
  EXPECT_EQ(result.get_future().get(), 42);
}

TEST(SerialQueue, ThreadNameIsShortAndLabelIsKept) {
  const std::string label = "qel.transport.relay.publisher-receive-loop";
  SerialQueue queue(label);
  EXPECT_EQ(queue.label(), label);
  EXPECT_EQ(queue.sync(currentThreadName), "publisher-recei");

  SerialQueue named("qel.codecs.decoder", "decoder");
  EXPECT_EQ(named.sync(currentThreadName), "decoder");

  SerialQueue utf8("qel.test.ééééééééé");  // 18 bytes: never cut inside a character
  EXPECT_EQ(utf8.sync(currentThreadName), "ééééééé");
}

TEST(SerialQueue, DelayedWorkRunsInDeadlineOrderAndCanBeCancelled) {
  SerialQueue queue("qel.test.timers");
  std::vector<int> order;
  std::promise<void> done;
  // Deadlines are far apart: each is counted from its own call, and a loaded
  // machine can pause this thread between the calls for a millisecond or more.
  auto cancelled = queue.after(100ms, [&] { order.push_back(0); });
  queue.after(200ms, [&] {
    order.push_back(3);
    done.set_value();
  });
  queue.after(50ms, [&] { order.push_back(2); });
  EXPECT_TRUE(cancelled.cancel());
  done.get_future().wait();
  EXPECT_EQ(queue.sync([&] { return order; }), (std::vector<int>{2, 3}));
}

TEST(SerialQueue, DestructionDrainsPostedWorkAndDropsPendingTimers) {
  std::atomic<int> ran{0};
  auto timerPayload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = timerPayload;
  {
    SerialQueue queue("qel.test.drain");
    queue.post([] { std::this_thread::yield(); });
    for (int i = 0; i < 100; ++i) queue.post([&] { ++ran; });
    queue.after(1h, [&, payload = std::move(timerPayload)] { ran += 1000; });
  }
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(watch.expired());  // the dropped timer's work was destroyed
}

TEST(SerialQueue, DestructionFromItsOwnThreadDoesNotDeadlock) {
  auto queue = std::make_unique<SerialQueue>("qel.test.selfdestroy");
  std::promise<void> secondPosted;
  std::promise<void> destroyed;
  std::promise<void> laterJobRan;
  queue->post([&] {
    secondPosted.get_future().wait();
    queue.reset();
    destroyed.set_value();
  });
  // Posted before the destruction began, so it still runs.
  queue->post([&] { laterJobRan.set_value(); });
  secondPosted.set_value();
  destroyed.get_future().wait();
  laterJobRan.get_future().wait();
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace qel::platform
