/*
 * Checks the JSON layer below the editorial messages: decoding bytes into one object of limited
 * size, encoding an object under a cap given by the caller, and readers that fetch a member only
 * if it has the wanted type. Input that cannot be used is expected to give an empty result, not an
 * exception or a converted value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "conference/editorial/editorial_json.hpp"

namespace qel::conference {
namespace {

using Json = platform::Json;

// The bytes are borrowed from the text, which must live until the call returns.
std::optional<Json> decode(std::string_view text) {
  return decodeEditorialJSONObject({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// {"p":"aaa…"} padded to exactly `bytes` bytes.
std::string objectOfBytes(std::size_t bytes) { return R"({"p":")" + std::string(bytes - 8, 'a') + R"("})"; }

TEST(EditorialJson, DecodesOneObjectOfOneTo15360Bytes) {
  EXPECT_TRUE(decode(objectOfBytes(15360)));
  EXPECT_TRUE(decode("{}"));
  EXPECT_TRUE(decode(R"({"url":"a\/b"})"));  // both forms of "/"
  // Empty and oversized input, other top-level types, a cut-off object, trailing text, and bad
  // UTF-8: \xC3 opens a two-byte sequence that \x28 cannot continue.
  for (const std::string text : {std::string(), objectOfBytes(15361), std::string("[]"), std::string(R"([{"a":1}])"),
                                 std::string(R"("text")"), std::string("12"), std::string("true"), std::string("null"),
                                 std::string("{"), std::string(R"({"a":1} x)"), std::string("{\"a\":\"\xC3\x28\"}")}) {
    EXPECT_FALSE(decode(text)) << text.substr(0, 40);
  }
}

TEST(EditorialJson, EncodesCompactlyWithinTheCap) {
  const auto packet = encodeEditorialJSON(Json{{"a", 1}, {"b", "c/d"}}, 100);
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::string(packet->begin(), packet->end()), R"({"a":1,"b":"c/d"})");

  // Parsed directly because decode() would refuse this size; written compactly it has 15361 bytes
  // again.
  const auto big = Json::parse(objectOfBytes(15361));
  EXPECT_FALSE(encodeEditorialJSON(big, 15360));
  EXPECT_TRUE(encodeEditorialJSON(big, 15361));
}

TEST(EditorialJson, RefusesWhatJsonCannotCarryWithoutThrowing) {
  // Bad UTF-8 is refused in keys as well as in values, and NaN or infinity at any depth, since
  // JSON has no form for them. The last two rows are not objects.
  for (const auto& object : {Json{{"text", "\xC3\x28"}}, Json{{"\xFF", 1}}, Json{{"n", {1, std::nan("")}}},
                             Json{{"n", Json{{"deep", std::numeric_limits<double>::infinity()}}}}, Json::array(),
                             Json("bare")}) {
    EXPECT_FALSE(encodeEditorialJSON(object, 15360)) << object.type_name();
  }
}

TEST(EditorialJson, ReadersKeepBooleansAndNumbersApart) {
  auto object = Json::parse(R"({"t":true,"one":1,"zero":0,"f":1.5,"s":"1","n":null})");
  // Set in code because JSON text cannot spell infinity. The reader's flag decides whether such a
  // number is passed on or refused.
  object["big"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(editorialBool(object, "t"), true);
  EXPECT_EQ(editorialBool(object, "one"), std::nullopt);
  EXPECT_EQ(editorialBool(object, "zero"), std::nullopt);
  EXPECT_EQ(editorialBool(object, "missing"), std::nullopt);
  EXPECT_EQ(editorialNumber(editorialMember(object, "t"), false), std::nullopt);
  EXPECT_EQ(editorialNumber(editorialMember(object, "f"), true), 1.5);
  EXPECT_EQ(editorialNumber(editorialMember(object, "s"), false), std::nullopt);
  EXPECT_EQ(editorialNumber(editorialMember(object, "n"), false), std::nullopt);
  EXPECT_NE(editorialMember(object, "n"), nullptr);  // null is present, just of no type a reader takes
  EXPECT_EQ(editorialString(object, "one"), nullptr);
  EXPECT_TRUE(editorialNumber(editorialMember(object, "big"), false));
  EXPECT_EQ(editorialNumber(editorialMember(object, "big"), true), std::nullopt);
}

}  // namespace
}  // namespace qel::conference
