/*
 * Drives the relay queue through its sender and receiver ends and compares the delivered records
 * with the counters in CoreStats and the recovery reasons in a RecoveryLog. The media-aware tests
 * cover which records are replaced, refused, evicted or expired, and how a lost delta leads to a
 * keyframe request. The legacy test covers a plain bounded FIFO, and the parameterized tests run
 * waiting, cancelling, closing and concurrent sending under both policies. Time comes from manual
 * clocks, so ages and repeat intervals move only when a test advances them.
 */
#include "relay_queue/relay_queue.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native_transport_core/relay_queue_test_support.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native::transport_core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Reasons = std::vector<std::string>;

class MediaAwareQueueTest : public ::testing::Test {
 protected:
  // The defaults of 1 MiB and 250 ms are wide enough that a test giving just a capacity meets the
  // count limit first. Calling this again replaces both ends of the earlier queue.
  void make(std::size_t capacity, std::uint64_t maxBytes = 1 << 20, std::chrono::milliseconds maxAge = 250ms) {
    auto [s, r] =
        create_relay_queue(true, RelayQueueConfig::make(capacity, maxBytes, maxAge), stats, log.callback(), clocks);
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }

  // Class 0 gives no hint, so the kind of a record comes from its own bytes.
  bool send(const Frame& frame, std::uint8_t queueClass = 0) { return sender->try_send(frame, queueClass); }
  std::vector<Frame> drain() { return drainNow(*receiver); }
  CoreStatsSnapshot snap() const { return stats->snapshot(); }

  // The clocks, statistics and log are declared before the two queue ends, so they are destroyed
  // after them.
  platform::ManualClocks clocks;
  std::shared_ptr<CoreStats> stats = std::make_shared<CoreStats>();
  RecoveryLog log;
  std::optional<RelayQueueSender> sender;
  std::optional<RelayQueueReceiver> receiver;
};

TEST_F(MediaAwareQueueTest, CreationRecordsPolicyAndLimits) {
  make(10, 2'000'000, 300ms);
  auto s = snap();
  EXPECT_EQ(s.queuePolicy, "media-aware");
  EXPECT_EQ(s.queueMaxBytes, 2'000'000U);
  EXPECT_EQ(s.queueMaxAgeMs, 300U);

  // Uses the same statistics object, so the new queue's policy and limits overwrite those of the
  // first.
  auto legacy = create_relay_queue(false, RelayQueueConfig::make(4, 5000, 60ms), stats, {}, clocks);
  s = snap();
  EXPECT_EQ(s.queuePolicy, "legacy");
  EXPECT_EQ(s.queueMaxBytes, 5000U);
  EXPECT_EQ(s.queueMaxAgeMs, 60U);
}

// Six sideband sends leave three records, because each newer value replaces the queued one of its
// kind. With two control and two audio records the depth is 7. A replacement has its own counter
// and isn't a drop.
TEST_F(MediaAwareQueueTest, NewestSidebandValueReplacesQueuedOneButControlAndAudioAccumulate) {
  make(100);
  const Frame latest[] = {metadata(), colour(), timecode()};
  for (const auto& kind : {metadata(), colour(), timecode()}) ASSERT_TRUE(send(kind));
  for (const auto& kind : latest) ASSERT_TRUE(send(kind));
  const Frame c1 = control(), c2 = control(), a1 = audio(), a2 = audio();
  for (const auto& frame : {c1, c2, a1, a2}) ASSERT_TRUE(send(frame));

  EXPECT_EQ(snap().queueLatestReplacements, 3U);
  EXPECT_EQ(snap().queueDepth, 7U);
  EXPECT_EQ(snap().queueDrops, 0U);
  const std::vector<Frame> expected = {latest[0], latest[1], latest[2], c1, c2, a1, a2};
  EXPECT_EQ(drain(), expected);
}

