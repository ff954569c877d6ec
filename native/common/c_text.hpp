// Texts crossing the C interface of the native libraries.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/native_error.hpp"

namespace qel::native {

// An owned copy of a NUL-terminated UTF-8 text from the caller.
// Errors: "null string pointer", "string is not valid UTF-8".
std::expected<std::string, NativeError> readCText(const char* text);

// The text as a callback receives it: a NUL-terminated copy (use c_str()).
// A text holding a NUL byte would arrive cut short, so `fallback` is handed
// over instead.
std::string callbackText(std::string_view text, const char* fallback);

}  // namespace qel::native
