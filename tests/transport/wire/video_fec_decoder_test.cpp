/*
 * Checks how VideoFECDecoder rebuilds lost video chunks from XOR and Reed-Solomon parity packets.
 * The tests make random chunks, turn them into parity packets with the builder or the packet
 * writers, and feed these to one decoder. The decoder reaches the surviving chunks and the chunk
 * counts through callbacks into an Owner, so what a test puts in the Owner before feeding decides
 * what counts as lost. XOR packets are used at once or dropped, while Reed-Solomon symbols stay in
 * the decoder until recovery, a whole frame, old age or a storage cap removes them. Time moves by
 * hand through ManualClocks.
 */
#include "transport/wire/video_fec_decoder.hpp"

#include <gtest/gtest.h>

#include "support/byte_fields.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <random>
#include <utility>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::spans;
using namespace std::chrono_literals;

// The receiver that owns the decoder: the chunks it holds and the chunk
// counts of the frames it knows.
struct Owner {
  // Keyed by frame and chunk index. The provider hands out spans into these vectors, so erasing or
  // replacing an entry invalidates a span taken from it; inserting other entries does not, since
  // map nodes stay in place.
  std::map<std::pair<std::uint32_t, std::int64_t>, Bytes> chunks;
  std::map<std::uint32_t, std::int64_t> totals;
  // Counts lookups whether or not the chunk was found, which lets tests see how far the decoder
  // walked and whether it asked at all.
  int chunkLookups = 0;

  // The callback captures this, so it must not be used after the Owner is gone. A missing chunk is
  // reported as nullopt, not as an empty span.
  VideoFECDecoder::ChunkProvider chunkProvider() {
    return [this](std::uint32_t frameId, std::int64_t index) -> std::optional<std::span<const std::uint8_t>> {
      ++chunkLookups;
      const auto found = chunks.find({frameId, index});
      if (found == chunks.end()) return std::nullopt;
      return std::span<const std::uint8_t>(found->second);
    };
  }

  // An unknown frame gives nullopt, which the decoder must treat differently from a known count:
  // it cannot start Reed-Solomon recovery without one.
  VideoFECDecoder::TotalChunksProvider totalChunksProvider() {
    return [this](std::uint32_t frameId) -> std::optional<std::int64_t> {
      const auto found = totals.find(frameId);
      if (found == totals.end()) return std::nullopt;
      return found->second;
    };
  }

  // Records the full chunk count even when chunks are left out, as a receiver would know it from
  // any chunk header. hold(8, chunks, {1, 3}) with four chunks stores 0 and 2 and the total 4. It
  // adds to what is held and does not remove chunks stored earlier.
  void hold(std::uint32_t frameId, const std::vector<Bytes>& frame, std::initializer_list<std::size_t> except = {}) {
    totals[frameId] = static_cast<std::int64_t>(frame.size());
    for (std::size_t j = 0; j < frame.size(); ++j) {
      if (std::find(except.begin(), except.end(), j) == except.end())
        chunks[{frameId, static_cast<std::int64_t>(j)}] = frame[j];
    }
  }
};

