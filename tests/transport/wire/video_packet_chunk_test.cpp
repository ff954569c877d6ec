/*
 * Checks how video chunk packets are parsed in their two forms, 25 header bytes with a leading
 * type byte or 24 without. Packets are built from a ChunkFields description, parsed under an
 * explicit mode or with automatic choice, and compared with the expected chunk or typed error. The
 * owning chunk and the borrowing view go through the same refusals, so the two parsers cannot
 * drift apart there.
 */
#include "transport/wire/video_packet_chunk.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "transport/support/video_chunk_fields.hpp"

namespace qel::transport {
namespace {

using chunktest::ChunkFields;
using chunktest::chunkPacket;
using chunktest::withoutTypeByte;
using Mode = VideoPacketParseMode;

// The initialiser is positional and must follow the member order of VideoPacketChunk. The
// type-byte flag is a separate argument because it records the form that was read, not a packet
// field.
VideoPacketChunk expectedChunk(const ChunkFields& f, bool includedTypeByte) {
  return VideoPacketChunk{f.frameId,     f.chunkIndex, f.totalChunks, f.isKeyFrame,    f.streamId,
                          f.timestampUs, f.totalSize,  f.payload,     includedTypeByte};
}

TEST(VideoPacketChunk, HeaderRoundTripsInEveryForm) {
  // Covers defaults, the largest value of each numeric field, where index 65534 is the last one
  // valid for 65535 chunks, and a large payload.
  const ChunkFields cases[] = {
      {},
      {.frameId = 0xFFFFFFFF,
       .chunkIndex = 65534,
       .totalChunks = 65535,
       .isKeyFrame = true,
       .streamId = 255,
       .timestampUs = 0xFFFFFFFFFFFFFFFFull,
       .totalSize = 0xFFFFFFFF,
       .payload = {1, 2, 3}},
      {.frameId = 0,
       .chunkIndex = 2,
       .totalChunks = 3,
       .isKeyFrame = true,
       .streamId = 1,
       .timestampUs = 0,
       .totalSize = 12,
       .payload = std::vector<std::uint8_t>(1200, 0x5A)},
      // A frameId whose top byte is 0x01 is read correctly when the form is known.
      {.frameId = 0x01000000, .chunkIndex = 0, .totalChunks = 2, .totalSize = 4, .payload = {1, 2}},
  };
  for (const auto& f : cases) {
    const auto packet = chunkPacket(f);
    EXPECT_EQ(VideoPacketChunk::parse(packet, Mode::withTypeByte), expectedChunk(f, true));
    EXPECT_EQ(VideoPacketChunk::parse(packet, Mode::auto_), expectedChunk(f, true));
    // The short form is read with its mode named. Automatic choice would take the leading 0x01 of
    // the last case for a type byte.
    EXPECT_EQ(VideoPacketChunk::parse(withoutTypeByte(packet), Mode::withoutTypeByte), expectedChunk(f, false));
  }
}

TEST(VideoPacketChunk, KeyFrameIsBitZeroOfTheFlagsAlone) {
  for (auto [flags, isKeyFrame] : {std::pair{0xFE, false}, {0x03, true}, {0x01, true}, {0x00, false}}) {
    auto packet = chunkPacket({});
    // Flags sit at offset 9 here: one type byte, four for the frame, two for the index and two for
    // the count. In the form without a type byte the offset would be 8.
    packet[9] = static_cast<std::uint8_t>(flags);
    packet[11] = 0xAA;  // reserved: ignored
    packet[12] = 0x55;
    auto chunk = VideoPacketChunk::parse(packet, Mode::withTypeByte);
    ASSERT_TRUE(chunk) << flags;
    EXPECT_EQ(chunk->isKeyFrame, isKeyFrame) << flags;
    // The neighbouring flag and reserved bytes must not leak into the stream number.
    EXPECT_EQ(chunk->streamId, 0);
  }
}

TEST(VideoPacketChunk, AutoPicksTheFormByLengthAndFirstByte) {
  // 24 bytes: too short for the 25-byte form, read as the 24-byte form.
  const ChunkFields fields{.frameId = 0x02000009, .totalSize = 5, .payload = {}};
  auto shortForm = VideoPacketChunk::parse(withoutTypeByte(chunkPacket(fields)), Mode::auto_);
  ASSERT_TRUE(shortForm);
  // The result records the short form, and its frame keeps the top byte 0x02.
  EXPECT_EQ(*shortForm, expectedChunk(fields, false));

  // 25 bytes starting 0x01: the 25-byte form, empty payload.
  auto longForm = VideoPacketChunk::parse(chunkPacket(fields), Mode::auto_);
  ASSERT_TRUE(longForm);
  EXPECT_EQ(*longForm, expectedChunk(fields, true));

  // The documented ambiguity: a 24-byte-form packet with a payload whose
  // frameId starts with 0x01 reads as the 25-byte form.
  const ChunkFields ambiguous{.frameId = 0x01000000, .totalSize = 1, .payload = {0x42}};
  auto misread = VideoPacketChunk::parse(withoutTypeByte(chunkPacket(ambiguous)), Mode::auto_);
  ASSERT_TRUE(misread);
  EXPECT_TRUE(misread->includedTypeByte);
  // The packet has 24 + 1 = 25 bytes, so the longer header swallows the payload byte 0x42 and
  // nothing is left after it.
  EXPECT_TRUE(misread->payload.empty());
}

TEST(VideoPacketChunk, RefusesBrokenPacketsWithTypedErrors) {
  using E = VideoPacketCodecError;
  // Takes the packet by value, so the change is made to a copy.
  auto withFirst = [](std::vector<std::uint8_t> packet, std::uint8_t first) {
    packet[0] = first;
    return packet;
  };
  // Filled with 0x01, a valid type byte, so that size is the sole reason for refusal.
  auto bytes = [](std::size_t n) { return std::vector<std::uint8_t>(n, 0x01); };
  // Errors carry the offending values, so the comparison checks these too. With zero chunks any
  // index would be out of range, yet the expected error names the count: it has to be checked
  // before the index.
  const struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Mode mode;
    E error;
  } cases[] = {
      {"empty, with type", {}, Mode::withTypeByte, E::packetTooSmall(0)},
      {"24 bytes, with type", bytes(24), Mode::withTypeByte, E::packetTooSmall(24)},
      {"wrong type byte", withFirst(chunkPacket({}), 0x02), Mode::withTypeByte, E::missingTypeByte(0x02)},
      {"23 bytes, without type", bytes(23), Mode::withoutTypeByte, E::packetTooSmall(23)},
      {"23 bytes, auto", bytes(23), Mode::auto_, E::packetTooSmall(23)},
      {"empty, auto", {}, Mode::auto_, E::packetTooSmall(0)},
      {"zero chunks", chunkPacket({.totalChunks = 0, .payload = {}}), Mode::withTypeByte, E::invalidTotalChunks(0)},
      {"index equals count", chunkPacket({.chunkIndex = 3, .totalChunks = 3, .payload = {}}), Mode::auto_,
       E::invalidChunkIndex(3, 3)},
      {"index beyond count, without type",
       withoutTypeByte(chunkPacket({.chunkIndex = 9, .totalChunks = 2, .payload = {}})), Mode::withoutTypeByte,
       E::invalidChunkIndex(9, 2)},
  };
  for (const auto& c : cases) {
    auto chunk = VideoPacketChunk::parse(c.packet, c.mode);
    ASSERT_FALSE(chunk) << c.name;
    EXPECT_EQ(chunk.error(), c.error) << c.name;
    auto view = VideoPacketChunkView::parse(c.packet, c.mode);
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error(), c.error) << c.name;
  }
}

TEST(VideoPacketChunk, ViewBorrowsThePacketsPayload) {
  const auto packet = chunkPacket({.totalSize = 3, .payload = {4, 5, 6}});
  auto view = VideoPacketChunkView::parse(packet, Mode::withTypeByte);
  ASSERT_TRUE(view);
  // Equal addresses show that the view copies nothing, so the packet must outlive it. The payload
  // starts right after the 25-byte header.
  EXPECT_EQ(view->payload.data(), packet.data() + 25);
  EXPECT_EQ(view->payload.size(), 3u);
  // Converting a view must give the same chunk as parsing the packet directly, including the
  // type-byte flag.
  EXPECT_EQ(VideoPacketChunk::from(*view), VideoPacketChunk::parse(packet, Mode::withTypeByte));
}

}  // namespace
}  // namespace qel::transport
