/*
 * Pins how a frame's media time, a value divided by a timescale, becomes unsigned whole
 * microseconds. Fractions are dropped, and times with no such number become zero.
 */
#include "core/captured_video_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel::core {
namespace {

using platform::MediaTime;

// Only the time matters here, so the frame is built with a null first member.
std::uint64_t micros(MediaTime time) { return CapturedVideoFrame{nullptr, time, 0}.timestampUs(); }

TEST(CapturedVideoFrameTest, TimestampInWholeMicrosecondsTruncated) {
  EXPECT_EQ(micros(MediaTime(3, 2)), 1'500'000u);
  EXPECT_EQ(micros(MediaTime(1, 1'000'000)), 1u);
  EXPECT_EQ(micros(MediaTime(1001, 30000)), 33'366u);  // 33366.67 truncated
  EXPECT_EQ(micros(MediaTime(1, 3'000'000)), 0u);      // below a microsecond
  // Far beyond 64-bit nanoseconds but still within 64-bit microseconds.
  EXPECT_EQ(micros(MediaTime(18'000'000'000'000, 1)), 18'000'000'000'000'000'000u);
}

// Zero is also the result for a true time of zero, so callers cannot tell the two apart.
// 18,446,744,073,709 seconds would still fit; one more exceeds 64 bits.
TEST(CapturedVideoFrameTest, TimestampsThatCannotBeMicrosecondsGiveZero) {
  for (const auto& time : {MediaTime::invalid(), MediaTime::zero(), MediaTime(-1, 1), MediaTime(-1, 1'000'000),
                           MediaTime::positiveInfinity(), MediaTime::negativeInfinity(), MediaTime::indefinite(),
                           MediaTime(18'446'744'073'710, 1),  // just past 2^64 microseconds
                           MediaTime(std::numeric_limits<std::int64_t>::max(), 1)}) {
    EXPECT_EQ(micros(time), 0u) << time.value << "/" << time.timescale;
  }
}

}  // namespace
}  // namespace qel::core
