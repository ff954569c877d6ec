/*
 * Maps timecode labels to running frame counts and back, with integers only, at a whole nominal
 * rate. timecode() joins the two directions: it turns the time since the anchor into frames, adds
 * the anchor's frameNumber() and lets components() label the sum. Both directions take their rate
 * and drop count from the same two helpers, which is what keeps them inverse to each other within
 * a day.
 */
#include "capture/decklink/decklink_timecode_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::capture::DeckLinkTimecodeMath {

namespace {

// Day-sized counts with 64-bit fields fit in 128 bits with room to spare
// (hours × 3600 < 2^76), so only the products with the nominal rate need an
// overflow check.
using Wide = __int128;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDroppingMinutesPerDay = 1296;  // 24 hours × 6 ten-minute blocks × 9

// (N + ⌊D/2⌋) ÷ D, at least 1, for N, D ≥ 1. Split as N ÷ D plus the
// rounded remainder so that no sum can overflow.
std::int64_t nominalRate(std::int64_t n, std::int64_t d) {
  const auto un = static_cast<std::uint64_t>(n);
  const auto ud = static_cast<std::uint64_t>(d);
  // 30000/1001 gives 29 with remainder 971, and (971 + 500) / 1001 adds 1, so the nominal rate is
  // 30.
  const std::uint64_t rate = un / ud + (un % ud + ud / 2) / ud;
  // A rate such as 1/3 rounds to 0; raising it to 1 keeps components() from dividing by zero.
  return static_cast<std::int64_t>(std::max<std::uint64_t>(rate, 1));
}

std::int64_t dropCount(std::int64_t nominal, bool dropFrame) {
  if (!dropFrame) return 0;
  if (nominal == 30) return 2;
  if (nominal == 60) return 4;
  return 0;
}

}  // namespace

std::int64_t frameNumber(const DeckLinkTimecodeComponents& components, std::int64_t rateNumerator,
                         std::int64_t rateDenominator) {
  if (rateNumerator < 1 || rateDenominator < 1) return 0;
  const std::int64_t rate = nominalRate(rateNumerator, rateDenominator);
  const std::int64_t drop = dropCount(rate, components.dropFrame);

  const Wide hours = std::max<std::int64_t>(components.hours, 0);
  const Wide minutes = std::max<std::int64_t>(components.minutes, 0);
  const Wide seconds = std::max<std::int64_t>(components.seconds, 0);
  const Wide frames = std::max<std::int64_t>(components.frames, 0);

  const Wide totalMinutes = hours * 60 + minutes;
  const Wide totalSeconds = hours * 3600 + minutes * 60 + seconds;
  // Every minute but each tenth drops labels. For 00:10:00;00 at 30 that is 10 - 1 = 9 minutes and
  // 18 labels, so the frame number is 18000 - 18 = 17982.
  const Wide dropped = drop * (totalMinutes - totalMinutes / 10);

  constexpr std::int64_t saturated = std::numeric_limits<std::int64_t>::max();
  Wide count = 0;
  if (__builtin_mul_overflow(Wide{rate}, totalSeconds, &count)) return saturated;
  if (__builtin_add_overflow(count, frames, &count)) return saturated;
  count -= dropped;  // dropped ≤ 4 × total minutes, far below R × total seconds
  return static_cast<std::int64_t>(std::clamp<Wide>(count, 0, saturated));
}

DeckLinkTimecodeComponents components(std::int64_t frame, std::int64_t rateNumerator, std::int64_t rateDenominator,
                                      bool dropFrame) {
  if (rateNumerator < 1 || rateDenominator < 1) return {};
  const std::int64_t rate = nominalRate(rateNumerator, rateDenominator);
  const std::int64_t drop = dropCount(rate, dropFrame);

  // The real frames in a day, fewer than the labels when dropping: at 30 it is 2592000 - 2 × 1296
  // = 2589408.
  const Wide framesPerDay = Wide{rate} * kSecondsPerDay - Wide{drop} * kDroppingMinutesPerDay;
  Wide f = Wide{frame} % framesPerDay;
  // The % operator keeps the sign of the dividend, so a negative frame needs one day added. Frame
  // -1 becomes 2589407 in drop-frame at 30, which is labelled 23:59:59;29.
  if (f < 0) f += framesPerDay;

  // From here the frame count is turned into a label count by adding back the labels skipped so
  // far; plain division then splits it into fields.
  Wide display = f;
  if (drop > 0) {
    // Ten minutes hold nine dropping ones: at 30 that is 18000 - 18 = 17982 frames, and a dropping
    // minute has 1798.
    const std::int64_t perTenMinutes = rate * 600 - 9 * drop;
    const std::int64_t perDroppingMinute = rate * 60 - drop;
    const Wide blocks = f / perTenMinutes;
    const Wide intoBlock = f - blocks * perTenMinutes;
    display += 9 * drop * blocks;
    // The first minute of a block drops nothing and is longer by `drop` frames, hence the
    // subtraction. At 30, frame 1799 adds 0 and reads 00:00:59;29, while frame 1800 adds 2 and
    // reads 00:01:00;02.
    if (intoBlock >= drop) display += drop * ((intoBlock - drop) / perDroppingMinute);
  }

  // display < R × 86400, so every field fits in 64 bits.
  const Wide totalSeconds = display / rate;
  return DeckLinkTimecodeComponents{
      .hours = static_cast<std::int64_t>((totalSeconds / 3600) % 24),
      .minutes = static_cast<std::int64_t>((totalSeconds / 60) % 60),
      .seconds = static_cast<std::int64_t>(totalSeconds % 60),
      .frames = static_cast<std::int64_t>(display - totalSeconds * rate),
      .dropFrame = drop > 0,
  };
}

std::optional<DeckLinkTimecodeComponents> timecode(const platform::MediaTime& at, std::int64_t anchorMicroseconds,
                                                   const DeckLinkTimecodeComponents& anchor,
                                                   std::uint32_t rateNumerator, std::uint32_t rateDenominator) {
  if (!at.isNumeric() || anchorMicroseconds < 0 || rateNumerator == 0 || rateDenominator == 0) return std::nullopt;

  const platform::MediaTime anchorTime(anchorMicroseconds, 1'000'000);
  const double elapsedSeconds = (at - anchorTime).seconds();
  // Rounding absorbs times cut to a coarser scale: one frame at 30000/1001 stamped as 33366 µs
  // comes to about 0.99998 frames, which truncation would count as 0.
  const double elapsedFrames =
      std::round(elapsedSeconds * static_cast<double>(rateNumerator) / static_cast<double>(rateDenominator));
  // [−2^63, 2^63): every double in it converts to a 64-bit count; NaN fails
  // both comparisons.
  if (!(elapsedFrames > -9.223372036854778e18 && elapsedFrames < 9.223372036854776e18)) return std::nullopt;

  std::int64_t frame = 0;
  // At 25/1 an anchor of 10:00:00:00 is frame 900000; a time 2 seconds later adds 50 and gives
  // 10:00:02:00. A time before the anchor adds a negative count, and components() wraps the sum.
  if (__builtin_add_overflow(static_cast<std::int64_t>(elapsedFrames),
                             frameNumber(anchor, rateNumerator, rateDenominator), &frame)) {
    return std::nullopt;
  }
  return components(frame, rateNumerator, rateDenominator, anchor.dropFrame);
}

}  // namespace qel::capture::DeckLinkTimecodeMath
