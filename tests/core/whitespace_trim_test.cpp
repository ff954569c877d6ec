#include "core/whitespace_trim.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qel::core {
namespace {

struct TrimCase {
  std::string_view input;
  std::string_view expected;
};

TEST(WhitespaceTrim, RemovesUnicodeSpacesAndLineBreaksAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {"Ana", "Ana"},
      {"  Ana  ", "Ana"},
      {"\t\r\n\v\fAna\n", "Ana"},
      {"   ", ""},
      {"\n\r\n", ""},
      {"A n a", "A n a"},  // inner spaces stay
      {"\xC2\x85"
       "Ana"
       "\xC2\xA0",
       "Ana"},  // NEL, no-break space
      {"\xE2\x80\xA8"
       "Ana"
       "\xE2\x80\xA9",
       "Ana"},  // line and paragraph separators
      {"\xE3\x80\x80"
       "Ana"
       "\xE2\x80\x8A\xE2\x80\xAF",
       "Ana"},                           // ideographic, hair, narrow no-break
      {"\xE1\x9A\x80\xE2\x81\x9F", ""},  // ogham space mark, medium mathematical space
      {"\xE2\x80\x8B"
       "Ana",
       "\xE2\x80\x8B"
       "Ana"},                     // zero-width space is no white space
      {" \xC3\xA9 ", "\xC3\xA9"},  // é kept whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.expected) << "input: " << std::string(c.input);
  }
}

TEST(WhitespaceTrim, InvalidUtf8IsKeptAndNeverReadPastTheEnd) {
  const TrimCase cases[] = {
      {" \xFF ", "\xFF"},
      {"\xC2", "\xC2"},                          // truncated two-byte sequence
      {" \xE2\x80", "\xE2\x80"},                 // truncated three-byte sequence
      {"\xC0\xA0 ", "\xC0\xA0"},                 // overlong form of a space is not a space
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so AddressSanitizer sees any read past the end.
    const std::vector<char> owned(c.input.begin(), c.input.end());
    EXPECT_EQ(trimmingWhitespaceAndNewlines(std::string_view(owned.data(), owned.size())), c.expected);
  }
}

}  // namespace
}  // namespace qel::core
