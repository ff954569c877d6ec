/*
 * Drives the reassembly buffer with received and rebuilt chunks and checks what it stores,
 * completes, evicts and rejects. Received chunks go through feed, which encodes the fields, parses
 * the record under the buffer's own limits, inserts the chunk at a time given by the test and then
 * checks the byte accounting. Rebuilt chunks go straight to insertRecoveredChunk, so tests using
 * them check the counters themselves or at the next feed. Many expectations compare the whole
 * outcome, which also pins down the ids of dropped frames and their order.
 */
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "transport/support/video_chunk_fields.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using D = QUICRelayVideoReassemblyDisposition;
using E = QUICRelayVideoReassemblyError;
using Outcome = QUICRelayVideoReassemblyOutcome;
using chunktest::bytesFrom;
using chunktest::ChunkFields;
using chunktest::chunkPacket;
using TimePoint = QUICRelayVideoReassemblyBuffer::TimePoint;
using Ids = std::vector<std::uint32_t>;

// Tests add offsets to this fixed start, so expiry and eviction order do not depend on a real
// clock.
constexpr TimePoint t0 = TimePoint(1000s);

// Comparing with this also requires that there is no error and no frame. The default empty list
// asserts that nothing was evicted, and a filled one must match in order.
Outcome outcome(D disposition, Ids dropped = {}) {
  return {.disposition = disposition, .error = std::nullopt, .frame = std::nullopt, .droppedFrameIDs = dropped};
}

// Without ids this says the chunk was refused and held frames were left alone; with ids, that the
// refusal also cost those frames.
Outcome rejected(E error, Ids dropped = {}) {
  return {.disposition = D::rejected, .error = error, .frame = std::nullopt, .droppedFrameIDs = dropped};
}

// Chunk `index` of a frame of `totalChunks` chunks of `size` bytes each
// (payload bytes count up from index * size).
ChunkFields chunk(std::uint32_t frameId, std::uint16_t index, std::uint16_t totalChunks, std::size_t size = 4,
                  bool keyFrame = false) {
  // All chunks of one frame get the same header, which the buffer insists on. For example,
  // chunk(7, 1, 3) carries bytes 4 to 7 of a 12-byte frame, so the completed frame equals
  // bytesFrom(0, 12).
  return ChunkFields{.frameId = frameId,
                     .chunkIndex = index,
                     .totalChunks = totalChunks,
                     .flags = static_cast<std::uint8_t>(keyFrame ? 1 : 0),
                     .timestampUs = 5000u + frameId,
                     .totalSize = static_cast<std::uint32_t>(totalChunks * size),
                     .payload = bytesFrom(static_cast<std::uint8_t>(index * size), size)};
}

class ReassemblyBufferTest : public ::testing::Test {
 protected:
  Outcome feed(const ChunkFields& fields, TimePoint now = t0, platform::Duration timeout = 3s) {
    const auto record = chunkPacket(fields);
    const auto parsed = parseRelayVideoChunk(record, buffer.limits());
    EXPECT_TRUE(parsed) << parsed.error().description();
    // ASSERT macros cannot be used in a function that returns a value, so a parse failure is
    // recorded above and the buffer is left untouched.
    if (!parsed) return {};
    auto outcome = buffer.insert(*parsed, now, timeout);
    // Runs after rejections as well as successes, so a dropped frame that left its bytes in the
    // totals is caught at the step that caused it.
    checkInvariants();
    return outcome;
  }

