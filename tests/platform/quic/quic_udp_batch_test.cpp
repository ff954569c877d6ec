// How datagrams are grouped into segmented sends and cut back out of
// coalesced receives.
#include "platform/quic/quic_udp_batch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::platform::quic {
namespace {

// Checks both directions of UDP batching on plain memory, with no socket involved.
// segmentRunLength must tell how many datagrams at the front of a queue fit one segmented send,
// and forEachSegment must hand a received buffer back piece by piece. Each test walks a table of
// sizes.
std::vector<QuicDatagram> datagramsOfSizes(const std::vector<std::size_t>& sizes) {
  std::vector<QuicDatagram> datagrams;
  for (std::size_t size : sizes) datagrams.emplace_back(size, std::uint8_t{0x5a});
  return datagrams;
}

TEST(QuicUdpBatchTest, RunsAreEqualSizedDatagramsEndedByAShorterOne) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t run;
  };
  // The last two rows reach different limits: small datagrams hit the segment count, large ones
  // the byte total, rounded down because a datagram is not split.
  const std::vector<Case> cases{
      {{}, 0},
      {{1200}, 1},
      {{1200, 1200, 1200}, 3},
      {{1200, 1200, 800, 1200}, 3},  // the shorter one closes the run
      {{800, 1200}, 1},              // a longer one cannot follow
      {{1200, 1200, 0, 1200}, 2},    // an empty datagram goes on its own
      {{0, 0}, 1},
      {std::vector<std::size_t>(100, 100), kMaxSegmentsPerSend},
      {std::vector<std::size_t>(100, 1452), kMaxSegmentedBytes / 1452},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentRunLength(datagramsOfSizes(c.sizes)), c.run) << ::testing::PrintToString(c.sizes);
  }
}

TEST(QuicUdpBatchTest, CoalescedReceivesAreCutAtTheSegmentSize) {
  std::vector<std::uint8_t> buffer(1000);
  // Values repeat every 256 bytes, and no piece boundary tested falls on a multiple of that, so
  // misplaced pieces would show in the joined bytes.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::size_t segmentSize;
    std::vector<std::size_t> pieces;
  };
  // With 300, three full pieces cover 900 bytes and the last carries 100; 250 divides evenly, so
  // no empty piece may follow.
  const std::vector<Case> cases{
      {0, {1000}},  // not coalesced
      {1000, {1000}}, {4000, {1000}}, {300, {300, 300, 300, 100}}, {250, {250, 250, 250, 250}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> joined;
    forEachSegment(buffer, c.segmentSize, [&](std::span<const std::uint8_t> piece) {
      pieces.push_back(piece.size());
      joined.insert(joined.end(), piece.begin(), piece.end());
    });
    EXPECT_EQ(pieces, c.pieces) << "segment size " << c.segmentSize;
    EXPECT_EQ(joined, buffer) << "segment size " << c.segmentSize;
  }
}

}  // namespace
}  // namespace qel::platform::quic
