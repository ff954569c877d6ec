// Where the viewer watermark puts its seven labels, worked out without the
// toolkit: ui/overlays/viewer_watermark_overlay.hpp draws them.
//
// Positions are a pure function of the viewer reference, the room reference
// and the time slot, so every client shows the same positions for the same
// viewer, room and slot: the arithmetic below is shared with the other
// clients and must not change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/viewer_watermark_policy.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::ui {

inline constexpr std::size_t kWatermarkLabelCount = 7;
// The labels' base points, in percent of the width and of the height.
inline constexpr std::array<double, kWatermarkLabelCount> kWatermarkBaseX{15, 50, 82, 22, 62, 42, 84};
inline constexpr std::array<double, kWatermarkLabelCount> kWatermarkBaseY{18, 16, 22, 52, 50, 82, 78};

inline constexpr std::uint32_t kFnv1aOffsetBasis = 0x811C9DC5;
inline constexpr FontWeight kWatermarkFontWeight = FontWeight::semibold;
inline constexpr double kWatermarkTracking = 1;
inline constexpr SrgbColor kWatermarkTextColor = srgbWhite(1);
inline constexpr SrgbColor kWatermarkShadowColor = srgbBlack(1);
inline constexpr double kWatermarkShadowOffset = 1;  // (+1, +1) and (-1, -1), no blur

// Where one label's centre goes (percent of the width and of the height) and
// its rotation in degrees, positive clockwise on screen.
struct WatermarkPlacement {
  double x = 0;
  double y = 0;
  double rotation = 0;

  bool operator==(const WatermarkPlacement&) const = default;
};

using WatermarkPlacements = std::array<WatermarkPlacement, kWatermarkLabelCount>;

// FNV-1a over the bytes of `text` (UTF-8), from `start`.
std::uint32_t fnv1a32(std::uint32_t start, std::string_view text);

// The time slot of `date`: whole intervals of `intervalSeconds` since
// 1970-01-01 00:00:00 UTC, rounded down (dates before 1970 give negative
// slots). `intervalSeconds` must be positive: callers pass the policy's
// effective interval.
std::int64_t watermarkSlot(platform::WallClock::time_point date, std::int64_t intervalSeconds);

// The seven placements for the slot that `date` falls in, in label order.
// The references stand in as empty texts when absent.
WatermarkPlacements watermarkPlacements(const core::ViewerWatermarkPolicy& policy,
                                        platform::WallClock::time_point date);

// The label text's size for an overlay `width` points wide: 1.05 % of the
// width, held within 10 … 18.
double watermarkFontSize(double width);

// Everything the overlay draws at one firing. The label identifies the
// viewer: it is drawn, never logged.
struct WatermarkFrame {
  std::string label;
  WatermarkPlacements placements;
  double opacity = 0;  // of each label with its shadows, composited as one
  bool operator==(const WatermarkFrame&) const = default;
};

// The frame for `date`; none unless the policy can be enforced, in which
// case the overlay draws nothing at all.
std::optional<WatermarkFrame> watermarkFrame(const core::ViewerWatermarkPolicy& policy,
                                             platform::WallClock::time_point date);

}  // namespace qel::ui
