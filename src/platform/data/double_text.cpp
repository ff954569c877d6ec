/*
 * Turns a double into text in two steps: shortestDigits splits the magnitude into significant
 * digits and a decimal exponent, then decimal or exponential lays them out. doubleText deals with
 * NaN, infinities, zero and the sign beforehand, so the layout code sees only finite positive
 * magnitudes.
 */
#include "platform/data/double_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qel::platform {

namespace {

// 2^53: every whole number up to here is written out in full.
constexpr double kLargestPlainWhole = 9007199254740992.0;

std::string exponential(const ShortestDigits& d) {
  std::string text(1, d.digits[0]);
  if (d.digits.size() > 1) {
    text += '.';
    text += d.digits.substr(1);
  }
  text += d.exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(d.exponent);
  if (magnitude < 10) text += '0';
  text += std::to_string(magnitude);
  return text;
}

std::string decimal(const ShortestDigits& d) {
  const int digitCount = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    // The leading zeros number one less than the negated exponent: 0.05 is digits "5" with
    // exponent -2, so one zero goes between "0." and "5".
    return "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  }
  const int integerDigits = d.exponent + 1;
  // Too few digits to reach the point: 1200 is "12" with exponent 3, so two zeros are added to
  // fill four integer places.
  if (digitCount <= integerDigits) {
    return d.digits + std::string(static_cast<std::size_t>(integerDigits - digitCount), '0') + ".0";
  }
  return d.digits.substr(0, static_cast<std::size_t>(integerDigits)) + "." +
         d.digits.substr(static_cast<std::size_t>(integerDigits));
}

}  // namespace

ShortestDigits shortestDigits(double magnitude) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // to_chars writes "d[.ddd]e±XX".
  const std::size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // from_chars reads a minus sign but rejects a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), out.exponent);
  return out;
}

std::string doubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it prints
  // as "-0.0".
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";

  const double magnitude = std::fabs(value);
  const ShortestDigits digits = shortestDigits(magnitude);
  if (digits.exponent < -4 || magnitude > kLargestPlainWhole) return sign + exponential(digits);
  return sign + decimal(digits);
}

}  // namespace qel::platform
