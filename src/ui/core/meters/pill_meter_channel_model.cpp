/*
 * Turns one channel's level and peak into the pill colours, sizes and texts of its column. The
 * methods work from the public fields on demand, so they need no order of calls. The lit count and
 * peak position come from the shared meter scale and decide fill and glow; the pill height is what
 * the texts and gaps leave of the meter height.
 */
#include "ui/core/meters/pill_meter_channel_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/meters/meter_scale.hpp"

namespace qel::ui {

namespace {

SrgbColor opaque(float red, float green, float blue) { return {red, green, blue, 1}; }

// Font sizes are whole pixels in the toolkit; at least one keeps a font valid.
int pixelSize(double points) {
  // Checked before the cast, because converting NaN to int is undefined.
  if (!std::isfinite(points)) return 1;
  return static_cast<int>(std::clamp(std::round(points), 1.0, 512.0));
}

}  // namespace

SrgbColor meterRampColor(float d) {
  if (d >= -3.0f) {
    const float t = (d + 3.0f) / 6.0f;
    return opaque(0.9f + 0.1f * t, std::max(0.15f - 0.15f * t, 0.0f), 0.05f);
  }
  if (d >= -9.0f) {
    const float t = (d + 9.0f) / 6.0f;
    return opaque(0.85f + 0.05f * t, 0.55f - 0.35f * t, 0.05f);
  }
  if (d >= -18.0f) {
    // Here t runs from 0 at -18 dB to 1 at -9 dB: -13.5 dB gives t = 0.5, so red 0.75 and green
    // 0.635.
    const float t = (d + 18.0f) / 9.0f;
    return opaque(0.65f + 0.2f * t, 0.72f - 0.17f * t, 0.05f);
  }
  // NaN fails the three comparisons above, so it arrives here too.
  float t = (d + 60.0f) / 42.0f;
  if (!(t >= 0.0f)) t = 0;  // below the scale, or not a number
  return opaque(0.1f + 0.55f * t, 0.55f + 0.17f * t, 0.15f - 0.1f * t);
}

int PillMeterChannelModel::litCount() const { return meterLitPillCount(pillCount, ppmLevel); }

std::optional<int> PillMeterChannelModel::peakIndex() const { return meterPillIndex(pillCount, truePeak); }

double PillMeterChannelModel::textAllowance() const {
  return showDb ? 2 * (fontSize + 2) + 4 : fontSize + 4;
}

double PillMeterChannelModel::pillHeight() const {
  if (pillCount <= 0) return 0;
  const double n = pillCount;
  // For 340 points, font size 10, the number shown and 25 pills with gaps of 3: (340 - 28 - 72) /
  // 25 = 9.6.
  const double h = (meterHeight - textAllowance() - pillGap * (n - 1)) / n;
  // A height that is not a number (a caller's NaN size) draws the minimum.
  return h > 1 ? h : 1;
}

double PillMeterChannelModel::pillCornerRadius() const { return angular ? 0 : pillHeight() / 2; }

double PillMeterChannelModel::pillsHeight() const {
  if (pillCount <= 0) return 0;
  return pillCount * pillHeight() + (pillCount - 1) * std::max(pillGap, 0.0);
}

double PillMeterChannelModel::columnHeight() const { return textAllowance() + pillsHeight(); }

SrgbColor PillMeterChannelModel::pillColor(int at) const {
  // Of 25 pills, pill 0 sits at -60 and pill 24 at +3, in steps of 2.625 dB. A single pill divides
  // 0 by 0, and the ramp gives that NaN its bottom colour.
  const float position = static_cast<float>(at) / static_cast<float>(pillCount - 1) * 63.0f - 60.0f;
  return meterRampColor(position);
}

SrgbColor PillMeterChannelModel::pillFill(int at) const {
  // Tested before the lit range, so the peak mark also replaces the ramp colour of a lit pill.
  if (peakIndex() == at) return truePeak > -1.0f ? DesktopStatusColors::standardRed : srgbWhite(0.9);
  if (at < litCount()) return pillColor(at);
  return srgbWhite(0.06);
}

std::optional<SrgbColor> PillMeterChannelModel::pillGlow(int at) const {
  if (angular || at >= litCount()) return std::nullopt;
  return pillColor(at).withOpacity(0.35);
}

std::string PillMeterChannelModel::levelText() const {
  // The negated test turns NaN into dashes as well.
  if (!(ppmLevel > -60.0f)) return "--";
  return fmt::format("{:.0f}", ppmLevel);
}

SrgbColor PillMeterChannelModel::levelColor() const {
  if (ppmLevel > -3.0f) return DesktopStatusColors::standardRed;
  if (ppmLevel > -12.0f) return DesktopStatusColors::standardYellow;
  if (ppmLevel > -40.0f) return kMeterGreen;
  return srgbWhite(0.4);
}

KitFont PillMeterChannelModel::levelFont() const { return monospacedFont(pixelSize(fontSize - 1), FontWeight::bold); }

SrgbColor PillMeterChannelModel::labelColor() const {
  if (angular) return srgbWhite(0.75);
  return srgbWhite(std::isfinite(labelOpacity) ? std::clamp(labelOpacity, 0.0, 1.0) : 1.0);
}

KitFont PillMeterChannelModel::labelFont() const { return monospacedFont(pixelSize(fontSize), FontWeight::bold); }

}  // namespace qel::ui