// Two audio records reach the soft limit, so more audio and the fec record are refused. Colour and
// control may go on to the hard limit of 4, where even control is refused, which makes three
// drops. None of them is video, so no keyframe is requested.
TEST_F(MediaAwareQueueTest, AtSoftCountOnlyPriorityRecordsGetInUpToHardCapacity) {
  make(2);  // hard capacity 4
  ASSERT_TRUE(send(audio()));
  ASSERT_TRUE(send(audio()));

  EXPECT_FALSE(send(audio()));
  EXPECT_FALSE(send(fec()));
  EXPECT_TRUE(send(colour()));
  EXPECT_TRUE(send(control()));
  EXPECT_FALSE(send(control()));

  const auto s = snap();
  EXPECT_EQ(s.queueDepth, 4U);
  EXPECT_EQ(s.queueDrops, 3U);
  EXPECT_EQ(s.queueDropsFull, 3U);
  EXPECT_EQ(s.queueDropsBytes, 0U);
  EXPECT_EQ(s.framesQueued, 4U);
  EXPECT_EQ(s.queueHighWater, 4U);
  EXPECT_TRUE(log.reasons().empty());
}

TEST_F(MediaAwareQueueTest, DroppedDeltaPurgesQueuedDeltasAndRequestsOneKeyframeUntilRecovered) {
  make(3);
  const Frame queuedAudio = audio();
  ASSERT_TRUE(send(delta(1)));
  ASSERT_TRUE(send(delta(2)));
  ASSERT_TRUE(send(queuedAudio));

  // Later deltas depend on the lost one, so the refusal also throws out the two queued deltas,
  // which could no longer lead to a complete picture sequence. That makes three drops: one for the
  // full queue and two purged. The audio stays.
  EXPECT_FALSE(send(delta(3)));
  auto s = snap();
  EXPECT_EQ(s.queueDrops, 3U);
  EXPECT_EQ(s.queueDropsFull, 1U);
  EXPECT_EQ(s.queueDropsPurgedDelta, 2U);
  EXPECT_EQ(s.queueDepth, 1U);
  EXPECT_EQ(log.reasons(), Reasons{"queue_full"});

  // While waiting for a keyframe, deltas are refused without a second request.
  EXPECT_FALSE(send(delta(4)));
  ASSERT_TRUE(send(keyframe(10, 0, 2)));
  EXPECT_FALSE(send(delta(11)));
  ASSERT_TRUE(send(keyframe(10, 0, 2)));  // a repeated chunk index does not complete the picture
  // Chunk 0 arrived twice and chunk 1 not at all, so the picture is incomplete and both deltas, 4
  // and 11, count as awaiting a keyframe.
  EXPECT_EQ(snap().queueKeyframeRecoveries, 0U);
  EXPECT_EQ(snap().queueDropsAwaitingKeyframe, 2U);

  // The last chunk needs room: the audio goes, the keyframe chunks stay.
  ASSERT_TRUE(send(keyframe(10, 1, 2)));
  s = snap();
  EXPECT_EQ(s.queueKeyframeRecoveries, 1U);
  EXPECT_EQ(s.queueRecoveryRequests, 1U);
  // Before this send the queue held the audio and two copies of chunk 0. Evicting the audio and
  // adding chunk 1 gives 3 again.
  EXPECT_EQ(s.queueDepth, 3U);
  EXPECT_EQ(log.reasons(), Reasons{"queue_full"});

  // Back to normal: deltas flow, and the next loss is reported again.
  EXPECT_EQ(drain().size(), 3U);
  ASSERT_TRUE(send(delta(12)));
  ASSERT_TRUE(send(delta(13)));
  ASSERT_TRUE(send(delta(14)));
  // Three deltas fill the queue, so the fourth is a new loss. The recovery cleared the waiting
  // state, and therefore a second request goes out.
  EXPECT_FALSE(send(delta(15)));
  EXPECT_EQ(log.reasons(), (Reasons{"queue_full", "queue_full"}));
  EXPECT_EQ(snap().queueRecoveryRequests, 2U);
}

