// One input channel's controls on the confidence monitor: solo, mute and a
// linear gain (0...4, clamped by the monitor's setter).
#pragma once

namespace qel::audio {

struct MonitorChannelState {
  bool solo = false;
  bool mute = false;
  float gain = 1.0f;

  bool operator==(const MonitorChannelState&) const = default;
};

}  // namespace qel::audio
