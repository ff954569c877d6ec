// SHA-256 digests of byte strings (GnuTLS underneath).
//
//   const std::string hex = platform::sha256Hex(text);  // 64 lower-case digits
//
// Thread note: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace qel::platform
