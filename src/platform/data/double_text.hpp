// Doubles written the way the peer applications print them, so texts we
// build (logs, labels, reports, messages) read the same on both ends:
//   30.0            a whole number keeps ".0"
//   0.1, 1234.5678  the shortest digits that read back to the same double
//   1e-05, 1e+16    exponent form below 1e-4 and above 2^53 in magnitude,
//                   with a sign and at least two exponent digits
//   inf, -inf, nan  the non-finite values (NaN never carries a sign)
#pragma once

#include <string>

namespace qel::platform {

std::string doubleText(double value);

// The step every such text starts from: the shortest significant digits that
// read back to the same double, for a layout of the caller's own (the native
// transport core's contract JSON lays them out differently).
struct ShortestDigits {
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // the value is d.ddd × 10^exponent
};

// `magnitude` must be finite and greater than zero.
ShortestDigits shortestDigits(double magnitude);

}  // namespace qel::platform
