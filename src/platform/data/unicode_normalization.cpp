/*
 * Turns UTF-8 text into NFC through ICU, by way of a UTF-16 copy, and compares texts in that form.
 * Validation comes first, so ill-formed input yields nothing.
 */
#include "platform/data/unicode_normalization.hpp"

#include <limits>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/data/utf8_validation.hpp"

namespace qel::platform {

std::optional<std::string> nfcNormalized(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  // ICU takes the length as a signed 32-bit count, which the cast below could not hold for a
  // longer text.
  if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
  // Most texts are already NFC (ASCII always is): skip the copy for them.
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls return at once when status already holds a failure, so an error from the check above
  // must not reach normalize.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto left = nfcNormalized(a);
  auto right = nfcNormalized(b);
  return left && right && *left == *right;
}

}  // namespace qel::platform
