#include "contract/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace qel::native::transport_core::contract {

std::string shortestFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";

  // Shortest round-trip digits d.ddd and the power of ten of the first one.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int pointAt = exponent + 1;  // value = 0.<digits> x 10^pointAt
  if (pointAt >= length && pointAt <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(pointAt - length), '0');
    out += ".0";
  } else if (pointAt > 0 && pointAt <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(pointAt));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(pointAt));
  } else if (pointAt > -5 && pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(pointAt - 1);
  }
  return out;
}

}  // namespace qel::native::transport_core::contract