  // Recomputes both totals from the held frames and compares them with the buffer's running
  // counters. It returns void so that ASSERT can guard the dereference of each frame.
  void checkInvariants() {
    std::int64_t sum = 0;
    std::int64_t reserved = 0;
    for (std::uint32_t id : buffer.partialFrameIDs()) {
      const auto frame = buffer.partialFrame(id);
      ASSERT_TRUE(frame);
      sum += frame->storedBytes;
      reserved += frame->reservedBytes;
      EXPECT_GE(frame->chunkCount, 1);
      // Strictly less, because a frame with all its chunks is either delivered or rejected at once
      // and must not stay among the partial ones.
      EXPECT_LT(frame->chunkCount, frame->header.totalChunks);
      // Only received bytes are bounded by the declared size. storedBytes may exceed it, as
      // rebuilt chunks can carry padding.
      EXPECT_LE(frame->networkPayloadBytes, frame->header.totalSize);
    }
    EXPECT_EQ(sum, buffer.aggregatePartialBytes());
    EXPECT_EQ(reserved, buffer.reservedBytes());
    EXPECT_LE(buffer.reservedBytes(), buffer.limits().maxAggregatePartialBytes);
    EXPECT_LE(buffer.aggregatePartialBytes(), buffer.limits().maxAggregatePartialBytes);
  }

  // Each test gets a fresh fixture and so an empty buffer with default limits. Tests that need
  // smaller limits assign a new buffer before feeding.
  QUICRelayVideoReassemblyBuffer buffer;
};

TEST_F(ReassemblyBufferTest, SingleChunkFrameCompletesAtOnceBeyondTheChunkLimit) {
  const auto payload = bytesFrom(3, 100000);
  const auto outcome =
      feed({.frameId = 9, .totalChunks = 1, .flags = 1, .timestampUs = 77, .totalSize = 100000, .payload = payload});
  ASSERT_EQ(outcome.disposition, D::completed);
  EXPECT_EQ(*outcome.frame,
            (QUICRelayReassembledVideoFrame{.frameId = 9, .data = payload, .timestamp = 77, .isKeyFrame = true}));
  // A single-chunk frame is never left behind as a partial one, even at 100000 bytes.
  EXPECT_EQ(buffer.partialFrameCount(), 0u);
}

