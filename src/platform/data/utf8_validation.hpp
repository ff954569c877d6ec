// UTF-8 well-formedness (Unicode 15, table 3-7): no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::platform {

bool isValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// for each maximal ill-formed subpart (the W3C/Unicode practice), so text
// from outside (a device's name) can be shown and stored safely.
std::string repairUtf8(std::string_view text);

}  // namespace qel::platform
