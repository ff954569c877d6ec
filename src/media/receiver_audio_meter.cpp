#include "media/receiver_audio_meter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qel::media {
namespace {

using ContinuousPoint = platform::ContinuousClock::time_point;

// Frames in `seconds` of audio: rounded half away from zero, at least 1.
int meterFrames(double sampleRate, double seconds) {
  const double frames = std::round(sampleRate * seconds);
  if (!(frames >= 1)) return 1;
  if (frames >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(frames);
}

double meterFinite(float sample) { return std::isfinite(sample) ? static_cast<double>(sample) : 0.0; }

ContinuousPoint meterSaturatingAdd(ContinuousPoint from, platform::Duration delta) {
  const auto room = ContinuousPoint::max() - from;
  return delta >= room ? ContinuousPoint::max() : from + delta;
}

float meterDecibels(double power, double factor, double floorPower, float floorDb) {
  if (!(power > floorPower)) return floorDb;
  return static_cast<float>(std::max(factor * std::log10(power), static_cast<double>(floorDb)));
}

}  // namespace

std::vector<ReceiverAudioMeter::ChannelRole> ReceiverAudioMeter::defaultRoles(int n) {
  using enum ChannelRole;
  if (n < 1) return {};
  if (n <= 3) return std::vector<ChannelRole>(static_cast<std::size_t>(n), main);
  if (n == 4) return {main, main, surround, surround};
  if (n == 5) return {main, main, main, surround, surround};
  if (n == 6) return {main, main, main, lfe, surround, surround};
  if (n == 7) return {main, main, main, lfe, surround, surround, surround};
  std::vector<ChannelRole> roles{main, main, main, lfe, surround, surround, surround, surround};
  roles.resize(static_cast<std::size_t>(n), main);
  return roles;
}

double ReceiverAudioMeter::weight(ChannelRole role) {
  switch (role) {
    case ChannelRole::main: return 1.0;
    case ChannelRole::surround: return 1.41;
    case ChannelRole::lfe: return 0.0;
  }
  return 0.0;
}

ReceiverAudioMeter::ReceiverAudioMeter(int sampleRate, int channelCount,
                                       std::optional<std::vector<ChannelRole>> channelRoles,
                                       std::optional<int> programmeChannelCount, const platform::Clocks& clocks)
    : channelCount_(std::max(channelCount, 1)),
      sampleRate_(static_cast<double>(std::max(sampleRate, 1))),
      clocks_(clocks),
      rmsBucketFrames_(meterFrames(sampleRate_, 0.1)),
      momentaryFrames_(meterFrames(sampleRate_, 0.4)),
      shortTermFrames_(meterFrames(sampleRate_, 3.0)),
      peakHoldFrames_(meterFrames(sampleRate_, 1.5)),
      peakDecayFactorPerFrame_(std::pow(10.0, -13.0 / (20.0 * sampleRate_))) {
  const auto n = static_cast<std::size_t>(channelCount_);
  const auto roles = channelRoles && channelRoles->size() == n ? *channelRoles : defaultRoles(channelCount_);
  const int programme = programmeChannelCount.value_or(channelCount_);
  channelWeights_.resize(n);
  for (std::size_t i = 0; i < n; ++i) channelWeights_[i] = static_cast<int>(i) < programme ? weight(roles[i]) : 0.0;
  rmsBucketPower_.assign(n, 0.0);
  lastRMSPower_.assign(n, 0.0);
  loudnessPowerRing_.assign(static_cast<std::size_t>(shortTermFrames_), 0.0);
  weightingFilters_.assign(n, BS1770KWeightingFilter::forSampleRate(sampleRate_));
  peakEstimators_.assign(n, FourXTruePeakEstimator{});
  peakHold_.assign(n, 0.0);
  peakHoldAgeFrames_.assign(n, 0);
  framePower_.assign(kChunkFrames, 0.0);
  channelSamples_.assign(2 * kChunkFrames, 0.0);
  channelFiltered_.assign(2 * kChunkFrames, 0.0);
  channelPeaks_.assign(kChunkFrames, 0.0);
}

bool ReceiverAudioMeter::loudnessExpiredLocked(ContinuousPoint now) const {
  return loudnessValidUntil_ && now >= *loudnessValidUntil_;
}

void ReceiverAudioMeter::process(std::span<const std::uint8_t> block) {
  const auto n = static_cast<std::size_t>(channelCount_);
  const std::size_t frameBytes = n * sizeof(float);
  const std::size_t frames = block.size() / frameBytes;
  if (frames == 0) return;
  const auto now = clocks_.continuousNow();

  std::lock_guard lock(mutex_);
  if (loudnessExpiredLocked(now)) {
    momentaryPowerSum_ = 0;
    shortTermPowerSum_ = 0;
    loudnessWriteIndex_ = 0;
    loudnessFillCount_ = 0;
    for (auto& filter : weightingFilters_) filter.clearHistory();
  }

  // Channel by channel (the filters two channels at a time) through chunks
  // of the block: each channel's filter, estimator, hold and RMS state then
  // stays in registers across frames. The
  // per-frame sums (weighted power, phase, the loudness ring) follow per
  // chunk; each frame's weighted power still adds its channels in order.
  const std::uint8_t* bytes = block.data();
  for (std::size_t chunkStart = 0; chunkStart < frames; chunkStart += kChunkFrames) {
    const std::size_t chunk = std::min(kChunkFrames, frames - chunkStart);
    const std::uint8_t* chunkBytes = bytes + chunkStart * frameBytes;
    std::fill_n(framePower_.begin(), chunk, 0.0);
    for (std::size_t i = 0; i < n; i += 2) {
      const std::size_t together = std::min<std::size_t>(2, n - i);
      filterChannelsLocked(i, together, chunkBytes, chunk, frameBytes);
      for (std::size_t c = 0; c < together; ++c) {
        processChannelLocked(i + c, channelSamples_.data() + c * kChunkFrames,
                             channelFiltered_.data() + c * kChunkFrames, chunk);
      }
    }
    if (n >= 2) accumulatePhaseLocked(chunkBytes, chunk, frameBytes);
    pushLoudnessLocked(chunk);
    rmsBucketFrameCount_ =
        static_cast<int>((rmsBucketFrameCount_ + chunk) % static_cast<std::size_t>(rmsBucketFrames_));
  }

  const double validSeconds = std::max(2.0 * static_cast<double>(frames) / sampleRate_, 0.5);
  loudnessValidUntil_ = meterSaturatingAdd(now, platform::durationFromSeconds(validSeconds));
}

// The K-weighting filters of `together` (1 or 2) channels from `first`,
// side by side: each filter's chain of additions waits on its previous
// output, so two independent chains keep the processor busy where one
// would stall. Each filter still sees its own samples in order.
void ReceiverAudioMeter::filterChannelsLocked(std::size_t first, std::size_t together, const std::uint8_t* frames,
                                              std::size_t count, std::size_t frameBytes) {
  for (std::size_t c = 0; c < together; ++c) {
    double* samples = channelSamples_.data() + c * kChunkFrames;
    const std::uint8_t* at = frames + (first + c) * sizeof(float);
    for (std::size_t f = 0; f < count; ++f, at += frameBytes) {
      float sample;
      std::memcpy(&sample, at, sizeof sample);
      samples[f] = meterFinite(sample);
    }
  }
  if (together == 2) {
    auto filterA = weightingFilters_[first];
    auto filterB = weightingFilters_[first + 1];
    const double* samplesA = channelSamples_.data();
    const double* samplesB = channelSamples_.data() + kChunkFrames;
    double* filteredA = channelFiltered_.data();
    double* filteredB = channelFiltered_.data() + kChunkFrames;
    for (std::size_t f = 0; f < count; ++f) {
      filteredA[f] = filterA.process(samplesA[f]);
      filteredB[f] = filterB.process(samplesB[f]);
    }
    weightingFilters_[first] = filterA;
    weightingFilters_[first + 1] = filterB;
    return;
  }
  auto filter = weightingFilters_[first];
  for (std::size_t f = 0; f < count; ++f) channelFiltered_[f] = filter.process(channelSamples_[f]);
  weightingFilters_[first] = filter;
}

void ReceiverAudioMeter::processChannelLocked(std::size_t i, const double* samples, const double* filtered,
                                              std::size_t count) {
  const double weight = channelWeights_[i];
  auto& estimator = peakEstimators_[i];
  double bucketPower = rmsBucketPower_[i];
  int bucketFrames = rmsBucketFrameCount_;
  double hold = peakHold_[i];
  int age = peakHoldAgeFrames_[i];
  // The true-peak estimates first, for the whole chunk at once; the RMS
  // buckets and the hold below depend sample to sample and stay in order.
  estimator.processBlock(samples, channelPeaks_.data(), count);
  for (std::size_t f = 0; f < count; ++f) {
    const double x = samples[f];

    bucketPower += x * x;
    if (++bucketFrames >= rmsBucketFrames_) {
      lastRMSPower_[i] = bucketPower / bucketFrames;
      bucketPower = 0;
      bucketFrames = 0;
    }

    const double y = filtered[f];
    framePower_[f] += weight * y * y;

    const double estimate = channelPeaks_[f];
    if (estimate >= hold) {
      hold = estimate;
      age = 0;
    } else if (age < peakHoldFrames_) {
      ++age;
    } else {
      hold = std::max(estimate, hold * peakDecayFactorPerFrame_);
    }
  }
  rmsBucketPower_[i] = bucketPower;
  peakHold_[i] = hold;
  peakHoldAgeFrames_[i] = age;
}

void ReceiverAudioMeter::accumulatePhaseLocked(const std::uint8_t* frames, std::size_t count, std::size_t frameBytes) {
  for (std::size_t f = 0; f < count; ++f) {
    float pair[2];
    std::memcpy(pair, frames + f * frameBytes, sizeof pair);
    const double a = meterFinite(pair[0]);
    const double b = meterFinite(pair[1]);
    phaseXY_ += a * b;
    phaseXX_ += a * a;
    phaseYY_ += b * b;
  }
}

// Sliding sums: O(1) per frame whatever the window length.
void ReceiverAudioMeter::pushLoudnessLocked(std::size_t count) {
  const auto ringSize = static_cast<int>(loudnessPowerRing_.size());
  for (std::size_t f = 0; f < count; ++f) {
    const double z = framePower_[f];
    if (loudnessFillCount_ >= momentaryFrames_) {
      int behind = loudnessWriteIndex_ - momentaryFrames_;
      if (behind < 0) behind += ringSize;
      momentaryPowerSum_ -= loudnessPowerRing_[static_cast<std::size_t>(behind)];
    }
    auto& slot = loudnessPowerRing_[static_cast<std::size_t>(loudnessWriteIndex_)];
    if (loudnessFillCount_ >= ringSize) shortTermPowerSum_ -= slot;
    slot = z;
    loudnessWriteIndex_ = loudnessWriteIndex_ + 1 == ringSize ? 0 : loudnessWriteIndex_ + 1;
    loudnessFillCount_ = std::min(loudnessFillCount_ + 1, ringSize);
    momentaryPowerSum_ += z;
    shortTermPowerSum_ += z;
  }
}

ReceiverAudioMeter::Snapshot ReceiverAudioMeter::snapshot() {
  const auto now = clocks_.continuousNow();
  const auto n = static_cast<std::size_t>(channelCount_);
  Snapshot result;
  result.levels.resize(n);
  result.truePeaks.resize(n);

  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    const double power = rmsBucketFrameCount_ > 0 ? rmsBucketPower_[i] / rmsBucketFrameCount_ : lastRMSPower_[i];
    result.levels[i] = meterDecibels(power, 10.0, 1e-12, -60.0f);
    result.truePeaks[i] = meterDecibels(peakHold_[i], 20.0, 1e-6, -60.0f);
  }