// The keyframe a request brought may itself not fit (a subscriber still
// draining a full queue): its picture is lost like any other, and only a
// new keyframe restores the pictures after it, so it is asked for again.
// (Once per loss it was, and the queue waited for the encoder's next
// keyframe of its own accord: a picture stalled for a whole GOP, or for
// good.)
TEST_F(MediaAwareQueueTest, AKeyframeThatDoesNotFitWholeAsksForAnotherOne) {
  make(3);  // priority records up to 6
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(send(delta(id)));
  EXPECT_FALSE(send(delta(4)));
  EXPECT_EQ(log.reasons(), Reasons{"queue_full"});

  // The refused delta emptied the queue of its three deltas. Keyframe chunks are priority records,
  // so six of them fit up to the hard limit, and the seventh, index 6, is refused.
  for (std::uint16_t chunk = 0; chunk < 6; ++chunk) ASSERT_TRUE(send(keyframe(10, chunk, 8)));
  EXPECT_FALSE(send(keyframe(10, 6, 8)));
  EXPECT_EQ(log.reasons(), (Reasons{"queue_full", "queue_full"}));
  EXPECT_EQ(snap().queueKeyframeRecoveries, 0U);

  // The rest of the broken picture asks no more; the deltas wait for the
  // new keyframe without asking a third time either.
  EXPECT_FALSE(send(keyframe(10, 7, 8)));
  drain();
  // Draining makes room, but the queue still waits: what it accepted of picture 10 can never be
  // completed. The single-chunk picture 20 ends the wait.
  EXPECT_FALSE(send(delta(11)));
  EXPECT_EQ(snap().queueRecoveryRequests, 2U);
  ASSERT_TRUE(send(keyframe(20, 0, 1)));
  EXPECT_EQ(snap().queueKeyframeRecoveries, 1U);
  ASSERT_TRUE(send(delta(21)));
}

// The request travels to the publisher as a datagram and may be lost, or
// fall within the sender's spacing of keyframes: while deltas are still
// refused a second after it and nothing of a keyframe has come, it is made
// again; a keyframe on its way is waited for.
TEST_F(MediaAwareQueueTest, AKeyframeRequestWithoutAnswerIsRepeatedAfterAnInterval) {
  constexpr auto kRepeat = 1s;  // the queue's interval
  make(3);
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(send(delta(id)));
  EXPECT_FALSE(send(delta(4)));
  // At 999 ms the request still counts as recent. One more millisecond reaches the interval, and
  // the next refused delta repeats it as "awaiting_keyframe". Delta 7 then stays silent, because
  // the interval starts anew with each request.
  clocks.advance(kRepeat - 1ms);
  EXPECT_FALSE(send(delta(5)));
  EXPECT_EQ(log.reasons(), Reasons{"queue_full"});

  clocks.advance(1ms);
  EXPECT_FALSE(send(delta(6)));
  EXPECT_FALSE(send(delta(7)));
  EXPECT_EQ(log.reasons(), (Reasons{"queue_full", "awaiting_keyframe"}));

  ASSERT_TRUE(send(keyframe(10, 0, 2)));
  // Half a keyframe is here, so even two intervals bring no third request. The chunk also outlives
  // the 250 ms age limit, which doesn't apply to keyframes.
  clocks.advance(2 * kRepeat);
  EXPECT_FALSE(send(delta(11)));
  EXPECT_EQ(snap().queueRecoveryRequests, 2U);
  ASSERT_TRUE(send(keyframe(10, 1, 2)));
  EXPECT_EQ(snap().queueKeyframeRecoveries, 1U);
  ASSERT_TRUE(send(delta(12)));
}

TEST_F(MediaAwareQueueTest, DeltaOverTheByteLimitReportsQueueBytes) {
  // Two deltas make 250 bytes, and a third would make 375, over the soft limit of 300. Deltas may
  // not use the hard limit, so the third is refused and the queued two are purged, leaving 0
  // bytes.
  make(10, 300);  // each delta is 125 bytes
  ASSERT_TRUE(send(delta(1)));
  ASSERT_TRUE(send(delta(2)));
  EXPECT_FALSE(send(delta(3)));

  const auto s = snap();
  EXPECT_EQ(s.queueDropsBytes, 1U);
  EXPECT_EQ(s.queueDropsFull, 0U);
  EXPECT_EQ(s.queueDropsPurgedDelta, 2U);
  EXPECT_EQ(s.queueBytes, 0U);
  EXPECT_EQ(log.reasons(), Reasons{"queue_bytes"});
}

// Losing audio breaks no picture, so a refusal at a full queue is counted but asks for nothing.
TEST_F(MediaAwareQueueTest, RefusedNonVideoRecordRaisesNoRequest) {
  make(1, 1 << 20);
  ASSERT_TRUE(send(audio()));
  EXPECT_FALSE(send(audio(5)));
  EXPECT_TRUE(log.reasons().empty());
  EXPECT_EQ(snap().queueRecoveryRequests, 0U);
}

