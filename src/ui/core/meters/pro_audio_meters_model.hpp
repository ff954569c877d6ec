// The self-contained audio meter panel in three size classes: its sizes come
// from fixed tables by display mode and channel count rather than from a
// container. Qt-free; the ProAudioMetersView widget draws the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/core/meters/audio_meter_content.hpp"
#include "ui/core/meters/loudness_meter_bars_model.hpp"
#include "ui/core/meters/meter_readout.hpp"
#include "ui/core/meters/pill_meter_channel_model.hpp"

namespace qel::ui {

enum class MeterDisplayMode { full, compact, overlay };

struct ProAudioMetersModel {
  int channelCount = 0;
  std::vector<float> levels;
  std::vector<float> truePeaks;
  float lufsM = -70;
  float lufsS = -70;
  float phaseCorrelation = 1;
  MeterDisplayMode displayMode = MeterDisplayMode::full;
  AudioMeterContent meterContent = AudioMeterContent::levels;

  bool operator==(const ProAudioMetersModel&) const = default;

  // 0 for up to two channels, 1 for three to eight, 2 for more.
  int sizeClass() const;
  double meterHeight() const;
  double pillWidth() const;
  double spacing() const;
  double pillGap() const;
  double fontSize() const;
  bool showsLevelNumbers() const { return channelCount <= 2; }

  // Outside the levels mode, no channels or no levels show only this text.
  bool showsWaiting() const;
  KitFont waitingFont() const;
  bool showsChannels() const { return !showsWaiting() && meterContent != AudioMeterContent::loudness; }
  bool showsLoudnessBars() const { return !showsWaiting() && meterContent != AudioMeterContent::levels; }
  double loudnessBarsWidth() const { return displayMode == MeterDisplayMode::overlay ? 200 : 148; }

  // A column's height: the table's, less the bars' share in the both mode.
  double columnHeight() const;
  // The row at its natural width (pills narrower than 9 count as 9).
  double rowWidth() const;
  double scrollLimit() const { return displayMode == MeterDisplayMode::overlay ? 280 : 180; }
  bool scrolls() const;

  std::vector<PillMeterChannelModel> columns() const;
  std::vector<MeterReadout> readouts() const;
  LoudnessMeterBarsModel loudnessBars() const { return {lufsM, lufsS}; }
};

namespace ProAudioMetersMetrics {
inline constexpr double stackSpacing = 6;
inline constexpr double readoutSpacing = 12;
inline constexpr double scrollExtraHeight = 8;
inline constexpr int pillCount = 25;
inline constexpr const char* scrollAccessibilityLabel = "Audio channels";
}  // namespace ProAudioMetersMetrics

}  // namespace qel::ui
