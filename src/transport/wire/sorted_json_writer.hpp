// Writes JSON text the way the peer applications' JSON encoder does, so the
// stream description we send reads byte for byte like theirs:
//   - no white space; object keys in byte order (what nlohmann keeps, and
//     for the description's keys the same order the peers' sorted writer
//     gives);
//   - strings escape '"', '\\' and '/' ("\/"), \b \f \n \r \t, the other
//     controls as "\u00xx" (lower-case hex); everything else is raw UTF-8;
//   - integers in decimal; doubles as their shortest round-trip digits, a
//     whole value without ".0" (30.0 is written "30", but -0.0 keeps its
//     fraction so its sign survives reading), the exponent form
//     below 1e-4 and above 2^53 ("1e-05", "1e+16").
// A non-finite double or text that is not UTF-8 cannot be written: the
// result is then empty. nlohmann's own dump writes NaN as null and "/"
// unescaped, which is why this writer exists.
//
// Thread note: a pure function.
#pragma once

#include <optional>
#include <string>

#include "platform/data/json.hpp"

namespace qel::transport {

std::optional<std::string> writeSortedJson(const platform::Json& value);

}  // namespace qel::transport
