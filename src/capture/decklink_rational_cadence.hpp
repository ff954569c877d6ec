// Audio samples per video frame at an exact rational frame rate: frame n
// starts at ⌊n·r·D/N⌋, so the counts of consecutive frames (1601, 1602,
// 1601, 1602, 1602 at 48 kHz and 30000/1001) always add up exactly and audio
// never drifts against video.
#pragma once

#include <cstdint>
#include <utility>

namespace qel::capture {

struct DeckLinkRationalCadence {
  // Both terms when both are positive, else 0/0: the zero cadence, whose
  // positions are all 0, ranges empty and nominal rate 1.
  DeckLinkRationalCadence(std::int64_t numerator, std::int64_t denominator);

  std::int64_t frameRateNumerator() const { return numerator_; }
  std::int64_t frameRateDenominator() const { return denominator_; }

  // 0 for the zero cadence.
  double framesPerSecond() const;
  // The rate rounded to whole frames, at least 1: 30 for 30000/1001.
  std::int64_t nominalFramesPerSecond() const;
  // The first sample of frame `frame` at `sampleRate`: 0 for a frame or rate
  // below 1, the largest 64-bit value when frame × rate × denominator does
  // not fit 64 bits.
  std::int64_t samplePosition(std::int64_t frame, std::int64_t sampleRate) const;
  // [start, end) of the samples of frame `frame`; never reversed.
  std::pair<std::int64_t, std::int64_t> sampleRange(std::int64_t frame, std::int64_t sampleRate) const;

  friend bool operator==(const DeckLinkRationalCadence&, const DeckLinkRationalCadence&) = default;

 private:
  std::int64_t numerator_ = 0;
  std::int64_t denominator_ = 0;
};

}  // namespace qel::capture
