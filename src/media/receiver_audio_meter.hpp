// Meters the decoded programme audio as it arrives at the viewer: RMS level
// and true peak (with a 1.5 s hold, then a fall of 13 dB per second) per
// channel, momentary (400 ms) and short-term (3 s) loudness after BS.1770,
// and the phase correlation of the first two channels.
//
// Threads: the audio ingest path calls process() while the statistics task
// calls snapshot() every 100 ms; one mutex serialises them and guards every
// field below it. Loudness expires on the continuous clock (it keeps counting
// through a suspend), so a gap in the audio reads as -infinity.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "media/audio_meter_filters.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::media {

class ReceiverAudioMeter {
 public:
  // Loudness weights: main 1.0, surround 1.41, lfe 0.
  enum class ChannelRole : std::uint8_t { main = 0, surround = 1, lfe = 2 };

  struct Snapshot {
    std::vector<float> levels;     // dBFS RMS per channel, -60 floor
    std::vector<float> truePeaks;  // dBTP per channel, -60 floor
    float lufsM = -70;             // momentary loudness; -infinity when stale
    float lufsS = -70;             // short-term loudness; -infinity when stale
    float phase = 1;               // -1...1

    bool operator==(const Snapshot&) const = default;
  };

  // Rates and counts below 1 are taken as 1. Roles that are absent or not
  // exactly channelCount long give the default roles for the count. Channels
  // at or beyond programmeChannelCount (default: all) are metered for level
  // and peak but weigh nothing in the loudness.
  ReceiverAudioMeter(int sampleRate, int channelCount, std::optional<std::vector<ChannelRole>> channelRoles = {},
                     std::optional<int> programmeChannelCount = {},
                     const platform::Clocks& clocks = platform::SystemClocks::instance());

  // One block of interleaved 32-bit floats, channelCount per frame; trailing
  // bytes that make no whole frame are ignored.
  void process(std::span<const std::uint8_t> block);
  // The current readings; clears the phase sums, so each snapshot's phase
  // covers the audio since the previous one.
  Snapshot snapshot();
  void resetPeaks();

  int channelCount() const { return channelCount_; }
  double sampleRate() const { return sampleRate_; }
  static std::vector<ChannelRole> defaultRoles(int channelCount);
  static double weight(ChannelRole role);

 private:
  // Frames a block is processed in at a time (bounds the scratch below).
  static constexpr std::size_t kChunkFrames = 1024;

  bool loudnessExpiredLocked(platform::ContinuousClock::time_point now) const;
  void filterChannelsLocked(std::size_t first, std::size_t together, const std::uint8_t* frames, std::size_t count,
                            std::size_t frameBytes);
  void processChannelLocked(std::size_t channel, const double* samples, const double* filtered, std::size_t count);
  void accumulatePhaseLocked(const std::uint8_t* frames, std::size_t count, std::size_t frameBytes);
  void pushLoudnessLocked(std::size_t count);

  const int channelCount_;
  const double sampleRate_;
  const platform::Clocks& clocks_;

  std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::vector<double> channelWeights_;
  int rmsBucketFrames_;
  std::vector<double> rmsBucketPower_;
  int rmsBucketFrameCount_ = 0;
  std::vector<double> lastRMSPower_;
  int momentaryFrames_;
  int shortTermFrames_;
  std::vector<double> loudnessPowerRing_;
  int loudnessWriteIndex_ = 0;
  int loudnessFillCount_ = 0;
  double momentaryPowerSum_ = 0;
  double shortTermPowerSum_ = 0;
  std::vector<BS1770KWeightingFilter> weightingFilters_;
  std::optional<platform::ContinuousClock::time_point> loudnessValidUntil_;
  int peakHoldFrames_;
  double peakDecayFactorPerFrame_;
  std::vector<FourXTruePeakEstimator> peakEstimators_;
  std::vector<double> peakHold_;
  std::vector<int> peakHoldAgeFrames_;
  double phaseXY_ = 0, phaseXX_ = 0, phaseYY_ = 0;
  // Weighted power of each frame of the chunk in hand (kChunkFrames entries).
  std::vector<double> framePower_;
  // Two channels' samples of that chunk and their K-weighted values
  // (2 * kChunkFrames entries each), one channel's true-peak estimates
  // (kChunkFrames entries).
  std::vector<double> channelSamples_;
  std::vector<double> channelFiltered_;
  std::vector<double> channelPeaks_;
};

}  // namespace qel::media
