/*
 * Exercises the queue that carries encoder changes from posting threads to the one that drains
 * them: send() appends, and drain() passes what is pending to a callback. Together the tests fix
 * exactly-once delivery in posting order, with like updates kept separate. The last test runs
 * several senders against one draining thread and checks order per sender, since the order between
 * senders depends on scheduling.
 */
#include "core/encoder_update_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

namespace qel::core {
namespace {

std::vector<EncoderUpdate> drainAll(EncoderUpdateChannel& channel) {
  std::vector<EncoderUpdate> seen;
  channel.drain([&](const EncoderUpdate& update) { seen.push_back(update); });
  return seen;
}

TEST(EncoderUpdateChannel, DrainWithNothingPendingCallsNoHandler) {
  EncoderUpdateChannel channel;
  int calls = 0;
  channel.drain([&](const EncoderUpdate&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(EncoderUpdateChannel, DeliversEveryUpdateInPostingOrderOnce) {
  EncoderUpdateChannel channel;
  VideoEncoderConfig config;
  config.bitrate = 8'000'000;
  const std::vector<EncoderUpdate> posted{
      EncoderUpdate::bitrate(6'000'000, 9'000'000), EncoderUpdate::forceKeyframe(), EncoderUpdate::configure(config),
      EncoderUpdate::bitrate(5'000'000),  // not merged with the first
  };
  for (const auto& update : posted) channel.send(update);
  EXPECT_EQ(drainAll(channel), posted);
  EXPECT_TRUE(drainAll(channel).empty());
}

TEST(EncoderUpdateChannel, UpdateSentFromHandlerWaitsForNextDrain) {
  EncoderUpdateChannel channel;
  channel.send(EncoderUpdate::bitrate(1'000'000));
  std::vector<EncoderUpdate> first;
  // The keyframe sent here must not join the running pass. The handler sends one for each update
  // it gets, so a drain that picked up new arrivals would never end.
  channel.drain([&](const EncoderUpdate& update) {
    first.push_back(update);
    channel.send(EncoderUpdate::forceKeyframe());  // must not deadlock
  });
  EXPECT_EQ(first, std::vector{EncoderUpdate::bitrate(1'000'000)});
  EXPECT_EQ(drainAll(channel), std::vector{EncoderUpdate::forceKeyframe()});
}

TEST(EncoderUpdateChannel, ConcurrentSendersLoseAndReorderNothing) {
  constexpr int senders = 4;
  constexpr int perSender = 5000;
  EncoderUpdateChannel channel;

  // Each sender numbers its updates: bitrate = sender * perSender + sequence.
  std::atomic<int> finishedSenders{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&channel, &finishedSenders, s] {
      // Sender 2's item 7 travels as 2 * 5000 + 7 = 10007, and the handler splits it back with
      // 10007 / 5000 = 2 and 10007 % 5000 = 7.
      for (int i = 0; i < perSender; ++i) channel.send(EncoderUpdate::bitrate(std::int64_t{s} * perSender + i));
      finishedSenders.fetch_add(1);
    });
  }

  std::vector<std::int64_t> nextExpected(senders, 0);
  int received = 0;
  bool inOrder = true;
  auto handle = [&](const EncoderUpdate& update) {
    const auto* bitrate = std::get_if<EncoderUpdate::Bitrate>(&update.value);
    ASSERT_NE(bitrate, nullptr);
    const auto sender = static_cast<std::size_t>(bitrate->bitrate / perSender);
    const std::int64_t sequence = bitrate->bitrate % perSender;
    if (sequence != nextExpected[sender]) inOrder = false;
    nextExpected[sender] = sequence + 1;
    ++received;
  };
  // The encode thread drains while the senders are still posting, then once
  // more after the last one has finished.
  while (finishedSenders.load() < senders) channel.drain(handle);
  // The loop can stop with updates still queued, because a sender may post and raise the counter
  // between the last drain and the next load. The drain after the joins collects them.
  for (auto& thread : threads) thread.join();
  channel.drain(handle);

  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, senders * perSender);
  for (int s = 0; s < senders; ++s) EXPECT_EQ(nextExpected[static_cast<std::size_t>(s)], perSender);
}

}  // namespace
}  // namespace qel::core
