// The one writer of JSON text whose bytes are fixed: the stream description
// (read byte for byte by the peer applications), the bench trace, the
// automation replies and the colour profile a host publishes to its room.
//   - one of two layouts:
//       compact   no white space at all;
//       indented  the peers' pretty-printing encoder's: each member and
//                 element on a line of its own, indented two spaces a
//                 level, " : " between name and value, and an empty object
//                 or array written open across a blank line ("{\n\n}");
//   - object members sorted by name, in one of two orders:
//       bytes    plain byte order of the UTF-8 names (the description's,
//                and nlohmann's own);
//       natural  letters compared without regard to case, runs of ASCII
//                digits by their numeric value, names equal under that
//                comparison by code point ("preEncodeSenderDrops" before
//                "preEncodeSendLoopDrops", "k2" before "k10");
//   - strings escape '"', '\\' and '/' ("\/"), \b \f \n \r \t, the other
//     controls as "\u00xx" (lower-case hex); everything else is raw UTF-8;
//   - integers in decimal; doubles as their shortest round-trip digits, a
//     whole value without ".0" (30.0 is written "30", but -0.0 keeps its
//     fraction so its sign survives reading), the exponent form below 1e-4
//     and above 2^53 ("1e-05", "1e+16").
// A non-finite double, text that is not UTF-8 or nesting deeper than 512
// levels cannot be written: the result is then empty. nlohmann's own dump
// writes NaN as null and "/" unescaped, which is why this writer exists.
//
// Thread note: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::platform {

enum class JsonKeyOrder : std::uint8_t { bytes, natural };
enum class JsonLayout : std::uint8_t { compact, indented };

// True when `a` sorts before `b` in the natural order above.
bool naturalJsonKeyLess(std::string_view a, std::string_view b);

std::optional<std::string> writeSortedJson(const Json& value, JsonKeyOrder order,
                                           JsonLayout layout = JsonLayout::compact);

}  // namespace qel::platform