TEST_F(ReassemblyBufferTest, ChunksCompleteTheFrameInAnyArrivalOrder) {
  std::vector<std::uint16_t> order{0, 1, 2, 3};
  std::uint32_t frameId = 100;
  // Walks all 24 orders of four chunks. The vector has to start sorted, since next_permutation
  // returns false once it wraps back to sorted order.
  do {
    // A new id for each order keeps the runs independent of one another.
    ++frameId;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto outcome = feed(chunk(frameId, order[i], 4));
      if (i + 1 < order.size()) {
        ASSERT_EQ(outcome.disposition, D::stored);
        continue;
      }
      ASSERT_EQ(outcome.disposition, D::completed);
      EXPECT_EQ(outcome.frame->data, bytesFrom(0, 16));
      EXPECT_EQ(outcome.frame->timestamp, 5000u + frameId);
      EXPECT_TRUE(outcome.droppedFrameIDs.empty());
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(buffer.partialFrameCount(), 0u);
  EXPECT_EQ(buffer.aggregatePartialBytes(), 0);
}

TEST_F(ReassemblyBufferTest, LargestChunkCountCompletesInReverseOrder) {
  // The index is a signed int because the loop ends by going below zero. Each chunk holds one
  // byte, its index modulo 256, so the frame only matches if chunks are joined by index and not by
  // arrival.
  for (int index = 4095; index >= 0; --index) {
    const auto outcome = feed({.frameId = 9,
                               .chunkIndex = static_cast<std::uint16_t>(index),
                               .totalChunks = 4096,
                               .totalSize = 4096,
                               .payload = {static_cast<std::uint8_t>(index)}});
    ASSERT_EQ(outcome.disposition, index == 0 ? D::completed : D::stored) << index;
    if (index == 0) EXPECT_EQ(outcome.frame->data, bytesFrom(0, 4096));
  }
}

TEST_F(ReassemblyBufferTest, RepeatedChunkIsADuplicateOnlyWithTheSameBytes) {
  EXPECT_EQ(feed(chunk(7, 0, 3)).disposition, D::stored);
  EXPECT_EQ(feed(chunk(7, 0, 3)), outcome(D::duplicate));

  auto changed = chunk(7, 0, 3);
  // Flipping one byte leaves header, index and length equal, so only a comparison of the payload
  // bytes can tell this chunk from a repeat.
  changed.payload[1] ^= 0xFF;
  EXPECT_EQ(feed(changed), rejected(E::conflictingChunkPayload(7, 0), {7}));
  EXPECT_EQ(buffer.partialFrameCount(), 0u);
  // The id is forgotten: its next chunk starts a new partial frame.
  EXPECT_EQ(feed(chunk(7, 1, 3)).disposition, D::stored);
  EXPECT_EQ(buffer.partialFrame(7)->chunkCount, 1);
}

// Each case alters one header field of a second chunk that still passes the parser; 12 bytes in 4
// chunks or 13 bytes in 3 are valid layouts on their own. The mismatch can therefore only be found
// against the held frame. The 0x40 case shows that the whole flag byte is compared, not just the
// key-frame bit.
TEST_F(ReassemblyBufferTest, ChunkWhoseHeaderDiffersDropsItsFrame) {
  const struct Case {
    const char* name;
    void (*change)(ChunkFields&);
  } cases[] = {
      {"timestamp", [](ChunkFields& f) { f.timestampUs += 1; }},
      {"stream id", [](ChunkFields& f) { f.streamId = 3; }},
      {"reserved1", [](ChunkFields& f) { f.reserved1 = 1; }},
      {"reserved2", [](ChunkFields& f) { f.reserved2 = 1; }},
      {"an uninterpreted flag bit", [](ChunkFields& f) { f.flags |= 0x40; }},
      {"key-frame flag", [](ChunkFields& f) { f.flags |= 0x01; }},
      {"chunk count", [](ChunkFields& f) { f.totalChunks = 4; }},
      {"frame size", [](ChunkFields& f) { f.totalSize += 1; }},
  };
  for (const auto& c : cases) {
    // Frame 7 is used in every case, so the buffer is emptied to make the next first chunk start a
    // new frame.
    buffer.removeAll();
    ASSERT_EQ(feed(chunk(7, 0, 3)).disposition, D::stored) << c.name;
    auto second = chunk(7, 1, 3);
    c.change(second);
    EXPECT_EQ(feed(second), rejected(E::inconsistentFrameHeader(7), {7})) << c.name;
    EXPECT_EQ(buffer.partialFrameCount(), 0u) << c.name;
  }
}

TEST_F(ReassemblyBufferTest, FrameBytesMustAddUpExactly) {
  // Three chunks of a 10-byte frame carrying 4 + 4 + 1 bytes.
  auto part = [](std::uint16_t index, std::size_t bytes) {
    return ChunkFields{
        .frameId = 7, .chunkIndex = index, .totalChunks = 3, .totalSize = 10, .payload = bytesFrom(0, bytes)};
  };
  EXPECT_EQ(feed(part(0, 4)).disposition, D::stored);
  EXPECT_EQ(feed(part(1, 4)).disposition, D::stored);
  // A last chunk that is too short is only noticed once every index is filled: 4 + 4 + 1 = 9
  // against 10 declared.
  EXPECT_EQ(feed(part(2, 1)), rejected(E::assembledSizeMismatch(7, 10, 9), {7}));
  EXPECT_EQ(buffer.aggregatePartialBytes(), 0);

  // 8 bytes in, 2 left: a 4-byte chunk cannot belong to this frame.
  EXPECT_EQ(feed(part(0, 8)).disposition, D::stored);
  // Too many bytes are refused early, as 8 + 4 = 12 already passes 10 while a chunk is still
  // outstanding.
  EXPECT_EQ(feed(part(1, 4)), rejected(E::partialFrameBytesExceeded(7), {7}));
  EXPECT_EQ(buffer.partialFrameCount(), 0u);
}

TEST_F(ReassemblyBufferTest, NewFrameBeyondThePartialFrameLimitEvictsTheEarliest) {
  // Thirty frames fill the default limit exactly, and the rising times make frame 1 the earliest.
  for (std::uint32_t id = 1; id <= 30; ++id) {
    ASSERT_EQ(feed(chunk(id, 0, 2), t0 + id * 1ms).disposition, D::stored);
  }
  EXPECT_EQ(feed(chunk(31, 0, 2), t0 + 31ms), outcome(D::stored, {1}));
  EXPECT_EQ(buffer.partialFrameCount(), 30u);
  EXPECT_FALSE(buffer.partialFrame(1));
  // A chunk of a held frame makes no room by count.
  EXPECT_EQ(feed(chunk(2, 1, 2), t0 + 32ms).disposition, D::completed);
}

// Age is checked only when a frame has to be opened, not on each insert. Frame 3 can therefore
// still complete at ten seconds, and frames 1 and 2 outlast their three-second timeout until frame
// 5 arrives.
TEST_F(ReassemblyBufferTest, PartialFramesExpireOnlyWhenANewMultiChunkFrameBegins) {
  ASSERT_EQ(feed(chunk(1, 0, 2), t0).disposition, D::stored);
  ASSERT_EQ(feed(chunk(2, 0, 2), t0 + 1ms).disposition, D::stored);
  // Exactly as old as the timeout: kept.
  EXPECT_EQ(feed(chunk(3, 0, 2), t0 + 3s), outcome(D::stored));
  // Single-chunk frames and chunks of held frames expire nothing.
  EXPECT_EQ(feed(chunk(4, 0, 1), t0 + 10s).disposition, D::completed);
  EXPECT_EQ(feed(chunk(3, 1, 2), t0 + 10s).disposition, D::completed);
  EXPECT_EQ(buffer.partialFrameIDs(), (Ids{1, 2}));

  // The time steps back to 3001 ms, where frame 1 is 1 ms past the timeout and frame 2, begun 1 ms
  // later, is exactly at it and stays.
  ASSERT_EQ(feed(chunk(5, 0, 2), t0 + 3001ms), outcome(D::stored, {1}));
  // Oldest first.
  ASSERT_EQ(feed(chunk(6, 0, 2), t0 + 20s), outcome(D::stored, {2, 5}));
}

TEST_F(ReassemblyBufferTest, ChunkOfAHeldFrameIsAddedHoweverOld) {
  ASSERT_EQ(feed(chunk(1, 0, 3), t0).disposition, D::stored);
  EXPECT_EQ(feed(chunk(1, 1, 3), t0 + 10s).disposition, D::stored);
  EXPECT_EQ(buffer.partialFrame(1)->chunkCount, 2);
}

TEST_F(ReassemblyBufferTest, AggregateByteLimitEvictsOtherFramesFirst) {
  // With 250 bytes in total, two 100-byte chunks fit and a third never does, so every further
  // chunk below forces an eviction or a rejection.
  buffer = QUICRelayVideoReassemblyBuffer({.maxFrameBytes = 1000,
                                           .maxChunkCount = 16,
                                           .maxChunkPayloadBytes = 100,
                                           .maxAggregatePartialBytes = 250,
                                           .maxPartialFrames = 30});
  ASSERT_EQ(feed(chunk(1, 0, 4, 100), t0).disposition, D::stored);
  ASSERT_EQ(feed(chunk(2, 0, 4, 100), t0 + 1ms).disposition, D::stored);
  // 200 held, 100 more: frame 1 goes to make room for frame 3.
  EXPECT_EQ(feed(chunk(3, 0, 4, 100), t0 + 2ms), outcome(D::stored, {1}));
  // Frame 2 adds a chunk: frame 3 goes, frame 2 is kept although earliest.
  EXPECT_EQ(feed(chunk(2, 1, 4, 100), t0 + 3ms), outcome(D::stored, {3}));
  EXPECT_EQ(buffer.aggregatePartialBytes(), 200);
  // Nothing else left to evict: frame 2 itself cannot grow and is dropped.
  EXPECT_EQ(feed(chunk(2, 2, 4, 100), t0 + 4ms), rejected(E::aggregatePartialBytesExceeded(), {2}));
  EXPECT_EQ(buffer.aggregatePartialBytes(), 0);
}

TEST_F(ReassemblyBufferTest, ChunkLargerThanTheAggregateLimitNeverStartsAFrame) {
  buffer = QUICRelayVideoReassemblyBuffer({.maxFrameBytes = 1000,
                                           .maxChunkCount = 16,
                                           .maxChunkPayloadBytes = 100,
                                           .maxAggregatePartialBytes = 50,
                                           .maxPartialFrames = 30});
  ASSERT_EQ(feed(chunk(1, 0, 4, 10), t0).disposition, D::stored);
  // Nothing is evicted for a chunk that could never fit, and its id is not
  // listed: it was never held.
  EXPECT_EQ(feed(chunk(2, 0, 4, 60), t0 + 1ms), rejected(E::aggregatePartialBytesExceeded()));
  EXPECT_EQ(buffer.partialFrameIDs(), (Ids{1}));
}

TEST_F(ReassemblyBufferTest, ChunkThatBreaksTheParserRulesChangesNothing) {
  ASSERT_EQ(feed(chunk(1, 0, 2)).disposition, D::stored);
  const std::vector<std::uint8_t> payload(8, 1);
  // Built by hand and inserted directly, because the parser would refuse index 5 of 2. The buffer
  // must apply the rule itself, and must do so before touching frame 1, which the chunk names.
  const QUICRelayVideoChunk forged{
      .header = {.frameId = 1, .totalChunks = 2, .totalSize = 8}, .chunkIndex = 5, .payload = payload};
  EXPECT_EQ(buffer.insert(forged, t0, 3s), rejected(E::invalidChunkIndex(5, 2)));
  EXPECT_EQ(buffer.partialFrame(1)->chunkCount, 1);
}

TEST_F(ReassemblyBufferTest, RebuiltChunksFillHeldFramesOnly) {
  // A rebuilt chunk comes without a header, so it cannot open a frame and is ignored when the id
  // is not held.
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 0, bytesFrom(0, 4)), outcome(D::ignored));

  ASSERT_EQ(feed(chunk(1, 0, 3)).disposition, D::stored);
  // A held index is a duplicate whatever the rebuilt bytes.
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 0, bytesFrom(99, 4)), outcome(D::duplicate));

  // Unlike a conflicting received chunk, a bad rebuilt one costs only itself: the outcomes list no
  // dropped ids and the frame remains.
  const struct Case {
    std::int64_t index;
    std::size_t bytes;
    E error;
  } refusals[] = {
      {-1, 4, E::invalidChunkIndex(-1, 3)},
      {3, 4, E::invalidChunkIndex(3, 3)},
      {1, 0, E::emptyPayload()},
      {1, 65537, E::payloadTooLarge(65537, 65536)},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(buffer.insertRecoveredChunk(1, r.index, std::vector<std::uint8_t>(r.bytes, 1)), rejected(r.error));
  }
  EXPECT_EQ(buffer.partialFrame(1)->chunkCount, 1);  // the frame stays

  // The rebuilt last chunk comes back padded; only what the frame needs is used.
  const std::vector<std::uint8_t> padded{8, 9, 10, 11, 0, 0, 0};
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 2, padded).disposition, D::stored);
  // The padding is kept in storage and cut only at assembly. The 12-byte frame has 8 bytes in its
  // first two chunks, so its last chunk supplies 4 of the 7.
  EXPECT_EQ(buffer.storedChunk(1, 2)->size(), 7u);
  // Counts chunk 0 alone, while storedBytes adds the rebuilt chunk: 4 + 7 = 11.
  EXPECT_EQ(buffer.partialFrame(1)->networkPayloadBytes, 4);
  EXPECT_EQ(buffer.partialFrame(1)->storedBytes, 11);
  const auto done = feed(chunk(1, 1, 3));
  ASSERT_EQ(done.disposition, D::completed);
  EXPECT_EQ(done.frame->data, bytesFrom(0, 12));
}

