/*
 * Tests two writers for video chunks: one for the 25-byte header and one for header plus payload.
 * Both return the size they need whether or not they wrote, so a caller can ask first and allocate
 * afterwards. Buffers are prefilled with 0xEE to reveal which bytes were touched.
 */
#include "transport/wire/video_chunk_header.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

TEST(VideoChunkHeader, WritesTheBigEndianLayout) {
  std::array<std::uint8_t, 25> header{};
  header.fill(0xEE);  // the reserved bytes must be written, not left alone
  EXPECT_EQ(video_chunk_write_header(header.data(), header.size(), 0x01020304, 0x0506, 0x0708, 1, 0x0A,
                                     0x1112131415161718ull, 0x191A1B1C),
            25u);
  // Type, frame id at 1, chunk index at 5, chunk count at 7, key flag at 9, stream id at 10, two
  // zero bytes at 11, timestamp at 13 and total size at 21.
  const std::array<std::uint8_t, 25> expected{0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x01, 0x0A, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15,
                                              0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
  EXPECT_EQ(header, expected);
}

TEST(VideoChunkHeader, AnyNonZeroKeyFrameArgumentWritesFlagOneOnly) {
  // Narrowing 0x100 to a byte would give 0 and lose the key frame, so the argument must be tested
  // against zero, not cast.
  for (int isKeyFrame : {1, 2, -1, 0x100}) {
    std::array<std::uint8_t, 25> header{};
    video_chunk_write_header(header.data(), header.size(), 1, 0, 1, isKeyFrame, 0, 0, 0);
    EXPECT_EQ(header[9], 0x01) << isKeyFrame;
  }
  std::array<std::uint8_t, 25> header{};
  header.fill(0xFF);
  video_chunk_write_header(header.data(), header.size(), 1, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(header[9], 0x00);
}

TEST(VideoChunkHeader, WritesNothingWithoutRoomButStillReportsTheSize) {
  std::array<std::uint8_t, 25> header{};
  header.fill(0xEE);
  EXPECT_EQ(video_chunk_write_header(header.data(), 24, 1, 0, 1, 1, 0, 0, 0), 25u);
  EXPECT_EQ(video_chunk_write_header(nullptr, 100, 1, 0, 1, 1, 0, 0, 0), 25u);
  for (std::uint8_t byte : header) EXPECT_EQ(byte, 0xEE);
}

TEST(VideoChunkPacket, ReportsTheNeededSizeAndWritesOnlyWhenItFits) {
  const std::vector<std::uint8_t> payload{9, 8, 7};
  EXPECT_EQ(video_chunk_write_packet(nullptr, 0, 1, 0, 1, 0, 0, 0, 3, payload.data(), payload.size()), 28u);

  std::vector<std::uint8_t> buffer(30, 0xEE);
  EXPECT_EQ(video_chunk_write_packet(buffer.data(), 27, 1, 0, 1, 0, 0, 0, 3, payload.data(), payload.size()), 28u);
  // With 27 of 28 bytes available not even the header is written.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(30, 0xEE));

  EXPECT_EQ(video_chunk_write_packet(buffer.data(), 28, 1, 0, 1, 0, 0, 0, 3, payload.data(), payload.size()), 28u);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 25, buffer.begin() + 28), payload);
  EXPECT_EQ(buffer[28], 0xEE);
  EXPECT_EQ(buffer[29], 0xEE);
}

TEST(VideoChunkPacket, NullPayloadSkipsTheCopy) {
  std::vector<std::uint8_t> buffer(30, 0xEE);
  EXPECT_EQ(video_chunk_write_packet(buffer.data(), buffer.size(), 1, 0, 1, 0, 0, 0, 5, nullptr, 5), 30u);
  EXPECT_EQ(buffer[0], 0x01);
  // The header is written and the 5 bytes are counted, but the payload area is left for the
  // caller.
  for (std::size_t i = 25; i < 30; ++i) EXPECT_EQ(buffer[i], 0xEE);
}

TEST(VideoChunkPacket, AHugePayloadLengthSaturatesInsteadOfWrapping) {
  std::vector<std::uint8_t> buffer(64, 0xEE);
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  // 25 plus the largest size would wrap to 24 and seem to fit the 64-byte buffer.
  EXPECT_EQ(video_chunk_write_packet(buffer.data(), buffer.size(), 1, 0, 1, 0, 0, 0, 0, buffer.data(), most), most);
  // Here the sum wraps to 0 and the saturated result equals the stated capacity, so comparing the
  // two is not enough to stop the write.
  EXPECT_EQ(video_chunk_write_packet(buffer.data(), most, 1, 0, 1, 0, 0, 0, 0, buffer.data(), most - 24), most);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
}

}  // namespace
}  // namespace qel::transport
