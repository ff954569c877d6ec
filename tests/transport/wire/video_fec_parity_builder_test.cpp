/*
 * Checks the sending side of FEC: how chunks are grouped and coded into parity packets, and which
 * of those packets a byte budget lets through. Chunks filled with a known byte go into the
 * builder, and its packets are either parsed back or compared with parity computed separately.
 * Tables of edge cases cover group sizes, ratios and field limits, including infinite and NaN
 * ratios. The policy tests work on packet sizes alone and need no real parity.
 */
#include "transport/wire/video_fec_parity_builder.hpp"

#include <gtest/gtest.h>

#include "support/byte_fields.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "transport/wire/video_fec_packet.hpp"
#include "transport/wire/video_fec_protection_policy.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::spans;

// Chunk j is filled with one byte, j × 37 + 1 modulo 256, so chunks 0, 1 and 2 hold 1, 38 and 75.
// Different values make it visible which chunks went into a parity byte.
std::vector<Bytes> chunksOfLengths(const std::vector<std::size_t>& lengths) {
  std::vector<Bytes> chunks;
  for (std::size_t j = 0; j < lengths.size(); ++j)
    chunks.emplace_back(lengths[j], static_cast<std::uint8_t>(j * 37 + 1));
  return chunks;
}

TEST(VideoFECParityBuilderTest, XORGroups) {
  struct Case {
    std::int64_t groupSize;
    std::size_t chunkCount;
    std::vector<std::pair<std::uint16_t, std::size_t>> groups;  // start, count
  };
  // Group sizes below 2 act as 2. A single chunk left at the end gets no packet, so 5 chunks in
  // twos leave chunk 4 out, while 8 in threes end with a pair at 6. The maximum group size guards
  // against overflow when it is added to a start index.
  const std::vector<Case> cases = {
      {0, 5, {{0, 2}, {2, 2}}},
      {1, 5, {{0, 2}, {2, 2}}},
      {2, 5, {{0, 2}, {2, 2}}},
      {3, 7, {{0, 3}, {3, 3}}},
      {3, 8, {{0, 3}, {3, 3}, {6, 2}}},
      {100, 4, {{0, 4}}},
      {std::numeric_limits<std::int64_t>::max(), 3, {{0, 3}}},
      {3, 1, {}},
      {3, 0, {}},
  };
  for (const auto& c : cases) {
    const auto chunks = chunksOfLengths(std::vector<std::size_t>(c.chunkCount, 10));
    const auto packets = VideoFECParityBuilder::xorPackets(77, spans(chunks), c.groupSize);
    ASSERT_EQ(packets.size(), c.groups.size()) << c.groupSize << " over " << c.chunkCount;
    for (std::size_t g = 0; g < packets.size(); ++g) {
      const auto parsed = parseVideoFECPacket(packets[g]);
      ASSERT_TRUE(parsed.has_value());
      const auto& packet = std::get<VideoFECXORPacket>(*parsed);
      EXPECT_EQ(packet.frameId, 77U);
      EXPECT_EQ(packet.startChunkIdx, c.groups[g].first);
      EXPECT_EQ(packet.chunkLengths.size(), c.groups[g].second);
    }
  }
}

TEST(VideoFECParityBuilderTest, XORPacketLayout) {
  const auto chunks = chunksOfLengths({1000, 1000, 400});
  const Bytes packet = VideoFECParityBuilder::xorPacket(3, 9, spans(chunks));
  // Nine header bytes, two for each of three lengths, then parity as long as the longest chunk.
  ASSERT_EQ(packet.size(), 9U + 6U + 1000U);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 15),
            (Bytes{0x03, 0x00, 0, 0, 0, 3, 0, 9, 3, 0x03, 0xE8, 0x03, 0xE8, 0x01, 0x90}));
  // Bytes 0..399 hold all three chunks, the rest only the two long ones.
  EXPECT_EQ(packet[15], chunks[0][0] ^ chunks[1][0] ^ chunks[2][0]);
  // Chunk 2 ended at byte 399 and counts as zero from here on, so the value is 1 ^ 38 = 39.
  EXPECT_EQ(packet[15 + 400], chunks[0][400] ^ chunks[1][400]);
}

