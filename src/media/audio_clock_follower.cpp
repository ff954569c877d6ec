#include "media/audio_clock_follower.hpp"

#include <algorithm>
#include <cmath>

namespace qel::media {
namespace {

constexpr double kFollowerStepThreshold = 0.08;
constexpr double kFollowerLongestHold = 4.0;
constexpr double kFollowerSpareMargin = 0.06;
constexpr double kFollowerReclaimMinimum = 0.02;
constexpr double kFollowerStretchOn = 0.002;
constexpr double kFollowerStretchOff = 0.0005;
constexpr double kFollowerMaxStretch = 4.0;

// Rounds half away from zero into frames, saturating rather than overflowing.
std::int64_t followerFrames(double value) {
  const double rounded = std::round(value);
  if (!(rounded > -9.0e18)) return rounded != rounded ? 0 : INT64_MIN / 2;
  if (rounded > 9.0e18) return INT64_MAX / 2;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

void AudioClockFollower::warmupStep(double lead, std::uint64_t epoch) {
  const auto previous = warmupEpoch;
  warmupEpoch = epoch;
  const bool sameRun = !previous || *previous == epoch;
  if (reads >= 1 && (!sameRun || std::abs(lead - baseline) > 0.02)) {
    warmupDeviations += 1;
    if (sameRun && warmupDeviations < 3) return;
    warmupDeviations = 0;
    if (reads >= 8) {
      reads = kWarmupReads;
      return;
    }
    reads = 0;
    baseline = 0;
  } else {
    warmupDeviations = 0;
  }
  reads += 1;
  baseline += (lead - baseline) / static_cast<double>(reads);
}

void AudioClockFollower::reclaim(std::int64_t frames) {
  for (auto& depth : depthHistory) depth = std::max<std::int64_t>(depth - frames, 0);
  readsSinceReclaim = 0;
}

AudioClockFollower::Decision AudioClockFollower::process(std::optional<double> lead, std::int64_t bufferedFrames,
                                                         std::int64_t frames, double sampleRate, std::uint64_t epoch) {
  if (pendingHoldFrames > 0) {
    const auto n = std::min(pendingHoldFrames, frames);
    pendingHoldFrames -= n;
    return Decision::hold(n);
  }
  if (!lead || !std::isfinite(*lead) || sampleRate < 1 || frames < 1) return Decision::play(frames);

  if (depthHistory.size() < kHistoryLength) {
    depthHistory.push_back(bufferedFrames);
  } else {
    depthHistory[static_cast<std::size_t>(depthIndex)] = bufferedFrames;
  }
  depthIndex = (depthIndex + 1) % static_cast<std::int64_t>(kHistoryLength);

  if (reads < kWarmupReads) {
    warmupStep(*lead, epoch);
    return Decision::play(frames);
  }

  const auto shallowest = std::min(bufferedFrames, *std::min_element(depthHistory.begin(), depthHistory.end()));
  const std::int64_t spare = shallowest - frames - static_cast<std::int64_t>(kFollowerSpareMargin * sampleRate);

  const double u = *lead - baseline - lagSeconds;
  const double absorbed = u < 0 ? std::min(lagSeconds, -u) : 0.0;
  const double w = u + absorbed;

  if (std::abs(w) > kFollowerStepThreshold) {
    stepReads += 1;
    if (stepReads < 3) return Decision::play(frames);
    filtered = 0;
    correcting = false;
    lagSeconds -= absorbed;
    stretchCarry = 0;
    stepReads = 0;
    if (w < 0) {
      const auto hold = followerFrames(std::min(-w, kFollowerLongestHold) * sampleRate);
      const auto n = std::min(hold, frames);
      pendingHoldFrames = hold - n;
      return Decision::hold(n);
    }
    const auto wanted = followerFrames(w * sampleRate);
    const auto d = std::min(spare, wanted);
    const auto dropped = d > 0 ? d : 0;
    lagSeconds += w - static_cast<double>(dropped) / sampleRate;
    if (d >= 1) {
      reclaim(dropped);
      return Decision::drop(dropped);
    }
    return Decision::play(frames);
  }

  stepReads = 0;
  readsSinceReclaim += 1;
  if (lagSeconds > 0 && readsSinceReclaim >= 64 && spare >= 1) {
    if (lagSeconds <= kFollowerReclaimMinimum) {
      lagSeconds = 0;
    } else {
      const auto n = std::min(spare, followerFrames(lagSeconds * sampleRate));
      if (static_cast<double>(n) / sampleRate >= kFollowerReclaimMinimum) {
        lagSeconds -= static_cast<double>(n) / sampleRate;
        filtered = 0;
        correcting = false;
        stretchCarry = 0;
        stepReads = 0;
        reclaim(n);
        return Decision::drop(n);
      }
    }
  }

  filtered += (u - filtered) / 16;
  if (filtered < 0 && lagSeconds > 0) {
    const double a = std::min(lagSeconds, -filtered);
    lagSeconds -= a;
    filtered += a;
  }

  if (std::abs(filtered) > kFollowerStretchOn) {
    correcting = true;
  } else if (std::abs(filtered) < kFollowerStretchOff) {
    correcting = false;
    stretchCarry = 0;
    return Decision::play(frames);
  }
  if (!correcting) return Decision::play(frames);

  const double c = std::clamp(filtered * static_cast<double>(frames) * 0.5 + stretchCarry, -kFollowerMaxStretch,
                              kFollowerMaxStretch);
  stretchCarry = c;
  const auto k = static_cast<std::int64_t>(std::trunc(c));
  if (k <= 0 || spare >= k) {
    stretchCarry = c - static_cast<double>(k);
    return Decision::play(frames + k);
  }
  return Decision::play(frames);
}

std::int64_t AudioPlayerLatencyTrim::evaluate(std::int64_t bufferedFrames, double sampleRate) {
  reads += 1;
  const auto depth = static_cast<double>(bufferedFrames);
  if (reads <= 96) {
    average += (depth - average) / static_cast<double>(reads);
    target = average;
    return 0;
  }
  average += (depth - average) / 200;
  if (average > target + 0.04 * sampleRate && bufferedFrames >= 128) {
    average -= 128;
    return 128;
  }
  return 0;
}

}  // namespace qel::media
