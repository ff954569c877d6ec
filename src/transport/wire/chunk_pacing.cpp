#include "transport/wire/chunk_pacing.hpp"

#include <cmath>

namespace qel::transport {

std::uint64_t chunkPacingIntervalNanoseconds(std::int64_t chunkCount, double frameRate, double spread) {
  if (chunkCount < 2 || !std::isfinite(frameRate) || frameRate <= 0) return 0;
  const double interval = 1e9 / frameRate * spread / static_cast<double>(chunkCount);
  if (!(interval > 0)) return 0;
  // 2^64 is exact in a double; anything at or above it does not convert.
  constexpr double twoTo64 = 18446744073709551616.0;
  if (interval >= twoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(interval);
}

}  // namespace qel::transport
