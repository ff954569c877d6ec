#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conference/editorial/objectionable_content_filter.hpp"

namespace qel::conference {
namespace {

using Filter = ObjectionableContentFilter;

std::string word(std::size_t index = 0) { return std::string(Filter::blockedWords()[index]); }
std::string stem(std::size_t index = 0) { return std::string(Filter::blockedStems()[index]); }
std::string stars(std::size_t count) { return std::string(count, '*'); }

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  return text;
}

// Full-width forms of ASCII lower-case letters (U+FF41...).
std::string fullWidth(std::string_view text) {
  icu::UnicodeString wide;
  for (const char letter : text) wide.append(static_cast<UChar32>(0xFF41 + (letter - 'a')));
  std::string result;
  wide.toUTF8String(result);
  return result;
}

// The first letter given an acute accent, precomposed (NFC) or decomposed.
std::string accented(std::string_view text, bool decomposed) {
  auto unicode = icu::UnicodeString::fromUTF8(std::string(text.substr(0, 1)) + "\u0301" + std::string(text.substr(1)));
  UErrorCode status = U_ZERO_ERROR;
  if (!decomposed) unicode = icu::Normalizer2::getNFCInstance(status)->normalize(unicode, status);
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

TEST(ObjectionableContentFilter, ListsHaveTheirShape) {
  const auto words = Filter::blockedWords();
  const auto stems = Filter::blockedStems();
  EXPECT_EQ(words.size(), 44u);
  EXPECT_EQ(stems.size(), 13u);
  EXPECT_EQ(std::set(words.begin(), words.end()).size(), words.size());
  EXPECT_EQ(std::set(stems.begin(), stems.end()).size(), stems.size());
  const auto lowerAscii = [](std::string_view entry) {
    return std::ranges::all_of(entry, [](char c) { return c >= 'a' && c <= 'z'; });
  };
  for (const auto entry : words) {
    EXPECT_TRUE(lowerAscii(entry) && entry.size() >= 3 && entry.size() <= 8) << entry;
    for (const auto prefix : stems) EXPECT_FALSE(entry.starts_with(prefix)) << entry << " begins with " << prefix;
  }
  for (const auto entry : stems) EXPECT_TRUE(lowerAscii(entry) && entry.size() >= 4 && entry.size() <= 10) << entry;
}

// `text` with each `from` written as `to`, and the character count after.
std::pair<std::string, std::size_t> respelled(std::string text, std::string_view from, std::string_view to) {
  std::size_t characters = text.size();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    characters -= from.size() - 1;
  }
  return {text, characters};
}

TEST(ObjectionableContentFilter, MasksEachObjectionableTokenAndNothingElse) {
  const auto w = word();
  const auto s = stem();
  const auto sharpWord = std::ranges::find_if(Filter::blockedWords(), [](auto e) { return e.find("ss") != e.npos; });
  const auto longWord = std::ranges::find_if(Filter::blockedWords(), [](auto e) { return e.find('s') != e.npos; });
  ASSERT_NE(sharpWord, Filter::blockedWords().end());
  ASSERT_NE(longWord, Filter::blockedWords().end());
  const auto [withSharpS, withSharpSCharacters] = respelled(std::string(*sharpWord), "ss", "\u00DF");
  const auto [withLongS, withLongSCharacters] = respelled(std::string(*longWord), "s", "\u017F");
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  ,.;!? -- \n", "  ,.;!? -- \n"},
      {"good, " + w + " day", "good, " + stars(w.size()) + " day"},
      {upper(w), stars(w.size())},
      {accented(w, false), stars(w.size())},
      {fullWidth(w), stars(w.size())},
      {"*" + w + "*", stars(w.size() + 2)},
      {"'" + w + "'", stars(w.size() + 2)},
      {w.substr(0, 1) + w.substr(0, 1) + w.substr(0, 1) + w.substr(1), stars(w.size() + 2)},
      {s + "xyz!", stars(s.size() + 3) + "!"},
      {"xyz" + s, "xyz" + s},
      {w + "1 1" + w + " " + w + "@example.com $" + w, w + "1 1" + w + " " + w + "@example.com $" + w},
      {w + "\u2019s", stars(w.size()) + "\u2019s"},
      {"x" + w + "\u2019s", "x" + w + "\u2019s"},
      {w + " \U0001F600 " + w, stars(w.size()) + " \U0001F600 " + stars(w.size())},
      // Full case folding and compatibility forms: "ß" folds to "ss", the
      // long s to "s" (each one character, one asterisk).
      {withSharpS, stars(withSharpSCharacters)},
      {withLongS, stars(withLongSCharacters)},
      // Bytes that are no UTF-8 stay as they were around a masked word.
      {"\xFF " + w + " \xC3", "\xFF " + stars(w.size()) + " \xC3"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Filter::mask(test.input), test.expected) << test.input;
    EXPECT_EQ(Filter::containsObjectionableContent(test.input), test.input != test.expected) << test.input;
    EXPECT_EQ(Filter::mask(test.expected), test.expected) << "masking twice changes " << test.expected;
  }
}