std::vector<Bytes> randomChunks(std::mt19937& random, std::vector<std::size_t> lengths) {
  std::vector<Bytes> chunks;
  for (const std::size_t length : lengths) {
    Bytes chunk(length);
    for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Reed-Solomon packets for `chunks`, with p fixed by the ratio p / k.
std::vector<Bytes> rsPackets(std::uint32_t frameId, const std::vector<Bytes>& chunks, std::size_t p) {
  // The builder rounds k times the ratio up, so a float quotient that lands slightly high could
  // give p + 1 packets. The expectation below catches that before a test relies on the wrong
  // count.
  auto packets = VideoFECParityBuilder::reedSolomonPackets(frameId, spans(chunks),
                                                           static_cast<float>(p) / static_cast<float>(chunks.size()));
  EXPECT_EQ(packets.size(), p);
  return packets;
}

// Gives the form in which a short chunk enters Reed-Solomon coding: extended with zeros to the
// symbol size. A size below the current length would cut bytes instead.
Bytes zeroPadded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

class VideoFECDecoderTest : public testing::Test {
 protected:
  // Builds fresh callbacks per packet over the same owner, so changes a test makes to the owner
  // between two calls are seen by the next one.
  std::vector<VideoFECDecoder::RecoveredChunk> feed(const Bytes& packet) {
    return decoder.processFECPacket(packet, owner.chunkProvider(), owner.totalChunksProvider());
  }

  // Must be declared before the decoder, because members are initialised in declaration order and
  // the decoder is constructed from the clocks.
  platform::ManualClocks clocks;
  VideoFECDecoder decoder{clocks};
  Owner owner;
  // The fixed seed gives the same chunk bytes on each run, so a failure can be repeated.
  std::mt19937 random{99};
};

TEST_F(VideoFECDecoderTest, MalformedPacketsYieldNothingAndLeaveNoState) {
  // In order: empty, type and scheme alone, XOR chunk counts 0 and 21, then Reed-Solomon headers
  // with k + p = 200 + 56 = 256, with p = 0 and with symbol size 0.
  const std::vector<Bytes> packets = {
      {},
      {0x03, 0x00},
      {0x03, 0x00, 0, 0, 0, 1, 0, 0, 0},
      {0x03, 0x00, 0, 0, 0, 1, 0, 0, 21},
      {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 200, 0, 56, 0, 8, 1},
      {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 8, 1},
      {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 4, 0, 2, 0, 0, 1},
  };
  for (const auto& packet : packets) EXPECT_TRUE(feed(packet).empty());
  EXPECT_EQ(decoder.pendingRSFrameCount(), 0U);
  // Rejection happens before the owner is consulted, so a bad header costs no chunk lookups.
  EXPECT_EQ(owner.chunkLookups, 0);
}

TEST_F(VideoFECDecoderTest, XORRebuildsTheOneMissingChunkAtItsLength) {
  const auto chunks = randomChunks(random, {1000, 1000, 400});
  // The parity is as long as the longest chunk, 1000 bytes. XORing it with chunks 10 and 11 leaves
  // chunk 12 followed by zeros, and the length list in the packet tells the decoder to cut that to
  // 400.
  const Bytes packet = VideoFECParityBuilder::xorPacket(5, 10, spans(chunks));
  // No total is registered for frame 5: XOR recovery works from the start index and lengths in the
  // packet alone.
  owner.chunks[{5, 10}] = chunks[0];
  owner.chunks[{5, 11}] = chunks[1];

  const auto recovered = feed(packet);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0], (VideoFECDecoder::RecoveredChunk{5, 12, chunks[2]}));
  EXPECT_EQ(decoder.recoveredCount(), 1U);

  // A lost long chunk comes back whole too, and without the type byte.
  owner.chunks.erase({5, 10});
  // Swaps the roles, so chunk 10 is now the single gap and the same parity packet can be used
  // again. The decoder kept nothing from the first call that would stop this.
  owner.chunks[{5, 12}] = chunks[2];
  const auto again = feed(Bytes(packet.begin() + 1, packet.end()));
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].payload, chunks[0]);
  EXPECT_EQ(decoder.recoveredCount(), 2U);
}

TEST_F(VideoFECDecoderTest, XORWithNothingOrTwoMissingYieldsNothing) {
  const auto chunks = randomChunks(random, {50, 50, 50, 50});
  const Bytes packet = VideoFECParityBuilder::xorPacket(1, 0, spans(chunks));

  // With no gap there is nothing to solve for, so a useful packet still gives an empty result.
  owner.hold(1, chunks);
  EXPECT_TRUE(feed(packet).empty());

  // The walk stops at the second gap: chunk 3 is never asked for.
  owner.chunks.clear();
  owner.chunks[{1, 0}] = chunks[0];
  owner.chunks[{1, 3}] = chunks[3];
  owner.chunkLookups = 0;
  EXPECT_TRUE(feed(packet).empty());
  // Chunk 0 is found, then 1 and 2 are missing, which makes three lookups.
  EXPECT_EQ(owner.chunkLookups, 3);
  EXPECT_EQ(decoder.recoveredCount(), 0U);
  // A failed XOR packet is not stored for a later try, unlike a Reed-Solomon symbol.
  EXPECT_EQ(decoder.pendingRSFrameCount(), 0U);
}

