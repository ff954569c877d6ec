/*
 * Turns the owner's levels, peaks and loudness values into what the overlay draws. The channel
 * count and the speaker reserve feed layout(), and the resulting layout is passed back to
 * columns() and readouts(), which take their sizes, labels and overflow hint from it. Nothing is
 * cached: each method computes from the current fields, so a layout should come from the same
 * field values as the columns built with it. Values that are not finite become a dash in texts.
 */
#include "ui/core/meters/audio_meters_overlay_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/session/qel_native_style.hpp"

namespace qel::ui {

namespace {

float entryOr(const std::vector<float>& values, int index, float fallback) {
  return index < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(index)] : fallback;
}

// Only mono and stereo have special labels: two channels give L and R, six give 1 to 6.
std::string columnLabel(int index, int channels) {
  if (channels == 1) return "1";
  if (channels == 2) return index == 0 ? "L" : "R";
  return std::to_string(index + 1);
}

std::string overlayLoudnessText(float lufs) {
  if (std::isfinite(lufs) && lufs > -100.0f) return fmt::format("{:.1f}", lufs);
  return "\u2014";
}

// The letter stays dim white while the value takes the colour of its loudness; the spoken value
// adds the unit that the drawn text leaves out.
MeterReadout loudnessReadout(std::string letter, std::string label, float lufs) {
  const KitFont font = audioMetersOverlayFont();
  MeterReadout readout{std::move(letter), srgbWhite(0.7), font, overlayLoudnessText(lufs),
                       AudioMetersOverlayModel::loudnessColor(lufs), font, std::move(label), ""};
  readout.accessibilityValue = readout.value + " LUFS";
  return readout;
}

}  // namespace

KitFont audioMetersOverlayFont() { return monospacedFont(AudioMetersOverlayMetrics::fontSize, FontWeight::medium); }

SrgbColor audioMetersWaitingColor() { return srgbWhite(0.75); }

int AudioMetersOverlayModel::channels() const {
  // The cap keeps the size within int when it is converted. A given channelCount passes unchanged,
  // and showsWaiting() catches one below 1.
  return channelCount.value_or(static_cast<int>(std::min<std::size_t>(levels.size(), 1 << 20)));
}

bool AudioMetersOverlayModel::showsSpeakerControls() const {
  return speakerRoute.has_value() && hasSpeakerRouteHandler;
}

int AudioMetersOverlayModel::speakerProgrammeChannelCount() const {
  return programmeChannelCount.value_or(channels());
}

double AudioMetersOverlayModel::reservedHeight(double speakerHeight) const {
  // In the levels mode the controls' height is not reserved, even when shown.
  if (meterContent == AudioMeterContent::levels || !showsSpeakerControls()) return 0;
  // A height that is negative or not finite counts as 0 before the extra 6 is added: 40 reserves
  // 46, -5 reserves 6.
  return (std::isfinite(speakerHeight) ? std::max(speakerHeight, 0.0) : 0.0) +
         AudioMetersOverlayMetrics::speakerReserveExtra;
}

NativeAudioMetersLayout AudioMetersOverlayModel::layout(double containerWidth, double containerHeight,
                                                        double speakerHeight) const {
  NativeAudioMetersInput input;
  input.channelCount = channels();
  input.leading = leading;
  input.content = meterContent;
  input.containerWidth = containerWidth;
  input.containerHeight = containerHeight;
  input.statsWidth = statsSize.width;
  input.statsHeight = statsSize.height;
  input.speakerReserve = reservedHeight(speakerHeight);
  return NativeAudioMetersLayout::make(input);
}

bool AudioMetersOverlayModel::showsWaiting() const { return channels() < 1 || levels.empty(); }

std::vector<AudioMetersColumn> AudioMetersOverlayModel::columns(const NativeAudioMetersLayout& layout) const {
  std::vector<AudioMetersColumn> result;
  // The cap limits the columns built, while labels and pill settings below still go by the
  // layout's full count: 300 channels give 256 columns.
  const int count = std::min(layout.channelCount, kMaxMeterColumns);
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    AudioMetersColumn column;
    PillMeterChannelModel& channel = column.channel;
    channel.label = columnLabel(i, layout.channelCount);
    channel.ppmLevel = entryOr(levels, i, -60);
    channel.truePeak = entryOr(truePeaks, i, -60);
    channel.pillCount = layout.pillCount;
    channel.pillWidth = layout.columnWidth - 4;
    channel.pillGap = layout.pillCount == 25 && layout.channelCount <= 2 ? 3 : 2;
    channel.meterHeight = layout.meterHeight;
    channel.fontSize = 10;
    channel.showDb = layout.channelCount < 3;
    channel.angular = false;
    channel.labelOpacity = 0.9;
    column.width = layout.columnWidth;
    column.accessibilityLabel = fmt::format("Audio channel {}", i + 1);
    // A missing entry and an unusable level read differently: no entry says "No audio", while a
    // level that is not finite, or is -100 or lower, says a dash with the unit.
    if (i < static_cast<int>(levels.size())) {
      const float level = levels[static_cast<std::size_t>(i)];
      column.accessibilityValue =
          (std::isfinite(level) && level > -100.0f ? fmt::format("{:.1f}", level) : std::string("\u2014")) + " dBFS";
    } else {
      column.accessibilityValue = "No audio";
    }
    result.push_back(std::move(column));
  }
  return result;
}

std::vector<MeterReadout> AudioMetersOverlayModel::readouts(const NativeAudioMetersLayout& layout) const {
  std::vector<MeterReadout> result;
  const KitFont font = audioMetersOverlayFont();
  if (meterContent == AudioMeterContent::levels) {
    result.push_back(loudnessReadout("M", "Momentary loudness", lufsM));
    result.push_back(loudnessReadout("S", "Short-term loudness", lufsS));
  }
  // The phase readout depends on the channel count alone, so it stays in the row with a dash when
  // there is no correlation to show.
  if (channels() > 1) {
    const std::string text = phaseCorrelationText();
    result.push_back({"PH", srgbWhite(0.7), font, text, QELNativeStyle::chromePrimary(), font,
                      "Phase correlation " + text, ""});
  }
  if (layout.overflows)
    result.push_back({"\u2194", QELNativeStyle::chromePrimary(), font, "", {}, font,
                      "Scroll for more audio channels", ""});
  return result;
}

SrgbColor AudioMetersOverlayModel::loudnessColor(float lufs) {
  // This test comes first because infinity would otherwise pass as red and a value that is not a
  // number as green. The limits below are strict: -14 is still yellow, and -23 is green.
  if (!std::isfinite(lufs) || lufs <= -100.0f) return srgbWhite(0.75);
  if (lufs > -14.0f) return DesktopStatusColors::standardRed;
  if (lufs > -23.0f) return DesktopStatusColors::standardYellow;
  return kMeterGreen;
}

std::string AudioMetersOverlayModel::phaseCorrelationText() const {
  auto audible = [](float level) { return std::isfinite(level) && level > -60.0f; };
  // Only the first two channels decide, and one above -60 is enough: levels of -70 and -20 show
  // the correlation, -70 and -65 a dash. The finite check matters because clamping would let a
  // value that is not a number through.
  const bool shown = channels() >= 2 && std::isfinite(phaseCorrelation) && !levels.empty() &&
                     (audible(levels[0]) || (levels.size() > 1 && audible(levels[1])));
  if (!shown) return "\u2014";
  // The sign is always written: 0.5 reads "+0.50", and 1.2 is clamped to "+1.00".
  return fmt::format("{:+.2f}", std::clamp(phaseCorrelation, -1.0f, 1.0f));
}

}  // namespace qel::ui
