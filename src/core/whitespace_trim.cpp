#include "core/whitespace_trim.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::core {

namespace {

struct DecodedScalar {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes one scalar at `at` strictly (no overlong forms, no surrogates,
// nothing above U+10FFFF). An invalid sequence reports length 1 so the caller
// steps over a single byte.
DecodedScalar decodeScalar(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  // Payload bits of the lead byte, sequence length and the smallest scalar
  // that needs that length (anything below is an overlong form).
  struct Form {
    std::uint8_t mask, pattern, payload;
    std::size_t length;
    char32_t minimum;
  };
  static constexpr Form forms[] = {
      {0xE0, 0xC0, 0x1F, 2, 0x80},
      {0xF0, 0xE0, 0x0F, 3, 0x800},
      {0xF8, 0xF0, 0x07, 4, 0x10000},
  };
  const Form* form = nullptr;
  for (const Form& candidate : forms) {
    if ((lead & candidate.mask) == candidate.pattern) form = &candidate;
  }
  if (form == nullptr) return {};
  const std::size_t length = form->length;
  char32_t value = lead & form->payload;
  const char32_t minimum = form->minimum;
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length, true};
}

}  // namespace

bool isWhitespaceOrNewline(char32_t scalar) {
  switch (scalar) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:  // TAB, LF, VT, FF, CR
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:  // line and paragraph separators
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return scalar >= 0x2000 && scalar <= 0x200A;  // en quad to hair space
  }
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  // One forward pass: remember where the first kept scalar starts and where
  // the last kept one ends.
  std::size_t first = text.size();
  std::size_t last = text.size();
  for (std::size_t at = 0; at < text.size();) {
    const DecodedScalar scalar = decodeScalar(text, at);
    if (!scalar.valid || !isWhitespaceOrNewline(scalar.value)) {
      if (first == text.size()) first = at;
      last = at + scalar.length;
    }
    at += scalar.length;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

}  // namespace qel::core
