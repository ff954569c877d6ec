// The rates and averages of one interval of a sending session, between two
// calls of SessionDiagnostics::takeIntervalSnapshot. A plain value, never
// coded to JSON.
#pragma once

#include <cstdint>

namespace qel::core {

struct IntervalSnapshot {
  double fps = 0;           // frames sent per second
  double bitrateMbps = 0;   // video bits sent per second / 1 000 000
  double avgCaptureMs = 0;  // per frame sent
  double avgEncodeMs = 0;   // per frame sent
  double avgSendMs = 0;     // per frame sent
  double peakEncodeMs = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t drops = 0;         // pre-encode and slot drops
  std::uint64_t encodeDrops = 0;   // drops the encoder reported
  double intervalSeconds = 0.001;  // at least 0.001

  // The encoder dropped more than two frames and at least 2 % of those it was
  // offered (frames sent plus frames it dropped).
  bool hasSignificantEncodeDrops() const {
    const auto drops = static_cast<double>(encodeDrops);
    return encodeDrops > 2 && 0.02 * (fps * intervalSeconds + drops) <= drops;
  }

  friend bool operator==(const IntervalSnapshot&, const IntervalSnapshot&) = default;
};

}  // namespace qel::core