TEST_F(MediaAwareQueueTest, KeyframeAtFullQueueEvictsExpendableRecordsAndKeepsTheRest) {
  make(9);
  // These five must survive the eviction: sideband metadata and colour, control, a record of
  // unknown type, and the first chunk of the same keyframe.
  const Frame kept[] = {metadata(), colour(), control(), record(0x05), keyframe(5, 0, 2)};
  ASSERT_TRUE(send(audio()));
  ASSERT_TRUE(send(timecode()));
  ASSERT_TRUE(send(fec()));
  ASSERT_TRUE(send(delta(1)));
  for (const auto& frame : kept) ASSERT_TRUE(send(frame));
  ASSERT_EQ(snap().queueDepth, 9U);

  const Frame last = keyframe(5, 1, 2);
  ASSERT_TRUE(send(last));
  // One free slot would have been enough, but all four expendable records go: audio, timecode, fec
  // and the delta. The delta appears in both queueDropsFull and queueDropsPurgedDelta, yet once in
  // queueDrops, so the total is 4 and not 5. Five kept records and the new chunk make a depth of
  // 6.
  const auto s = snap();
  EXPECT_EQ(s.queueDropsFull, 4U);
  EXPECT_EQ(s.queueDrops, 4U);
  EXPECT_EQ(s.queueDropsPurgedDelta, 1U);
  EXPECT_EQ(s.queueDepth, 6U);
  EXPECT_TRUE(log.reasons().empty());  // making room reports nothing by itself

  const std::vector<Frame> expected = {kept[0], kept[1], kept[2], kept[3], kept[4], last};
  EXPECT_EQ(drain(), expected);

  // The delta it evicted broke continuity: the next delta asks for a keyframe.
  EXPECT_FALSE(send(delta(6)));
  EXPECT_EQ(log.reasons(), Reasons{"awaiting_keyframe"});
}

TEST_F(MediaAwareQueueTest, TimedAudioIsShedWholeWhenAnotherRecordDoesNotFit) {
  make(3);
  ASSERT_TRUE(send(timedAudio()));
  ASSERT_TRUE(send(timedAudio()));
  ASSERT_TRUE(send(timedAudio()));
  EXPECT_FALSE(send(timedAudio()));  // timed audio does not shed itself
  const Frame a = audio();
  // An ordinary audio record clears out every queued timed audio record rather than just one, so
  // it ends up alone. With the refused fourth record, that makes four drops.
  ASSERT_TRUE(send(a));

  const auto s = snap();
  EXPECT_EQ(s.queueDropsFull, 1U + 3U);
  EXPECT_EQ(s.queueDrops, 1U + 3U);
  EXPECT_EQ(drain(), std::vector<Frame>{a});
}

TEST_F(MediaAwareQueueTest, AgePurgeRemovesExpiredAudioAndWholeDeltaPicturesOnly) {
  make(100, 1 << 20, 100ms);
  const Frame oldKeyframe = keyframe(2), oldControl = control();
  ASSERT_TRUE(send(audio()));
  ASSERT_TRUE(send(delta(1, 0, 2)));
  ASSERT_TRUE(send(oldKeyframe));
  ASSERT_TRUE(send(oldControl));
  clocks.advance(50ms);
  const Frame freshAudio = audio(), freshDelta = delta(3);
  // This chunk is 51 ms old when the purge runs, but its sibling is 101 ms old. A picture without
  // one of its chunks is useless, so both go.
  ASSERT_TRUE(send(delta(1, 1, 2)));  // fresh chunk of a picture that will expire
  ASSERT_TRUE(send(freshAudio));
  ASSERT_TRUE(send(freshDelta));

  // Exactly at the age limit nothing is old enough.
  clocks.advance(50ms);
  const Frame tc = timecode();
  ASSERT_TRUE(send(tc));
  // The comparison is strict: a record aged exactly 100 ms stays.
  EXPECT_EQ(snap().queueDropsExpired, 0U);
  EXPECT_EQ(snap().queueOldestAgeMs, 100U);

  clocks.advance(1ms);
  const Frame meta = metadata();
  ASSERT_TRUE(send(meta));
  // The purge removes the old audio and both chunks of delta 1, which gives three expired records,
  // two of them deltas. The old keyframe and control stay whatever their age, and so the oldest
  // age is still 101 ms.
  const auto s = snap();
  EXPECT_EQ(s.queueDropsExpired, 3U);
  EXPECT_EQ(s.queueDropsPurgedDelta, 2U);
  EXPECT_EQ(s.queueDrops, 3U);
  EXPECT_EQ(s.queueOldestAgeMs, 101U);
  EXPECT_EQ(s.queueMaxObservedAgeMs, 101U);
  EXPECT_EQ(log.reasons(), Reasons{"queue_age"});

  const std::vector<Frame> expected = {oldKeyframe, oldControl, freshAudio, freshDelta, tc, meta};
  EXPECT_EQ(drain(), expected);
  EXPECT_EQ(snap().queueOldestAgeMs, 0U);
  EXPECT_EQ(snap().queueBytes, 0U);
}

