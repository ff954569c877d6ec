// Conditions one block of programme audio before it is encoded or handed
// out as PCM: the gain stage (gains and the mute ramp), then the true-peak
// limiter on the gained signal, then a hard clip of every sample to ±1.
// Blocks leave as Float32; a block that needs no work passes untouched.
//
// Threads: process() from one thread at a time; the controls from any
// thread. No lock of its own: each stage guards itself.
#pragma once

#include <span>

#include "audio/conditioning/audio_gain_stage.hpp"
#include "audio/conditioning/true_peak_limiter.hpp"
#include "core/captured_audio_samples.hpp"

namespace qel::audio {

class AudioConditioner {
 public:
  core::CapturedAudioSamples process(const core::CapturedAudioSamples& block);

  void setMuted(bool muted) { gain.setMuted(muted); }
  void setChannelGains(std::span<const float> gains) { gain.setChannelGains(gains); }
  void setLimiterEnabled(bool enabled) { limiter.setEnabled(enabled); }
  void setCeiling(double dBTP) { limiter.setCeiling(dBTP); }
  // Ramp settled, limiter cleared: a new run starts without stale state.
  void reset();

  AudioGainStage gain;
  TruePeakLimiter limiter;
};

}  // namespace qel::audio
