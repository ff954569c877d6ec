// A rational media time: value / timescale seconds, with the special states a
// media pipeline needs (invalid, ±infinity, indefinite).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace qel::platform {

struct MediaTime {
  enum class Kind : std::uint8_t { invalid, numeric, positiveInfinity, negativeInfinity, indefinite };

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

  // The nearest time at `scale` to `seconds`, halves away from zero. A
  // non-finite value or one that does not fit gives an invalid time (NaN) or
  // the matching infinity.
  static MediaTime fromSeconds(double seconds, std::int32_t scale);

  constexpr bool isValid() const { return kind != Kind::invalid; }
  constexpr bool isNumeric() const { return kind == Kind::numeric; }

  // Seconds as a double: NaN for invalid and indefinite, ±infinity for the
  // infinities.
  double seconds() const;

  // The same instant at another timescale, rounded to nearest with halves
  // away from zero; empty when the result does not fit in 64 bits or the time
  // is not numeric.
  std::optional<MediaTime> converted(std::int32_t scale) const;

  // Exact comparison of numeric times across timescales (no rounding);
  // invalid < -inf < numeric < +inf < indefinite, as an ordering for
  // containers and sorting.
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

 private:
  static constexpr MediaTime special(Kind k) {
    MediaTime t;
    t.kind = k;
    return t;
  }
};

}  // namespace qel::platform
