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
                                                         std::int64_t frames, double sampleRate, std::uint64_t epoch,
                                                         Context context) {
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

  // How much audio can be dropped while the ring keeps one buffer and a
  // 60 ms margin, judged over the last 64 buffers; may be negative.
  const auto shallowest = std::min(bufferedFrames, *std::min_element(depthHistory.begin(), depthHistory.end()));
  const std::int64_t spare = shallowest - frames - static_cast<std::int64_t>(kFollowerSpareMargin * sampleRate);

  if (reads < kWarmupReads) return warmupProcess(*lead, spare, frames, sampleRate, epoch, context);

  const double u = *lead - baseline - lagSeconds;
  if (const auto correction = correctBeyondBand(u, spare, frames, sampleRate)) return *correction;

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

AudioClockFollower::Decision AudioClockFollower::process(std::optional<double> lead, std::int64_t bufferedFrames,
                                                         std::int64_t frames, double sampleRate, std::uint64_t epoch) {
  return process(lead, bufferedFrames, frames, sampleRate, epoch, Context{});
}

AudioClockFollower::Decision AudioClockFollower::warmupProcess(double lead, std::int64_t spare, std::int64_t frames,
                                                               double sampleRate, std::uint64_t epoch,
                                                               Context context) {
  // A buffer completed with silence, or silence held, says nothing about the
  // usual lead: the audio that comes next lands behind the silence.
  if (context.ringDry || holdingSilence) return Decision::play(frames);

  // Beyond the band around the lead the player means to keep, the sample is
  // a step (a start-up stall left the sound late, or a new anchoring left it
  // early): corrected as after the warm-up, never learnt.
  const double u = lead - context.expectedLead - lagSeconds;
  if (const auto correction = correctBeyondBand(u, spare, frames, sampleRate)) return *correction;

  // Lag accepted for now is not the usual lead: it is reclaimed later.
  warmupStep(lead - lagSeconds, epoch);
  if (reads >= kWarmupReads && std::abs(baseline - context.expectedLead) > kFollowerStepThreshold) {
    // Kept, it would hold the sound that far from the picture for the whole
    // run; from the expected lead it is a step, corrected from now on.
    baseline = context.expectedLead;
  }
  return Decision::play(frames);
}

std::optional<AudioClockFollower::Decision> AudioClockFollower::correctBeyondBand(double u, std::int64_t spare,
                                                                                std::int64_t frames,
                                                                                double sampleRate) {
  // Early audio first uses up lateness accepted as lag.
  const double absorbed = u < 0 ? std::min(lagSeconds, -u) : 0.0;
  const double w = u + absorbed;
  if (std::abs(w) > kFollowerStepThreshold) return correctStep(w, absorbed, spare, frames, sampleRate);

  stepReads = 0;
  readsSinceReclaim += 1;
  return reclaimLag(spare, sampleRate);
}

AudioClockFollower::Decision AudioClockFollower::correctStep(double w, double absorbed, std::int64_t spare,
                                                             std::int64_t frames, double sampleRate) {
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

std::optional<AudioClockFollower::Decision> AudioClockFollower::reclaimLag(std::int64_t spare, double sampleRate) {
  if (lagSeconds <= 0 || readsSinceReclaim < 64 || spare < 1) return std::nullopt;
  if (lagSeconds <= kFollowerReclaimMinimum) {
    lagSeconds = 0;
    return std::nullopt;
  }
  const auto n = std::min(spare, followerFrames(lagSeconds * sampleRate));
  if (static_cast<double>(n) / sampleRate < kFollowerReclaimMinimum) return std::nullopt;
  lagSeconds -= static_cast<double>(n) / sampleRate;
  filtered = 0;
  correcting = false;
  stretchCarry = 0;
  stepReads = 0;
  reclaim(n);
  return Decision::drop(n);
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
