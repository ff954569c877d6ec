/*
 * Feeds chunk packets to the reassembler and checks the returned frame or error, the snapshot
 * counters, and which frames later chunks can still finish. Most tests build packets from field
 * values and use manual clocks or passed timestamps, so frame ages are exact. The
 * PartialVideoFrame tests look one level down, at how the bytes of one unfinished frame are held,
 * and compare each arrival order with a simple model. The stream tests run real packetizer output
 * through seeded loss, duplication and reordering, and the last test shares one reassembler
 * between threads.
 */
#include "transport/wire/video_packet_reassembler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_clocks.hpp"
#include "transport/support/video_chunk_fields.hpp"
#include "transport/wire/partial_video_frame.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using chunktest::bytesFrom;
using chunktest::ChunkFields;
using chunktest::chunkPacket;
using chunktest::withoutTypeByte;
using E = VideoPacketCodecError;
using Mode = VideoPacketParseMode;
using Snapshot = VideoPacketReassembler::Snapshot;

// Three chunks of a 9-byte frame: {0,1,2}, {3,4,5}, {6,7,8}.
ChunkFields thirdOf(std::uint16_t index, std::uint32_t frameId = 7, std::uint8_t streamId = 0) {
  // The start value 3 * index makes the payloads run on from each other, so a finished frame
  // equals bytesFrom(0, 9) and a misplaced chunk shows up as wrong bytes.
  return ChunkFields{.frameId = frameId,
                     .chunkIndex = index,
                     .totalChunks = 3,
                     .isKeyFrame = true,
                     .streamId = streamId,
                     .timestampUs = 500,
                     .totalSize = 9,
                     .payload = bytesFrom(static_cast<std::uint8_t>(3 * index), 3)};
}

// The chunk was kept (or was a duplicate): no frame and no error.
bool storedOnly(const VideoPacketReassembler::Result& result) { return result && !*result; }
// A Result has two layers: the outer one is false on an error, the inner one is empty while the
// frame is unfinished. The outer test must come first, since dereferencing an expected that holds
// an error is undefined behaviour.
bool completed(const VideoPacketReassembler::Result& result) { return result && *result; }

// Fixture for tests in which time stands still. Few frames are open at once, so neither age nor
// the frame limit drops a partial, and the stale counter in the snapshots stays 0.
class ReassemblerTest : public ::testing::Test {
 protected:
  VideoPacketReassembler::Result feed(const ChunkFields& fields) {
    return reassembler.ingest(chunkPacket(fields), Mode::withTypeByte);
  }
  // Stores a chunk that does not complete its frame.
  void store(const ChunkFields& fields) {
    // A fatal assertion in here returns from store() only; the calling test carries on with its
    // next step.
    auto result = feed(fields);
    ASSERT_TRUE(result) << result.error().description();
    ASSERT_FALSE(*result);
  }

  // Must stay declared before the reassembler: members are built in declaration order, and the
  // reassembler's constructor takes the clocks.
  platform::ManualClocks clocks;
  // Holds at most 8 partial frames, each for at most 1.0 second.
  VideoPacketReassembler reassembler{8, 1.0, clocks};
};

TEST_F(ReassemblerTest, SingleChunkFramesAreFittedToTotalSize) {
  // frameSize holds either the size of the finished frame or the expected error. Surplus bytes are
  // cut, so 8 bytes against a total of 5 give the first 5, but 4 bytes against 5 cannot be made
  // good and fail.
  const struct Case {
    const char* name;
    std::uint32_t totalSize;
    std::size_t payloadSize;
    std::expected<std::size_t, E> frameSize;
  } cases[] = {
      {"exact", 5, 5, 5u},
      {"longer payload is cut", 5, 8, 5u},
      {"shorter payload", 5, 4, std::unexpected(E::totalSizeMismatch(5, 4))},
      {"total size zero", 0, 3, std::unexpected(E::totalSizeMismatch(0, 3))},
  };
  for (const auto& c : cases) {
    const auto payload = bytesFrom(10, c.payloadSize);
    auto result = feed({.frameId = 1,
                        .totalChunks = 1,
                        .isKeyFrame = true,
                        .streamId = 4,
                        .timestampUs = 9,
                        .totalSize = c.totalSize,
                        .payload = payload});
    if (!c.frameSize) {
      EXPECT_EQ(result, std::unexpected(c.frameSize.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(result && *result) << c.name;
    EXPECT_EQ(**result, (ReassembledVideoFrame{1, bytesFrom(10, *c.frameSize), 9, true, 4, 1})) << c.name;
  }
  // All four packets count as accepted, including the two refused for their size, while only the
  // two good rows count as completed. A single-chunk frame leaves no partial, even when it fails.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{4, 0, 2, 0, 0}));
}

TEST_F(ReassemblerTest, ChunksInAnyOrderCompleteOnTheLastOne) {
  store(thirdOf(2));
  store(thirdOf(0));
  // Chunk 1 closes the gap. The frame is finished because every index is now held, not because the
  // highest index has arrived.
  auto result = feed(thirdOf(1));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (ReassembledVideoFrame{7, bytesFrom(0, 9), 500, true, 0, 3}));
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{3, 0, 1, 0, 0}));
}

