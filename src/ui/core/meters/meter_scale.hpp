// The pill scale of the segmented audio meters and the layout of the meter
// overlay over the picture. Pure functions: the meter views of the overlay
// call them and draw the result; nothing here draws.
#pragma once

#include <optional>

#include "ui/core/meters/audio_meter_content.hpp"

namespace qel::ui {

// The scale runs from -60 dBFS (nothing lit) to +3 dBFS (all lit). Levels
// are 32-bit floats and the scale is worked out in that precision, as the
// meter delivers them.
float meterNormalizedLevel(float level);

// How many of `count` pills, from the bottom, a level lights.
int meterLitPillCount(int count, float level);

// The pill (0 at the bottom) that shows `level`, or none: no pills, a level
// that is not a number, or one at or below -60 dBFS.
std::optional<int> meterPillIndex(int count, float level);

// What the overlay's layout is made from. Lengths in device-independent
// pixels; any of them may be non-finite (a container not laid out yet).
struct NativeAudioMetersInput {
  int channelCount = 0;
  bool leading = false;  // the panel sits on the leading side
  AudioMeterContent content = AudioMeterContent::levels;
  double containerWidth = 0;
  double containerHeight = 0;
  double statsWidth = 0;
  double statsHeight = 0;
  // Kept free for the speaker controls (their height plus 6 when shown).
  double speakerReserve = 0;
};

struct NativeAudioMetersLayout {
  int channelCount = 0;  // negative counts as 0
  double panelWidth = 0;
  double meterHeight = 0;  // 0 when only loudness is shown
  double columnWidth = 0;
  double columnGap = 0;
  bool overflows = false;  // the channel columns need more width than the panel has
  bool fits = false;       // the panel fits into the container at all
  int pillCount = 0;       // 0, 8, 16 or 25
  double panelHeight = 0;

  bool operator==(const NativeAudioMetersLayout&) const = default;

  static NativeAudioMetersLayout make(const NativeAudioMetersInput& input);
};

}  // namespace qel::ui