TEST_F(VideoFECDecoderTest, XORRefusesAnEmptyOrUncoveredLength) {
  // The missing chunk 1 has length 0 in the list, so there are no bytes to rebuild even though its
  // neighbour is held.
  const Bytes zeroLength = writeVideoFECXORPacket(1, 0, std::vector<std::uint16_t>{4, 0}, Bytes{1, 2, 3, 4});
  owner.chunks[{1, 0}] = {1, 2, 3, 4};
  EXPECT_TRUE(feed(zeroLength).empty());

  // The missing chunk claims 6 bytes but the parity has 3. Returning a shorter chunk would pass
  // off a truncated payload as recovered.
  const Bytes shortPayload = writeVideoFECXORPacket(1, 0, std::vector<std::uint16_t>{2, 6}, Bytes{1, 2, 3});
  owner.chunks[{1, 0}] = {1, 2};
  EXPECT_TRUE(feed(shortPayload).empty());
  EXPECT_EQ(decoder.recoveredCount(), 0U);
}

TEST_F(VideoFECDecoderTest, RSRebuildsTwoLostChunksInIndexOrder) {
  const auto chunks = randomChunks(random, {300, 300, 300, 300});
  const auto packets = rsPackets(8, chunks, 2);
  ASSERT_EQ(packets.size(), 2U);
  // Two of four chunks remain, so k = 4 is reached when both symbols are in: 2 + 1 = 3 is too few,
  // 2 + 2 = 4 is enough.
  owner.hold(8, chunks, {1, 3});

  EXPECT_TRUE(feed(packets[0]).empty());  // one symbol for two losses
  ASSERT_NE(decoder.rsFrame(8), nullptr);
  const auto recovered = feed(packets[1]);
  ASSERT_EQ(recovered.size(), 2U);
  EXPECT_EQ(recovered[0], (VideoFECDecoder::RecoveredChunk{8, 1, chunks[1]}));
  EXPECT_EQ(recovered[1], (VideoFECDecoder::RecoveredChunk{8, 3, chunks[3]}));
  EXPECT_EQ(decoder.rsRecoveredCount(), 2U);
  // Success removes the frame's state, and the symbol and byte counters must fall with it;
  // otherwise they would drift and make the caps evict too early.
  EXPECT_EQ(decoder.rsFrame(8), nullptr);
  EXPECT_EQ(decoder.storedParitySymbolCount(), 0U);
  EXPECT_EQ(decoder.storedParityBytes(), 0U);
}

TEST_F(VideoFECDecoderTest, RebuiltLastChunkIsPaddedUntilTheOwnerCutsTheFrame) {
  const auto chunks = randomChunks(random, {100, 100, 37});
  const auto packets = rsPackets(2, chunks, 1);
  owner.hold(2, chunks, {2});

  const auto recovered = feed(packets[0]);
  ASSERT_EQ(recovered.size(), 1U);
  // A Reed-Solomon packet carries one symbol size and no chunk lengths, so the 37-byte chunk
  // returns as 100 bytes with 63 trailing zeros.
  EXPECT_EQ(recovered[0].payload, zeroPadded(chunks[2], 100));

  Bytes joined;
  for (const auto& chunk : {chunks[0], chunks[1], recovered[0].payload})
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  Bytes original;
  for (const auto& chunk : chunks) original.insert(original.end(), chunk.begin(), chunk.end());
  // The true frame size is 100 + 100 + 37 = 237, which cuts exactly the 63 padding bytes from the
  // 300 joined ones.
  EXPECT_EQ(copyDataPrefix(joined, 237), original);
}

