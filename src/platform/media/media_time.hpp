// A rational media time: value / timescale seconds, with the special states a
// media pipeline needs (invalid, ±infinity, indefinite).
//
// Arithmetic and comparison follow the rules media code was designed
// against: exact across timescales, rounding only where a result must fit a
// chosen timescale (halves away from zero unless asked otherwise), and no
// overflow ever reaching undefined behaviour: a sum or product too large for
// its timescale moves to a coarser one (the timescale halved until the value
// fits) and becomes ±infinity only when even one tick per second overflows.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace qel::platform {

struct MediaTime {
  enum class Kind : std::uint8_t { invalid, numeric, positiveInfinity, negativeInfinity, indefinite };

  enum class Rounding : std::uint8_t {
    halfAwayFromZero,
    towardZero,
    awayFromZero,
    towardPositiveInfinity,
    towardNegativeInfinity,
  };

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  Kind kind = Kind::invalid;

  constexpr MediaTime() = default;
  // A numeric time; a timescale of 0 or below gives an invalid time.
  constexpr MediaTime(std::int64_t v, std::int32_t scale)
      : value(v), timescale(scale), kind(scale > 0 ? Kind::numeric : Kind::invalid) {}

  static constexpr MediaTime invalid() { return {}; }
  static constexpr MediaTime zero() { return {0, 1}; }
  static constexpr MediaTime positiveInfinity() { return special(Kind::positiveInfinity); }
  static constexpr MediaTime negativeInfinity() { return special(Kind::negativeInfinity); }
  static constexpr MediaTime indefinite() { return special(Kind::indefinite); }

  // The nearest time at `scale` to `seconds`, halves away from zero, computed
  // from the exact binary value of `seconds`. NaN or a scale of 0 or below
  // gives an invalid time; ±infinity, or a value that does not fit in 64
  // bits at `scale`, the matching infinity.
  static MediaTime fromSeconds(double seconds, std::int32_t scale);

  constexpr bool isValid() const { return kind != Kind::invalid; }
  constexpr bool isNumeric() const { return kind == Kind::numeric; }
  constexpr bool isPositiveInfinity() const { return kind == Kind::positiveInfinity; }
  constexpr bool isNegativeInfinity() const { return kind == Kind::negativeInfinity; }
  constexpr bool isIndefinite() const { return kind == Kind::indefinite; }

  // Seconds as a double: NaN for invalid and indefinite, ±infinity for the
  // infinities.
  double seconds() const;

  // The same instant at another timescale, rounded as asked; empty when the
  // result does not fit in 64 bits, the scale is not positive or the time is
  // not numeric.
  std::optional<MediaTime> converted(std::int32_t scale, Rounding rounding = Rounding::halfAwayFromZero) const;

  // time × multiplier ÷ divisor at this time's timescale (halves away from
  // zero). Invalid when the time is invalid or the divisor is 0; an infinity
  // stays infinite (its sign flipped by a negative ratio); indefinite stays
  // indefinite.
  MediaTime multipliedByRatio(std::int32_t multiplier, std::int32_t divisor) const;

  // Sum and difference. Invalid when either side is invalid; indefinite when
  // either is indefinite or infinities of opposite sense meet; otherwise an
  // infinite side wins. Numeric results keep a common timescale (the least
  // common multiple of the two, at most 2^31 − 1).
  friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
  friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
  // Negation, as subtraction from zero (so the most negative value moves to a
  // coarser timescale instead of overflowing).
  friend MediaTime operator-(const MediaTime& a);

  // Exact comparison of numeric times across timescales (no rounding). Every
  // time has a place, so sorting always terminates:
  // −infinity < numeric < indefinite < +infinity < invalid.
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

  // The later / earlier of two times in the order above.
  static MediaTime maximum(const MediaTime& a, const MediaTime& b) { return a < b ? b : a; }
  static MediaTime minimum(const MediaTime& a, const MediaTime& b) { return b < a ? b : a; }

 private:
  static constexpr MediaTime special(Kind k) {
    MediaTime t;
    t.kind = k;
    return t;
  }
};

}  // namespace qel::platform