TEST_F(ReassemblyBufferTest, RebuiltChunkPastTheFrameByteLimitDropsTheFrame) {
  buffer = QUICRelayVideoReassemblyBuffer({.maxFrameBytes = 10,
                                           .maxChunkCount = 16,
                                           .maxChunkPayloadBytes = 4,
                                           .maxAggregatePartialBytes = 1000,
                                           .maxPartialFrames = 30});
  ASSERT_EQ(feed({.frameId = 1, .totalChunks = 4, .totalSize = 10, .payload = bytesFrom(0, 4)}).disposition, D::stored);
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 1, bytesFrom(0, 4)).disposition, D::stored);
  // Already 12 bytes for a 10-byte frame and still accepted, since rebuilt chunks may be padded.
  // The fourth would bring it to 16 and is refused before any assembly is tried.
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 2, bytesFrom(0, 4)).disposition, D::stored);
  // 12 held, 14 allowed: a fourth chunk of 4 bytes is too much.
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 3, bytesFrom(0, 4)), rejected(E::partialFrameBytesExceeded(1), {1}));
  EXPECT_EQ(buffer.aggregatePartialBytes(), 0);
}

TEST_F(ReassemblyBufferTest, RebuiltChunkCompletingAShortFrameIsASizeMismatch) {
  // A rebuilt chunk other than the last is never cut: a frame it overfills
  // cannot be assembled.
  ASSERT_EQ(
      feed({.frameId = 1, .chunkIndex = 1, .totalChunks = 2, .totalSize = 6, .payload = bytesFrom(0, 3)}).disposition,
      D::stored);
  // 4 rebuilt bytes and 3 received ones make 7, not the declared 6, and the frame is dropped.
  EXPECT_EQ(buffer.insertRecoveredChunk(1, 0, bytesFrom(0, 4)), rejected(E::assembledSizeMismatch(1, 6, 7), {1}));
}

