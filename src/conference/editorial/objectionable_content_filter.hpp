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

#include <span>
#include <string>
#include <string_view>

namespace qel::conference {

class ObjectionableContentFilter {
 public:
  ObjectionableContentFilter() = delete;

  // ICU regular expression syntax, compiled once without options.
  static constexpr std::string_view tokenPattern = "[\\p{L}\\p{N}@$*']+";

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
