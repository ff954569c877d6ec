/*
 * Checks the quoted and escaped form of a JSON string as it is appended to existing text, under
 * both slash settings.
 */
#include "platform/data/json_string_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::platform {
namespace {

std::string written(std::string_view text, JsonSlash slash) {
  std::string out = "x";  // appends, never replaces
  appendJsonString(out, text, slash);
  return out;
}

TEST(JsonStringEscape, TheSlashIsTheOneChoiceBetweenWriters) {
  const struct {
    // A std::string keeps its length, so the row that starts with a zero byte is passed whole.
    std::string text;
    std::string escaped;
    std::string plain;
  } cases[] = {
      {"a/b", R"(x"a\/b")", R"(x"a/b")"},
      {"\"\\\b\f\n\r\t", R"(x"\"\\\b\f\n\r\t")", R"(x"\"\\\b\f\n\r\t")"},
      {std::string("\0\x1f\x7f", 3), "x\"\\u0000\\u001f\x7f\"", "x\"\\u0000\\u001f\x7f\""},
      // No UTF-8 check here: bytes that are not UTF-8 pass unchanged.
      {"\xC0\x80", "x\"\xC0\x80\"", "x\"\xC0\x80\""},
  };
  // Just the first row differs between the settings.
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.text, JsonSlash::escaped), c.escaped) << c.escaped;
    EXPECT_EQ(written(c.text, JsonSlash::plain), c.plain) << c.plain;
  }
}

}  // namespace
}  // namespace qel::platform
