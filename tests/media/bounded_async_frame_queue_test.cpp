#include "media/bounded_async_frame_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data/json_object_reader.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "support/log_capture.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using Admission = BoundedAsyncFrameQueue::Admission;
using Snapshot = BoundedAsyncFrameQueue::Snapshot;
using DropCounts = BoundedAsyncFrameQueue::DropCounts;

BoundedAsyncFrameQueue::Operation frameQueueNoop() {
  return []() -> asio::awaitable<void> { co_return; };
}

struct FrameQueueOffer {
  bool keyframe;
  Admission expected;
};

struct FrameQueueAdmissionCase {
  const char* name;
  std::int64_t capacity;
  bool preserve;
  int initialUnits;  // non-keyframes waiting before the offers
  std::vector<FrameQueueOffer> offers;
  Snapshot after;
  DropCounts drops;
};

// The worker never runs here (nobody drives the loop), so every admitted unit
// stays waiting.
TEST(BoundedAsyncFrameQueueTest, AdmissionAndRecovery) {
  constexpr bool K = true;
  constexpr bool P = false;
  const std::vector<FrameQueueAdmissionCase> cases = {
      {"capacity 9: a recovery drops 10, then waits for a keyframe, which clears the wait",
       9,
       true,
       9,
       {{P, Admission::recoveryRequired}, {P, Admission::waitingForKeyframe}, {K, Admission::enqueued}},
       {.pendingFrames = 1, .droppedFrames = 11, .pressureRecoveries = 1, .waitingForKeyframe = false},
       {.pressure = 10, .keyframeWait = 1}},
      {"after a recovery, frames behind the keyframe are admitted again",
       9,
       true,
       9,
       {{P, Admission::recoveryRequired}, {K, Admission::enqueued}, {P, Admission::enqueued}},
       {.pendingFrames = 2, .droppedFrames = 10, .pressureRecoveries = 1, .waitingForKeyframe = false},
       {.pressure = 10, .keyframeWait = 0}},
      {"capacity 0 behaves as 1",
       0,
       true,
       0,
       {{P, Admission::enqueued}, {P, Admission::recoveryRequired}},
       {.pendingFrames = 0, .droppedFrames = 2, .pressureRecoveries = 1, .waitingForKeyframe = true},
       {.pressure = 2, .keyframeWait = 0}},
      {"a negative capacity behaves as 1",
       -7,
       true,
       1,
       {{K, Admission::enqueued}},
       {.pendingFrames = 1, .droppedFrames = 1, .pressureRecoveries = 0, .waitingForKeyframe = false},
       {.pressure = 1, .keyframeWait = 0}},
      {"preserving: a keyframe joins a list that is not full",
       9,
       true,
       3,
       {{K, Admission::enqueued}},
       {.pendingFrames = 4, .droppedFrames = 0, .pressureRecoveries = 0, .waitingForKeyframe = false},
       {.pressure = 0, .keyframeWait = 0}},
      {"preserving: a keyframe replaces a full list, counted as dropped but not as a recovery",
       9,
       true,
       9,
       {{K, Admission::enqueued}},
       {.pendingFrames = 1, .droppedFrames = 9, .pressureRecoveries = 0, .waitingForKeyframe = false},
       {.pressure = 9, .keyframeWait = 0}},
      {"not preserving: every keyframe discards what waits",
       9,
       false,
       3,
       {{K, Admission::enqueued}, {P, Admission::enqueued}, {K, Admission::enqueued}},
       {.pendingFrames = 1, .droppedFrames = 5, .pressureRecoveries = 0, .waitingForKeyframe = false},
       {.pressure = 5, .keyframeWait = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualExecutor loop;
    auto queue = BoundedAsyncFrameQueue::create(loop, c.capacity, c.preserve);
    for (int i = 0; i < c.initialUnits; ++i)
      ASSERT_EQ(queue->enqueue(false, std::nullopt, frameQueueNoop()), Admission::enqueued);
    for (const auto& offer : c.offers)
      EXPECT_EQ(queue->enqueue(offer.keyframe, std::nullopt, frameQueueNoop()), offer.expected);
    EXPECT_EQ(queue->snapshot(), c.after);
    EXPECT_EQ(queue->dropCounts(), c.drops);
  }
}

TEST(BoundedAsyncFrameQueueTest, FlushCountsOnlyWhenAskedAndEndsTheKeyframeWait) {
  platform::ManualExecutor loop;
  auto queue = BoundedAsyncFrameQueue::create(loop, 2, true);
  for (int i = 0; i < 3; ++i) queue->enqueue(false, std::nullopt, frameQueueNoop());  // the third recovers
  queue->enqueue(true, std::nullopt, frameQueueNoop());
  queue->enqueue(false, std::nullopt, frameQueueNoop());
  ASSERT_EQ(queue->snapshot(), (Snapshot{2, 3, 1, false}));

  queue->flush(true);
  EXPECT_EQ(queue->snapshot(), (Snapshot{0, 5, 1, false}));

  queue->enqueue(false, std::nullopt, frameQueueNoop());
  queue->enqueue(false, std::nullopt, frameQueueNoop());
  EXPECT_EQ(queue->enqueue(false, std::nullopt, frameQueueNoop()), Admission::recoveryRequired);
  queue->flush(false);
  EXPECT_EQ(queue->snapshot(), (Snapshot{0, 8, 2, false}));
  EXPECT_EQ(queue->enqueue(false, std::nullopt, frameQueueNoop()), Admission::enqueued);
}

// Units run one at a time in admission order on one worker, which ends when
// the list runs empty; an operation may offer more work, and a unit that
// throws does not stop the ones behind it.
TEST(BoundedAsyncFrameQueueTest, OneWorkerRunsUnitsInOrder) {
  platform::ManualExecutor loop;
  auto queue = BoundedAsyncFrameQueue::create(loop, 9, true);
  std::vector<std::string> log;
  int running = 0;
  int mostRunning = 0;
  auto unit = [&](std::string name, bool fail = false) -> BoundedAsyncFrameQueue::Operation {
    return [&, name, fail]() -> asio::awaitable<void> {
      mostRunning = std::max(mostRunning, ++running);
      log.push_back(name + " start");
      co_await platform::sleepFor(loop, 10ms);
      log.push_back(name + " end");
      --running;
      if (fail) throw std::runtime_error("decoder refused the unit");
    };
  };
  queue->enqueue(true, TaskPriority::userInitiated, unit("a", true));
  queue->enqueue(false, TaskPriority::background, [&, more = unit("c")]() mutable -> asio::awaitable<void> {
    log.push_back("b offers c");
    queue->enqueue(false, std::nullopt, std::move(more));
    co_return;
  });
  queue->enqueue(false, std::nullopt, nullptr);  // an empty unit is skipped
  EXPECT_TRUE(queue->hasWorker());
  EXPECT_EQ(queue->workerPriority(), TaskPriority::userInitiated);
  const test_support::LogCapture capture(platform::logger("qel.media.playout"));
  loop.runUntilIdle();
  EXPECT_EQ(queue->snapshot().pendingFrames, 2);  // "a" is running, "b" and the empty unit wait
  loop.advance(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b offers c", "c start", "c end"}));
  EXPECT_EQ(mostRunning, 1);
  EXPECT_FALSE(queue->hasWorker());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"decode queue unit failed: decoder refused the unit"});

  queue->enqueue(false, TaskPriority::utility, unit("d"));
  EXPECT_EQ(queue->workerPriority(), TaskPriority::utility);
  loop.advance(100ms);
  EXPECT_EQ(log.back(), "d end");
}

TEST(BoundedAsyncFrameQueueTest, FlushDoesNotInterruptTheRunningUnit) {
  platform::ManualExecutor loop;
  auto queue = BoundedAsyncFrameQueue::create(loop, 9, true);
  std::vector<int> finished;
  for (int i = 0; i < 3; ++i) {
    queue->enqueue(false, std::nullopt, [&, i]() -> asio::awaitable<void> {
      co_await platform::sleepFor(loop, 10ms);
      finished.push_back(i);
    });
  }
  loop.runUntilIdle();
  queue->flush(true);
  loop.advance(1s);
  EXPECT_EQ(finished, std::vector<int>{0});
  EXPECT_EQ(queue->snapshot(), (Snapshot{0, 2, 0, false}));
}

TEST(BoundedAsyncFrameQueueTest, AQueueThatIsGoneEndsItsWorker) {
  platform::ManualExecutor loop;
  bool ran = false;
  auto queue = BoundedAsyncFrameQueue::create(loop, 9, true);
  queue->enqueue(false, std::nullopt, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  queue.reset();
  loop.runUntilIdle();
  EXPECT_FALSE(ran);
}

// Between units the worker stays parked, holding nothing of its queue: an
// offer wakes it, and the queue still goes as soon as its owner lets go.
TEST(BoundedAsyncFrameQueueTest, AParkedWorkerWakesForOffersAndKeepsNoQueueAlive) {
  platform::ManualExecutor loop;
  auto queue = BoundedAsyncFrameQueue::create(loop, 9, true);
  int ran = 0;
  const auto unit = [&]() -> BoundedAsyncFrameQueue::Operation {
    return [&]() -> asio::awaitable<void> {
      ++ran;
      co_return;
    };
  };
  for (int i = 1; i <= 3; ++i) {
    queue->enqueue(false, std::nullopt, unit());
    loop.runUntilIdle();
    EXPECT_EQ(ran, i);
    EXPECT_FALSE(queue->hasWorker());
  }
  const std::weak_ptr<BoundedAsyncFrameQueue> weak = queue;
  queue.reset();
  EXPECT_TRUE(weak.expired());
  loop.runUntilIdle();
  EXPECT_EQ(ran, 3);
}

TEST(BoundedAsyncFrameQueueTest, SnapshotJsonKeepsItsKeyOrderAndRefusesMissingKeys) {
  const Snapshot snapshot{.pendingFrames = 3,
                          .droppedFrames = 18446744073709551615ull,
                          .pressureRecoveries = 2,
                          .waitingForKeyframe = true};
  const std::string text = snapshot.toJsonText();
  EXPECT_EQ(
      text,
      R"({"pendingFrames":3,"droppedFrames":18446744073709551615,"pressureRecoveries":2,"waitingForKeyframe":true})");
  EXPECT_EQ(Snapshot::fromJsonText(text), snapshot);

  struct Broken {
    const char* text;
    platform::JsonError::Kind kind;
    const char* path;
  };
  const std::vector<Broken> broken = {
      {R"({"droppedFrames":0,"pressureRecoveries":0,"waitingForKeyframe":false})",
       platform::JsonError::Kind::keyNotFound, "pendingFrames"},
      {R"({"pendingFrames":0,"pressureRecoveries":0,"waitingForKeyframe":false})",
       platform::JsonError::Kind::keyNotFound, "droppedFrames"},
      {R"({"pendingFrames":0,"droppedFrames":0,"waitingForKeyframe":false})", platform::JsonError::Kind::keyNotFound,
       "pressureRecoveries"},
      {R"({"pendingFrames":0,"droppedFrames":0,"pressureRecoveries":0})", platform::JsonError::Kind::keyNotFound,
       "waitingForKeyframe"},
      {R"({"pendingFrames":0,"droppedFrames":-1,"pressureRecoveries":0,"waitingForKeyframe":false})",
       platform::JsonError::Kind::dataCorrupted, "droppedFrames"},
      {R"({"pendingFrames":0,"droppedFrames":0,"pressureRecoveries":0,"waitingForKeyframe":1})",
       platform::JsonError::Kind::typeMismatch, "waitingForKeyframe"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.text);
    const auto decoded = Snapshot::fromJsonText(b.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, b.kind);
    EXPECT_EQ(decoded.error().path, b.path);
  }
}

}  // namespace
}  // namespace qel::media

