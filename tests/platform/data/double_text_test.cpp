/*
 * Pins down the text form of a double, both as finished text and as bare digits. One table fixes
 * the exact characters, a sweep checks that reading the text back gives the same double, and a
 * last table looks at the digits and the exponent before a layout is applied.
 */
#include "platform/data/double_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::platform {
namespace {

TEST(DoubleText, MatchesHowThePeerPrintsDoubles) {
  // Plain notation holds from 0.0001 up to 2^53 and an exponent takes over outside it, so there
  // are rows on both sides of each switch: 0.0001 against 0.00001, and 2^53 against the next
  // double above it.
  const std::pair<double, const char*> cases[] = {
      {30.0, "30.0"},
      {-30.0, "-30.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {29.97, "29.97"},
      {59.94005994005994, "59.94005994005994"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53, the largest written out
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {0.0000123, "1.23e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(doubleText(value), text);
}

TEST(DoubleText, ShortestDigitsReadBackExactly) {
  // 400 steps of 1.37 climb from 1e-7 to about 5e47, so the sweep passes through both notations.
  double value = 1e-7;
  for (int i = 0; i < 400; ++i) {
    value *= 1.37;
    const std::string text = doubleText(value);
    // Exact equality is meant: a digit too few would read back as a neighbouring double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

// The digits step alone, which other layouts build on: no sign, no leading
// or trailing zeros, the exponent of the first digit.
TEST(DoubleText, ShortestDigitsGiveSignificantDigitsAndTheFirstDigitsPower) {
  const struct {
    double magnitude;
    const char* digits;
    // 29.97 is 2.997 times 10^1, hence the digits 2997 with exponent 1.
    int exponent;
  } cases[] = {
      {30.0, "3", 1},
      {29.97, "2997", 1},
      {0.00001, "1", -5},
      {1e16, "1", 16},
      {0.30000000000000004, "30000000000000004", -1},
      {5e-324, "5", -324},
      {std::numeric_limits<double>::max(), "17976931348623157", 308},
  };
  for (const auto& c : cases) {
    const ShortestDigits digits = shortestDigits(c.magnitude);
    EXPECT_EQ(digits.digits, c.digits) << c.magnitude;
    EXPECT_EQ(digits.exponent, c.exponent) << c.magnitude;
  }
}

}  // namespace
}  // namespace qel::platform