TEST_F(VideoFECDecoderTest, ParityBeforeTheChunksWaitsForTheRetry) {
  const auto chunks = randomChunks(random, {64, 64, 64, 64, 64});
  const auto packets = rsPackets(3, chunks, 2);
  // The owner knows neither chunks nor a total for frame 3 yet, so both symbols are stored and no
  // recovery runs.
  for (const auto& packet : packets) EXPECT_TRUE(feed(packet).empty());
  EXPECT_EQ(decoder.rsFrame(3)->paritySymbols.size(), 2U);

  owner.hold(3, chunks, {0, 2, 4});
  EXPECT_TRUE(decoder.attemptRSRecovery(3, 5, owner.chunkProvider()).empty());  // 2 + 2 < 5
  EXPECT_TRUE(decoder.attemptRSRecovery(3, 6, owner.chunkProvider()).empty());  // another k
  EXPECT_NE(decoder.rsFrame(3), nullptr);

  // The late chunk brings the sum to 3 held + 2 symbols = 5 = k. No further parity packet arrives,
  // so the owner has to ask for the retry itself.
  owner.chunks[{3, 4}] = chunks[4];
  const auto recovered = decoder.attemptRSRecovery(3, 5, owner.chunkProvider());
  ASSERT_EQ(recovered.size(), 2U);
  EXPECT_EQ(recovered[0].chunkIndex, 0);
  EXPECT_EQ(recovered[1].chunkIndex, 2);
  EXPECT_EQ(recovered[1].payload, chunks[2]);
  EXPECT_EQ(decoder.rsFrame(3), nullptr);
  // The state went with the successful attempt, so asking again is harmless and does not deliver
  // the chunks twice.
  EXPECT_TRUE(decoder.attemptRSRecovery(3, 5, owner.chunkProvider()).empty());
}

TEST_F(VideoFECDecoderTest, ParityForAFrameAlreadyWhole) {
  const auto chunks = randomChunks(random, {10, 10, 10});
  const auto packets = rsPackets(4, chunks, 1);

  // Still held with every chunk: the state goes again in the same call.
  owner.hold(4, chunks);
  EXPECT_TRUE(feed(packets[0]).empty());
  EXPECT_EQ(decoder.rsFrame(4), nullptr);

  // Completed and forgotten: the state waits for the age sweep.
  owner.chunks.clear();
  owner.totals.clear();
  // Without a total the decoder cannot tell a finished frame from one whose chunks are still to
  // come, so it keeps the symbol.
  EXPECT_TRUE(feed(packets[0]).empty());
  EXPECT_NE(decoder.rsFrame(4), nullptr);
}

TEST_F(VideoFECDecoderTest, ChunkCountThatDiffersFromKDefersRecovery) {
  const auto chunks = randomChunks(random, {20, 20, 20});
  const auto packets = rsPackets(6, chunks, 1);
  owner.hold(6, chunks, {0});
  // Two held chunks and one symbol would satisfy k = 3, but a total of 4 contradicts the packet.
  // Decoding with the wrong k would give garbage, so the symbol waits.
  owner.totals[6] = 4;
  EXPECT_TRUE(feed(packets[0]).empty());
  EXPECT_NE(decoder.rsFrame(6), nullptr);
}

TEST_F(VideoFECDecoderTest, AgeSweepDropsStateTwoSecondsOld) {
  const auto chunks = randomChunks(random, {20, 20, 20});
  feed(rsPackets(1, chunks, 1)[0]);  // the first packet always sweeps
  clocks.advance(900ms);
  feed(rsPackets(2, chunks, 1)[0]);

  clocks.advance(1000ms);  // a sweep is due; frame 1 is 1.9 s old
  feed(rsPackets(3, chunks, 1)[0]);
  EXPECT_NE(decoder.rsFrame(1), nullptr);

  clocks.advance(100ms);  // frame 1 is 2.0 s old, but the last sweep was 0.1 s ago
  feed(rsPackets(4, chunks, 1)[0]);
  EXPECT_NE(decoder.rsFrame(1), nullptr);

  clocks.advance(900ms);  // frames 1 and 2 are 2.9 and 2.0 s old
  feed(rsPackets(5, chunks, 1)[0]);
  EXPECT_EQ(decoder.rsFrame(1), nullptr);
  EXPECT_EQ(decoder.rsFrame(2), nullptr);
  EXPECT_NE(decoder.rsFrame(3), nullptr);
  // Frames 3, 4 and 5 remain, at 1.0, 0.9 and 0 s old.
  EXPECT_EQ(decoder.pendingRSFrameCount(), 3U);
}

