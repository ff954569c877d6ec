// Writing the side-channel messages' JSON. Internal to the colour module.
//
// The JSON writer would print a non-finite number as null and cannot print
// text that is not UTF-8; either would make a message that no receiver can
// decode, so writing fails instead, naming the member.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::color::detail {

// Compact JSON bytes of `value`. Errors: dataCorrupted at the first member
// holding a non-finite number, or at the root when some text is not UTF-8.
std::expected<std::vector<std::uint8_t>, platform::JsonError> encodeSideChannelJson(const platform::Json& value);

}  // namespace qel::color::detail