TEST_F(ReassemblyBufferTest, StoredChunksAreReadableForRecovery) {
  ASSERT_EQ(feed(chunk(1, 2, 4)).disposition, D::stored);
  ASSERT_EQ(feed(chunk(1, 0, 4)).disposition, D::stored);
  EXPECT_EQ(buffer.partialFrameTotalChunks(1), 4);
  // Indices come back ascending, although chunk 2 arrived before chunk 0.
  EXPECT_EQ(buffer.storedChunkIndices(1), (std::vector<std::int64_t>{0, 2}));
  const auto second = buffer.storedChunk(1, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::vector<std::uint8_t>(second->begin(), second->end()), bytesFrom(8, 4));
  // A missing chunk, a negative index and an unknown frame all give an empty result.
  EXPECT_FALSE(buffer.storedChunk(1, 1));
  EXPECT_FALSE(buffer.storedChunk(1, -1));
  EXPECT_FALSE(buffer.storedChunk(2, 0));
  EXPECT_FALSE(buffer.partialFrameTotalChunks(2));
}

TEST_F(ReassemblyBufferTest, PartialKeyframeCountsOnlyBeforeTheId) {
  ASSERT_EQ(feed(chunk(10, 0, 2, 4, true)).disposition, D::stored);
  EXPECT_TRUE(buffer.hasPartialKeyframe(11));
  EXPECT_FALSE(buffer.hasPartialKeyframe(10));
  EXPECT_FALSE(buffer.hasPartialKeyframe(9));

  buffer.removeAll();
  ASSERT_EQ(feed(chunk(4294967295u, 0, 2, 4, true)).disposition, D::stored);
  // Ids compare in serial order across the 32-bit wrap, so 4294967295 comes just before 0.
  EXPECT_TRUE(buffer.hasPartialKeyframe(0));
  ASSERT_EQ(feed(chunk(0, 0, 2)).disposition, D::stored);  // not a key frame
  EXPECT_FALSE(buffer.hasPartialKeyframe(4294967295u));
}

