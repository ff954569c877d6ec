/*
 * Pins the byte layout of FEC packets and the rules by which the parser accepts them. The writers'
 * output is compared byte by byte and then parsed back, so a matching mistake in writer and parser
 * would still show. Further cases hand the parser raw bytes to fix its limits and how it picks a
 * reading when the leading type or scheme byte is absent.
 */
#include "transport/wire/video_fec_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// std::span has no equality operator, so parsed payloads are copied into a vector for comparison.
Bytes bytesOf(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

TEST(VideoFECPacketTest, XORRoundTrip) {
  const std::vector<std::uint16_t> lengths = {1000, 1000, 400};
  const Bytes payload = {9, 8, 7};
  const Bytes packet = writeVideoFECXORPacket(0xA1B2C3D4, 0x0102, lengths, payload);
  // Fields are big-endian: type, scheme, four bytes of frame, two of start index, one count, then
  // two per length. That is 2 + 4 + 2 + 1 + 3 × 2 = 15 bytes; 1000 is 0x03E8 and 400 is 0x0190.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 15),
            (Bytes{0x03, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x03, 0xE8, 0x03, 0xE8, 0x01, 0x90}));

  const auto parsed = parseVideoFECPacket(packet);
  ASSERT_TRUE(parsed.has_value());
  // std::get throws if the parser chose the other scheme, so this also checks the variant's kind.
  const auto& xorPacket = std::get<VideoFECXORPacket>(*parsed);
  EXPECT_EQ(xorPacket.frameId, 0xA1B2C3D4U);
  EXPECT_EQ(xorPacket.startChunkIdx, 0x0102);
  EXPECT_EQ(xorPacket.chunkLengths, lengths);
  EXPECT_EQ(bytesOf(xorPacket.xorPayload), payload);
}

TEST(VideoFECPacketTest, RSRoundTrip) {
  const Bytes symbol = {0xAA, 0xBB};
  const Bytes packet = writeVideoFECRSPacket(7, 2, 4, 3, 2, symbol);
  // After the frame come parity index, k, p and symbol size, two bytes each, which makes a 14-byte
  // header.
  EXPECT_EQ(packet, (Bytes{0x03, 0x01, 0, 0, 0, 7, 0, 2, 0, 4, 0, 3, 0, 2, 0xAA, 0xBB}));

  const auto parsed = parseVideoFECPacket(packet);
  ASSERT_TRUE(parsed.has_value());
  const auto& rs = std::get<VideoFECRSPacket>(*parsed);
  EXPECT_EQ(rs.frameId, 7U);
  EXPECT_EQ(rs.parityIndex, 2);
  EXPECT_EQ(rs.k, 4);
  EXPECT_EQ(rs.p, 3);
  EXPECT_EQ(rs.symbolSize, 2);
  EXPECT_EQ(bytesOf(rs.symbol), symbol);
}

TEST(VideoFECPacketTest, Rejections) {
  // The short cases stop one byte before a complete fixed part: 7 bytes for XOR and 12 for RS
  // after type and scheme. In the cut-short list, count 2 needs four length bytes and three are
  // there.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {0x03}},
      {"type and XOR scheme only", {0x03, 0x00}},
      {"XOR body one byte short", {0x03, 0x00, 0, 0, 0, 1, 0, 0}},
      {"XOR count 0", {0x03, 0x00, 0, 0, 0, 1, 0, 0, 0}},
      {"XOR count 21", {0x03, 0x00, 0, 0, 0, 1, 0, 0, 21}},
      {"XOR lengths cut short", {0x03, 0x00, 0, 0, 0, 1, 0, 0, 2, 0, 5, 0}},
      {"RS body one byte short", {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 4, 0, 2, 0}},
      {"RS k = 0", {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 8}},
      {"RS p = 0", {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 8}},
      {"RS k + p = 256", {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 200, 0, 56, 0, 8}},
      {"RS symbol size 0", {0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 4, 0, 2, 0, 0}},
  };
  for (const auto& [name, packet] : cases) EXPECT_FALSE(parseVideoFECPacket(packet).has_value()) << name;

  // The limits themselves are accepted.
  EXPECT_TRUE(parseVideoFECPacket(Bytes{0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 200, 0, 55, 0, 8}).has_value());
  // Twenty lengths take 40 bytes. They are zero and no payload follows, which the parser accepts;
  // such lengths are refused later, by the decoder.
  Bytes twenty = {0x03, 0x00, 0, 0, 0, 1, 0, 0, 20};
  twenty.resize(twenty.size() + 40, 0);
  EXPECT_TRUE(parseVideoFECPacket(twenty).has_value());
}

TEST(VideoFECPacketTest, OptionalTypeAndSchemeBytes) {
  // No type byte: the scheme byte comes first.
  const auto rsWithoutType = parseVideoFECPacket(Bytes{0x01, 0, 0, 0, 9, 0, 0, 0, 4, 0, 2, 0, 8, 0xEE});
  ASSERT_TRUE(rsWithoutType.has_value());
  EXPECT_EQ(std::get<VideoFECRSPacket>(*rsWithoutType).frameId, 9U);

  // Type byte, then a byte that is no scheme: an XOR body starts there.
  const auto xorWithoutScheme = parseVideoFECPacket(Bytes{0x03, 0x05, 0, 0, 1, 0, 7, 1, 0, 3, 0xAB});
  ASSERT_TRUE(xorWithoutScheme.has_value());
  const auto& xorPacket = std::get<VideoFECXORPacket>(*xorWithoutScheme);
  // 0x05 is not consumed as a scheme but becomes the top byte of the frame.
  EXPECT_EQ(xorPacket.frameId, 0x05000001U);
  EXPECT_EQ(xorPacket.startChunkIdx, 7);
  EXPECT_EQ(xorPacket.chunkLengths, (std::vector<std::uint16_t>{3}));

  // Neither byte: the frameId's top byte decides how the body is read.
  const auto bare = parseVideoFECPacket(Bytes{0x42, 0, 0, 1, 0, 7, 1, 0, 3, 0xAB});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<VideoFECXORPacket>(*bare).frameId, 0x42000001U);
  // Frame 0x03000102: its top byte is taken for the type byte and the next
  // 0x00 for the XOR scheme, so the body is read two bytes late.
  Bytes ambiguous = {0x03, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0x00, 0x03, 0xAB};
  // Read two bytes late, the chunk count is 0x03, which needs six length bytes where one is left.
  // The padding lets the misreading succeed instead of failing as too short.
  ambiguous.resize(ambiguous.size() + 10, 0);
  const auto misread = parseVideoFECPacket(ambiguous);
  ASSERT_TRUE(misread.has_value());
  EXPECT_EQ(std::get<VideoFECXORPacket>(*misread).frameId, 0x01020007U);
}

}  // namespace
}  // namespace qel::transport
