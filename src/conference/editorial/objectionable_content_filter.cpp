#include "conference/editorial/objectionable_content_filter.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qel::conference {

namespace {

const icu::RegexPattern* tokenRegex() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(
        ObjectionableContentFilter::tokenPattern.data(),
        static_cast<std::int32_t>(ObjectionableContentFilter::tokenPattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  return pattern.get();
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

// User-perceived characters of `text`, at least one.
std::int32_t tokenCharacterCount(const icu::UnicodeString& text) {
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
template <class Character>
std::string collapsedRuns(const std::vector<Character>& characters) {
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

bool matchesLists(std::string_view candidate) {
  if (blockedWordSet().contains(candidate)) return true;
  return std::ranges::any_of(ObjectionableContentFilter::blockedStems(),
                             [&](std::string_view stem) { return candidate.starts_with(stem); });
}

bool isObjectionableCandidatePair(const std::string& normalized, const std::string& collapsed) {
  return matchesLists(normalized) || (collapsed != normalized && matchesLists(collapsed));
}

// A normalised token of ASCII only: letters, each byte a character.
bool isObjectionableNormalizedAscii(const std::string& normalized) {
  if (normalized.empty()) return false;
  if (!std::ranges::all_of(normalized, isAsciiLetter)) return false;  // a digit, "@" or "$"
  return isObjectionableCandidatePair(normalized, collapsedRuns(std::vector<char>(normalized.begin(), normalized.end())));
}

// The common case: a token of ASCII only folds to its lower case.
bool isObjectionableAscii(const icu::UnicodeString& token) {
  std::string normalized;
  normalized.reserve(static_cast<std::size_t>(token.length()));
  for (std::int32_t index = 0; index < token.length(); ++index) {
    auto unit = static_cast<char>(token.charAt(index));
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

bool isAsciiToken(const icu::UnicodeString& token) {
  for (std::int32_t index = 0; index < token.length(); ++index) {
    if (token.charAt(index) >= 0x80) return false;
  }
  return true;
}

bool isObjectionableToken(const icu::UnicodeString& token) {
  return isAsciiToken(token) ? isObjectionableAscii(token) : isObjectionableUnicode(token);
}

// Whether a token can be objectionable at all, without folding it: every
// entry starts with an ASCII letter, and a token whose first significant
// character belongs to a script other than Latin (or the shared Common and
// Inherited ones) never folds to one. Mixed-script text is mostly such
// tokens, and folding is the costly step.
bool mayBeObjectionable(const icu::UnicodeString& text, std::int32_t start, std::int32_t end) {
  for (auto index = start; index < end;) {
    const auto scalar = text.char32At(index);
    index += U16_LENGTH(scalar);
    if (isRemovedPunctuation(scalar)) continue;
    if (scalar < 0x80) return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z');
    UErrorCode status = U_ZERO_ERROR;
    const auto script = uscript_getScript(scalar, &status);
    return U_FAILURE(status) || script == USCRIPT_LATIN || script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
  }
  return false;
}

}  // namespace

std::string ObjectionableContentFilter::mask(std::string_view text) {
  if (text.empty()) return std::string(text);
  const auto* pattern = tokenRegex();
  if (!pattern) return std::string(text);
  const auto input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return std::string(text);

  std::vector<std::pair<std::int32_t, std::int32_t>> matches;
  while (matcher->find(status) && U_SUCCESS(status)) {
    matches.emplace_back(matcher->start(status), matcher->end(status));
  }
  // From the last match back: replacements change lengths after them only.
  std::optional<icu::UnicodeString> result;
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    const auto [start, end] = *match;
    if (!mayBeObjectionable(input, start, end)) continue;
    const auto token = input.tempSubStringBetween(start, end);
    if (!isObjectionableToken(token)) continue;
    if (!result) result = input;
    const auto stars = tokenCharacterCount(token);
    result->replace(start, end - start, icu::UnicodeString(stars, u'*', stars));
  }
  if (!result) return std::string(text);
  std::string masked;
  result->toUTF8String(masked);
  return masked;
}

bool ObjectionableContentFilter::isObjectionable(std::string_view token) {
  return isObjectionableToken(
      icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), static_cast<std::int32_t>(token.size()))));
}

bool ObjectionableContentFilter::containsObjectionableContent(std::string_view text) { return mask(text) != text; }

}  // namespace qel::conference
