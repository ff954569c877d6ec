// The receiver's downlink channel: bounded, readers wait when it is full,
// and it reports the end once every writer is gone.
#include "relay_receiver/downlink_channel.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native::transport_core {
namespace {

// The queue holds 512 records, so the 513th push must suspend its coroutine instead of failing or
// dropping a record. One pop then frees a slot, the waiting push fills it, and the size is back at
// the capacity with the producer finished.
TEST(DownlinkChannelTest, WriterWaitsAtFiveHundredTwelveUntilTheSessionTakesOne) {
  platform::ManualExecutor loop;
  auto channel = DownlinkChannel::make();
  int pushed = 0;
  auto producer = platform::spawn(loop, [channel, &pushed]() -> asio::awaitable<void> {
    const DownlinkChannel::Writer writer(channel);
    for (int n = 0; n < 513; ++n) {
      // The modulo keeps the value within a byte, so records 0, 256 and 512 all carry 0.
      std::vector<std::uint8_t> record{static_cast<std::uint8_t>(n % 256)};
      if (co_await writer.push(std::move(record))) ++pushed;
    }
  });
  loop.runUntilIdle();
  EXPECT_EQ(channel->size(), DownlinkChannel::kCapacity);
  EXPECT_FALSE(producer.isDone());

  auto consumer = platform::spawn(
      loop, [channel]() -> asio::awaitable<std::optional<DownlinkItem>> { co_return co_await channel->pop(); });
  loop.runUntilIdle();
  ASSERT_TRUE(consumer.isDone());
  // The first dereference opens the task's result and the second the optional item; alternative 0
  // of the item is a byte record. The oldest record must come out first.
  EXPECT_EQ(std::get<0>(**consumer.result()), std::vector<std::uint8_t>{0});
  EXPECT_TRUE(producer.isDone());
  EXPECT_EQ(pushed, 513);
  EXPECT_EQ(channel->size(), DownlinkChannel::kCapacity);
}

// With a capacity of 1, the error item takes the single slot and the byte record has to wait.
// Closing must wake that waiting push with false, otherwise its task would never finish.
TEST(DownlinkChannelTest, EndsWhenWritersAreGoneAndStopsWritersWhenClosed) {
  platform::ManualExecutor loop;
  auto channel = DownlinkChannel::make(1);
  {
    const DownlinkChannel::Writer writer(channel);
    auto first = platform::spawn(loop, [writer]() -> asio::awaitable<bool> {
      DownlinkItem item = NativeError::make("relay downlink stream read failed");
      co_return co_await writer.push(std::move(item));
    });
    auto blocked = platform::spawn(loop, [writer]() -> asio::awaitable<bool> {
      DownlinkItem item = std::vector<std::uint8_t>{1};
      co_return co_await writer.push(std::move(item));
    });
    loop.runUntilIdle();
    EXPECT_TRUE(*first.result());
    EXPECT_FALSE(blocked.isDone());
    channel->close();
    loop.runUntilIdle();
    ASSERT_TRUE(blocked.isDone());
    EXPECT_FALSE(*blocked.result());
  }
  // This channel gains one writer and loses it at once, so a pop on the empty channel returns an
  // empty optional instead of waiting.
  auto ended = DownlinkChannel::make();
  { const DownlinkChannel::Writer writer(ended); }
  auto pop = platform::spawn(
      loop, [ended]() -> asio::awaitable<std::optional<DownlinkItem>> { co_return co_await ended->pop(); });
  loop.runUntilIdle();
  ASSERT_TRUE(pop.isDone());
  EXPECT_FALSE(pop.result()->has_value());
}

TEST(DownlinkChannelTest, APopThatLosesARaceLeavesItsItem) {
  using namespace asio::experimental::awaitable_operators;
  platform::ManualExecutor loop;
  auto first = DownlinkChannel::make();
  auto second = DownlinkChannel::make();
  // Both writers live until the end of the test, so neither pop can finish merely because its
  // channel has ended.
  const DownlinkChannel::Writer toFirst(first);
  const DownlinkChannel::Writer toSecond(second);
  auto race = platform::spawn(loop, [first, second]() -> asio::awaitable<std::size_t> {
    auto either = first->pop() || second->pop();
    auto won = co_await std::move(either);
    co_return won.index();
  });
  loop.runUntilIdle();
  // Both wake-ups are on their way before either pop resumes.
  auto feed = platform::spawn(loop, [toFirst, toSecond]() -> asio::awaitable<void> {
    DownlinkItem a = std::vector<std::uint8_t>{1};
    auto pushA = toFirst.push(std::move(a));
    co_await std::move(pushA);
    DownlinkItem b = std::vector<std::uint8_t>{2};
    auto pushB = toSecond.push(std::move(b));
    co_await std::move(pushB);
  });
  loop.runUntilIdle();
  ASSERT_TRUE(race.isDone());
  // Two items went in and the race returned one, so exactly one must remain. A losing pop that had
  // already removed its item would make this 0.
  EXPECT_EQ(first->size() + second->size(), 1u);
}

}  // namespace
}  // namespace qel::native::transport_core