namespace qel::media {
namespace {

// Offers from one thread, statistics from another and the worker on its own
// queue: every unit either runs once or is counted as dropped, units run in
// offer order and one at a time.
TEST(BoundedAsyncFrameQueueThreadsTest, EveryUnitRunsOnceInOrderOrIsCounted) {
  platform::SerialQueue decodeQueue("qel.media.test.decode", "media-decode");
  auto queue = BoundedAsyncFrameQueue::create(decodeQueue, 9, true);
  constexpr int kUnits = 20'000;
  std::vector<int> ran;  // touched only on decodeQueue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offering{true};
  std::thread statistics([&] {
    while (offering) {
      const auto snapshot = queue->snapshot();
      if (snapshot.pendingFrames < 0 || snapshot.pendingFrames > 9) overlapped = true;
      (void)queue->dropCounts();
    }
  });
  for (int i = 0; i < kUnits; ++i) {
    queue->enqueue(i % 50 == 0, std::nullopt, [&, i]() -> asio::awaitable<void> {
      if (running.fetch_add(1) != 0) overlapped = true;
      ran.push_back(i);
      running.fetch_sub(1);
      co_return;
    });
  }
  offering = false;
  statistics.join();
  const auto accounted = [&] { return decodeQueue.sync([&] { return ran.size(); }) + queue->snapshot().droppedFrames; };
  while (accounted() < kUnits) std::this_thread::yield();
  EXPECT_FALSE(overlapped);
  const auto order = decodeQueue.sync([&] { return ran; });
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  EXPECT_EQ(accounted(), static_cast<std::uint64_t>(kUnits));
  EXPECT_EQ(queue->snapshot().pendingFrames, 0);
}

}  // namespace
}  // namespace qel::media
