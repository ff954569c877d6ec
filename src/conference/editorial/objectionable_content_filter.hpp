// Masks offensive words in user-written text with asterisks, leaving every
// other character in place. Applied where text is sent and where it is
// received, restored or shown; it never refuses a text.
//
// A token is a run of letters, numbers, "@", "$", "*" and "'". A token is
// objectionable when, folded (case, accents, width) and stripped of "'" and
// "*", it is letters only and it or its collapsed form (runs of three or
// more equal characters made one) is a blocked word or begins with a
// blocked stem. Digits, "@" and "$" keep addresses and amounts unmasked.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::conference {

class ObjectionableContentFilter {
 public:
  ObjectionableContentFilter() = delete;

  // The tokens, in ICU regular expression syntax (general categories L and
  // N). `tokenRanges` finds exactly what it matches.
  static constexpr std::string_view tokenPattern = "[\\p{L}\\p{N}@$*']+";

  // The tokens of `units` as [start, end) in UTF-16 units, in order. An
  // unpaired surrogate belongs to no token.
  static std::vector<std::pair<std::int32_t, std::int32_t>> tokenRanges(std::u16string_view units);

  // Each objectionable token replaced by one "*" per user-perceived
  // character it has. Text with nothing to mask comes back byte for byte.
  static std::string mask(std::string_view text);
  // The test mask applies to one token.
  static bool isObjectionable(std::string_view token);
  static bool containsObjectionableContent(std::string_view text);

  // Whole words (lower-case ASCII, 3 to 8 letters) and stems (4 to 10
  // letters, matched as a word's beginning); no word begins with a stem.
  static std::span<const std::string_view> blockedWords();
  static std::span<const std::string_view> blockedStems();
};

}  // namespace qel::conference