// Expiry is also applied on the receiving side, so a stale delta isn't delivered when no send has
// come in between. The equally old keyframe is handed out, and the loss is reported from here.
TEST_F(MediaAwareQueueTest, ReceivePurgesAndReportsAgeLossToo) {
  make(100, 1 << 20, 100ms);
  ASSERT_TRUE(send(delta(1)));
  const Frame kf = keyframe(2);
  ASSERT_TRUE(send(kf));
  clocks.advance(150ms);

  EXPECT_EQ(receiver->try_recv(), kf);
  EXPECT_EQ(log.reasons(), Reasons{"queue_age"});
  EXPECT_EQ(snap().queueDropsExpired, 1U);
  EXPECT_EQ(snap().queueDepth, 0U);
}

TEST_F(MediaAwareQueueTest, RecoveryCallbackMayUseTheQueue) {
  // The callback runs outside the queue's lock: sending from it must not
  // deadlock.
  std::optional<RelayQueueSender> reentrant;
  std::atomic<int> calls{0};
  auto [s, r] = create_relay_queue(
      true, RelayQueueConfig::make(2, 1 << 20, 250ms), stats,
      [&](std::string_view) {
        ++calls;
        reentrant->try_send(keyframe(9), 0);
      },
      clocks);
  reentrant.emplace(s);
  ASSERT_TRUE(s.try_send(delta(1), 0));
  ASSERT_TRUE(s.try_send(delta(2), 0));
  // The refusal purges deltas 1 and 2 and runs the callback, whose single-chunk keyframe both ends
  // the recovery and is the one record left to drain.
  EXPECT_FALSE(s.try_send(delta(3), 0));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(snap().queueKeyframeRecoveries, 1U);
  EXPECT_EQ(drainNow(r).size(), 1U);
}

TEST_F(MediaAwareQueueTest, ClosedQueueRefusesAndDrains) {
  make(10);
  RelayQueueSender copy = *sender;
  ASSERT_TRUE(send(audio()));
  sender.reset();
  EXPECT_FALSE(receiver->closed());  // a copy still lives
  ASSERT_TRUE(copy.try_send(audio(), 0));
  // Assigning an empty sender releases the last copy. The queue is closed from then on, but its
  // two records can still be received.
  copy = RelayQueueSender{};
  EXPECT_TRUE(receiver->closed());
  EXPECT_EQ(drain().size(), 2U);

  // Dropping the receiver closes the queue for senders.
  make(10);
  RelayQueueSender survivor = *sender;
  receiver.reset();
  EXPECT_FALSE(survivor.try_send(audio(), 0));
  EXPECT_FALSE(survivor.try_send(nullptr, 0));
}

// ---- Legacy policy ------------------------------------------------------------

TEST(LegacyRelayQueueTest, BoundedFifoCountsDropsAndRollsBackOnReceive) {
  platform::ManualClocks clocks;
  auto stats = std::make_shared<CoreStats>();
  // The byte limit of 1 and the age limit of 1 ms are set absurdly low to show that the legacy
  // policy ignores them. Only the capacity of 2 refuses a record.
  auto [sender, receiver] = create_relay_queue(false, RelayQueueConfig::make(2, 1, 1ms), stats, {}, clocks);
  const Frame a = audio(10), b = delta(1);
  ASSERT_TRUE(sender.try_send(a, 2));
  ASSERT_TRUE(sender.try_send(b, 1));
  EXPECT_FALSE(sender.try_send(audio(7), 2));

  auto s = stats->snapshot();
  EXPECT_EQ(s.framesQueued, 2U);
  EXPECT_EQ(s.queueDepth, 2U);
  EXPECT_EQ(s.queueBytes, 10U + 125U);
  EXPECT_EQ(s.queueHighWater, 2U);
  EXPECT_EQ(s.queueBytesHighWater, 135U);
  EXPECT_EQ(s.queueDrops, 1U);
  EXPECT_EQ(s.queueDropsFull, 1U);

  clocks.advance(10s);  // the legacy policy has no age rule
  // Receiving takes the depth and bytes back to zero, while the high-water marks keep their peak.
  EXPECT_EQ(drainNow(receiver), (std::vector<Frame>{a, b}));
  s = stats->snapshot();
  EXPECT_EQ(s.queueDepth, 0U);
  EXPECT_EQ(s.queueBytes, 0U);
  EXPECT_EQ(s.queueHighWater, 2U);
}