TEST_F(ReassemblerTest, DuplicateIsCountedAndChangesNothing) {
  store(thirdOf(0));
  auto altered = thirdOf(0);
  altered.payload = {0xEE, 0xEE, 0xEE};  // the chunk first stored stays
  store(altered);
  // The duplicate counts twice, once among the 2 accepted packets and once as a duplicate, and the
  // frame is still the only partial.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{2, 1, 0, 0, 1}));
  store(thirdOf(1));
  auto result = feed(thirdOf(2));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->data, bytesFrom(0, 9));
}

TEST_F(ReassemblerTest, ChunkDisagreeingWithItsFrameIsRefusedAndTheFrameKeepsItsChunks) {
  store(thirdOf(0));
  // Each row changes one header field of the missing chunk 1 and leaves the others alone, so a
  // refusal can only come from that field. The stream id has no row because it is part of what
  // identifies a frame.
  const std::pair<const char*, ChunkFields> cases[] = {
      {"timestamp",
       [] {
         auto f = thirdOf(1);
         f.timestampUs = 501;
         return f;
       }()},
      {"total size",
       [] {
         auto f = thirdOf(1);
         f.totalSize = 10;
         return f;
       }()},
      {"keyframe flag",
       [] {
         auto f = thirdOf(1);
         f.isKeyFrame = false;
         return f;
       }()},
      {"chunk count",
       [] {
         auto f = thirdOf(1);
         // Index 1 is valid for 3 chunks and for 4, so the index check cannot be what refuses this
         // chunk.
         f.totalChunks = 4;
         return f;
       }()},
  };
  for (const auto& [name, fields] : cases) {
    EXPECT_EQ(feed(fields), std::unexpected(E::inconsistentFrameHeader(7))) << name;
  }
  // The four refusals must not have marked index 1 as held, or the genuine chunk would now pass
  // for a duplicate and its bytes would be lost.
  store(thirdOf(1));
  auto result = feed(thirdOf(2));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->data, bytesFrom(0, 9));
}

TEST_F(ReassemblerTest, StreamIdSeparatesFramesOfEqualNumber) {
  store(thirdOf(0, 7, 1));
  store(thirdOf(1, 7, 2));
  // Both chunks carry frame number 7, and a key without the stream id would have merged them into
  // one partial.
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 2);
}

TEST_F(ReassemblerTest, SingleChunkFrameLeavesAnOpenPartialOfTheSameKeyAlone) {
  store(thirdOf(0));
  // This frame reuses number 7 while a three-chunk frame 7 is open. It finishes at once, without
  // being compared with the open partial or stored in it.
  auto single = feed({.frameId = 7, .totalChunks = 1, .totalSize = 2, .payload = {1, 2}});
  ASSERT_TRUE(single && *single);
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 1);
  store(thirdOf(1));
  EXPECT_TRUE(completed(feed(thirdOf(2))));
}

TEST_F(ReassemblerTest, ParseFailureLeavesEverythingUncounted) {
  store(thirdOf(0));
  auto packet = chunkPacket(thirdOf(1));
  // Mode::withTypeByte insists on 0x01 in front, so the packet fails before its otherwise valid
  // chunk is looked at.
  packet[0] = 0x03;
  EXPECT_EQ(reassembler.ingest(packet, Mode::withTypeByte), std::unexpected(E::missingTypeByte(0x03)));
  EXPECT_EQ(reassembler.ingest(std::vector<std::uint8_t>(10, 1), Mode::auto_), std::unexpected(E::packetTooSmall(10)));
  // Only the first chunk is counted: a packet that does not parse is not accepted, and it leaves
  // the open frame as it was.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{1, 0, 0, 0, 1}));
}

