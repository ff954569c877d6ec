// Base64 with the standard alphabet (RFC 4648 section 4), "=" padding and no
// line breaks.
//
// Decoding is strict because the texts come from peers and the service:
// a character outside the alphabet, white space, missing or misplaced
// padding, or a length that is not a multiple of four refuses the whole
// text. Unused low bits of the last group are ignored, as common decoders do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

std::string base64Encode(std::span<const std::uint8_t> bytes);

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace qel::platform
