#include "conference/editorial/objectionable_content_filter.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qel::conference {

namespace {

// A letter, a number or one of "@$*'". The general categories are what a
// regular expression's \p{L} and \p{N} test; scanning by hand spares
// every message a regular-expression match.
bool isTokenScalar(UChar32 scalar) {
  if (scalar < 0x80) {
    return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') || (scalar >= '0' && scalar <= '9') ||
           scalar == '@' || scalar == '$' || scalar == '*' || scalar == '\'';
  }
  return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

const std::unordered_set<std::string_view>& blockedWordSet() {
  static const std::unordered_set<std::string_view> words(ObjectionableContentFilter::blockedWords().begin(),
                                                          ObjectionableContentFilter::blockedWords().end());
  return words;
}

std::unique_ptr<icu::BreakIterator> tokenCharacterIterator() {
  UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<icu::BreakIterator> prototype(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  return prototype ? std::unique_ptr<icu::BreakIterator>(prototype->clone()) : nullptr;
}

// User-perceived characters of `token`, at least one. A token of ASCII only
// (letters, digits and four signs) has one per unit.
std::int32_t tokenCharacterCount(std::u16string_view token) {
  const auto length = static_cast<std::int32_t>(token.size());
  if (std::ranges::all_of(token, [](char16_t unit) { return unit < 0x80; })) return std::max(length, 1);
  const icu::UnicodeString text(false, token.data(), length);
  auto iterator = tokenCharacterIterator();
  if (!iterator) return std::max(text.countChar32(), 1);
  iterator->setText(text);
  std::int32_t count = 0;
  while (iterator->next() != icu::BreakIterator::DONE) ++count;
  return std::max(count, 1);
}

bool isRemovedPunctuation(UChar32 scalar) { return scalar == u'\'' || scalar == u'*'; }

bool isAsciiLetter(char byte) { return byte >= 'a' && byte <= 'z'; }

// Case, accent and width folding without a locale: compatibility
// decomposition (full-width letters become ASCII), nonspacing marks removed,
// full case folding, then the root locale's lower case.
icu::UnicodeString folded(const icu::UnicodeString& token) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return token;
  const auto decomposed = nfkd->normalize(token, status);
  if (U_FAILURE(status)) return token;
  icu::UnicodeString result;
  for (std::int32_t index = 0; index < decomposed.length();) {
    const auto scalar = decomposed.char32At(index);
    if (u_charType(scalar) != U_NON_SPACING_MARK) result.append(scalar);
    index += U16_LENGTH(scalar);
  }
  result.foldCase(U_FOLD_CASE_DEFAULT);
  result.toLower(icu::Locale::getRoot());
  return result;
}

// Runs of three or more equal characters made one; shorter runs kept.
template <class Characters>
std::string collapsedRuns(const Characters& characters) {
  std::string collapsed;
  for (std::size_t start = 0; start < characters.size();) {
    auto end = start + 1;
    while (end < characters.size() && characters[end] == characters[start]) ++end;
    const auto kept = end - start >= 3 ? 1 : end - start;
    for (std::size_t copy = 0; copy < kept; ++copy) collapsed += characters[start];
    start = end;
  }
  return collapsed;
}

bool hasRunOfThree(std::string_view text) {
  for (std::size_t index = 2; index < text.size(); ++index) {
    if (text[index] == text[index - 1] && text[index] == text[index - 2]) return true;
  }
  return false;
}

// Every entry's first three letters, as a bit per three-letter prefix: most
// tokens are turned away by one look-up.
const std::vector<bool>& entryPrefixes() {
  static const std::vector<bool> prefixes = [] {
    std::vector<bool> bits(26 * 26 * 26, false);
    const auto add = [&](std::string_view entry) {
      bits[static_cast<std::size_t>(((entry[0] - 'a') * 26 + (entry[1] - 'a')) * 26 + (entry[2] - 'a'))] = true;
    };
    for (const auto entry : ObjectionableContentFilter::blockedWords()) add(entry);
    for (const auto entry : ObjectionableContentFilter::blockedStems()) add(entry);
    return bits;
  }();
  return prefixes;
}

// `candidate` holds lower-case ASCII letters only.
bool matchesLists(std::string_view candidate) {
  if (candidate.size() < 3) return false;
  const auto prefix =
      static_cast<std::size_t>(((candidate[0] - 'a') * 26 + (candidate[1] - 'a')) * 26 + (candidate[2] - 'a'));
  if (!entryPrefixes()[prefix]) return false;
  if (blockedWordSet().contains(candidate)) return true;
  return std::ranges::any_of(ObjectionableContentFilter::blockedStems(),
                             [&](std::string_view stem) { return candidate.starts_with(stem); });
}

// A candidate with other characters than ASCII letters can still begin
// with a stem.
bool matchesStems(std::string_view candidate) {
  return std::ranges::any_of(ObjectionableContentFilter::blockedStems(),
                             [&](std::string_view stem) { return candidate.starts_with(stem); });
}

// Candidates of a token that has characters beyond ASCII: no whole word can
// equal them.
bool isObjectionableCandidatePair(const std::string& normalized, const std::string& collapsed) {
  return matchesStems(normalized) || matchesStems(collapsed);
}

// A normalised token of ASCII only: letters, each byte a character.
bool isObjectionableNormalizedAscii(const std::string& normalized) {
  if (normalized.empty()) return false;
  if (!std::ranges::all_of(normalized, isAsciiLetter)) return false;  // a digit, "@" or "$"
  if (matchesLists(normalized)) return true;
  return hasRunOfThree(normalized) && matchesLists(collapsedRuns(std::string_view(normalized)));
}

// The common case: a token of ASCII only folds to its lower case.
bool isObjectionableAscii(std::u16string_view token) {
  std::string normalized;
  normalized.reserve(token.size());
  for (const auto wide : token) {
    auto unit = static_cast<char>(wide);
    if (unit == '\'' || unit == '*') continue;
    if (unit >= 'A' && unit <= 'Z') unit = static_cast<char>(unit - 'A' + 'a');
    normalized += unit;
  }
  return isObjectionableNormalizedAscii(normalized);
}

bool isObjectionableUnicode(const icu::UnicodeString& token) {
  auto normalized = folded(token);
  normalized.findAndReplace(icu::UnicodeString(u'\''), icu::UnicodeString());
  normalized.findAndReplace(icu::UnicodeString(u'*'), icu::UnicodeString());
  if (normalized.isEmpty()) return false;
  std::string text;
  normalized.toUTF8String(text);
  // Accented Latin words mostly fold to ASCII.
  if (std::ranges::all_of(text, [](char byte) { return static_cast<std::uint8_t>(byte) < 0x80; })) {
    return isObjectionableNormalizedAscii(text);
  }
  // Whole characters: a letter with a spacing mark is one character and is
  // a letter when its first scalar is.
  auto iterator = tokenCharacterIterator();
  if (!iterator) return false;
  iterator->setText(normalized);
  std::vector<std::string> characters;
  std::int32_t start = 0;
  for (auto end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    if (!u_hasBinaryProperty(normalized.char32At(start), UCHAR_ALPHABETIC)) return false;
    std::string character;
    normalized.tempSubStringBetween(start, end).toUTF8String(character);
    characters.push_back(std::move(character));
  }
  return isObjectionableCandidatePair(text, collapsedRuns(characters));
}

bool isAsciiToken(std::u16string_view token) {
  return std::ranges::all_of(token, [](char16_t unit) { return unit < 0x80; });
}

// Latin letters up to U+024F (Basic Latin to Latin Extended-B).
constexpr UChar kLatinTableEnd = 0x250;

// The folds of those letters, one by one. Each decomposes to characters of
// combining class 0 and nonspacing marks, which folding removes, and case
// folding and the root locale's lower case need no context once folded
// (the final sigma is already folded), so a token of them folds to its
// letters' folds in a row.
const std::array<std::string, kLatinTableEnd>& latinFolds() {
  static const auto table = [] {
    std::array<std::string, kLatinTableEnd> folds;
    for (UChar scalar = 0; scalar < kLatinTableEnd; ++scalar) {
      folded(icu::UnicodeString(scalar)).toUTF8String(folds[scalar]);
    }
    return folds;
  }();
  return table;
}

// An accented Latin word without ICU's per-token work; a fold that leaves
// ASCII (few do) takes the full road.
std::optional<bool> isObjectionableLatin(std::u16string_view token) {
  std::string normalized;
  for (const auto unit : token) {
    if (unit >= kLatinTableEnd) return std::nullopt;
    if (unit == u'\'' || unit == u'*') continue;
    normalized += latinFolds()[unit];
  }
  if (!std::ranges::all_of(normalized, [](char byte) { return static_cast<std::uint8_t>(byte) < 0x80; })) {
    return std::nullopt;
  }
  return isObjectionableNormalizedAscii(normalized);
}

bool isObjectionableToken(std::u16string_view token) {
  if (isAsciiToken(token)) return isObjectionableAscii(token);
  if (const auto latin = isObjectionableLatin(token)) return *latin;
  return isObjectionableUnicode(icu::UnicodeString(false, token.data(), static_cast<std::int32_t>(token.size())));
}

// Whether a token can be objectionable at all, without folding it: every
// entry starts with an ASCII letter, and a token whose first significant
// character belongs to a script other than Latin (or the shared Common and
// Inherited ones) never folds to one. Mixed-script text is mostly such
// tokens, and folding is the costly step.
bool mayBeObjectionable(std::u16string_view token) {
  const auto length = static_cast<std::int32_t>(token.size());
  for (std::int32_t index = 0; index < length;) {
    UChar32 scalar = 0;
    U16_NEXT(token.data(), index, length, scalar);
    if (isRemovedPunctuation(scalar)) continue;
    if (scalar < 0x80) return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z');
    UErrorCode status = U_ZERO_ERROR;
    const auto script = uscript_getScript(scalar, &status);
    return U_FAILURE(status) || script == USCRIPT_LATIN || script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
  }
  return false;
}

// `text` with each replaced range (in UTF-16 units, ascending) made
// asterisks; every byte outside them is copied as it was.
template <class Replacements>
std::string splicedStars(std::string_view text, const Replacements& replacements) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t byteOffset = 0;
  std::int32_t unitOffset = 0;
  const auto advanceTo = [&](std::int32_t unit) {
    while (unitOffset < unit && byteOffset < length) {
      UChar32 scalar = 0;
      U8_NEXT(bytes, byteOffset, length, scalar);
      // An invalid sequence was read as one U+FFFD.
      unitOffset += scalar >= 0 ? U16_LENGTH(scalar) : 1;
    }
  };
  std::string masked;
  masked.reserve(text.size());
  std::int32_t copied = 0;
  for (const auto& replacement : replacements) {
    advanceTo(replacement.start);
    masked.append(text.substr(static_cast<std::size_t>(copied), static_cast<std::size_t>(byteOffset - copied)));
    masked.append(static_cast<std::size_t>(replacement.stars), '*');
    advanceTo(replacement.end);
    copied = byteOffset;
  }
  masked.append(text.substr(static_cast<std::size_t>(copied)));
  return masked;
}

}  // namespace

