/*
 * Checks the pause between the chunks of one frame: the spread share of the frame interval divided
 * by the chunk count, with zero for inputs that give no usable pause.
 */
#include "transport/wire/chunk_pacing.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

TEST(ChunkPacing, SpreadsAFrameOverPartOfItsInterval) {
  const double inf = std::numeric_limits<double>::infinity();
  // For 10 chunks at 25 fps, the interval is 40 ms, 0.6 of it is 24 ms, and a tenth of that is
  // 2,400,000 ns. A single chunk gets 0, not 24 ms.
  const struct Case {
    std::int64_t chunks;
    double frameRate;
    double spread;
    std::uint64_t nanoseconds;
  } cases[] = {
      {10, 25, 0.6, 2'400'000},
      {4, 60, 0.6, 2'500'000},
      {3, 30, 0.6, 6'666'666},  // truncated
      {1, 25, 0.6, 0},
      {0, 25, 0.6, 0},
      {-4, 25, 0.6, 0},
      {10, 0, 0.6, 0},
      {10, -25, 0.6, 0},
      {10, std::nan(""), 0.6, 0},
      {10, inf, 0.6, 0},
      {10, 25, -0.6, 0},           // a negative spread is a caller's mistake: no pause
      {2, 1e-300, 1, UINT64_MAX},  // saturates instead of overflowing the conversion
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkPacingIntervalNanoseconds(c.chunks, c.frameRate, c.spread), c.nanoseconds)
        << c.chunks << " chunks at " << c.frameRate << " fps";
  }
}

}  // namespace
}  // namespace qel::transport
