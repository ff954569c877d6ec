// Floating values as text: the shortest digits that read back to the same
// double, laid out the way the contract's JSON writes them ("30.0", "0.5",
// "1e300", "1.8446744073709552e19"). A whole number keeps ".0" so the text
// still says it is a floating value; exponents are used only outside 1e-5 to
// 1e16. Not finite: "NaN", "inf", "-inf" (the writer puts null instead).
// The digits come from platform::shortestDigits, the same as
// platform::doubleText's; the layout differs from doubleText's ("1e16"
// against "1e+16", "0.00001" against "1e-05", "NaN" against "nan"), so it
// stays here.
//
// Thread note: pure function.
#pragma once

#include <string>

namespace qel::native::transport_core::contract {

std::string shortestFloatText(double value);

}  // namespace qel::native::transport_core::contract