TEST(ObjectionableContentFilter, CollapsesRunsButNotAWordsOwnDoubleLetter) {
  // A word with a double letter whose collapsed form is no entry either.
  const auto words = Filter::blockedWords();
  const auto doubled = std::ranges::find_if(
      words, [](std::string_view entry) { return std::ranges::adjacent_find(entry) != entry.end(); });
  ASSERT_NE(doubled, words.end());
  std::string tripled(*doubled);
  const auto at = static_cast<std::size_t>(std::ranges::adjacent_find(tripled) - tripled.begin());
  tripled.insert(at, 1, tripled[at]);
  EXPECT_FALSE(Filter::isObjectionable(tripled)) << tripled;
  EXPECT_EQ(Filter::mask(tripled), tripled);
  EXPECT_TRUE(Filter::isObjectionable(*doubled));
}

TEST(ObjectionableContentFilter, DecomposedAccentSplitsTheToken) {
  // The combining mark is no token character: the pieces on either side are
  // tested on their own and the mark stays.
  const auto w = word();
  const auto text = accented(w, true);
  const auto masked = Filter::mask(text);
  EXPECT_NE(masked.find("\u0301"), std::string::npos);
  EXPECT_EQ(masked, Filter::mask(w.substr(0, 1)) + "\u0301" + Filter::mask(w.substr(1)));
}

TEST(ObjectionableContentFilter, TokensOfOtherScriptsNeverFoldToLatinLetters) {
  // mask skips tokens whose first character belongs to a script other than
  // Latin, Common or Inherited without folding them; that is sound only if
  // no such letter or number folds to something that begins with an ASCII
  // letter.
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfkd = icu::Normalizer2::getNFKDInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (UChar32 scalar = 0x80; scalar <= 0x10FFFF; ++scalar) {
    const auto category = U_GET_GC_MASK(scalar);
    if ((category & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    const auto script = uscript_getScript(scalar, &status);
    if (script == USCRIPT_LATIN || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    auto folded = nfkd->normalize(icu::UnicodeString(scalar), status);
    folded.foldCase(U_FOLD_CASE_DEFAULT).toLower(icu::Locale::getRoot());
    for (std::int32_t index = 0; index < folded.length(); ++index) {
      const auto unit = folded.charAt(index);
      if (u_charType(unit) == U_NON_SPACING_MARK) continue;
      ASSERT_FALSE(unit >= u'a' && unit <= u'z') << std::hex << scalar;
      break;
    }
  }
}

}  // namespace
}  // namespace qel::conference

namespace qel::conference {
namespace {

// The tokens as the documented regular expression finds them.
std::vector<std::pair<std::int32_t, std::int32_t>> regexTokenRanges(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto source = icu::UnicodeString::fromUTF8(std::string(Filter::tokenPattern));
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(source, 0, status));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  while (matcher->find(status) && U_SUCCESS(status)) ranges.emplace_back(matcher->start(status), matcher->end(status));
  EXPECT_TRUE(U_SUCCESS(status));
  return ranges;
}

TEST(ObjectionableContentFilter, TokensAreWhatTheRegularExpressionMatches) {
  // Letters of every case and script, numbers of every kind (decimal, Roman,
  // superscript), letters beyond the basic plane, combining and enclosing
  // marks, emoji, spaces, the four signs and unpaired surrogates.
  const std::vector<UChar32> pool{
      'a',     'Z',     '7',     '@',     '$',     '*',     '\'',    '-',     ' ',     '.',    0x00E9, 0x0301,
      0x20DD,  0x0410,  0x05D0,  0x0627,  0x0661,  0x0915,  0x093F,  0x0E01,  0x3042,  0x4E00, 0xAC00, 0x2160,
      0x00B2,  0x2070,  0xFF21,  0xFF10,  0x02B0,  0x1D400, 0x1F600, 0x10400, 0x200B,  0x00A0, 0x2019, 0xFE0F,
      0xD800,  0xDC00,  0x1F1EB, 0x0000};
  std::mt19937 random(20261215);
  for (int round = 0; round < 2000; ++round) {
    icu::UnicodeString text;
    const auto length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int index = 0; index < length; ++index) {
      text.append(pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)]);
    }
    const std::u16string_view units(text.getBuffer(), static_cast<std::size_t>(text.length()));
    ASSERT_EQ(Filter::tokenRanges(units), regexTokenRanges(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace qel::conference