  if (loudnessExpiredLocked(now)) {
    result.lufsM = result.lufsS = -std::numeric_limits<float>::infinity();
  } else {
    const auto loudness = [](double sum, int frames, bool filled) {
      const double mean = std::max(sum, 0.0) / frames;
      if (!filled || !(mean > 0)) return -70.0f;
      return static_cast<float>(std::max(10.0 * std::log10(mean) - 0.691, -70.0));
    };
    result.lufsM = loudness(momentaryPowerSum_, momentaryFrames_, loudnessFillCount_ >= momentaryFrames_);
    result.lufsS = loudness(shortTermPowerSum_, shortTermFrames_, loudnessFillCount_ >= shortTermFrames_);
  }

  const double d = std::sqrt(phaseXX_ * phaseYY_);
  result.phase = d > 1e-15 ? static_cast<float>(std::clamp(phaseXY_ / d, -1.0, 1.0)) : 1.0f;
  phaseXY_ = phaseXX_ = phaseYY_ = 0;
  return result;
}

void ReceiverAudioMeter::resetPeaks() {
  std::lock_guard lock(mutex_);
  std::fill(peakHold_.begin(), peakHold_.end(), 0.0);
  std::fill(peakHoldAgeFrames_.begin(), peakHoldAgeFrames_.end(), 0);
}

}  // namespace qel::media