TEST_F(ReassemblyBufferTest, RemovingThroughAnIdFollowsSerialOrder) {
  for (std::uint32_t id : {3u, 4u, 5u, 6u, 4294967280u}) ASSERT_EQ(feed(chunk(id, 0, 2)).disposition, D::stored);
  // Removal includes the given id. 4294967280 goes too, because it lies 21 steps before 5 once the
  // counter wraps.
  buffer.removePartialFrames(5);
  EXPECT_EQ(buffer.partialFrameIDs(), (Ids{6}));
  EXPECT_EQ(buffer.aggregatePartialBytes(), 4);

  buffer.removeAll();
  for (std::uint32_t id : {4294967280u, 2u, 3u}) ASSERT_EQ(feed(chunk(id, 0, 2)).disposition, D::stored);
  buffer.removePartialFrames(2);
  EXPECT_EQ(buffer.partialFrameIDs(), (Ids{3}));

  buffer.removeAll();
  EXPECT_EQ(buffer.partialFrameCount(), 0u);
  EXPECT_EQ(buffer.aggregatePartialBytes(), 0);
}

TEST_F(ReassemblyBufferTest, ForgedHeadersCostOnlyTheBytesSent) {
  // Thirty frames each claiming 16 MiB, one 4 KiB chunk apiece: the buffer
  // counts and holds what arrived, not what was promised.
  for (std::uint32_t id = 1; id <= 40; ++id) {
    ASSERT_EQ(
        feed({.frameId = id, .totalChunks = 4096, .totalSize = 16777216, .payload = bytesFrom(0, 4096)}, t0 + id * 1ms)
            .disposition,
        D::stored);
  }
  EXPECT_EQ(buffer.partialFrameCount(), 30u);
  EXPECT_EQ(buffer.aggregatePartialBytes(), 30 * 4096);
  // Whole-frame reservations never pass the aggregate cap, however many
  // frames declare 16 MiB; the others grow with what arrives.
  EXPECT_EQ(buffer.reservedBytes(), 4 * 16777216);

  buffer.removeAll();
  for (std::uint32_t id = 1; id <= 6; ++id) {
    ASSERT_EQ(
        feed({.frameId = id, .totalChunks = 4096, .totalSize = 16777216, .payload = bytesFrom(0, 4096)}, t0 + id * 1ms)
            .disposition,
        D::stored);
  }
  EXPECT_EQ(buffer.reservedBytes(), 4 * 16777216);
  // The first four frames took the whole allowance. Frame 5 is still stored, only without a
  // reservation.
  EXPECT_EQ(buffer.partialFrame(5)->reservedBytes, 0);
  // Frees the reservation of frame 1 alone. Frames 5 and 6 do not pick it up afterwards, which
  // leaves three.
  buffer.removePartialFrames(1);
  EXPECT_EQ(buffer.reservedBytes(), 3 * 16777216);
  // The allowance freed goes to the next new frame.
  ASSERT_EQ(feed(chunk(7, 0, 2), t0 + 7ms).disposition, D::stored);
  // The full declared size is reserved, 2 * 4 = 8 bytes, although only 4 have arrived.
  EXPECT_EQ(buffer.partialFrame(7)->reservedBytes, 8);
}

}  // namespace
}  // namespace qel::transport
