#include "audio/conditioning/true_peak_limiter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qel::audio {

const TruePeakPhaseTable& truePeakPhaseTable() {
  static const TruePeakPhaseTable table = [] {
    const std::array<float, 3> phase0{7.0f / 4096, 0.5f, -239.0f / 8192};
    const std::array<float, 3> phase1{45.0f / 4096, 955.0f / 1024, -161.0f / 8192};
    return TruePeakPhaseTable{phase0, phase1, std::array<float, 3>{phase0[2], phase0[1], phase0[0]},
                              std::array<float, 3>{phase1[2], phase1[1], phase1[0]}};
  }();
  return table;
}

void TruePeakLimiter::setCeiling(double dBTP) {
  double level = 0;
  if (!std::isnan(dBTP) && dBTP < 0) level = std::max(dBTP, -12.0);
  const auto linear = static_cast<float>(std::pow(10.0, level / 20.0));
  ceilingLinearAtomic_.store(std::bit_cast<std::uint32_t>(linear), std::memory_order_relaxed);
}

float TruePeakLimiter::ceilingLinear() const {
  return std::bit_cast<float>(ceilingLinearAtomic_.load(std::memory_order_relaxed));
}

void TruePeakLimiter::reset() {
  std::lock_guard guard(lock_);
  envelope_ = 1.0f;
  for (auto& history : firHistory_) std::ranges::fill(history, 0.0f);
  std::ranges::fill(lookahead_, 0.0f);
  std::ranges::fill(peakRing_, 0.0f);
  lookaheadWriteIdx_ = 0;
}

std::int64_t TruePeakLimiter::lookaheadSamples() const {
  std::lock_guard guard(lock_);
  return lookaheadSamples_;
}

float TruePeakLimiter::envelope() const {
  std::lock_guard guard(lock_);
  return envelope_;
}

void TruePeakLimiter::configure(std::int64_t channelCount, std::int64_t sampleRate) {
  if (channelCount == configuredChannels_ && sampleRate == configuredSampleRate_) return;
  configuredChannels_ = channelCount;
  configuredSampleRate_ = sampleRate;
  const auto rate = static_cast<float>(sampleRate);
  lookaheadSamples_ = std::max(static_cast<std::int64_t>(std::trunc(rate * 0.003f)), std::int64_t{8}) + 1;
  const auto channels = static_cast<std::size_t>(channelCount);
  const auto ring = static_cast<std::size_t>(lookaheadSamples_);
  for (auto& history : firHistory_) history.assign(channels, 0.0f);
  lookahead_.assign(ring * channels, 0.0f);
  peakRing_.assign(ring, 0.0f);
  envelope_ = 1.0f;
  lookaheadWriteIdx_ = 0;
  attackCoef_ = 1.0f - std::exp(-1.0f / (0.001f * rate));
  releaseCoef_ = 1.0f - std::exp(-1.0f / (0.05f * rate));
}

// The largest of the ring's per-frame peaks. Eight running maxima let the
// scan vectorise; a maximum does not depend on the order it is taken in.
float TruePeakLimiter::windowPeak() const {
  std::array<float, 8> lanes{};
  const std::size_t size = peakRing_.size();
  const std::size_t whole = size - size % lanes.size();
  for (std::size_t i = 0; i < whole; i += lanes.size()) {
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      lanes[lane] = std::max(lanes[lane], peakRing_[i + lane]);
    }
  }
  float peak = 0.0f;
  for (std::size_t i = whole; i < size; ++i) peak = std::max(peak, peakRing_[i]);
  for (const float lane : lanes) peak = std::max(peak, lane);
  return peak;
}

void TruePeakLimiter::process(float* samples, std::int64_t frameCount, std::int64_t channelCount,
                              std::int64_t sampleRate) {
  if (!enabledAtomic_.load(std::memory_order_relaxed) || frameCount < 1 || channelCount < 1) return;
  std::lock_guard guard(lock_);
  configure(channelCount, sampleRate);
  const float ceiling = ceilingLinear();
  const auto& h = truePeakPhaseTable();
  const auto channels = static_cast<std::size_t>(channelCount);
  const auto ring = static_cast<std::size_t>(lookaheadSamples_);
  float* newest = firHistory_[0].data();
  float* previous = firHistory_[1].data();
  float* oldest = firHistory_[2].data();
  std::size_t i = lookaheadWriteIdx_;
  float e = envelope_;

  for (std::int64_t n = 0; n < frameCount; ++n) {
    float* frame = samples + static_cast<std::size_t>(n) * channels;
    float* slot = lookahead_.data() + i * channels;
    float framePeak = 0.0f;
    for (std::size_t k = 0; k < channels; ++k) {
      const float x0 = frame[k];
      const float x1 = newest[k];
      const float x2 = previous[k];
      oldest[k] = x2;
      previous[k] = x1;
      newest[k] = x0;
      // The sample itself counts too: the interpolating phases alone sit
      // below it for steady material (0.924 of a constant level).
      float estimate = std::fabs(x0);
      for (const auto& phase : h) {
        estimate = std::max(estimate, std::fabs(phase[0] * x0 + phase[1] * x1 + phase[2] * x2));
      }
      slot[k] = x0;
      framePeak = std::max(framePeak, estimate);
    }
    peakRing_[i] = framePeak;
    const float window = windowPeak();

    float target = 1.0f;
    float coefficient = releaseCoef_;
    if (window > ceiling) {
      target = ceiling / window;
      if (target < e) coefficient = attackCoef_;
    } else if (e > 1.0f) {
      coefficient = attackCoef_;
    }
    e = std::clamp(e + coefficient * (target - e), 0.0f, 1.0f);

    i = (i + 1) % ring;
    const float* delayed = lookahead_.data() + i * channels;
    for (std::size_t k = 0; k < channels; ++k) frame[k] = e * delayed[k];
  }
  envelope_ = e;
  lookaheadWriteIdx_ = i;
}

}  // namespace qel::audio
