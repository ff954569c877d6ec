/*
 * Exercises a bounded queue of frames between copyable senders and a receiver. try_send answers at
 * once with accepted, full or closed, while recv is awaited and yields frames in order, then an
 * empty optional once the last sender is gone and the queue is drained. The coroutine tests drive
 * their executor by hand: runUntilIdle lets a receive park, and join brings the task to its end
 * before its results are read.
 */
#include "lib/frame_queue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include <asio/error.hpp>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native::relay_publisher {
namespace {

FrameBytes frame(std::uint8_t value) { return FrameBytes{value}; }

TEST(FrameQueue, CapacityZeroMeans240AndTheNextFrameIsRefused) {
  auto [sender, receiver] = makeFrameQueue(0);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(sender.try_send(frame(1)), EnqueueResult::accepted) << i;
  EXPECT_EQ(sender.try_send(frame(2)), EnqueueResult::full);
  EXPECT_EQ(receiver.size(), 240u);
}

TEST(FrameQueue, CapacityBeyondTheRangeIsClamped) {
  EXPECT_EQ(normalizedFrameQueueCapacity(0), 240u);
  EXPECT_EQ(normalizedFrameQueueCapacity(1), 1u);
  // The maximum itself passes unchanged; larger requests, here 2^61 and 2^64 - 1, come down to it.
  EXPECT_EQ(normalizedFrameQueueCapacity(kMaxFrameQueueCapacity), kMaxFrameQueueCapacity);
  EXPECT_EQ(normalizedFrameQueueCapacity(std::uint64_t{1} << 61), kMaxFrameQueueCapacity);
  EXPECT_EQ(normalizedFrameQueueCapacity(~std::uint64_t{0}), kMaxFrameQueueCapacity);
  // Nothing is reserved for the bound.
  auto [sender, receiver] = makeFrameQueue(~std::uint64_t{0});
  EXPECT_EQ(sender.try_send(frame(1)), EnqueueResult::accepted);
}

TEST(FrameQueue, ReceiverTakesWhatIsLeftAfterTheLastSenderIsReleased) {
  platform::ManualExecutor loop;
  auto [sender, receiver] = makeFrameQueue(4);
  {
    auto copy = sender;  // a send in progress holds a copy
    ASSERT_EQ(copy.try_send(frame(1)), EnqueueResult::accepted);
    ASSERT_EQ(sender.try_send(frame(2)), EnqueueResult::accepted);
    { auto released = std::move(sender); }
    // Accepted because copy still holds the queue open although the original sender is gone; the
    // queue closes when copy leaves this scope.
    ASSERT_EQ(copy.try_send(frame(3)), EnqueueResult::accepted);
  }
  std::vector<std::optional<FrameBytes>> taken;
  auto task = platform::spawn(loop, [&]() -> asio::awaitable<void> {
    // Three frames are waiting, so the fourth receive is the one that reports the close.
    for (int i = 0; i < 4; ++i) taken.push_back(co_await receiver.recv());
  });
  task.join();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], frame(1));
  EXPECT_EQ(taken[1], frame(2));
  EXPECT_EQ(taken[2], frame(3));
  EXPECT_EQ(taken[3], std::nullopt);
}

TEST(FrameQueue, WaitingReceiverWakesOnAFrameAndOnClose) {
  platform::ManualExecutor loop;
  auto [sender, receiver] = makeFrameQueue(2);
  std::vector<std::optional<FrameBytes>> taken;
  auto task = platform::spawn(loop, [&]() -> asio::awaitable<void> {
    taken.push_back(co_await receiver.recv());
    taken.push_back(co_await receiver.recv());
  });
  loop.runUntilIdle();
  EXPECT_TRUE(taken.empty());
  ASSERT_EQ(sender.try_send(frame(7)), EnqueueResult::accepted);
  // Lets the woken coroutine store frame 7 and park again in its second receive, which the release
  // of the sender then ends.
  loop.runUntilIdle();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], frame(7));
  { auto released = std::move(sender); }
  task.join();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1], std::nullopt);
}

TEST(FrameQueue, CancelledReceiveTakesNothing) {
  platform::ManualExecutor loop;
  auto [sender, receiver] = makeFrameQueue(2);
  auto task = platform::spawn(
      loop, [&]() -> asio::awaitable<std::optional<FrameBytes>> { co_return co_await receiver.recv(); });
  loop.runUntilIdle();
  task.cancel();
  task.join();
  ASSERT_FALSE(task.result().has_value());
  EXPECT_TRUE(platform::isCancellation(task.result().error()));
  // Sent after the cancelled wait has ended, so the frame must stay queued for the next receive
  // and not be lost to the abandoned one.
  ASSERT_EQ(sender.try_send(frame(9)), EnqueueResult::accepted);
  auto next = platform::spawn(
      loop, [&]() -> asio::awaitable<std::optional<FrameBytes>> { co_return co_await receiver.recv(); });
  next.join();
  EXPECT_EQ(next.result().value(), frame(9));
}

TEST(FrameQueue, ReleasedReceiverClosesTheQueueForSenders) {
  auto [sender, receiver] = makeFrameQueue(2);
  { auto released = std::move(receiver); }
  // The queue is empty with room for 2, so the refusal comes from the missing receiver, not from
  // capacity.
  EXPECT_EQ(sender.try_send(frame(1)), EnqueueResult::closed);
}

}  // namespace
}  // namespace qel::native::relay_publisher