TEST_F(VideoFECDecoderTest, ExactlyTwoSecondsOldIsSwept) {
  const auto chunks = randomChunks(random, {20, 20, 20});
  feed(rsPackets(1, chunks, 1)[0]);
  clocks.advance(2s);
  feed(rsPackets(2, chunks, 1)[0]);
  // The age limit is inclusive: a frame of exactly 2.0 s goes.
  EXPECT_EQ(decoder.rsFrame(1), nullptr);
  EXPECT_NE(decoder.rsFrame(2), nullptr);
}

TEST_F(VideoFECDecoderTest, ManyYoungFramesSweepEveryPacketButStay) {
  const auto chunks = randomChunks(random, {20, 20, 20});
  // Frame n is stored at 10n ms, so after the loop the clock stands at 600 ms and no frame is near
  // the age limit. Size alone must not evict them.
  for (std::uint32_t frame = 0; frame < 60; ++frame) {
    feed(rsPackets(frame, chunks, 1)[0]);
    clocks.advance(10ms);
  }
  EXPECT_EQ(decoder.pendingRSFrameCount(), 60U);

  // Above 50 entries every packet sweeps, whatever the time since the last.
  clocks.advance(1400ms);  // frame 0 is now exactly 2.0 s old
  feed(rsPackets(60, chunks, 1)[0]);
  EXPECT_EQ(decoder.rsFrame(0), nullptr);
  clocks.advance(10ms);
  // The last sweep was 10 ms ago, so the regular interval would skip this one. Frame 1, stored at
  // 10 ms, is exactly 2.0 s old at 2010 ms and goes because more than 50 entries are pending.
  feed(rsPackets(61, chunks, 1)[0]);
  EXPECT_EQ(decoder.rsFrame(1), nullptr);
  EXPECT_EQ(decoder.pendingRSFrameCount(), 60U);
}

TEST_F(VideoFECDecoderTest, SweptFrameStillGetsTheAttemptOfThePacketThatSweptIt) {
  const auto chunks = randomChunks(random, {30, 30, 30, 30});
  const auto packets = rsPackets(7, chunks, 2);
  feed(packets[0]);
  clocks.advance(2500ms);
  owner.hold(7, chunks, {1, 2});
  // The second packet triggers the sweep that removes the 2.5 s old state, yet both symbols are
  // needed here, 2 held + 2 = 4 = k. The attempt must therefore still see the first symbol, and
  // nothing may be left stored after it.
  const auto recovered = feed(packets[1]);
  EXPECT_EQ(recovered.size(), 2U);
  EXPECT_EQ(decoder.rsFrame(7), nullptr);
  EXPECT_EQ(decoder.storedParitySymbolCount(), 0U);
}

TEST_F(VideoFECDecoderTest, StoresOnlyWhatDecodingCanUse) {
  // Longer than the symbol size of 20 used below, so storing it uncut would show in the byte
  // count.
  const Bytes symbol(50, 0xEE);
  // Index at p: no state at all.
  EXPECT_TRUE(feed(writeVideoFECRSPacket(1, 2, 4, 2, 20, symbol)).empty());
  EXPECT_EQ(decoder.pendingRSFrameCount(), 0U);

  // Bytes past the symbol size are dropped; a repeated index replaces.
  feed(writeVideoFECRSPacket(1, 0, 4, 2, 20, symbol));
  feed(writeVideoFECRSPacket(1, 0, 4, 2, 20, Bytes(10, 0x11)));
  ASSERT_NE(decoder.rsFrame(1), nullptr);
  EXPECT_EQ(decoder.rsFrame(1)->paritySymbols.at(0), Bytes(10, 0x11));
  EXPECT_EQ(decoder.storedParitySymbolCount(), 1U);
  // Replacing must subtract the old 20 bytes before adding the new 10, or the total would read 30.
  EXPECT_EQ(decoder.storedParityBytes(), 10U);

  // A later packet's own k, p and symbol size do not reshape the frame.
  feed(writeVideoFECRSPacket(1, 5, 4, 9, 200, symbol));
  // Index 5 in the packet before passes that packet's p of 9 but not the frame's p of 2, so it is
  // dropped. Index 1 fits and is cut to the frame's 20 bytes, not to 200.
  feed(writeVideoFECRSPacket(1, 1, 4, 9, 200, symbol));
  EXPECT_EQ(decoder.rsFrame(1)->p, 2);
  EXPECT_EQ(decoder.rsFrame(1)->paritySymbols.at(1).size(), 20U);
  EXPECT_EQ(decoder.storedParitySymbolCount(), 2U);
  EXPECT_EQ(decoder.storedParityBytes(), 30U);
}

