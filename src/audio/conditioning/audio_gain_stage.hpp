// A linear gain per channel and a mute that fades over 8 ms, applied in
// place to interleaved Float32 frames. Gains change at once; only the mute
// coefficient ramps, and a ramp longer than a block runs on into the next.
//
// Threads: apply() from one processing thread; the setters from any thread.
// The lock is held only to take a snapshot before a block and to store the
// coefficient after it, so a change made mid-block applies from the next.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qel::audio {

class AudioGainStage {
 public:
  // +24 dB: the most a channel may be raised.
  static constexpr float maxChannelGain = 15.8489f;
  static constexpr float rampSeconds = 0.008f;

  void setMuted(bool muted);
  // Each gain clamped to 0…maxChannelGain (NaN counts as 0). An empty list
  // is unity on every channel.
  void setChannelGains(std::span<const float> gains);
  // Ends a ramp at once: the coefficient jumps to its target.
  void resetRamp();
  // Not muted, no ramp under way and every gain exactly 1.
  bool isUnity() const;
  void apply(float* samples, std::int64_t frameCount, std::int64_t channelCount, std::int64_t sampleRate);
  // The gains cut or padded with 1.0 to the channel count.
  std::vector<float> resolvedGains(std::int64_t channelCount) const;
  float muteCoefficient() const;

 private:
  std::vector<float> resolvedGainsLocked(std::int64_t channelCount) const;

  mutable std::mutex lock_;
  std::vector<float> targetChannelGains_;
  bool muted_ = false;
  float muteCoef_ = 1.0f;
  float targetMuteCoef_ = 1.0f;
};

}  // namespace qel::audio
