/*
 * Lays out a double as text in one of four forms, chosen by where the decimal point falls among
 * its shortest digits.
 */
#include "contract/float_text.hpp"

#include <cmath>

#include "platform/data/double_text.hpp"

namespace qel::native::transport_core::contract {

std::string shortestFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit instead of a comparison with zero, so negative zero keeps its sign and gives "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";

  // The digits are the platform's; only their layout is the contract's own.
  const auto [digits, exponent] = platform::shortestDigits(magnitude);
  const int length = static_cast<int>(digits.size());
  // 30 has digits "3" and exponent 1, so pointAt is 2 and one zero is added: "30.0". 0.5 has
  // pointAt 0: "0.5". 1e16 has pointAt 17 and takes the exponent form.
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
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace qel::native::transport_core::contract