TEST(VideoFECParityBuilderTest, XORPacketIsEmptyWhenNothingCanBeProtected) {
  // The count field has one byte and lengths and start index have two, so 256 chunks, 65536 bytes
  // or a start of 65536 cannot be written. The builder returns an empty packet rather than a
  // wrapped value.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no chunks", VideoFECParityBuilder::xorPacket(1, 0, {})},
      {"only empty chunks", VideoFECParityBuilder::xorPacket(1, 0, spans(chunksOfLengths({0, 0})))},
      {"256 chunks", VideoFECParityBuilder::xorPacket(1, 0, spans(chunksOfLengths(std::vector<std::size_t>(256, 1))))},
      {"chunk of 65536 bytes", VideoFECParityBuilder::xorPacket(1, 0, spans(chunksOfLengths({65536, 1})))},
      {"start past 65535", VideoFECParityBuilder::xorPacket(1, 65536, spans(chunksOfLengths({1, 1})))},
      {"negative start", VideoFECParityBuilder::xorPacket(1, -1, spans(chunksOfLengths({1, 1})))},
  };
  for (const auto& [name, packet] : cases) EXPECT_TRUE(packet.empty()) << name;
  // 65535 is the last start index that fits its field.
  EXPECT_FALSE(VideoFECParityBuilder::xorPacket(1, 65535, spans(chunksOfLengths({1, 1}))).empty());

  // An all-empty group still has its place in the list, as an empty packet.
  const auto packets = VideoFECParityBuilder::xorPackets(1, spans(chunksOfLengths({5, 5, 0, 0})), 2);
  // Keeping the place means packet g still belongs to group g; callers must therefore expect empty
  // entries and skip them.
  ASSERT_EQ(packets.size(), 2U);
  EXPECT_FALSE(packets[0].empty());
  EXPECT_TRUE(packets[1].empty());
}

