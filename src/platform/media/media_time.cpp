#include "platform/media/media_time.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include "platform/data/int128.hpp"

namespace qel::platform {

namespace {

constexpr std::int32_t kMaxTimescale = std::numeric_limits<std::int32_t>::max();
constexpr Int128 kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr Int128 kInt64Max = std::numeric_limits<std::int64_t>::max();

bool fitsInt64(Int128 v) { return v >= kInt64Min && v <= kInt64Max; }

// numerator / denominator (denominator > 0) rounded as asked. Operands stay
// far inside 128 bits at every call site (see the bounds noted there).
Int128 divideRounded(Int128 numerator, Int128 denominator, MediaTime::Rounding rounding) {
  Int128 quotient = numerator / denominator;  // toward zero
  const Int128 remainder = numerator % denominator;
  if (remainder == 0) return quotient;
  const bool negative = numerator < 0;
  const Int128 magnitude = remainder < 0 ? -remainder : remainder;
  bool awayFromZero = false;
  switch (rounding) {
    case MediaTime::Rounding::halfAwayFromZero: awayFromZero = 2 * magnitude >= denominator; break;
    case MediaTime::Rounding::towardZero: awayFromZero = false; break;
    case MediaTime::Rounding::awayFromZero: awayFromZero = true; break;
    case MediaTime::Rounding::towardPositiveInfinity: awayFromZero = !negative; break;
    case MediaTime::Rounding::towardNegativeInfinity: awayFromZero = negative; break;
  }
  if (awayFromZero) quotient += negative ? -1 : 1;
  return quotient;
}

// The exact rational numerator / denominator seconds (denominator > 0,
// |numerator| < 2^95) at `scale`, or at the largest halving of it at which
// the value fits; ±infinity when not even a timescale of 1 will do.
MediaTime fitRational(Int128 numerator, Int128 denominator, std::int32_t scale) {
  for (std::int32_t s = scale; s >= 1; s /= 2) {
    // |numerator × s| < 2^95 × 2^31 = 2^126.
    const Int128 value = divideRounded(numerator * s, denominator, MediaTime::Rounding::halfAwayFromZero);
    if (fitsInt64(value)) return MediaTime(static_cast<std::int64_t>(value), s);
  }
  return numerator < 0 ? MediaTime::negativeInfinity() : MediaTime::positiveInfinity();
}

// Rank of the non-numeric kinds in the comparison order.
int orderRank(MediaTime::Kind kind) {
  switch (kind) {
    case MediaTime::Kind::negativeInfinity: return 0;
    case MediaTime::Kind::numeric: return 1;
    case MediaTime::Kind::indefinite: return 2;
    case MediaTime::Kind::positiveInfinity: return 3;
    case MediaTime::Kind::invalid: return 4;
  }
  return 4;
}

// Sum (sign = +1) or difference (sign = -1) with the special kinds resolved.
MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
  using Kind = MediaTime::Kind;
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();

  // b's infinity as it counts in the result (a difference turns it round).
  Kind bSense = b.kind;
  if (sign < 0 && b.isPositiveInfinity())
    bSense = Kind::negativeInfinity;
  else if (sign < 0 && b.isNegativeInfinity())
    bSense = Kind::positiveInfinity;

  const bool aInfinite = !a.isNumeric();
  const bool bInfinite = !b.isNumeric();
  if (aInfinite && bInfinite) return a.kind == bSense ? a : MediaTime::indefinite();
  if (aInfinite) return a;
  if (bInfinite)
    return bSense == Kind::positiveInfinity ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();

  if (a.timescale == b.timescale) {
    const Int128 sum = Int128(a.value) + sign * Int128(b.value);
    return fitRational(sum, a.timescale, a.timescale);
  }
  // At the least common multiple L of the timescales (L < 2^62) each value
  // scales by L / own timescale, which is at most the other timescale
  // (< 2^31): each term stays below 2^94, the sum below 2^95.
  const std::int64_t lcm = std::lcm(std::int64_t(a.timescale), std::int64_t(b.timescale));
  const Int128 sum = Int128(a.value) * (lcm / a.timescale) + sign * Int128(b.value) * (lcm / b.timescale);
  const auto scale = static_cast<std::int32_t>(lcm < kMaxTimescale ? lcm : kMaxTimescale);
  return fitRational(sum, lcm, scale);
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t scale) {
  if (std::isnan(seconds) || scale <= 0) return invalid();
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  if (seconds == 0) return MediaTime(0, scale);

  // |seconds| = mantissa × 2^exponent exactly, with a 53-bit mantissa.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(seconds), &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;

  // product < 2^53 × 2^31 = 2^84.
  const UInt128 product = UInt128(mantissa) * UInt128(static_cast<std::uint32_t>(scale));
  UInt128 magnitude = 0;
  if (exponent >= 0) {
    // Shifting a value of at least 2^52 by 12 or more leaves 64 bits behind.
    if (exponent > 43) return seconds > 0 ? positiveInfinity() : negativeInfinity();
    magnitude = product << exponent;
  } else if (exponent > -127) {
    const int shift = -exponent;
    magnitude = product >> shift;
    const UInt128 remainder = product - (magnitude << shift);
    if (remainder >= (UInt128(1) << (shift - 1))) magnitude += 1;  // halves away from zero
  }  // else: below half a tick even at the largest scale, so zero

  if (magnitude > UInt128(kInt64Max)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  const auto value = static_cast<std::int64_t>(magnitude);
  return MediaTime(seconds < 0 ? -value : value, scale);
}

double MediaTime::seconds() const {
  switch (kind) {
    case Kind::numeric: return static_cast<double>(value) / static_cast<double>(timescale);
    case Kind::positiveInfinity: return std::numeric_limits<double>::infinity();
    case Kind::negativeInfinity: return -std::numeric_limits<double>::infinity();
    case Kind::invalid:
    case Kind::indefinite: break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::optional<MediaTime> MediaTime::converted(std::int32_t scale, Rounding rounding) const {
  if (!isNumeric() || scale <= 0) return std::nullopt;
  if (scale == timescale) return *this;
  // |value × scale| < 2^63 × 2^31.
  const Int128 result = divideRounded(Int128(value) * scale, timescale, rounding);
  if (!fitsInt64(result)) return std::nullopt;
  return MediaTime(static_cast<std::int64_t>(result), scale);
}

MediaTime MediaTime::multipliedByRatio(std::int32_t multiplier, std::int32_t divisor) const {
  if (!isValid() || divisor == 0) return invalid();
  if (isIndefinite()) return *this;
  const bool negativeRatio = (multiplier < 0) != (divisor < 0) && multiplier != 0;
  if (isPositiveInfinity()) return negativeRatio ? negativeInfinity() : positiveInfinity();
  if (isNegativeInfinity()) return negativeRatio ? positiveInfinity() : negativeInfinity();

  // seconds = value × multiplier / (timescale × divisor); |numerator| < 2^94.
  Int128 numerator = Int128(value) * multiplier;
  Int128 denominator = Int128(timescale) * divisor;
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return fitRational(numerator, denominator, timescale);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, +1); }

MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

MediaTime operator-(const MediaTime& a) { return MediaTime::zero() - a; }

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
  if (a.isNumeric() && b.isNumeric()) {
    // |value × timescale| < 2^94: exact.
    return Int128(a.value) * b.timescale <=> Int128(b.value) * a.timescale;
  }
  return orderRank(a.kind) <=> orderRank(b.kind);
}

}  // namespace qel::platform
