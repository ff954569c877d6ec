#include "audio/conditioning/audio_gain_stage.hpp"

#include <algorithm>
#include <cmath>

namespace qel::audio {

void AudioGainStage::setMuted(bool muted) {
  std::lock_guard guard(lock_);
  muted_ = muted;
  targetMuteCoef_ = muted ? 0.0f : 1.0f;
}

void AudioGainStage::setChannelGains(std::span<const float> gains) {
  std::vector<float> clamped;
  clamped.reserve(gains.size());
  // fmax/fmin rather than std::clamp: a NaN gain becomes 0 instead of
  // turning the channel into NaNs.
  for (const float gain : gains) clamped.push_back(std::fmin(std::fmax(gain, 0.0f), maxChannelGain));
  std::lock_guard guard(lock_);
  targetChannelGains_ = std::move(clamped);
}

void AudioGainStage::resetRamp() {
  std::lock_guard guard(lock_);
  muteCoef_ = targetMuteCoef_;
}

bool AudioGainStage::isUnity() const {
  std::lock_guard guard(lock_);
  if (muted_ || targetMuteCoef_ != 1.0f || muteCoef_ != 1.0f) return false;
  return std::ranges::all_of(targetChannelGains_, [](float gain) { return gain == 1.0f; });
}

std::vector<float> AudioGainStage::resolvedGains(std::int64_t channelCount) const {
  std::lock_guard guard(lock_);
  return resolvedGainsLocked(channelCount);
}

std::vector<float> AudioGainStage::resolvedGainsLocked(std::int64_t channelCount) const {
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(channelCount, 0));
  std::vector<float> gains(targetChannelGains_.begin(),
                           targetChannelGains_.begin() +
                               static_cast<std::ptrdiff_t>(std::min(count, targetChannelGains_.size())));
  gains.resize(count, 1.0f);
  return gains;
}

float AudioGainStage::muteCoefficient() const {
  std::lock_guard guard(lock_);
  return muteCoef_;
}

void AudioGainStage::apply(float* samples, std::int64_t frameCount, std::int64_t channelCount,
                           std::int64_t sampleRate) {
  if (frameCount < 1 || channelCount < 1) return;
  std::vector<float> gains;
  float c = 1.0f;
  float t = 1.0f;
  {
    std::lock_guard guard(lock_);
    gains = resolvedGainsLocked(channelCount);
    c = muteCoef_;
    t = targetMuteCoef_;
  }
  const auto channels = static_cast<std::size_t>(channelCount);
  const auto frames = static_cast<std::size_t>(frameCount);
  const float rampFrames = std::max(std::trunc(static_cast<float>(sampleRate) * rampSeconds), 1.0f);
  const float step = (t - c) / rampFrames;

  if (std::fabs(t - c) > 0.000001f) {
    for (std::size_t n = 0; n < frames; ++n) {
      float* frame = samples + n * channels;
      for (std::size_t k = 0; k < channels; ++k) frame[k] *= c * gains[k];
      c = step > 0 ? std::min(c + step, t) : std::max(c + step, t);
    }
    std::lock_guard guard(lock_);
    muteCoef_ = c;
    return;
  }

  const bool unityGains = std::ranges::all_of(gains, [](float gain) { return gain == 1.0f; });
  if (unityGains && c == 1.0f) return;
  for (std::size_t k = 0; k < channels; ++k) gains[k] *= t;
  for (std::size_t n = 0; n < frames; ++n) {
    float* frame = samples + n * channels;
    for (std::size_t k = 0; k < channels; ++k) frame[k] *= gains[k];
  }
  std::lock_guard guard(lock_);
  muteCoef_ = t;
}

}  // namespace qel::audio