TEST(VideoFECParityBuilderTest, ReedSolomonParityCounts) {
  struct Case {
    std::size_t k;
    float ratio;
    std::optional<std::size_t> p;
  };
  // p is k times the ratio rounded up, and at least 1: 10 × 0.25 = 2.5 gives 3. With k = 170, p =
  // 85 reaches the limit of 255; with 171, 85.5 becomes 86 and the sum 257 is refused. Fewer than
  // two chunks give no parity. Infinity and NaN must be caught before conversion to an integer,
  // which would be undefined.
  const std::vector<Case> cases = {
      {10, 0.25F, 3},
      {7, 0.2F, 2},
      {5, 0.0F, 1},
      {5, -2.0F, 1},
      {5, -std::numeric_limits<float>::infinity(), 1},
      {170, 0.5F, 85},
      {171, 0.5F, std::nullopt},
      {1, 0.5F, std::nullopt},
      {0, 0.5F, std::nullopt},
      {5, std::numeric_limits<float>::infinity(), std::nullopt},
      {5, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chunks = chunksOfLengths(std::vector<std::size_t>(c.k, 4));
    const auto parity = VideoFECParityBuilder::reedSolomonParity(spans(chunks), c.ratio);
    ASSERT_EQ(parity.has_value(), c.p.has_value()) << c.k << " at " << c.ratio;
    // Refusal was the expected outcome here, and there is no value to look into.
    if (!parity) continue;
    EXPECT_EQ(parity->paritySymbols.size(), *c.p) << c.k << " at " << c.ratio;
    EXPECT_EQ(parity->symbolSize, 4U);
  }
  // The symbol size comes from the longest chunk; when all are empty it would be 0, which a packet
  // may not carry.
  EXPECT_FALSE(VideoFECParityBuilder::reedSolomonParity(spans(chunksOfLengths({0, 0, 0})), 0.5F).has_value());
}

TEST(VideoFECParityBuilderTest, ReedSolomonPackets) {
  const auto chunks = chunksOfLengths({1, 1, 1, 1});
  const auto packets = VideoFECParityBuilder::reedSolomonPackets(0x01020304, spans(chunks), 0.5F);
  // Computed a second time without packet headers, so the check below shows that packet i carries
  // symbol i unchanged.
  const auto parity = VideoFECParityBuilder::reedSolomonParity(spans(chunks), 0.5F);
  ASSERT_EQ(packets.size(), 2U);
  for (std::uint16_t i = 0; i < 2; ++i) {
    ASSERT_EQ(packets[i].size(), 14U + 1U);
    EXPECT_EQ(Bytes(packets[i].begin(), packets[i].begin() + 14),
              (Bytes{0x03, 0x01, 0x01, 0x02, 0x03, 0x04, 0, static_cast<std::uint8_t>(i), 0, 4, 0, 2, 0, 1}));
    EXPECT_EQ(packets[i][14], parity->paritySymbols[i][0]);
  }
  EXPECT_TRUE(VideoFECParityBuilder::reedSolomonPackets(1, spans(chunksOfLengths({100})), 0.5F).empty());
  // A 65536-byte symbol does not fit the two-byte size field.
  EXPECT_TRUE(VideoFECParityBuilder::reedSolomonPackets(1, spans(chunksOfLengths({65536, 1})), 0.5F).empty());
}

// The fill byte comes from the size, so the comparison covers the contents of the kept packets as
// well as their number and lengths.
std::vector<Bytes> packetsOfSizes(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> packets;
  for (const std::size_t size : sizes) packets.emplace_back(size, static_cast<std::uint8_t>(size));
  return packets;
}

TEST(VideoFECProtectionPolicyTest, Budget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::int64_t frameBytes;
    float ratio;
    std::vector<std::size_t> kept;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The budget is frame bytes times the ratio, capped at 0.5. In the first case it is 2000: 900 +
  // 900 = 1800, the third 900 would make 2700 and is skipped, and 150 brings the sum to 1950.
  // Selection goes on after a packet that does not fit and keeps the order. In the second, 5000
  // bytes are allowed, not 8000.
  const std::vector<Case> cases = {
      {"a later, smaller packet still fits", {900, 900, 900, 150}, 10000, 0.2F, {900, 900, 150}},
      {"ratio capped at one half", {3000, 2000, 1000}, 10000, 0.8F, {3000, 2000}},
      {"exactly at the budget stays", {250}, 1000, 0.25F, {250}},
      {"one byte over does not", {251}, 1000, 0.25F, {}},
      {"empty packets are dropped", {0, 10, 0}, 1000, 0.5F, {10}},
      {"ratio 0", {1}, 1000, 0.0F, {}},
      {"negative ratio", {1}, 1000, -0.5F, {}},
      {"NaN ratio", {1}, 1000, nan, {}},
      {"no frame bytes", {1}, 0, 0.5F, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoFECProtectionPolicy::packetsWithinBudget(packetsOfSizes(c.sizes), c.frameBytes, c.ratio),
              packetsOfSizes(c.kept))
        << c.name;
  }
}

// A frame size of zero or less gives 0.0 instead of a division by zero or a negative ratio, and so
// does a negative parity size. Exact comparison works because 0.25 has an exact binary form.
TEST(VideoFECProtectionPolicyTest, OverheadRatio) {
  EXPECT_EQ(VideoFECProtectionPolicy::overheadRatio(50, 200), 0.25);
  EXPECT_EQ(VideoFECProtectionPolicy::overheadRatio(50, 0), 0.0);
  EXPECT_EQ(VideoFECProtectionPolicy::overheadRatio(50, -3), 0.0);
  EXPECT_EQ(VideoFECProtectionPolicy::overheadRatio(-50, 200), 0.0);
}

}  // namespace
}  // namespace qel::transport