TEST_F(VideoFECDecoderTest, TotalSymbolCountIsCappedInsideTheAgeWindow) {
  // 21 frames of 200 symbols each, all within 2 s: more than the cap.
  const Bytes symbol(8, 0x5A);
  for (std::uint32_t frame = 0; frame < 21; ++frame) {
    for (std::uint16_t i = 0; i < 200; ++i) {
      // 55 + 200 = 255 is the largest k + p accepted. Far more symbols arrive than k needs, but
      // the owner knows no total, so no decode clears them.
      feed(writeVideoFECRSPacket(frame, i, 55, 200, 8, symbol));
      // Checked after each packet, because the cap has to hold at every step and not just at the
      // end.
      ASSERT_LE(decoder.storedParitySymbolCount(), VideoFECDecoder::maxStoredParitySymbols);
    }
    clocks.advance(1ms);
  }
  // The oldest frame made room; the newest is whole.
  EXPECT_EQ(decoder.rsFrame(0), nullptr);
  ASSERT_NE(decoder.rsFrame(20), nullptr);
  EXPECT_EQ(decoder.rsFrame(20)->paritySymbols.size(), 200U);
  // Of 21 × 200 = 4200 symbols, frame 0 loses all its 200 together and 4000 remain.
  EXPECT_EQ(decoder.storedParitySymbolCount(), 20U * 200U);
  EXPECT_EQ(decoder.storedParityBytes(), 20U * 200U * 8U);
}

TEST_F(VideoFECDecoderTest, TotalBytesAreCappedInsideTheAgeWindow) {
  // The largest symbol a 16-bit size field can describe, so the byte cap is reached with few
  // packets.
  const Bytes symbol(65535, 0x77);
  std::size_t sent = 0;
  // Sends more than twice the byte cap, so room must be made repeatedly and not just once.
  for (std::uint32_t frame = 0; sent * symbol.size() <= 2 * VideoFECDecoder::maxStoredParityBytes; ++frame) {
    for (std::uint16_t i = 0; i < 100; ++i, ++sent) {
      feed(writeVideoFECRSPacket(frame, i, 10, 100, 65535, symbol));
      ASSERT_LE(decoder.storedParityBytes(), VideoFECDecoder::maxStoredParityBytes);
    }
    clocks.advance(1ms);
  }
  // Eviction may overshoot by less than one frame of 100 symbols. A lower total would mean that
  // more parity was thrown away than the cap required.
  EXPECT_GT(decoder.storedParityBytes(), VideoFECDecoder::maxStoredParityBytes - 100 * symbol.size());
}

// The length is signed, so negative values must be refused before any comparison with the unsigned
// size. Zero and a length beyond the data give nullopt, while the full length is allowed.
TEST(CopyDataPrefixTest, Lengths) {
  const Bytes data = {1, 2, 3, 4};
  EXPECT_EQ(copyDataPrefix(data, 0), std::nullopt);
  EXPECT_EQ(copyDataPrefix(data, -1), std::nullopt);
  EXPECT_EQ(copyDataPrefix(data, 2), (Bytes{1, 2}));
  EXPECT_EQ(copyDataPrefix(data, 4), data);
  EXPECT_EQ(copyDataPrefix(data, 5), std::nullopt);
}

}  // namespace
}  // namespace qel::transport