TEST_F(ReassemblerTest, HandMadeChunksOutsideTheWireRangesAreRefused) {
  // insert() takes the chunk as it is, so values that the 16-bit wire fields cannot carry reach
  // its own range checks. Each step below repairs the previous fault, so that the next check is
  // the one that refuses.
  VideoPacketChunk chunk{.frameId = 1, .chunkIndex = 0, .totalChunks = 70'000, .totalSize = 4, .payload = {1}};
  EXPECT_EQ(reassembler.insert(chunk), std::unexpected(E::invalidTotalChunks(70'000)));
  chunk.totalChunks = 0;
  EXPECT_EQ(reassembler.insert(chunk), std::unexpected(E::invalidTotalChunks(0)));
  chunk.totalChunks = 2;
  chunk.chunkIndex = -1;
  EXPECT_EQ(reassembler.insert(chunk), std::unexpected(E::invalidChunkIndex(-1, 2)));
  chunk.chunkIndex = 0;
  chunk.totalSize = -4;
  // The error gives the declared size first and then the payload bytes at hand, here -4 and 1.
  EXPECT_EQ(reassembler.insert(chunk), std::unexpected(E::totalSizeMismatch(-4, 1)));
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 0);
}

// A frame holds at most its declared totalSize: a chunk that would overfill
// it is refused and the frame keeps what it had, so a forged header cannot
// make one frame hold 65535 packets' worth of bytes.
TEST_F(ReassemblerTest, ChunkThatWouldOverfillItsFrameIsRefused) {
  // With start value index * 60, chunk 1 continues the byte run of a 60-byte chunk 0.
  auto chunk = [](std::uint16_t index, std::size_t size) {
    return ChunkFields{.frameId = 3,
                       .chunkIndex = index,
                       .totalChunks = 3,
                       .totalSize = 100,
                       .payload = bytesFrom(static_cast<std::uint8_t>(index * 60), size)};
  };
  // A first chunk larger than the whole frame leaves no partial behind.
  EXPECT_EQ(feed(chunk(0, 101)), std::unexpected(E::totalSizeMismatch(100, 101)));
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 0);

  store(chunk(0, 60));
  // 60 bytes are held and 60 more would make 120, which is the number reported against the
  // declared 100. Chunk 1 is not the last chunk, so it is refused and not cut.
  EXPECT_EQ(feed(chunk(1, 60)), std::unexpected(E::totalSizeMismatch(100, 120)));
  // The three accepted packets are the 101-byte chunk, the stored one and the refused one; only
  // the stored one left a partial.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{3, 0, 0, 0, 1}));

  store(chunk(1, 40));
  // The 100 bytes are already there, but the frame finishes only when the last index arrives, even
  // with an empty payload.
  auto result = feed(chunk(2, 0));
  ASSERT_TRUE(result && *result);
  auto expected = bytesFrom(0, 60);
  const auto second = bytesFrom(60, 40);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ((*result)->data, expected);
}

// A Reed-Solomon-rebuilt last chunk comes back zero-padded to the symbol
// size: its bytes past totalSize are cut, in whatever order chunks come.
TEST_F(ReassemblerTest, PaddedLastChunkIsCutToTotalSize) {
  // The padded chunk 2 arrives last, first and in the middle. The room left for it is known only
  // once the other chunks are held, so the cut cannot depend on its being last to arrive.
  const std::vector<std::vector<std::uint16_t>> orders{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
  std::uint32_t frameId = 20;
  for (const auto& order : orders) {
    // A fresh frame number for each order keeps the rounds from sharing a partial.
    ++frameId;
    auto chunk = [&](std::uint16_t index) {
      ChunkFields fields{.frameId = frameId, .chunkIndex = index, .totalChunks = 3, .totalSize = 10, .payload = {}};
      // Chunks 0 and 1 carry bytes 0 to 3 and 4 to 7, and chunk 2 carries 8, 9 and two padding
      // zeros. That is 12 bytes for a total of 10, so exactly the zeros must go.
      fields.payload =
          index < 2 ? bytesFrom(static_cast<std::uint8_t>(4 * index), 4) : std::vector<std::uint8_t>{8, 9, 0, 0};
      return fields;
    };
    store(chunk(order[0]));
    store(chunk(order[1]));
    auto result = feed(chunk(order[2]));
    ASSERT_TRUE(completed(result)) << "order starting " << order[0];
    EXPECT_EQ((*result)->data, bytesFrom(0, 10)) << "order starting " << order[0];
  }
}

TEST_F(ReassemblerTest, FrameFallingShortOfTotalSizeIsDroppedWithAnError) {
  auto shortOf = [](std::uint16_t index) {
    auto f = thirdOf(index);
    // The three payloads add up to 9 bytes, one fewer than declared here. All chunks agree on the
    // 10, so the shortage shows only when the last one arrives.
    f.totalSize = 10;
    return f;
  };
  store(shortOf(0));
  store(shortOf(1));
  EXPECT_EQ(feed(shortOf(2)), std::unexpected(E::totalSizeMismatch(10, 9)));
  // The frame is neither completed nor stale, yet its partial is gone: nothing that arrives later
  // could supply the missing byte.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{3, 0, 0, 0, 0}));

  // totalSize 0 with empty chunks completes empty and is refused.
  store({.frameId = 4, .chunkIndex = 0, .totalChunks = 2, .totalSize = 0, .payload = {}});
  EXPECT_EQ(feed({.frameId = 4, .chunkIndex = 1, .totalChunks = 2, .totalSize = 0, .payload = {}}),
            std::unexpected(E::totalSizeMismatch(0, 0)));
}

TEST(VideoPacketReassembler, EvictsTheFrameWhoseFirstChunkCameEarliest) {
  platform::ManualClocks clocks;
  // Room for two partials. The timeout of 10 seconds is far beyond the few milliseconds used here,
  // so only the limit can drop a frame.
  VideoPacketReassembler reassembler(2, 10.0, clocks);
  auto feed = [&](const ChunkFields& f) { return reassembler.ingest(chunkPacket(f), Mode::auto_); };
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 1))));
  clocks.advance(1ms);
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 2))));
  clocks.advance(1ms);
  EXPECT_TRUE(storedOnly(feed(thirdOf(1, 1))));  // later chunks do not make frame 1 younger
  clocks.advance(1ms);
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 3))));
  // Frame 1 began at 0 ms and frame 2 at 1 ms, so opening frame 3 at 3 ms drops frame 1, although
  // frame 1 received a chunk as late as 2 ms.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{4, 0, 0, 1, 2}));

  // Frame 1 is gone: its last chunk starts a new partial instead of completing it.
  EXPECT_TRUE(storedOnly(feed(thirdOf(2, 1))));
  EXPECT_EQ(reassembler.snapshot().staleFramesDropped, 2u);  // and evicts frame 2
  // Frame 3 began after frame 2 and outlived the second eviction, so its first chunk is still held
  // and two more finish it.
  EXPECT_TRUE(storedOnly(feed(thirdOf(1, 3))));
  EXPECT_TRUE(completed(feed(thirdOf(2, 3))));
}

