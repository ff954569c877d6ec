#include "platform/data/utf8_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qel::platform {
namespace {

TEST(Utf8Validation, AcceptsWellFormedText) {
  for (std::string_view text :
       {"", "plain ASCII long enough for the eight-byte step", "caf\xC3\xA9", "\xE2\x80\xA8", "\xEF\xBB\xBF",
        "\xF0\x9F\x8E\xA5 clapper", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF"}) {
    EXPECT_TRUE(isValidUtf8(text)) << text;
  }
  EXPECT_TRUE(isValidUtf8(std::string_view("nul\0inside", 10)));
}

TEST(Utf8Validation, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    const char* why;
  };
  const Case cases[] = {
      {"\x80", "stray continuation"},
      {"abcdefgh\xBF", "stray continuation after the fast path"},
      {"\xC3", "truncated two-byte sequence"},
      {"\xE2\x80", "truncated three-byte sequence"},
      {"\xF0\x9F\x8E", "truncated four-byte sequence"},
      {"\xC0\xAF", "overlong slash"},
      {"\xC1\xBF", "overlong two-byte"},
      {"\xE0\x9F\xBF", "overlong three-byte"},
      {"\xF0\x8F\xBF\xBF", "overlong four-byte"},
      {"\xED\xA0\x80", "surrogate"},
      {"\xF4\x90\x80\x80", "above U+10FFFF"},
      {"\xF5\x80\x80\x80", "lead byte F5"},
      {"\xFF", "lead byte FF"},
      {"\xC3\x28", "continuation missing"},
      {"1234567\xC3", "truncated at the end of a word"},
  };
  for (const auto& [text, why] : cases) EXPECT_FALSE(isValidUtf8(text)) << why;
}

}  // namespace
}  // namespace qel::platform

TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Card \xC3\xA9", "Card \xC3\xA9"},                          // already valid: unchanged
      {"a\xFF" "b", "a" + fffd + "b"},                             // impossible byte
      {"\x80\x80", fffd + fffd},                                   // stray continuations
      {"\xE2\x82", fffd},                                          // truncated at the end
      {"\xE2\x82" "x", fffd + "x"},                                // truncated in the middle
      {"\xC0\xAF", fffd + fffd},                                   // overlong lead
      {"\xED\xA0\x80", fffd + fffd + fffd},                        // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},             // above U+10FFFF
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string repaired = qel::platform::repairUtf8(c.in);
    EXPECT_EQ(repaired, c.out) << c.in;
    EXPECT_TRUE(qel::platform::isValidUtf8(repaired));
  }
}