std::vector<std::pair<std::int32_t, std::int32_t>> ObjectionableContentFilter::tokenRanges(std::u16string_view units) {
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  const auto length = static_cast<std::int32_t>(units.size());
  std::int32_t index = 0;
  while (index < length) {
    const auto start = index;
    UChar32 scalar = 0;
    U16_NEXT(units.data(), index, length, scalar);
    if (!isTokenScalar(scalar)) continue;
    auto end = index;
    while (end < length) {
      auto next = end;
      U16_NEXT(units.data(), next, length, scalar);
      if (!isTokenScalar(scalar)) break;
      end = next;
    }
    ranges.emplace_back(start, end);
    index = end;
  }
  return ranges;
}

std::string ObjectionableContentFilter::mask(std::string_view text) {
  if (text.empty()) return std::string(text);
  const auto input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const std::u16string_view units(input.getBuffer(), static_cast<std::size_t>(input.length()));

  // Each token is taken from the input, so one replacement never changes
  // what another token reads.
  struct Replacement {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t stars = 0;
  };
  std::vector<Replacement> replacements;
  for (const auto& [start, end] : tokenRanges(units)) {
    const auto token = units.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (!mayBeObjectionable(token) || !isObjectionableToken(token)) continue;
    replacements.push_back({start, end, tokenCharacterCount(token)});
  }
  if (replacements.empty()) return std::string(text);
  return splicedStars(text, replacements);
}

bool ObjectionableContentFilter::isObjectionable(std::string_view token) {
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), static_cast<std::int32_t>(token.size())));
  return isObjectionableToken(std::u16string_view(unicode.getBuffer(), static_cast<std::size_t>(unicode.length())));
}

bool ObjectionableContentFilter::containsObjectionableContent(std::string_view text) { return mask(text) != text; }

}  // namespace qel::conference
