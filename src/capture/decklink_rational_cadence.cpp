#include "capture/decklink_rational_cadence.hpp"

#include <algorithm>
#include <limits>

#include "platform/data/int128.hpp"

namespace qel::capture {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

DeckLinkRationalCadence::DeckLinkRationalCadence(std::int64_t numerator, std::int64_t denominator) {
  if (numerator > 0 && denominator > 0) {
    numerator_ = numerator;
    denominator_ = denominator;
  }
}

double DeckLinkRationalCadence::framesPerSecond() const {
  if (denominator_ == 0) return 0;
  return static_cast<double>(numerator_) / static_cast<double>(denominator_);
}

std::int64_t DeckLinkRationalCadence::nominalFramesPerSecond() const {
  if (denominator_ == 0) return 1;
  const platform::Int128 rounded = (platform::Int128{numerator_} + denominator_ / 2) / denominator_;
  return std::max<std::int64_t>(static_cast<std::int64_t>(rounded), 1);
}

std::int64_t DeckLinkRationalCadence::samplePosition(std::int64_t frame, std::int64_t sampleRate) const {
  if (numerator_ == 0 || frame < 1 || sampleRate < 1) return 0;
  // Each step multiplies two values below 2^63, so the 128-bit product
  // cannot overflow before it is checked against the 64-bit range.
  const platform::Int128 samples = platform::Int128{frame} * sampleRate;
  if (samples > kMax) return kMax;
  const platform::Int128 scaled = samples * denominator_;
  if (scaled > kMax) return kMax;
  return static_cast<std::int64_t>(scaled / numerator_);
}

std::pair<std::int64_t, std::int64_t> DeckLinkRationalCadence::sampleRange(std::int64_t frame,
                                                                           std::int64_t sampleRate) const {
  const std::int64_t start = samplePosition(frame, sampleRate);
  // Frame n + 1 lies beyond the 64-bit range: its position saturates.
  if (frame == kMax) return {start, kMax};
  const std::int64_t next = frame + 1;
  if (next < 1 || sampleRate < 1) return {start, start};
  return {start, std::max(samplePosition(next, sampleRate), start)};
}

}  // namespace qel::capture
