/*
 * Checks the rules by which the reorder buffer holds reassembled video frames: what it accepts,
 * what it counts, what it gives back and when waiting for a gap ends. Frames go in through insert
 * with an explicit arrival time, so no test reads a clock or sleeps. They leave singly through
 * takeFrame, up to an id through removeFrames, or together through removeAll, and the byte total
 * is checked along the way. Each test builds its own buffer, so no state passes between them.
 */
#include "transport/receivers/relay/quic_relay_video_reorder_buffer.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using TimePoint = QUICRelayVideoReorderBuffer::TimePoint;

constexpr TimePoint uptime200 = TimePoint(200s);

// The fill byte tells apart two frames that share an id, which the duplicate test relies on.
QUICRelayReassembledVideoFrame reassembledFrame(std::uint32_t id, std::size_t bytes = 10, std::uint8_t fill = 0) {
  return {.frameId = id, .data = std::vector<std::uint8_t>(bytes, fill), .timestamp = id * 100ull};
}

bool park(QUICRelayVideoReorderBuffer& buffer, std::uint32_t id, std::size_t bytes = 10, TimePoint at = uptime200) {
  return buffer.insert(reassembledFrame(id, bytes), false, at);
}

TEST(RelayVideoReorderBuffer, StartsWithTheReceiverValues) {
  const QUICRelayVideoReorderBuffer buffer;
  EXPECT_EQ(buffer.maxFrames(), 16u);
  EXPECT_EQ(buffer.maxBytes(), 16777216u);
  EXPECT_EQ(buffer.timeout(), 50ms);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.storedBytes(), 0u);
  EXPECT_FALSE(buffer.earliestArrival());
  EXPECT_FALSE(buffer.gapDeadline(3s));
}

TEST(RelayVideoReorderBuffer, ParkingAHeldIdKeepsTheHeldFrame) {
  QUICRelayVideoReorderBuffer buffer;
  ASSERT_TRUE(buffer.insert(reassembledFrame(5, 10, 1), true, uptime200));
  auto other = reassembledFrame(5, 30, 2);
  EXPECT_TRUE(buffer.insert(std::move(other), false, uptime200 + 1s));
  // Insert takes an rvalue reference and moves from it only when it stores the frame. True
  // therefore means the id is held, not that this argument was consumed.
  EXPECT_EQ(other.data.size(), 30u);  // not taken
  EXPECT_EQ(buffer.count(), 1u);
  EXPECT_EQ(buffer.storedBytes(), 10u);
  const auto entry = buffer.takeFrame(5);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (QUICRelayVideoReorderBuffer::Entry{
                        .frame = reassembledFrame(5, 10, 1), .recoveredByFEC = true, .arrivedAt = uptime200}));
}

TEST(RelayVideoReorderBuffer, RefusesBeyondItsFrameCount) {
  QUICRelayVideoReorderBuffer buffer;
  // Sixteen frames of 10 bytes make 160 bytes, far below the byte limit, so only the frame count
  // can refuse the next one.
  for (std::uint32_t id = 1; id <= 16; ++id) ASSERT_TRUE(park(buffer, id));
  auto seventeenth = reassembledFrame(17);
  EXPECT_FALSE(buffer.insert(std::move(seventeenth), false, uptime200));
  EXPECT_EQ(seventeenth.data.size(), 10u);  // still the caller's
  EXPECT_EQ(buffer.count(), 16u);
  EXPECT_EQ(buffer.storedBytes(), 160u);
  EXPECT_FALSE(buffer.contains(17));
}

TEST(RelayVideoReorderBuffer, RefusesBeyondItsBytes) {
  // The limit is inclusive: 10 + 90 = 100 still fits, 10 + 91 = 101 does not. A refusal evicts
  // nothing, so the first frame stays.
  const struct Case {
    std::size_t second;
    bool held;
  } cases[] = {{90, true}, {91, false}};
  for (const auto& c : cases) {
    QUICRelayVideoReorderBuffer buffer(16, 100);
    ASSERT_TRUE(park(buffer, 1, 10));
    EXPECT_EQ(park(buffer, 2, c.second), c.held) << c.second;
    EXPECT_EQ(buffer.storedBytes(), c.held ? 100u : 10u);
    EXPECT_EQ(buffer.count(), c.held ? 2u : 1u);
  }
}

TEST(RelayVideoReorderBuffer, TakingAFrameReleasesExactlyItsBytes) {
  QUICRelayVideoReorderBuffer buffer;
  ASSERT_TRUE(park(buffer, 1, 10));
  ASSERT_TRUE(park(buffer, 2, 25));
  EXPECT_FALSE(buffer.takeFrame(3));
  EXPECT_EQ(buffer.storedBytes(), 35u);
  const auto taken = buffer.takeFrame(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->frame.frameId, 2u);
  EXPECT_EQ(buffer.storedBytes(), 10u);
  EXPECT_FALSE(buffer.takeFrame(2));
}

TEST(RelayVideoReorderBuffer, RemovingThroughAnIdFollowsSerialOrder) {
  // Ids are compared across the 32-bit wrap. 4294967294 lies five steps before 3 and is removed,
  // though it is numerically larger; 4 comes just after 3 and stays.
  const struct Case {
    std::vector<std::uint32_t> parked;
    std::uint32_t through;
    std::vector<std::uint32_t> kept;
  } cases[] = {
      {{98, 99, 100, 101}, 100, {101}},
      {{4294967294u, 4}, 3, {4}},
      {{4294967295u, 0, 1}, 0, {1}},
  };
  for (const auto& c : cases) {
    QUICRelayVideoReorderBuffer buffer;
    for (std::uint32_t id : c.parked) ASSERT_TRUE(park(buffer, id));
    buffer.removeFrames(c.through);
    for (std::uint32_t id : c.parked) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), id) != c.kept.end();
      EXPECT_EQ(buffer.contains(id), kept) << id << " through " << c.through;
    }
    EXPECT_EQ(buffer.storedBytes(), 10 * c.kept.size());
  }
  QUICRelayVideoReorderBuffer buffer;
  ASSERT_TRUE(park(buffer, 1));
  buffer.removeAll();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.storedBytes(), 0u);
}

TEST(RelayVideoReorderBuffer, GapDeadlineCountsFromTheEarliestArrival) {
  QUICRelayVideoReorderBuffer buffer;
  ASSERT_TRUE(park(buffer, 3, 10, uptime200));
  // The later of timeout and argument counts: 0 s leaves the 50 ms timeout in force, 3 s outlasts
  // it.
  EXPECT_EQ(buffer.gapDeadline(0s), uptime200 + 50ms);
  EXPECT_EQ(buffer.gapDeadline(3s), uptime200 + 3s);
  ASSERT_TRUE(park(buffer, 4, 10, uptime200 + 20ms));
  EXPECT_EQ(buffer.earliestArrival(), uptime200);
  EXPECT_EQ(buffer.gapDeadline(0s), uptime200 + 50ms);
  ASSERT_TRUE(buffer.takeFrame(3));
  // With frame 3 gone, frame 4 is the earliest: it arrived at 20 ms, plus 50 ms gives 70 ms.
  EXPECT_EQ(buffer.gapDeadline(0s), uptime200 + 70ms);
}

TEST(RelayVideoReorderBuffer, NegativeTimeoutCountsAsZero) {
  QUICRelayVideoReorderBuffer buffer(16, 1000, -5s);
  EXPECT_EQ(buffer.timeout(), 0s);
  ASSERT_TRUE(park(buffer, 1));
  EXPECT_EQ(buffer.gapDeadline(0s), uptime200);
}

}  // namespace
}  // namespace qel::transport
