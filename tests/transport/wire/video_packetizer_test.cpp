/*
 * Checks how a frame is cut into packets: chunkCount() gives the number of packets or the error,
 * packetize() lays them out in one buffer, and writeChunk() fills a single packet supplied by the
 * caller. Packets are read back with the chunk parser, so the header is checked by round trip. The
 * expected sizes rest on 25 bytes in front of each payload, type byte included.
 */
#include "transport/wire/video_packetizer.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "transport/wire/video_packet_chunk.hpp"

namespace qel::transport {
namespace {

using E = VideoPacketCodecError;

// Bytes count up from 3 and wrap after 255, so a slice taken from a wrong offset differs unless it
// is off by a multiple of 256.
std::vector<std::uint8_t> frameOf(std::size_t size) {
  std::vector<std::uint8_t> frame(size);
  std::iota(frame.begin(), frame.end(), std::uint8_t{3});
  return frame;
}

TEST(VideoPacketizer, OneByteFrameGivesOneTwentySixBytePacket) {
  auto packets = VideoPacketizer::packetize(frameOf(1), 9, true, 2, 77, 1);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].size(), 26u);
  auto chunk = VideoPacketChunk::parse((*packets)[0], VideoPacketParseMode::withTypeByte);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (VideoPacketChunk{9, 0, 1, true, 2, 77, 1, {3}, true}));
}

TEST(VideoPacketizer, CutsEqualSlicesWithAShorterLastOneInIndexOrder) {
  const auto frame = frameOf(2'500);
  auto packets = VideoPacketizer::packetize(frame, 0xABCDEF01, false, 7, 123456789, 1'000);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    auto chunk = VideoPacketChunk::parse((*packets)[i], VideoPacketParseMode::withTypeByte);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunkIndex, static_cast<std::int64_t>(i));
    EXPECT_EQ(chunk->totalChunks, 3);
    EXPECT_EQ(chunk->totalSize, 2'500);
    EXPECT_EQ(chunk->frameId, 0xABCDEF01u);
    // 2500 bytes at 1000 per packet give 1000, 1000 and 500.
    EXPECT_EQ(chunk->payload.size(), i < 2 ? 1'000u : 500u);
    joined.insert(joined.end(), chunk->payload.begin(), chunk->payload.end());
  }
  EXPECT_EQ(joined, frame);
}

TEST(VideoPacketizer, PacketsLieBackToBackInOneBuffer) {
  const auto frame = frameOf(10);
  auto packets = VideoPacketizer::packetize(frame, 1, false, 0, 0, 4);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  // Ten payload bytes and three headers of 25 make 85, which leaves no room for gaps.
  EXPECT_EQ(packets->bytes().size(), 3 * 25 + 10u);
  std::size_t offset = 0;
  std::size_t count = 0;
  for (auto packet : *packets) {
    EXPECT_EQ(packet.data(), packets->bytes().data() + offset);
    // The payloads are 4, 4 and 2 bytes, hence packets of 29, 29 and 27.
    EXPECT_EQ(packet.size(), count < 2 ? 29u : 27u);
    offset += packet.size();
    ++count;
  }
  EXPECT_EQ(count, 3u);
  const VideoChunkPackets none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.begin() == none.end());
}

TEST(VideoPacketizer, ChunkCountLimitsAndTheirOrder) {
  // The count rounds up: 196605 bytes at 3 each give 65535 chunks, and one byte more gives 65536,
  // which the 16-bit field cannot hold. Only sizes are passed, so the rows near 4 GiB allocate
  // nothing, but they need a 64-bit size_t.
  const struct Case {
    const char* name;
    std::size_t frameBytes;
    std::int64_t maxPayloadBytes;
    std::expected<std::size_t, E> result;
  } cases[] = {
      {"exactly 65535 chunks", 65'535u * 3, 3, 65'535u},
      {"one byte more", 65'535u * 3 + 1, 3, std::unexpected(E::tooManyChunks(65'536))},
      {"empty frame beats a bad maximum", 0, 0, std::unexpected(E::emptyPayload())},
      {"zero maximum", 10, 0, std::unexpected(E::invalidMaxPayloadBytes(0))},
      {"negative maximum", 10, -5, std::unexpected(E::invalidMaxPayloadBytes(-5))},
      {"maximum beyond the frame", 10, std::int64_t{1} << 62, 1u},
      {"2^32 bytes cannot be described", std::size_t{1} << 32, 1 << 20,
       std::unexpected(E::frameTooLarge(std::int64_t{1} << 32))},
      {"2^32 - 1 bytes can", (std::size_t{1} << 32) - 1, 1 << 20, 4'096u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VideoPacketizer::chunkCount(c.frameBytes, c.maxPayloadBytes), c.result) << c.name;
}

TEST(VideoPacketizer, PacketizeReportsTheSameErrors) {
  EXPECT_EQ(VideoPacketizer::packetize({}, 1, false, 0, 0, 0), std::unexpected(E::emptyPayload()));
  EXPECT_EQ(VideoPacketizer::packetize(frameOf(4), 1, false, 0, 0, 0), std::unexpected(E::invalidMaxPayloadBytes(0)));
  const auto big = frameOf(65'536);
  EXPECT_EQ(VideoPacketizer::packetize(big, 1, false, 0, 0, 1), std::unexpected(E::tooManyChunks(65'536)));
  // One byte fewer lands exactly on the limit and must still succeed.
  auto most = VideoPacketizer::packetize(frameOf(65'535), 1, false, 0, 0, 1);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 65'535u);
}

TEST(VideoPacketizer, WriteChunkFillsOnlyThePacketLength) {
  const std::vector<std::uint8_t> payload{1, 2, 3, 4};
  // The packet takes 25 + 4 = 29 of the 40 bytes; the filler shows whether the other 11 were
  // touched.
  std::vector<std::uint8_t> buffer(40, 0xEE);
  ASSERT_TRUE(VideoPacketizer::writeChunk(buffer, 5, 1, 2, true, 3, 4, 8, payload));
  EXPECT_EQ(VideoPacketChunk::parse(std::span(buffer).first(29), VideoPacketParseMode::withTypeByte),
            (VideoPacketChunk{5, 1, 2, true, 3, 4, 8, payload, true}));
  for (std::size_t i = 29; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);

  // One byte short of the 29 needed. The size must be checked before the first write, because a
  // refused call leaves the buffer unchanged.
  std::vector<std::uint8_t> tooShort(28, 0xEE);
  EXPECT_FALSE(VideoPacketizer::writeChunk(tooShort, 5, 1, 2, true, 3, 4, 8, payload));
  EXPECT_EQ(tooShort, std::vector<std::uint8_t>(28, 0xEE));
}

}  // namespace
}  // namespace qel::transport
