/*
 * Checks the relay video chunk parser at its edges: which records it refuses and with which error,
 * which layouts it accepts, and whether the header survives parsing intact. The parsing tests
 * describe a chunk as fields, encode it with chunkPacket, run the record through
 * parseRelayVideoChunk and compare the result by value. Errors are compared with the numbers they
 * carry, so a reordered check or a swapped argument fails as surely as a missing check. The last
 * test leaves the parser out and fixes the text each error renders to.
 */
#include "transport/receivers/relay/quic_relay_video_chunk.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/support/video_chunk_fields.hpp"

namespace qel::transport {
namespace {

using E = QUICRelayVideoReassemblyError;
using chunktest::bytesFrom;
using chunktest::ChunkFields;
using chunktest::chunkPacket;

// The payload is filler because only its length matters here. Nothing ties that length to
// totalSize or index to totalChunks, which lets the tables below build contradictory chunks.
// Fields not set here keep the ChunkFields defaults.
ChunkFields chunkOf(std::uint16_t index, std::uint16_t totalChunks, std::uint32_t totalSize, std::size_t payload) {
  return ChunkFields{.chunkIndex = index,
                     .totalChunks = totalChunks,
                     .totalSize = totalSize,
                     .payload = std::vector<std::uint8_t>(payload, 0xAB)};
}

// Several records break more than one rule, and the expected error shows which check must win.
// Index 6000 of 5000 chunks is out of range too, yet the count limit is reported; a 65537-byte
// payload in a 200000-byte frame of three chunks also fails the layout (3 * 65536 = 196608), yet
// the payload limit is reported.
TEST(RelayVideoChunkParse, RefusalsComeInTheirOrderWithTheirValues) {
  // The layout cases sit just past what can add up. Two chunks carry at most 2 * 65536 = 131072
  // bytes, one short of 131073. With 9 of 10 bytes in one of three chunks, a single byte is left
  // for two others that need at least one each. A lone chunk must match its frame size exactly, so
  // both 4 bytes for 3 and 100000 for 100001 are refused.
  const struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    E error;
  } cases[] = {
      {"24 bytes", std::vector<std::uint8_t>(24, 0x01), E::packetTooSmall(24)},
      {"empty record", {}, E::packetTooSmall(0)},
      {"audio type byte", chunkPacket({.type = 0x02, .totalChunks = 1, .totalSize = 1, .payload = {1}}),
       E::invalidFrameType(0x02)},
      {"no chunks and no size: the count first", chunkPacket(chunkOf(0, 0, 0, 1)), E::invalidTotalChunks(0)},
      {"too many chunks", chunkPacket(chunkOf(0, 4097, 100000, 1)), E::tooManyChunks(4097, 4096)},
      {"too many chunks before a bad index", chunkPacket(chunkOf(6000, 5000, 100000, 1)), E::tooManyChunks(5000, 4096)},
      {"index equal to the count", chunkPacket(chunkOf(3, 3, 10, 1)), E::invalidChunkIndex(3, 3)},
      {"frame size zero", chunkPacket(chunkOf(0, 2, 0, 1)), E::invalidTotalSize(0)},
      {"frame one byte too large", chunkPacket(chunkOf(0, 2, 16777217, 1)), E::frameTooLarge(16777217, 16777216)},
      {"header only", chunkPacket(chunkOf(0, 2, 10, 0)), E::emptyPayload()},
      {"single chunk short of its frame", chunkPacket(chunkOf(0, 1, 100001, 100000)),
       E::impossibleChunkLayout(100001, 1, 100000)},
      {"single chunk past its frame", chunkPacket(chunkOf(0, 1, 3, 4)), E::impossibleChunkLayout(3, 1, 4)},
      {"payload over the chunk limit", chunkPacket(chunkOf(0, 3, 200000, 65537)), E::payloadTooLarge(65537, 65536)},
      {"two chunks cannot carry 131073 bytes", chunkPacket(chunkOf(0, 2, 131073, 1)),
       E::impossibleChunkLayout(131073, 2, 1)},
      {"fewer bytes than chunks", chunkPacket(chunkOf(0, 5, 3, 1)), E::impossibleChunkLayout(3, 5, 1)},
      {"leaves less than a byte for each other chunk", chunkPacket(chunkOf(1, 3, 10, 9)),
       E::impossibleChunkLayout(10, 3, 9)},
  };
  for (const auto& c : cases) {
    const auto chunk = parseRelayVideoChunk(c.record);
    // This has to stop the test: the next line reads error(), which is only there when parsing
    // failed.
    ASSERT_FALSE(chunk) << c.name;
    EXPECT_EQ(chunk.error(), c.error) << c.name << ": " << chunk.error().description();
  }
}

// These are the accepting side of the same boundaries. A lone chunk may exceed the 65536-byte
// chunk limit; 8 of 10 bytes leaves exactly one byte for each of the two other chunks; 2 * 65536
// is exactly 131072; and 4096 chunks of 4096 bytes give exactly 16777216, with 4095 as the last
// valid index.
TEST(RelayVideoChunkParse, LayoutsThatCanAddUpAreAccepted) {
  const struct Case {
    const char* name;
    ChunkFields fields;
  } cases[] = {
      {"single chunk beyond the chunk limit", chunkOf(0, 1, 100000, 100000)},
      {"eight of ten bytes in the first of three", chunkOf(0, 3, 10, 8)},
      {"two full chunks", chunkOf(1, 2, 131072, 65536)},
      {"largest frame in the most chunks", chunkOf(4095, 4096, 16777216, 4096)},
  };
  for (const auto& c : cases) {
    const auto chunk = parseRelayVideoChunk(chunkPacket(c.fields));
    ASSERT_TRUE(chunk) << c.name << ": " << chunk.error().description();
    EXPECT_EQ(chunk->payload.size(), c.fields.payload.size()) << c.name;
  }
}

TEST(RelayVideoChunkParse, CarriesEveryHeaderByte) {
  // The header values differ from one another, and the bytes within the frame id and the timestamp
  // differ too, so a swapped field, a truncated one or a wrong byte order shows up in the
  // comparison. Flags 0x85 sets bits besides the key-frame bit, and they must come through
  // unchanged.
  const auto record = chunkPacket({.frameId = 0xDEADBEEF,
                                   .chunkIndex = 2,
                                   .totalChunks = 3,
                                   .flags = 0x85,
                                   .streamId = 9,
                                   .reserved1 = 0x11,
                                   .reserved2 = 0x22,
                                   .timestampUs = 0x0102030405060708,
                                   .totalSize = 12,
                                   .payload = bytesFrom(40, 4)});
  const auto chunk = parseRelayVideoChunk(record);
  ASSERT_TRUE(chunk) << chunk.error().description();
  EXPECT_EQ(chunk->header, (QUICRelayVideoFrameHeader{.frameId = 0xDEADBEEF,
                                                      .totalChunks = 3,
                                                      .flags = 0x85,
                                                      .streamId = 9,
                                                      .reserved1 = 0x11,
                                                      .reserved2 = 0x22,
                                                      .timestamp = 0x0102030405060708,
                                                      .totalSize = 12}));
  EXPECT_TRUE(chunk->header.isKeyFrame());
  // The index is held beside the header rather than in it, since it varies between chunks of one
  // frame while the header has to stay equal.
  EXPECT_EQ(chunk->chunkIndex, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(chunk->payload.begin(), chunk->payload.end()), bytesFrom(40, 4));
}

TEST(RelayVideoChunkParse, ClampedLimitsKeepTheLayoutProductInRange) {
  // Limits beyond what the wire can say are brought into range instead of
  // overflowing the chunk-count times payload-size product.
  const QUICRelayVideoReassemblyLimits huge{.maxFrameBytes = INT64_MAX,
                                            .maxChunkCount = INT64_MAX,
                                            .maxChunkPayloadBytes = INT64_MAX,
                                            .maxAggregatePartialBytes = INT64_MAX,
                                            .maxPartialFrames = -1};
  // The upper bounds are the largest values of the 32-bit frame size and the 16-bit chunk count. A
  // negative frame limit becomes zero.
  const auto clamped = huge.clamped();
  EXPECT_EQ(clamped.maxFrameBytes, 0xFFFFFFFFll);
  EXPECT_EQ(clamped.maxChunkCount, 0xFFFF);
  EXPECT_EQ(clamped.maxPartialFrames, 0);
  // The parser is handed the unclamped limits on purpose: 65535 chunks times INT64_MAX would
  // overflow a signed 64-bit product, so the limits must be brought into range before the layout
  // check.
  const auto chunk = parseRelayVideoChunk(chunkPacket(chunkOf(0, 65535, 0xFFFFFFFF, 1)), huge);
  EXPECT_TRUE(chunk) << chunk.error().description();
}

// The type byte prints as two lowercase hex digits, and frame ids print unsigned. Argument order
// is not always text order: assembledSizeMismatch(7, 10, 9) takes the expected size first, but the
// text names the 9 assembled bytes first.
TEST(RelayVideoReassemblyError, DescriptionsAreFixedTexts) {
  const struct Case {
    E error;
    const char* text;
  } cases[] = {
      {E::packetTooSmall(24), "video packet is too small: 24 bytes"},
      {E::invalidFrameType(0x02), "invalid video frame type: 0x02"},
      {E::invalidFrameType(0xAB), "invalid video frame type: 0xab"},
      {E::invalidTotalChunks(0), "invalid video chunk count: 0"},
      {E::tooManyChunks(5000, 4096), "video chunk count 5000 exceeds limit 4096"},
      {E::invalidChunkIndex(3, 3), "invalid video chunk index 3 for 3 chunks"},
      {E::invalidTotalSize(0), "invalid video frame size: 0 bytes"},
      {E::frameTooLarge(16777217, 16777216), "video frame size 16777217 exceeds limit 16777216"},
      {E::payloadTooLarge(65537, 65536), "video chunk payload 65537 exceeds limit 65536"},
      {E::impossibleChunkLayout(100001, 1, 100000),
       "video chunk layout cannot produce 100001 bytes from 1 chunks (current payload 100000 bytes)"},
      {E::inconsistentFrameHeader(4294967295u), "video frame 4294967295 has conflicting chunk headers"},
      {E::conflictingChunkPayload(7, 2), "video frame 7 chunk 2 has conflicting payloads"},
      {E::partialFrameBytesExceeded(7), "video frame 7 exceeds its partial-frame byte limit"},
      {E::assembledSizeMismatch(7, 10, 9), "video frame 7 assembled to 9 bytes; expected 10"},
      {E::emptyPayload(), "video chunk payload is empty"},
      {E::aggregatePartialBytesExceeded(), "video partial-frame aggregate byte limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
}

}  // namespace
}  // namespace qel::transport
