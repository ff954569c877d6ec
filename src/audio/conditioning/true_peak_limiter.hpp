// A look-ahead limiter for programme audio. Its detector estimates each
// frame's inter-sample peak with a 4-phase, 3-tap oversampling filter (and
// the sample itself), one envelope serves all channels, and the signal is
// delayed by ~3 ms so the gain has begun to fall before a peak reaches the
// output. It never raises the level.
//
// Threads: process() and reset() hold the lock for their whole call; the
// switch and the ceiling are relaxed atomics written without it, read once
// per block, so a block runs with one ceiling.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qel::audio {

// Tap 0 weighs the newest sample. Exact fractions with power-of-two
// denominators; phases 2 and 3 are phases 0 and 1 reversed.
using TruePeakPhaseTable = std::array<std::array<float, 3>, 4>;
const TruePeakPhaseTable& truePeakPhaseTable();

class TruePeakLimiter {
 public:
  // −0.911 dBTP.
  static constexpr std::uint32_t defaultCeilingBits = 0x3F668002;

  void setEnabled(bool enabled) { enabledAtomic_.store(enabled, std::memory_order_relaxed); }
  bool isBypassed() const { return !enabledAtomic_.load(std::memory_order_relaxed); }
  // Clamped to −12…0 dBTP (NaN gives 0), stored as a linear gain.
  void setCeiling(double dBTP);
  float ceilingLinear() const;
  // Silent rings, an envelope of 1; the configuration stays.
  void reset();
  void process(float* samples, std::int64_t frameCount, std::int64_t channelCount, std::int64_t sampleRate);

  // Ring length in frames of the current configuration (0 before one).
  std::int64_t lookaheadSamples() const;
  float envelope() const;

 private:
  void configure(std::int64_t channelCount, std::int64_t sampleRate);
  float windowPeak() const;

  std::atomic<bool> enabledAtomic_{true};
  std::atomic<std::uint32_t> ceilingLinearAtomic_{defaultCeilingBits};

  mutable std::mutex lock_;
  // Per channel, side by side so a frame's channels run as one vector:
  // history[0] the newest input, history[1] the one before, history[2] older.
  std::array<std::vector<float>, 3> firHistory_;
  std::vector<float> lookahead_;  // lookaheadSamples_ frames, interleaved
  std::size_t lookaheadWriteIdx_ = 0;
  std::vector<float> peakRing_;
  float envelope_ = 1.0f;
  std::int64_t configuredChannels_ = 0;
  std::int64_t configuredSampleRate_ = 0;
  std::int64_t lookaheadSamples_ = 0;
  float attackCoef_ = 0;
  float releaseCoef_ = 0;
};

}  // namespace qel::audio