// The first call takes 10 from 5 bytes and must stop at 0, and the second starts from 0 on both
// gauges. Without the saturation these unsigned counters would wrap to huge values.
TEST(RelayQueueStatsTest, RollbackSaturatesAtZero) {
  CoreStats stats;
  stats.queueDepth = 1;
  stats.queueBytes = 5;
  rollback_queue_stats(stats, 10);
  rollback_queue_stats(stats, 10);
  EXPECT_EQ(stats.queueDepth.load(), 0U);
  EXPECT_EQ(stats.queueBytes.load(), 0U);
}

// ---- Receiving as a task ------------------------------------------------------

class RelayQueueReceiveTest : public ::testing::TestWithParam<bool> {};

// Runs every test of this suite twice and names the runs after the policy instead of the bare
// parameter.
INSTANTIATE_TEST_SUITE_P(Policies, RelayQueueReceiveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MediaAware" : "Legacy"; });

TEST_P(RelayQueueReceiveTest, ReceiverWakesOnSendDrainsAfterSenderDropAndThenEnds) {
  platform::ManualExecutor loop;
  auto stats = std::make_shared<CoreStats>();
  auto [sender, receiver] =
      create_relay_queue(GetParam(), RelayQueueConfig::make(16, 1 << 20, 250ms), stats, {}, loop.clocks());
  // Moves the sender into an optional so that the test can drop it at a chosen moment. The queue
  // ends once no sender is left, which is what finishes the receiving loop.
  std::optional<RelayQueueSender> live(std::move(sender));
  std::vector<Frame> received;
  auto task = platform::spawn(loop, [&]() -> asio::awaitable<void> {
    while (auto frame = co_await receiver.recv()) received.push_back(std::move(*frame));
  });

  loop.runUntilIdle();
  EXPECT_TRUE(received.empty());
  const Frame first = audio(), second = audio(), third = audio();
  ASSERT_TRUE(live->try_send(first, 2));
  ASSERT_TRUE(live->try_send(second, 2));
  loop.runUntilIdle();
  EXPECT_EQ(received, (std::vector<Frame>{first, second}));
  EXPECT_FALSE(task.isDone());

  ASSERT_TRUE(live->try_send(third, 2));
  live.reset();  // queued before the close: still delivered
  loop.runUntilIdle();
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(received, (std::vector<Frame>{first, second, third}));
  EXPECT_EQ(stats->snapshot().queueDepth, 0U);
}

// Cancelling a waiting receive must end it with a cancellation error, not with an empty result,
// which would mean the end of the queue. It must also leave nothing behind that could swallow the
// next record or wake-up. The queue is created without statistics, which is permitted.
TEST_P(RelayQueueReceiveTest, CancelledReceiveEndsAndLaterReceivesStillWork) {
  platform::ManualExecutor loop;
  auto [sender, receiver] =
      create_relay_queue(GetParam(), RelayQueueConfig::make(16, 1 << 20, 250ms), nullptr, {}, loop.clocks());
  auto waiting =
      platform::spawn(loop, [&]() -> asio::awaitable<std::optional<Frame>> { co_return co_await receiver.recv(); });
  loop.runUntilIdle();
  waiting.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(waiting.isDone());
  ASSERT_FALSE(waiting.result().has_value());
  EXPECT_TRUE(platform::isCancellation(waiting.result().error()));

  const Frame frame = audio();
  ASSERT_TRUE(sender.try_send(frame, 2));
  auto next =
      platform::spawn(loop, [&]() -> asio::awaitable<std::optional<Frame>> { co_return co_await receiver.recv(); });
  loop.runUntilIdle();
  ASSERT_TRUE(next.isDone());
  EXPECT_EQ(next.result().value(), frame);
}

TEST_P(RelayQueueReceiveTest, DroppingTheReceiverEndsAWaitingReceiveAndRefusesSenders) {
  platform::ManualExecutor loop;
  auto [sender, receiver] =
      create_relay_queue(GetParam(), RelayQueueConfig::make(16, 1 << 20, 250ms), nullptr, {}, loop.clocks());
  std::optional<RelayQueueReceiver> owned(std::move(receiver));
  auto waiting = platform::spawn(loop, owned->recv());
  loop.runUntilIdle();
  ASSERT_FALSE(waiting.isDone());

  owned.reset();
  loop.runUntilIdle();
  ASSERT_TRUE(waiting.isDone());
  // The waiting task outlives the receiver that started it, and it ends with an empty value, just
  // as it would after the last sender had gone.
  EXPECT_EQ(waiting.result().value(), std::nullopt);
  EXPECT_FALSE(sender.try_send(audio(), 2));
}

// Several host threads send while the session's loop drains. Every record
// is either received once or counted as dropped, and the gauges end at 0.
TEST_P(RelayQueueReceiveTest, ConcurrentSendersAndOneReceiverAgreeWithTheStatistics) {
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  // This clock never advances, so no accepted record can expire, and accepted and received counts
  // must match exactly.
  platform::ManualClocks clocks;
  auto stats = std::make_shared<CoreStats>();
  auto [sender, receiver] =
      create_relay_queue(GetParam(), RelayQueueConfig::make(64, 1 << 20, 250ms), stats, {}, clocks);
  platform::SerialQueue loop("relay-queue-test");
  std::size_t received = 0;
  auto task = platform::spawn(loop, [&]() -> asio::awaitable<void> {
    while (co_await receiver.recv()) ++received;
  });

  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::thread> senders;
  std::optional<RelayQueueSender> original(std::move(sender));
  for (int t = 0; t < threads; ++t) {
    // Each thread owns a copy of the sender and releases it when it ends. Together with the reset
    // below, this closes the queue after the last send; a sender left alive would keep the
    // receiving task waiting and task.join() from returning.
    senders.emplace_back([&, own = *original] mutable {
      for (int i = 0; i < perThread; ++i) {
        if (own.try_send(audio(1 + static_cast<std::size_t>(i % 50)), 2)) ++accepted;
      }
    });
  }
  original.reset();
  for (auto& thread : senders) thread.join();
  task.join();

  const auto s = stats->snapshot();
  // Read after both joins, when neither the senders nor the receiver can still change the counts.
  // Accepted and dropped records together must make up the 8000 sends.
  EXPECT_EQ(received, accepted.load());
  EXPECT_EQ(s.framesQueued, accepted.load());
  EXPECT_EQ(s.framesQueued + s.queueDrops, static_cast<std::uint64_t>(threads * perThread));
  EXPECT_EQ(s.queueDepth, 0U);
  EXPECT_EQ(s.queueBytes, 0U);
}

TEST(MediaAwareQueueConcurrencyTest, ExactlyOneOfManyConcurrentRefusalsReports) {
  platform::ManualClocks clocks;
  auto stats = std::make_shared<CoreStats>();
  RecoveryLog log;
  auto [sender, receiver] =
      create_relay_queue(true, RelayQueueConfig::make(2, 1 << 20, 250ms), stats, log.callback(), clocks);
  // A keyframe making room evicts a delta: continuity is lost, not yet reported.
  ASSERT_TRUE(sender.try_send(delta(1), 1));
  ASSERT_TRUE(sender.try_send(audio(), 2));
  // The chunk finds two records at the soft limit and evicts both. It is half of its picture, so
  // no recovery completes and every delta below is refused.
  ASSERT_TRUE(sender.try_send(keyframe(2, 0, 2), 1));
  ASSERT_TRUE(log.reasons().empty());

  constexpr int threads = 4;
  constexpr int perThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, own = sender] mutable {
      for (int i = 0; i < perThread; ++i) EXPECT_FALSE(own.try_send(delta(100 + static_cast<std::uint32_t>(i)), 1));
    });
  }
  for (auto& worker : workers) worker.join();
  // Whichever thread is refused first makes the request, and the other 1999 refusals must see that
  // it was made. The clock stands still, so the repeat interval can't add another.
  EXPECT_EQ(log.reasons(), Reasons{"awaiting_keyframe"});
  EXPECT_EQ(stats->snapshot().queueRecoveryRequests, 1U);
  EXPECT_EQ(stats->snapshot().queueDropsAwaitingKeyframe, static_cast<std::uint64_t>(threads * perThread));
}

}  // namespace
}  // namespace qel::native::transport_core
