#include "conference/editorial/editorial_characters.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace qel::conference {

namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

bool isAscii(std::string_view text) {
  for (const char byte : text) {
    if (static_cast<std::uint8_t>(byte) >= 0x80) return false;
  }
  return true;
}

std::string nfcOf(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || isAscii(text)) return std::string(text);
  auto normalized = nfc->normalize(unicodeOf(text), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

// A fresh iterator per call: break iterators keep the text they walk.
std::unique_ptr<icu::BreakIterator> characterIterator() {
  UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<icu::BreakIterator> prototype(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!prototype) return nullptr;
  return std::unique_ptr<icu::BreakIterator>(prototype->clone());
}

}  // namespace

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty()) return boundaries;
  // Break positions come in UTF-16 units; the byte offset of each is found
  // by walking the UTF-8 text alongside.
  const auto unicode = unicodeOf(text);
  auto iterator = characterIterator();
  if (!iterator) return {0, text.size()};
  iterator->setText(unicode);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t byteOffset = 0;
  std::int32_t unitOffset = 0;
  for (auto boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) {
    while (unitOffset < boundary && byteOffset < length) {
      UChar32 scalar = 0;
      U8_NEXT(bytes, byteOffset, length, scalar);
      unitOffset += scalar >= 0 ? U16_LENGTH(scalar) : 1;
    }
    boundaries.push_back(static_cast<std::size_t>(byteOffset));
  }
  if (boundaries.back() != text.size()) boundaries.push_back(text.size());
  return boundaries;
}

std::size_t characterCount(std::string_view text) { return characterBoundaries(text).size() - 1; }

bool precedesInStringOrder(std::string_view left, std::string_view right) {
  if (isAscii(left) && isAscii(right)) return left < right;
  return nfcOf(left) < nfcOf(right);
}

bool equalIgnoringCase(std::string_view left, std::string_view right) {
  auto folded = [](std::string_view text) { return unicodeOf(nfcOf(text)).foldCase(U_FOLD_CASE_DEFAULT); };
  return folded(left) == folded(right);
}

bool containsControlOrFormatCharacter(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return true;
    const auto type = u_charType(scalar);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace qel::conference
