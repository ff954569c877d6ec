// Conversion between a running frame count and DeckLink timecode, and the
// timecode of a presentation time measured from an anchor.
//
// Rates are exact rationals N/D, never floating point, so counting stays
// frame-exact over a whole day. The nominal rate R is (N + ⌊D/2⌋) ÷ D, at
// least 1. Drop-frame counting skips 2 (R = 30) or 4 (R = 60) frame labels at
// the start of every minute but each tenth; it applies whenever asked at
// those nominal rates (so 30/1 and 60/1 drop too when asked) and never at
// others. Everything wraps at 24 hours.
//
// Rates with a term below 1 give zero timecode, not an error. Inputs far
// outside a day or 32-bit rate terms never reach undefined behaviour: every
// product and sum that could overflow is checked.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/decklink/decklink_timecode_components.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture::DeckLinkTimecodeMath {

// The running frame count of `components` (drop-frame as its own flag says):
// R × total seconds + frames − dropped labels. Negative fields count as zero;
// the result is never negative and saturates at the largest 64-bit value.
// 0 for a rate term below 1.
std::int64_t frameNumber(const DeckLinkTimecodeComponents& components, std::int64_t rateNumerator,
                         std::int64_t rateDenominator);

// The timecode of frame `frame` (any sign, wrapped into one day by a floored
// modulo, so −1 is the day's last frame). `dropFrame` of the result says
// whether drop-frame counting took effect. 00:00:00:00 for a rate term below
// 1. Within a day it inverts frameNumber().
DeckLinkTimecodeComponents components(std::int64_t frame, std::int64_t rateNumerator, std::int64_t rateDenominator,
                                      bool dropFrame);

// The timecode at presentation time `at`, counted at N/D from `anchor`, the
// timecode at `anchorMicroseconds`: elapsed seconds × N ÷ D frames, rounded
// half away from zero, added to the anchor's frame number; drop-frame as the
// anchor's flag. None for a time that is not numeric, a negative anchor
// time, a zero rate term, or a frame count beyond 64 bits.
std::optional<DeckLinkTimecodeComponents> timecode(const platform::MediaTime& at, std::int64_t anchorMicroseconds,
                                                   const DeckLinkTimecodeComponents& anchor,
                                                   std::uint32_t rateNumerator, std::uint32_t rateDenominator);

}  // namespace qel::capture::DeckLinkTimecodeMath
