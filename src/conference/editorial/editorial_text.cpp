#include "conference/editorial/editorial_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/whitespace_trim.hpp"

namespace qel::conference {

std::size_t utf16Length(std::string_view text) {
  // Valid UTF-8 has one lead byte per scalar, and a four-byte lead starts a
  // scalar outside the Basic Multilingual Plane. Counting bytes keeps this
  // at memory speed on the largest chat texts.
  std::size_t units = 0;
  for (const char byte : text) {
    const auto value = static_cast<std::uint8_t>(byte);
    units += (value & 0xC0) != 0x80;
    units += value >= 0xF0;
  }
  return units;
}

bool hasUtf16LengthIn(std::string_view text, std::size_t first, std::size_t last) {
  // Four bytes make at least one unit, so a longer text needs no count.
  if (text.size() > last * 4) return false;
  const auto units = utf16Length(text);
  return units >= first && units <= last;
}

std::string_view trimmedEditorialText(std::string_view text) {
  if (text.empty()) return text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t front = 0;
  UChar32 first = 0;
  U8_NEXT(bytes, front, length, first);
  std::int32_t back = length;
  UChar32 last = 0;
  U8_PREV(bytes, 0, back, last);
  // Invalid bytes are never white space; anything else goes the full way.
  if (first >= 0 && last >= 0 && !core::isWhitespaceOrNewline(static_cast<char32_t>(first)) &&
      !core::isWhitespaceOrNewline(static_cast<char32_t>(last))) {
    return text;
  }
  return core::trimmingWhitespaceAndNewlines(text);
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
