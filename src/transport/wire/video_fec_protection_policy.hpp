// Trims a frame's FEC packets to an overhead budget relative to the frame's
// size, so that protecting a frame never costs more than a fixed share
// (at most half) of the frame itself.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::transport {

struct VideoFECProtectionPolicy {
  // The packets to send, in input order: each non-empty packet that keeps the
  // running total within min(maxOverheadRatio, 0.5) × frameBytes; a packet
  // that does not fit is skipped and later, smaller ones may still fit.
  // Nothing for frameBytes below 1 or a ratio not above 0 (NaN included).
  static std::vector<std::vector<std::uint8_t>> packetsWithinBudget(std::vector<std::vector<std::uint8_t>> packets,
                                                                    std::int64_t frameBytes, float maxOverheadRatio);

  // Protection bytes (negative counts as 0) per frame byte; 0 when
  // frameBytes is not positive.
  static double overheadRatio(std::int64_t protectionBytes, std::int64_t frameBytes);
};

}  // namespace qel::transport
