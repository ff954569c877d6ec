/*
 * Turns a policy and a date into the frame to draw. The date becomes a slot number, the two
 * references become one hash, and both are mixed into a 32-bit value from which each label takes
 * its own x, y and rotation draws. The hashing is unsigned, so its overflow wraps in a defined
 * way.
 */
#include "ui/core/overlays/viewer_watermark_layout.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace qel::ui {

namespace {

// One draw of 0 … 12 from a 32-bit value.
std::uint32_t watermarkDraw(std::uint32_t v) {
  // The product wraps modulo 2^32; the shift then folds its high bits into the low ones before the
  // remainder is taken.
  std::uint32_t w = v * 0x7FEB352Du;
  w ^= w >> 15;
  return w % 13;
}

// With the present base points the sums run from 9 to 90, so this acts only if a base point moves
// nearer an edge.
double watermarkHeldPercent(double value) { return std::clamp(value, 8.0, 92.0); }

// A draw of 0 … 12 as an offset of -6 … +6.
double watermarkOffset(std::uint32_t v) { return static_cast<double>(watermarkDraw(v)) - 6; }

}  // namespace

std::uint32_t fnv1a32(std::uint32_t start, std::string_view text) {
  std::uint32_t hash = start;
  for (const char c : text) {
    // Without the cast, a platform with signed char would sign-extend bytes from 0x80 up and get
    // another hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193u;
  }
  return hash;
}

std::int64_t watermarkSlot(platform::WallClock::time_point date, std::int64_t intervalSeconds) {
  using std::chrono::nanoseconds;
  const std::int64_t elapsed = std::chrono::duration_cast<nanoseconds>(date.time_since_epoch()).count();
  // The floor of 1 prevents a division by zero.
  const std::int64_t interval = std::max<std::int64_t>(intervalSeconds, 1) * 1'000'000'000;
  // Rounded down, not towards zero: a date just before 1970 is in slot -1.
  std::int64_t slot = elapsed / interval;
  // With 60 s intervals, 61 s before 1970 divides to -1 with a negative remainder and becomes -2;
  // exactly 60 s before stays -1.
  if (elapsed % interval < 0) --slot;
  return slot;
}

WatermarkPlacements watermarkPlacements(const core::ViewerWatermarkPolicy& policy,
                                        platform::WallClock::time_point date) {
  const std::int64_t slot = watermarkSlot(date, policy.effectiveMovementIntervalSeconds());
  // The separator keeps "ab" with "c" apart from "a" with "bc".
  const std::string input = policy.viewerReference.value_or("") + "|" + policy.roomReference.value_or("");
  const std::uint32_t hash = fnv1a32(kFnv1aOffsetBasis, input);
  // Converting to unsigned before adding keeps negative slots well defined: slot -1 gives 0, slot
  // 0 gives 1.
  const auto slotLow = static_cast<std::uint32_t>(static_cast<std::uint64_t>(slot) + 1);
  const std::uint32_t slotHash = hash ^ (slotLow * 0x9E3779B1u);

  WatermarkPlacements placements;
  for (std::uint32_t j = 0; j < kWatermarkLabelCount; ++j) {
    const std::uint32_t h = (j + 11) * 0x85EBCA6Bu;
    std::uint32_t t = slotHash ^ h;
    t ^= t >> 16;
    // Flipping bit 0 or bit 1 of t gives three separate draws. Rotation runs from -20.1 to -15.9
    // degrees.
    placements[j] = {
        .x = watermarkHeldPercent(kWatermarkBaseX[j] + watermarkOffset(t)),
        .y = watermarkHeldPercent(kWatermarkBaseY[j] + watermarkOffset(t ^ 1u)),
        .rotation = watermarkOffset(t ^ 2u) * 0.35 - 18,
    };
  }
  return placements;
}

std::optional<WatermarkFrame> watermarkFrame(const core::ViewerWatermarkPolicy& policy,
                                             platform::WallClock::time_point date) {
  if (!policy.isEnforceable()) return std::nullopt;
  return WatermarkFrame{policy.label(date), watermarkPlacements(policy, date), policy.effectiveOpacity()};
}

double watermarkFontSize(double width) {
  const double size = width * 0.0105;
  if (!(size > 10)) return 10;  // NaN too
  return std::min(size, 18.0);
}

}  // namespace qel::ui