TEST(VideoPacketReassembler, DropsFramesOlderThanTheTimeoutWhenAChunkIsStored) {
  platform::ManualClocks clocks;
  VideoPacketReassembler reassembler(10, 0.5, clocks);
  auto feed = [&](const ChunkFields& f) { return reassembler.ingest(chunkPacket(f), Mode::auto_); };
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 1))));
  clocks.advance(500ms);
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 2))));  // exactly the timeout old: kept
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{2, 0, 0, 0, 2}));
  // Frame 1 is now 501 ms old and frame 2 is 1 ms old, which puts only frame 1 past the limit of
  // 500 ms.
  clocks.advance(1ms);
  // Completing a frame does not prune; storing an incomplete one does.
  EXPECT_TRUE(completed(feed({.frameId = 9, .totalChunks = 1, .totalSize = 1, .payload = {1}})));
  // Frame 1 is overdue but still held, because the single-chunk frame finished without storing
  // anything.
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 2);
  EXPECT_TRUE(storedOnly(feed(thirdOf(1, 2))));
  // Storing a chunk of frame 2 removed frame 1: four packets accepted, one frame completed, one
  // dropped, one still open.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{4, 0, 1, 1, 1}));
}

TEST(VideoPacketReassembler, CallersTimestampDrivesAges) {
  platform::ManualClocks clocks;  // never moved: only the passed times count
  VideoPacketReassembler reassembler(10, 0.5, clocks);
  // Serves only as the origin for the passed times; the clock keeps showing this instant
  // throughout.
  const auto start = clocks.monotonicNow();
  auto feed = [&](const ChunkFields& f, std::chrono::milliseconds at) {
    return reassembler.ingest(chunkPacket(f), Mode::withTypeByte, start + at);
  };
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 1), 0ms)));
  EXPECT_TRUE(storedOnly(feed(thirdOf(0, 2), 400ms)));
  EXPECT_TRUE(storedOnly(feed(thirdOf(1, 2), 501ms)));  // frame 1 is now 501 ms old
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{3, 0, 0, 1, 1}));
  // insert() takes a time as well; at 600 ms frame 2 is 200 ms old and can still finish. The
  // parsed chunk is a temporary that lasts until the end of this statement, so its view is good
  // for this call and no longer.
  auto last =
      reassembler.insert(VideoPacketChunk::parse(chunkPacket(thirdOf(2, 2)), Mode::auto_)->view(), start + 600ms);
  EXPECT_TRUE(completed(last));
}

