// Compact JSON with the members of every object in ascending order of their
// names: letters compared without regard to case, runs of digits by their
// numeric value, names equal under that comparison by exact character code.
// Strings escape the quote, the backslash, the solidus ("\/") and control
// characters; other bytes are written as they are.
//
// Thread note: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

// True when `a` sorts before `b` in the order above.
bool sortedJsonKeyLess(std::string_view a, std::string_view b);

// Absent when a number is not finite or a text is not valid UTF-8.
std::optional<std::string> writeSortedJson(const platform::Json& value);

}  // namespace qel::core
