/*
 * Selects greedily, in one pass, which protection packets a frame can afford, and computes the
 * overhead ratio from byte counts.
 */
#include "transport/wire/video_fec_protection_policy.hpp"

#include <algorithm>
#include <utility>

namespace qel::transport {

namespace {

constexpr float ratioCeiling = 0.5F;

}  // namespace

std::vector<std::vector<std::uint8_t>> VideoFECProtectionPolicy::packetsWithinBudget(
    std::vector<std::vector<std::uint8_t>> packets, std::int64_t frameBytes, float maxOverheadRatio) {
  // The negated comparison also catches NaN, which `maxOverheadRatio <= 0` would let through.
  if (frameBytes < 1 || !(maxOverheadRatio > 0.0F)) return {};
  const auto ratio = static_cast<double>(std::min(maxOverheadRatio, ratioCeiling));
  const auto frame = static_cast<double>(frameBytes);

  std::vector<std::vector<std::uint8_t>> kept;
  std::size_t total = 0;
  for (auto& packet : packets) {
    if (packet.empty()) continue;
    // For a 1000-byte frame at 0.25, packets of 150, 120 and 100 bytes keep the first, skip the
    // second (270) and keep the third, since exactly 250 still fits.
    if (static_cast<double>(total + packet.size()) / frame > ratio) continue;
    total += packet.size();
    kept.push_back(std::move(packet));
  }
  return kept;
}

double VideoFECProtectionPolicy::overheadRatio(std::int64_t protectionBytes, std::int64_t frameBytes) {
  if (frameBytes <= 0) return 0.0;
  return static_cast<double>(std::max<std::int64_t>(protectionBytes, 0)) / static_cast<double>(frameBytes);
}

}  // namespace qel::transport
