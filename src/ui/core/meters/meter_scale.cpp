#include "ui/core/meters/meter_scale.hpp"

#include <algorithm>
#include <cmath>

namespace qel::ui {

namespace {

// A rounded float count no larger than `limit`, as an int (the float of a
// large count can lie above INT_MAX, where the conversion is undefined).
int roundedCountAtMost(float value, int limit) {
  const float rounded = std::round(value);  // halves away from zero
  if (!(rounded < static_cast<float>(limit))) return limit;
  return std::max(static_cast<int>(rounded), 0);
}

double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

float meterNormalizedLevel(float level) {
  if (std::isnan(level)) return 0;
  if (std::isinf(level)) return level > 0 ? 1.0f : 0.0f;
  if (level < -60.0f) return 0;
  return (std::min(level, 3.0f) + 60.0f) / 63.0f;
}

int meterLitPillCount(int count, float level) {
  const int pills = std::max(count, 0);
  return roundedCountAtMost(meterNormalizedLevel(level) * static_cast<float>(pills), pills);
}

std::optional<int> meterPillIndex(int count, float level) {
  if (count < 1 || std::isnan(level) || level <= -60.0f) return std::nullopt;
  const int top = count - 1;
  return roundedCountAtMost(meterNormalizedLevel(level) * static_cast<float>(top), top);
}

NativeAudioMetersLayout NativeAudioMetersLayout::make(const NativeAudioMetersInput& input) {
  NativeAudioMetersLayout layout;
  const int n = input.channelCount;
  const double m = std::max(n, 0);
  layout.channelCount = std::max(n, 0);
  const bool loudnessOnly = input.content == AudioMeterContent::loudness;

  const double W = input.containerWidth;
  const double availableWidth = std::isfinite(W) ? std::max(W - 24, 0.0) : 0;

  layout.columnWidth = n <= 2 ? 18 : 14;
  layout.columnGap = n <= 2 ? 12 : 4;
  double levelsWidth = 0;
  if (!loudnessOnly) {
    const double visible = std::min(m, 16.0);
    levelsWidth = visible * layout.columnWidth + std::max(visible - 1, 0.0) * layout.columnGap;
  }
  layout.panelWidth = std::min(std::max(levelsWidth, 176.0), availableWidth);

  // Keep clear of the statistics panel: always on the leading side (it sits
  // there too), on the trailing side only when the two do not fit side by side.
  const double statsHeight = std::max(finiteOrZero(input.statsHeight), 0.0);
  double statsReserve = 0;
  if (input.leading || layout.panelWidth + 12 + input.statsWidth > W) statsReserve = statsHeight;
  // A reserve that is not a finite length keeps nothing free: left through,
  // a NaN would make every height NaN and every pill count the largest.
  const double speakerReserve = std::max(finiteOrZero(input.speakerReserve), 0.0);
  const double H = input.containerHeight;
  const double availableHeight = std::isfinite(H) ? std::max(H - 24 - statsReserve - speakerReserve, 0.0) : 0;

  const double allColumns = layout.columnWidth * m + layout.columnGap * (std::max(n, 1) - 1);
  layout.overflows = !loudnessOnly && layout.panelWidth < allColumns;

  if (loudnessOnly) {
    layout.pillCount = 0;
    layout.meterHeight = 0;
    layout.panelHeight = 36;
    layout.fits = availableWidth >= 176 && availableHeight >= 36;
    return layout;
  }
  const bool both = input.content == AudioMeterContent::both;
  const double loudnessReserve = both ? 42 : 0;
  const double share = 0.4 * availableHeight;
  const double base =
      share >= 116 ? std::min({share, availableHeight - 32, 216.0}) : std::min(availableHeight - 32, 116.0);
  layout.meterHeight = std::max(base - loudnessReserve, 0.0);
  if (both && layout.meterHeight < 74)
    layout.pillCount = 8;
  else
    layout.pillCount = layout.meterHeight < 132 ? 16 : 25;
  layout.panelHeight = loudnessReserve + layout.meterHeight + 32;
  layout.fits = availableWidth >= 176 && availableHeight >= std::max(loudnessReserve + 82, 110.0);
  return layout;
}

}  // namespace qel::ui
