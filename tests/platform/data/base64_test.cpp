#include "platform/data/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/data/random.hpp"

namespace qel::platform {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64, StandardAlphabetNotUrlSafe) {
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(high), "+/+/");
  EXPECT_EQ(base64Decode("+/+/"), high);
  EXPECT_FALSE(base64Decode("-_-_"));
}

TEST(Base64, RoundTripsEveryLengthOfRandomBytes) {
  for (std::size_t n = 0; n < 70; ++n) {
    const auto bytes = randomBytes(n);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), bytes) << n;
  }
}

TEST(Base64, StrictDecoding) {
  for (const char* text : {
           "Zg",           // padding missing
           "Zg=",          // length not a multiple of four
           "Zm9vY",        // length not a multiple of four
           "Z===",         // too much padding
           "====",         // padding only
           "Zg==Zg==",     // padding before the end
           "Zm=v",         // padding inside a group
           "Zm9v\n",       // line break
           "Zm9 v",        // blank
           "Zm9v ",        // trailing blank
           "Zm9*",         // outside the alphabet
           "Zm9\xc3\xa9",  // non-ASCII
       }) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
  EXPECT_EQ(base64Decode(std::string_view("Zm9v\0", 4)), bytesOf("foo"));
  EXPECT_FALSE(base64Decode(std::string_view("Zm9\0", 4)));
}

}  // namespace
}  // namespace qel::platform
