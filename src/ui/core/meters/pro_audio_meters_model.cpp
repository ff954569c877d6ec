/*
 * Builds the contents of a meter panel from raw channel levels, loudness and phase. The channel
 * count picks a size class, which together with the display mode indexes the size tables. Those
 * sizes and the levels are then copied into one column model per channel, while the readouts are
 * formatted separately. The content mode decides how much height the columns give up and whether
 * loudness appears among the readouts.
 */
#include "ui/core/meters/pro_audio_meters_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/meters/audio_meters_overlay_model.hpp"

namespace qel::ui {

namespace {

// In the two-dimensional tables the row comes from modeIndex and the column from sizeClass, so a
// new mode or class needs an entry in both the function and the tables.
constexpr double kMeterHeights[3][3] = {{340, 300, 240}, {260, 220, 170}, {260, 220, 160}};
constexpr double kPillWidths[3][3] = {{18, 12, 8}, {16, 10, 7}, {16, 10, 7}};
constexpr double kSpacings[3] = {8, 5, 3};
constexpr double kPillGaps[3] = {3, 2.5, 1.5};
constexpr double kFontSizes[3] = {10, 8, 7};

int modeIndex(MeterDisplayMode mode) {
  switch (mode) {
    case MeterDisplayMode::full: return 0;
    case MeterDisplayMode::compact: return 1;
    case MeterDisplayMode::overlay: return 2;
  }
  // Reached only by a value outside the enumerators; it keeps the table index in range.
  return 0;
}

float entryOrMissing(const std::vector<float>& values, int index, float fallback) {
  // The level lists may be shorter than the channel count: the remaining columns then get the
  // fallback instead of a read past the end.
  return index < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(index)] : fallback;
}

SrgbColor loudnessValueColor(float lufs) {
  if (lufs > -14.0f) return DesktopStatusColors::standardRed;
  if (lufs > -23.0f) return DesktopStatusColors::standardYellow;
  if (lufs > -50.0f) return kMeterGreen;
  return srgbWhite(0.35);
}

SrgbColor phaseColor(float phase) {
  // The bounds are exclusive: exactly 0.5 is yellow and exactly 0 is red, as is NaN.
  if (phase > 0.5f) return kMeterGreen;
  if (phase > 0.0f) return DesktopStatusColors::standardYellow;
  return DesktopStatusColors::standardRed;
}

}  // namespace

int ProAudioMetersModel::sizeClass() const {
  if (channelCount <= 2) return 0;
  return channelCount <= 8 ? 1 : 2;
}

double ProAudioMetersModel::meterHeight() const { return kMeterHeights[modeIndex(displayMode)][sizeClass()]; }
double ProAudioMetersModel::pillWidth() const { return kPillWidths[modeIndex(displayMode)][sizeClass()]; }
double ProAudioMetersModel::spacing() const { return kSpacings[sizeClass()]; }
double ProAudioMetersModel::pillGap() const { return kPillGaps[sizeClass()]; }
double ProAudioMetersModel::fontSize() const { return kFontSizes[sizeClass()]; }

bool ProAudioMetersModel::showsWaiting() const {
  // In the levels mode the row is drawn with whatever columns there are.
  return meterContent != AudioMeterContent::levels && (channelCount < 1 || levels.empty());
}

KitFont ProAudioMetersModel::waitingFont() const {
  return systemFont(displayMode == MeterDisplayMode::overlay ? 14 : 10);
}

double ProAudioMetersModel::columnHeight() const {
  // In the both mode a full-size stereo column shrinks from 340 to 298 points.
  return meterHeight() - (meterContent == AudioMeterContent::both ? 42 : 0);
}

double ProAudioMetersModel::rowWidth() const {
  // The gap is counted once per channel and the surplus one taken off again. Sixteen channels in
  // compact mode give (3 + 9) * 16 - 3 = 189, which is over the limit of 180 and scrolls; fifteen
  // give 177 and do not.
  return (spacing() + std::max(pillWidth(), 9.0)) * channelCount - spacing();
}

bool ProAudioMetersModel::scrolls() const {
  return meterContent == AudioMeterContent::both && rowWidth() > scrollLimit();
}

std::vector<PillMeterChannelModel> ProAudioMetersModel::columns() const {
  std::vector<PillMeterChannelModel> result;
  // The lower bound matters as well: a negative count would become a huge size in the reserve
  // below.
  const int count = std::clamp(channelCount, 0, kMaxMeterColumns);
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    PillMeterChannelModel channel;
    if (channelCount <= 2)
      channel.label = i == 0 ? "L" : "R";
    else
      channel.label = std::to_string(i + 1);
    channel.ppmLevel = entryOrMissing(levels, i, -60);
    channel.truePeak = entryOrMissing(truePeaks, i, -60);
    channel.pillCount = ProAudioMetersMetrics::pillCount;
    channel.pillWidth = pillWidth();
    channel.pillGap = pillGap();
    // The reduced height, not the table's, so that the loudness bars have room in the both mode.
    channel.meterHeight = columnHeight();
    channel.fontSize = fontSize();
    channel.showDb = showsLevelNumbers();
    channel.angular = false;
    channel.labelOpacity = 0.5;
    result.push_back(std::move(channel));
  }
  return result;
}

std::vector<MeterReadout> ProAudioMetersModel::readouts() const {
  // The table's font sizes are whole numbers, so the cast loses nothing; the labels come out at 9,
  // 7 or 6.
  const int fs = static_cast<int>(fontSize());
  const KitFont labelFont = monospacedFont(fs - 1, FontWeight::bold);
  const KitFont valueFont = monospacedFont(fs, FontWeight::semibold);
  std::vector<MeterReadout> result;
  auto loudness = [&](std::string letter, std::string label, float lufs) {
    // NaN fails this test too and reads "-inf".
    std::string text = lufs > -100.0f ? fmt::format("{:.1f}", lufs) : std::string("-inf");
    MeterReadout readout{std::move(letter), srgbWhite(0.35), labelFont, text, loudnessValueColor(lufs), valueFont,
                         std::move(label), text + " LUFS"};
    return readout;
  };
  // The other content modes get no loudness readouts here; loudnessBars carries the same two
  // values for them.
  if (meterContent == AudioMeterContent::levels) {
    result.push_back(loudness("M", "Momentary loudness", lufsM));
    result.push_back(loudness("S", "Short-term loudness", lufsS));
  }
  // Correlation compares channels, so a mono stream has no such readout.
  if (channelCount > 1) {
    const std::string text = fmt::format("{:.2f}", phaseCorrelation);
    result.push_back({"PH", srgbWhite(0.35), labelFont, text, phaseColor(phaseCorrelation), valueFont,
                      "Phase correlation", text});
  }
  return result;
}

}  // namespace qel::ui
