// What may go into a request's header lines (RFC 9110 section 5): a header's
// name and a method are tokens; a value holds no control character. A line
// break in a value would end its header early and let the rest of the value
// add headers of its own; a NUL cuts the line where C strings end. Tab, which
// a value may carry, is refused with the other control characters: no header
// of ours holds one. Bytes from 0x80 up pass (a value's obs-text).
#pragma once

#include <string_view>

namespace qel::platform {

// Letters, digits and !#$%&'*+-.^_`|~, at least one.
bool isHttpToken(std::string_view text);

// No byte below 0x20 and no 0x7F (DEL); empty is safe.
bool isSafeHttpHeaderValue(std::string_view value);

}  // namespace qel::platform