TEST(VideoPacketReassembler, LimitsAreClampedAndSurviveReset) {
  platform::ManualClocks clocks;
  // A frame limit below 1 is raised to 1, and a timeout that is zero, negative or NaN becomes
  // 0.001 seconds. There is no upper bound here: 200 frames and an infinite timeout pass
  // unchanged. NaN needs care in a clamp, since every ordered comparison with it is false.
  const struct Case {
    std::int64_t maxFrames;
    double timeout;
    std::int64_t keptFrames;
    double keptTimeout;
  } cases[] = {
      {0, 0.0, 1, 0.001},
      {-5, -1.0, 1, 0.001},
      {3, std::nan(""), 3, 0.001},
      {200, 3.0, 200, 3.0},
      {1, std::numeric_limits<double>::infinity(), 1, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    VideoPacketReassembler reassembler(c.maxFrames, c.timeout, clocks);
    EXPECT_EQ(reassembler.maxPartialFrames(), c.keptFrames);
    EXPECT_EQ(reassembler.partialFrameTimeout(), c.keptTimeout);
  }

  VideoPacketReassembler reassembler(0, 0.0, clocks);
  EXPECT_TRUE(storedOnly(reassembler.ingest(chunkPacket(thirdOf(0, 1)), Mode::auto_)));
  clocks.advance(1ms);
  EXPECT_TRUE(storedOnly(reassembler.ingest(chunkPacket(thirdOf(0, 2)), Mode::auto_)));
  // The requested limit of 0 acts as 1: frame 2 is kept and frame 1 makes way for it.
  EXPECT_EQ(reassembler.snapshot(), (Snapshot{2, 0, 0, 1, 1}));
  reassembler.reset();
  EXPECT_EQ(reassembler.snapshot(), Snapshot{});
  // reset() empties the partials and zeroes the counters but keeps the clamped limit.
  EXPECT_EQ(reassembler.maxPartialFrames(), 1);
}

TEST(VideoPacketReassembler, NeverWaitsForeverWithAnInfiniteTimeout) {
  platform::ManualClocks clocks;
  VideoPacketReassembler reassembler(10, std::numeric_limits<double>::infinity(), clocks);
  EXPECT_TRUE(storedOnly(reassembler.ingest(chunkPacket(thirdOf(0, 1)), Mode::auto_)));
  // A hundred years of 365 days are about 3.15e18 nanoseconds, which still fits a signed 64-bit
  // count. Infinity fits no integer, so the age check must cope with it without converting the
  // timeout to one.
  clocks.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(storedOnly(reassembler.ingest(chunkPacket(thirdOf(0, 2)), Mode::auto_)));
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 2);
}

