// Four-character codes ('420v', 'BGRA', ...) as the big-endian 32-bit values
// pixel formats and codec tags are named by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform {

using FourCharCode = std::uint32_t;

consteval FourCharCode fourCC(const char (&text)[5]) {
  return (FourCharCode(std::uint8_t(text[0])) << 24) | (FourCharCode(std::uint8_t(text[1])) << 16) |
         (FourCharCode(std::uint8_t(text[2])) << 8) | FourCharCode(std::uint8_t(text[3]));
}

// The four characters of a code, for logs ("420v"); non-printable bytes as '?'.
inline std::string fourCCText(FourCharCode code) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7f) text[static_cast<std::size_t>(i)] = static_cast<char>(c);
  }
  return text;
}

}  // namespace qel::platform
