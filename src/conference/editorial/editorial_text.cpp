#include "conference/editorial/editorial_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qel::conference {

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::int32_t offset = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    units += (scalar > 0xFFFF) ? 2 : 1;
  }
  return units;
}

bool hasUtf16LengthIn(std::string_view text, std::size_t first, std::size_t last) {
  // Four bytes make at least one unit, so a longer text needs no count.
  if (text.size() > last * 4) return false;
  const auto units = utf16Length(text);
  return units >= first && units <= last;
}

std::string lowercasedText(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

bool isUnicodeDecimalDigit(char32_t scalar) { return u_isdigit(static_cast<UChar32>(scalar)) != 0; }

}  // namespace qel::conference