// Memory follows the bytes received: a forged header claiming 65535 chunks
// of a 4 GiB frame reserves a small multiple of the one chunk that came.
TEST(PartialVideoFrame, ReservesInProportionToBytesReceivedNotToTheHeader) {
  const std::vector<std::uint8_t> payload(1'200, 0x11);
  VideoPacketChunkView chunk{
      .frameId = 1, .chunkIndex = 65'534, .totalChunks = 65'535, .totalSize = 0xFFFFFFFF, .payload = payload};
  // The constructor takes only the header values; the payload goes in through store(), which is
  // why the same chunk is used twice.
  PartialVideoFrame partial(chunk, {});
  ASSERT_TRUE(partial.store(chunk.chunkIndex, chunk.payload));
  EXPECT_EQ(partial.bytesHeld(), 1'200u);
  // Index 65534 must not make the buffer reach out to where that chunk would lie in the finished
  // frame. The bound depends only on the 1200 bytes received.
  EXPECT_LE(partial.bytesReserved(), PartialVideoFrame::growthLimit * 1'200);
  EXPECT_TRUE(partial.holds(65'534));
  EXPECT_FALSE(partial.holds(0));
  EXPECT_FALSE(partial.complete());
}

TEST(PartialVideoFrame, EarlyLastChunkKeepsAtMostTheWholeFrame) {
  const std::vector<std::uint8_t> payload(65'000, 0x22);
  VideoPacketChunkView chunk{.frameId = 1, .chunkIndex = 2, .totalChunks = 3, .totalSize = 100, .payload = payload};
  PartialVideoFrame partial(chunk, {});
  ASSERT_TRUE(partial.store(chunk.chunkIndex, chunk.payload));
  // The last chunk brings 65000 bytes for a frame of 100. With the other two missing, their share
  // is unknown, so the whole frame size is the tightest cut possible.
  EXPECT_EQ(partial.bytesHeld(), 100u);
  EXPECT_LE(partial.bytesReserved(), 100u);
}

TEST(PartialVideoFrame, NeverReservesBeyondTotalSize) {
  const std::vector<std::uint8_t> payload(100, 0x11);
  VideoPacketChunkView chunk{.frameId = 1, .chunkIndex = 0, .totalChunks = 10, .totalSize = 1'000, .payload = payload};
  PartialVideoFrame partial(chunk, {});
  // The bound is checked after every store because growth in steps can overshoot. A buffer that
  // doubled from 100 would stand at 800 after eight chunks and jump to 1600 on the ninth, past the
  // 1000 allowed.
  for (std::int64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(partial.store(i, payload));
    EXPECT_LE(partial.bytesReserved(), 1'000u);
  }
  auto frame = partial.takeFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::vector<std::uint8_t>(1'000, 0x11));
}

// Whatever order the chunks come in, and whatever their lengths, every held
// chunk reads back as it was stored (the last one cut to the frame's end) and
// the finished frame is the chunks in index order, cut to totalSize.
struct ArrivalCase {
  // Becomes part of the test name, so it must be unique within the suite and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::size_t> lengths;  // per chunk index
  std::vector<std::int64_t> order;   // chunk indices as they arrive
  // May be less than the sum of the lengths, in which case the last chunk is cut. It must not be
  // more, or the frame could not finish.
  std::int64_t totalSize;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class PartialVideoFrameArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(PartialVideoFrameArrival, ReadsBackEveryChunkAndJoinsThemInIndexOrder) {
  const ArrivalCase& c = GetParam();
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < c.lengths.size(); ++i) {
    // Start values 40 apart tell neighbouring chunks from each other. They wrap at 256, so in the
    // 40-chunk case the pattern repeats after 32 chunks.
    chunks.push_back(bytesFrom(static_cast<std::uint8_t>(40 * i + 1), c.lengths[i]));
    joined.insert(joined.end(), chunks.back().begin(), chunks.back().end());
  }
  const auto total = static_cast<std::int64_t>(chunks.size());
  // The last chunk keeps the room the others leave once they are all held,
  // else at most the whole frame.
  const auto keptOf = [&](std::int64_t index, bool restHeld) {
    auto bytes = chunks[static_cast<std::size_t>(index)];
    if (index != total - 1) return bytes;
    std::size_t room = static_cast<std::size_t>(c.totalSize);
    // Takes away the bytes of all the other chunks. A case must keep those within totalSize, or
    // this unsigned subtraction would wrap.
    if (restHeld) room -= joined.size() - bytes.size();
    bytes.resize(std::min(bytes.size(), room));
    return bytes;
  };
  VideoPacketChunkView first{.frameId = 1, .chunkIndex = c.order.front(), .totalChunks = total, .totalSize = c.totalSize};
  PartialVideoFrame partial(first, {});
  std::map<std::int64_t, std::vector<std::uint8_t>> held;
  for (const std::int64_t index : c.order) {
    // Worked out before the store, since held must not yet include this chunk: with all but one
    // held, this arrival is the final one. The result is never revised. In PaddedLastChunkCut
    // chunk 3 arrives while chunk 1 is missing, so all 6 of its bytes stay readable, and only the
    // finished frame is cut to 14.
    auto expected = keptOf(index, held.size() == chunks.size() - 1);
    ASSERT_TRUE(partial.store(index, chunks[static_cast<std::size_t>(index)]));
    held[index] = std::move(expected);
    // Runs from one before the first index to one past the last, so chunk() must also answer
    // out-of-range indices with nothing.
    for (std::int64_t i = -1; i <= total; ++i) {
      const auto kept = partial.chunk(i);
      ASSERT_EQ(kept.has_value(), held.contains(i)) << "after " << index << ", chunk " << i;
      if (kept) EXPECT_EQ(std::vector<std::uint8_t>(kept->begin(), kept->end()), held[i]) << "chunk " << i;
    }
  }
  ASSERT_TRUE(partial.complete());
  auto frame = partial.takeFrame();
  ASSERT_TRUE(frame);
  // Only ever shortens: joined holds the uncut chunks, for example 18 bytes against a total of 14
  // in PaddedLastChunkCut.
  joined.resize(static_cast<std::size_t>(c.totalSize));
  EXPECT_EQ(*frame, joined);
}

// The unequal lengths catch offsets guessed from the index. In LengthsDifferAfterAHole chunk 3
// belongs at byte 4 + 4 + 2 = 10, where 3 times the first length would give 12. In
// FarJumpOutgrowsTheBytesHeld chunk 39 belongs at byte 78 but arrives when only 2 bytes are held.
INSTANTIATE_TEST_SUITE_P(
    Orders, PartialVideoFrameArrival,
    ::testing::Values(ArrivalCase{"InOrder", {5, 5, 5, 2}, {0, 1, 2, 3}, 17},
                      ArrivalCase{"OneLateFromParity", {5, 5, 5, 5, 3}, {0, 1, 3, 4, 2}, 23},
                      ArrivalCase{"Reversed", {4, 4, 4, 4}, {3, 2, 1, 0}, 16},
                      ArrivalCase{"SkipsAheadThenFills", {3, 3, 3, 3, 3, 1}, {1, 4, 0, 5, 3, 2}, 16},
                      ArrivalCase{"PaddedLastChunkCut", {4, 4, 4, 6}, {0, 2, 3, 1}, 14},
                      ArrivalCase{"LengthsDifferAfterAHole", {4, 4, 2, 4, 3}, {0, 3, 2, 1, 4}, 17},
                      ArrivalCase{"LastChunkFirst", {3, 3, 3, 2}, {3, 0, 1, 2}, 11},
                      ArrivalCase{"FarJumpOutgrowsTheBytesHeld", std::vector<std::size_t>(40, 2),
                                  {0, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                   20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1},
                                  80}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Real chunk streams under loss, duplication and reordering ----------------

struct StreamCase {
  const char* name;
  // Feeds the one generator behind every random choice of the case, so a failure repeats on the
  // same standard library. Distributions and shuffle may give other results on another one.
  std::uint32_t seed;
  double loss;         // share of packets dropped
  double duplication;  // share of packets sent twice
  bool shuffle;        // all packets of all frames in random order
  // Mode::withoutTypeByte also makes the test strip the type byte from each packet before sending.
  Mode mode;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

struct SentFrame {
  std::uint8_t streamId = 0;
  std::uint32_t frameId = 0;
  ReassembledVideoFrame expected;
  std::size_t chunksSent = 0;  // distinct chunks surviving loss
};

class ReassemblerStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReassemblerStream, GivesByteIdenticalFramesOrNone) {
  const StreamCase& c = GetParam();
  std::mt19937 random(c.seed);
  // Draws lie in [0, 1), so a probability of 0 never comes true. A number is drawn even then,
  // which keeps the calls in step with the packets.
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };

  constexpr int frameCount = 60;
  std::vector<SentFrame> frames;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> wire;  // (frame, packet)
  for (int f = 0; f < frameCount; ++f) {
    const auto size = std::uniform_int_distribution<std::size_t>(1, 40'000)(random);
    const auto maxPayload = std::uniform_int_distribution<std::int64_t>(100, 1'500)(random);
    std::vector<std::uint8_t> data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    SentFrame frame;
    // Frames 3, 4 and 5, for example, all get number 1001 and differ only by streams 0, 1 and 2.
    frame.streamId = static_cast<std::uint8_t>(f % 3);  // equal frame numbers on three streams
    frame.frameId = static_cast<std::uint32_t>(1'000 + f / 3);
    const bool isKeyFrame = f % 7 == 0;
    const std::uint64_t timestampUs = 40'000ull * static_cast<std::uint64_t>(f);
    auto packets = VideoPacketizer::packetize(data, frame.frameId, isKeyFrame, frame.streamId, timestampUs, maxPayload);
    ASSERT_TRUE(packets);
    // Recorded before any loss, so totalChunks is the full count that chunksSent is later compared
    // with.
    frame.expected = {frame.frameId, data,           timestampUs,
                      isKeyFrame,    frame.streamId, static_cast<std::int64_t>(packets->size())};
    for (auto bytes : *packets) {
      if (chance(c.loss)) continue;
      ++frame.chunksSent;
      std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
      if (c.mode == Mode::withoutTypeByte) packet = withoutTypeByte(std::move(packet));
      // The copy has to be queued before the packet is moved from. frames.size() is the index this
      // frame will get, since it is appended only after its packets.
      if (chance(c.duplication)) wire.emplace_back(frames.size(), packet);
      wire.emplace_back(frames.size(), std::move(packet));
    }
    frames.push_back(std::move(frame));
  }
  if (c.shuffle) std::shuffle(wire.begin(), wire.end(), random);

  platform::ManualClocks clocks;
  // At most 60 frames can be open at once and the clock never moves, so neither limit can drop
  // one. Every missing frame is therefore due to lost packets.
  VideoPacketReassembler reassembler(frameCount * 2, 60.0, clocks);
  std::map<std::size_t, int> completions;
  for (const auto& [index, packet] : wire) {
    auto result = reassembler.ingest(packet, c.mode);
    // Loss, duplicates and reordering are normal traffic and must not surface as errors.
    ASSERT_TRUE(result) << result.error().description();
    if (!*result) continue;
    EXPECT_EQ(**result, frames[index].expected) << "frame " << index;
    ++completions[index];
  }

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool whole = frames[i].chunksSent == static_cast<std::size_t>(frames[i].expected.totalChunks);
    // Without duplicates a whole frame completes exactly once; a duplicate
    // arriving after completion may (rightly) start and finish it again.
    if (!whole) {
      EXPECT_EQ(completions[i], 0) << "frame " << i << " completed with chunks missing";
    } else if (c.duplication == 0) {
      EXPECT_EQ(completions[i], 1) << "frame " << i;
    } else {
      EXPECT_GE(completions[i], 1) << "frame " << i;
    }
  }
  // The case exercises what it claims: lost chunks leave some frames out.
  const auto wholeFrames = std::count_if(frames.begin(), frames.end(), [](const SentFrame& frame) {
    return frame.chunksSent == static_cast<std::size_t>(frame.expected.totalChunks);
  });
  // With the fixed seeds at least one frame must survive even heavy loss. At a loss of 0.2 a frame
  // of ten chunks arrives whole with a chance of 0.8^10, about 0.11, so it is mostly small frames
  // that do.
  EXPECT_GT(wholeFrames, 0);
  if (c.loss > 0) {
    EXPECT_LT(wholeFrames, frameCount);
  }
  const Snapshot snapshot = reassembler.snapshot();
  // Every packet sent is counted, duplicates and those of unfinished frames included.
  EXPECT_EQ(snapshot.packetsAccepted, wire.size());
  EXPECT_EQ(snapshot.staleFramesDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeded, ReassemblerStream,
                         ::testing::Values(StreamCase{"in_order", 1, 0, 0, false, Mode::withTypeByte},
                                           StreamCase{"shuffled", 2, 0, 0, true, Mode::auto_},
                                           StreamCase{"shuffled_24_byte_form", 3, 0, 0, true, Mode::withoutTypeByte},
                                           StreamCase{"duplicated", 4, 0, 0.3, false, Mode::withTypeByte},
                                           StreamCase{"lossy", 5, 0.02, 0, false, Mode::withTypeByte},
                                           StreamCase{"lossy_shuffled_duplicated", 6, 0.01, 0.2, true, Mode::auto_},
                                           StreamCase{"heavy_loss_shuffled", 7, 0.2, 0.1, true, Mode::withTypeByte}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoPacketReassembler, ConcurrentFeedersEachGetTheirFramesWhole) {
  constexpr int threads = 4;
  constexpr int framesPerThread = 25;
  // Each thread finishes a frame before it starts the next, so at most 4 partials are open and the
  // limit of 8 is never reached.
  VideoPacketReassembler reassembler(threads * 2, 60.0);
  // The feeders only count; the expectations run on the main thread after the joins.
  std::atomic<int> wrong{0};
  std::atomic<int> completed{0};
  std::vector<std::thread> feeders;
  for (int t = 0; t < threads; ++t) {
    feeders.emplace_back([&, t] {
      for (int f = 0; f < framesPerThread; ++f) {
        // Start values run from 0 to 117 without repeating, so bytes mixed in from another
        // thread's frame would show. At 700 bytes a packet, each frame takes 8 chunks.
        const auto data = bytesFrom(static_cast<std::uint8_t>(t * 31 + f), 5'000 + static_cast<std::size_t>(f));
        // All threads use stream 0, so the frame numbers alone keep their frames apart.
        const auto frameId = static_cast<std::uint32_t>(t * 1'000 + f);
        auto packets = VideoPacketizer::packetize(data, frameId, false, 0, 0, 700);
        if (!packets) {
          ++wrong;
          return;
        }
        for (auto packet : *packets) {
          auto result = reassembler.ingest(packet, Mode::withTypeByte);
          if (!result) ++wrong;
          if (result && *result) {
            ++completed;
            if ((*result)->data != data || (*result)->frameId != frameId) ++wrong;
          }
        }
      }
    });
  }
  // The feeders hold references to the reassembler and the counters, so they must end before these
  // are read or destroyed.
  for (auto& feeder : feeders) feeder.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(completed.load(), threads * framesPerThread);
  EXPECT_EQ(reassembler.snapshot().partialFrameCount, 0);
}

}  // namespace
}  // namespace qel::transport
