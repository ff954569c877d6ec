// The signal processing of the receiver's audio meter, after ITU-R BS.1770: the
// K-weighting filter (a high-shelf pre-filter then the RLB high-pass, each a
// biquad designed for the actual sample rate) and the 4x-oversampling
// true-peak estimator of its Annex 2. All arithmetic in 64-bit floats.
//
// Plain values without locks; the meter owns one of each per channel.
#pragma once

#include <array>
#include <cstddef>

namespace qel::media {

// One second-order IIR section, a0 normalised to 1.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0;  // previous two inputs
  double y1 = 0, y2 = 0;  // previous two outputs

  double process(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
  void clearHistory() { x1 = x2 = y1 = y2 = 0; }
};

struct BS1770KWeightingFilter {
  Biquad stageOne;  // high shelf, +4 dB above about 1.7 kHz
  Biquad stageTwo;  // RLB high-pass at about 38 Hz

  // The coefficients for a sample rate in Hz (any positive rate), by the
  // bilinear-transform design that gives BS.1770's published 48 kHz values.
  static BS1770KWeightingFilter forSampleRate(double sampleRate);

  double process(double x) { return stageTwo.process(stageOne.process(x)); }
  void clearHistory() {
    stageOne.clearHistory();
    stageTwo.clearHistory();
  }
};

// Estimates the true peak of one channel: the largest of the sample itself
// and the three (plus one) interpolated values a 4-phase, 12-tap polyphase FIR
// puts around it.
struct FourXTruePeakEstimator {
  static constexpr int kTaps = 12;
  static constexpr int kPhases = 4;
  using Table = std::array<std::array<double, kPhases>, kTaps>;  // [tap][phase]

  // The interpolation filter of BS.1770 Annex 2, tap k multiplying the k-th
  // most recent sample; built once per process.
  static const Table& coefficients();

  // The last twelve samples, each stored twice (at i and i + 12) so that the
  // newest twelve always lie side by side for the filter.
  std::array<double, 2 * kTaps> history{};
  int writeIndex = 0;  // 0...11, where the next sample goes

  // Feeds one sample; returns the estimate (linear, full scale 1.0).
  double process(double x);

  // Feeds `count` samples; estimates[k] is what process(samples[k]) would
  // have returned, bit for bit. Each estimate's sums are independent of
  // the previous one's, so a block computes several side by side instead of
  // waiting on one chain of additions per sample.
  void processBlock(const double* samples, double* estimates, std::size_t count);
};

}  // namespace qel::media
