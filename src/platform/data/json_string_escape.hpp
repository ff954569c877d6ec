// JSON string literals as the wire writers put them: the quote, the
// backslash, \b \f \n \r \t escaped, the other control bytes as "\u00xx"
// (lower-case hex), every other byte as it is. The one choice writers differ
// on is the slash: the sorted writer escapes it ("\/") as the peer
// applications' encoder does, the native transport core's contract writer
// leaves it plain.
//
// No UTF-8 check: a writer that must refuse bad text checks it first.
//
// Thread note: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform {

enum class JsonSlash : std::uint8_t { escaped, plain };

// Appends `text` in double quotes.
void appendJsonString(std::string& out, std::string_view text, JsonSlash slash);

}  // namespace qel::platform
