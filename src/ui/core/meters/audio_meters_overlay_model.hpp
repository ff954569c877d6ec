// What the audio meters over the picture show, from the values their owner
// passes in: the reserve for the speaker controls, the layout, one pill
// column per channel, the readout row and the loudness bars. Qt-free; the
// QELNativeAudioMetersOverlay widget places and draws the result.
//
// Levels and peaks may be any float and any number of them: a channel
// without an entry meters -60 and reads "No audio".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_channel_route.hpp"
#include "ui/core/meters/audio_meter_content.hpp"
#include "ui/core/meters/loudness_meter_bars_model.hpp"
#include "ui/core/meters/meter_readout.hpp"
#include "ui/core/meters/meter_scale.hpp"
#include "ui/core/meters/pill_meter_channel_model.hpp"
#include "ui/core/overlays/qel_native_stats_size_preference_key.hpp"

namespace qel::ui {

// The most channel columns a meter view builds: far beyond any programme
// (routes carry 16), and it keeps a wild count from allocating without end.
inline constexpr int kMaxMeterColumns = 256;

// One channel column of the overlay and what assistive technologies read.
struct AudioMetersColumn {
  PillMeterChannelModel channel;
  double width = 0;
  std::string accessibilityLabel;  // "Audio channel 3"
  std::string accessibilityValue;  // "-12.3 dBFS", "— dBFS" or "No audio"

  bool operator==(const AudioMetersColumn&) const = default;
};

struct AudioMetersOverlayModel {
  std::optional<int> channelCount;  // absent: one channel per entry of `levels`
  std::vector<float> levels;
  std::vector<float> truePeaks;
  float lufsM = -70;
  float lufsS = -70;
  float phaseCorrelation = 1;
  bool leading = false;
  StatsPanelSize statsSize;
  std::optional<audio::AudioChannelRoute> speakerRoute;
  std::optional<int> programmeChannelCount;
  bool hasSpeakerRouteHandler = false;  // the owner takes the routes chosen
  AudioMeterContent meterContent = AudioMeterContent::levels;

  bool operator==(const AudioMetersOverlayModel&) const = default;

  int channels() const;
  // The speaker audition controls are shown only with both a route and a
  // handler for the routes chosen there.
  bool showsSpeakerControls() const;
  int speakerProgrammeChannelCount() const;
  // Height kept free for the speaker controls, from their last measured height.
  double reservedHeight(double speakerHeight) const;
  NativeAudioMetersLayout layout(double containerWidth, double containerHeight, double speakerHeight) const;

  // "Waiting for audio" in place of every meter, in every mode.
  bool showsWaiting() const;
  bool showsChannels() const { return !showsWaiting() && meterContent != AudioMeterContent::loudness; }
  bool showsLoudnessBars() const { return !showsWaiting() && meterContent != AudioMeterContent::levels; }

  std::vector<AudioMetersColumn> columns(const NativeAudioMetersLayout& layout) const;
  // M and S (levels only), phase (more than one channel), the scroll hint.
  std::vector<MeterReadout> readouts(const NativeAudioMetersLayout& layout) const;
  LoudnessMeterBarsModel loudnessBars() const { return {lufsM, lufsS}; }

  static SrgbColor loudnessColor(float lufs);
  std::string phaseCorrelationText() const;
};

// The overlay's fixed lengths and texts.
namespace AudioMetersOverlayMetrics {
inline constexpr double inset = 12;
inline constexpr double stackSpacing = 6;
inline constexpr double speakerMaxWidth = 280;
inline constexpr double speakerReserveExtra = 6;
inline constexpr double scrollExtraHeight = 8;
inline constexpr double readoutSpacing = 10;
inline constexpr double waitingPadding = 6;
inline constexpr double outlineOffset = 0.5;
inline constexpr double outlineOpacity = 0.9;
inline constexpr int fontSize = 10;
inline constexpr const char* waitingText = "Waiting for audio";
inline constexpr const char* accessibilityLabel = "Audio meters";
}  // namespace AudioMetersOverlayMetrics

KitFont audioMetersOverlayFont();
SrgbColor audioMetersWaitingColor();

}  // namespace qel::ui
