/*
 * These tests pin a JSON value type that keeps integers and floating-point numbers apart. Text
 * goes through the platform parser into a Json tree and from there through fromJson into the
 * value; toJson goes back, and fromEncoding takes C++ objects that nlohmann's to_json can write.
 * The two readers fail differently: fromJson returns an error with a kind and a path, while
 * fromEncoding collapses a failure to null. Nesting depth is limited both in the parser and in
 * fromJson, because a tree built in memory does not pass the parser.
 */
#include "core/qel_json_value.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::Json;
using ValueKind = QELJSONValue::Kind;

// Runs the two steps a caller would, parser then fromJson, and passes on the parser's error
// unchanged. A test that sees a failure through this helper therefore can't tell which step
// refused the text.
platform::JsonResult<QELJSONValue> readText(std::string_view text) {
  auto json = platform::parseJson(text);
  if (!json) return std::unexpected(json.error());
  return QELJSONValue::fromJson(*json);
}

TEST(QELJSONValue, ReadsEachJsonKindInTheOrderOfAttempts) {
  struct Case {
    std::string_view text;
    QELJSONValue expected;
  };
  // The sign and size of a number decide its kind, not its spelling: 1e3 becomes integer 1000. One
  // past the int64 maximum turns into a double. 18446744073709551615 has no exact double and
  // rounds to 2^64, on both sides of the comparison.
  const Case cases[] = {
      {"null", QELJSONValue::null()},
      {"true", QELJSONValue::boolean(true)},
      {"false", QELJSONValue::boolean(false)},
      {"1", QELJSONValue::integer(1)},  // never a boolean
      {"0", QELJSONValue::integer(0)},
      {"3", QELJSONValue::integer(3)},
      {"-42", QELJSONValue::integer(-42)},
      {"3.5", QELJSONValue::number(3.5)},
      {"3.0", QELJSONValue::integer(3)},  // a whole number reads as an integer
      {"1e3", QELJSONValue::integer(1000)},
      {"9223372036854775807", QELJSONValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", QELJSONValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", QELJSONValue::number(9223372036854775808.0)},  // beyond int64
      {"18446744073709551615", QELJSONValue::number(18446744073709551615.0)},
      {"\"x\"", QELJSONValue::string("x")},
      {"\"\"", QELJSONValue::string("")},
      {"[]", QELJSONValue::array({})},
      {"{}", QELJSONValue::object({})},
      {R"({"a":[1,2.5,"s",null,{"b":false}]})",
       QELJSONValue::object(
           {{"a", QELJSONValue::array({QELJSONValue::integer(1), QELJSONValue::number(2.5), QELJSONValue::string("s"),
                                       QELJSONValue::null(),
                                       QELJSONValue::object({{"b", QELJSONValue::boolean(false)}})})}})},
  };
  for (const auto& c : cases) {
    auto value = readText(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

TEST(QELJSONValue, EqualityKeepsIntegersAndNumbersApartAndNaNUnequal) {
  // The kinds differ although the amounts match. Since the text 3.0 reads as an integer, a value
  // built as number(3.0) is not equal to the one read from that text.
  EXPECT_NE(QELJSONValue::integer(3), QELJSONValue::number(3.0));
  EXPECT_EQ(QELJSONValue::number(3.0), QELJSONValue::number(3.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(QELJSONValue::number(nan), QELJSONValue::number(nan));
  // NaN spreads outwards: a container holding one is not equal to another built the same way, so
  // such values can't be found again by comparison.
  EXPECT_NE(QELJSONValue::array({QELJSONValue::number(nan)}), QELJSONValue::array({QELJSONValue::number(nan)}));
  EXPECT_NE(QELJSONValue::boolean(true), QELJSONValue::integer(1));
  EXPECT_NE(QELJSONValue::null(), QELJSONValue::string(""));
  // Arrays compare in order; objects by key set and values.
  EXPECT_NE(QELJSONValue::array({QELJSONValue::integer(1), QELJSONValue::integer(2)}),
            QELJSONValue::array({QELJSONValue::integer(2), QELJSONValue::integer(1)}));
  EXPECT_EQ(QELJSONValue::object({{"a", QELJSONValue::integer(1)}, {"b", QELJSONValue::null()}}),
            QELJSONValue::object({{"b", QELJSONValue::null()}, {"a", QELJSONValue::integer(1)}}));
  EXPECT_NE(QELJSONValue::object({{"a", QELJSONValue::integer(1)}}),
            QELJSONValue::object({{"a", QELJSONValue::integer(1)}, {"b", QELJSONValue::null()}}));
}

TEST(QELJSONValue, AccessorsAnswerOnlyForTheirKinds) {
  EXPECT_EQ(QELJSONValue::string("x").stringValue(), "x");
  EXPECT_EQ(QELJSONValue::integer(3).stringValue(), std::nullopt);
  // An integer is widened to a double on request, but text and booleans are not converted, even
  // where the text looks like a number.
  EXPECT_EQ(QELJSONValue::integer(3).doubleValue(), 3.0);
  EXPECT_EQ(QELJSONValue::number(3.5).doubleValue(), 3.5);
  EXPECT_EQ(QELJSONValue::string("3").doubleValue(), std::nullopt);
  EXPECT_EQ(QELJSONValue::boolean(true).doubleValue(), std::nullopt);
  EXPECT_EQ(QELJSONValue::null().doubleValue(), std::nullopt);
  EXPECT_EQ(QELJSONValue().kind(), ValueKind::null);
  EXPECT_EQ(QELJSONValue::object({}).kind(), ValueKind::object);
}

TEST(QELJSONValue, WritesPlainJsonWithoutTagsAndReadsBackEqual) {
  const std::string text = R"({"a":[1,2.5,"s",null,true],"b":{"c":-7},"d":"\u00e9"})";
  auto value = readText(text);
  ASSERT_TRUE(value.has_value());
  const Json written = value->toJson();
  // Compares trees, not text, so the escaped character and its decoded form count as the same.
  EXPECT_EQ(written, platform::parseJson(text).value());
  // nlohmann treats 1 and 1.0 as equal, so the comparison above would miss an integer written as a
  // float. The stored types are checked separately for that reason.
  EXPECT_TRUE(written["a"][0].is_number_integer());
  EXPECT_TRUE(written["a"][1].is_number_float());
  auto reread = QELJSONValue::fromJson(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *value);

  // A non-finite number has no JSON form.
  EXPECT_TRUE(QELJSONValue::number(std::numeric_limits<double>::infinity()).toJson().is_null());
}

TEST(QELJSONValue, RejectsNonFiniteNumbers) {
  // JSON text cannot carry one (the parser refuses 1e400); a value built in
  // memory can.
  auto value = QELJSONValue::fromJson(Json::array({std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, platform::JsonError::Kind::dataCorrupted);
  // The path names the failing element by its index, so the error points into the array and not
  // just at the whole value.
  EXPECT_EQ(value.error().path, "[0]");
}

// depth counts the brackets, so the innermost empty array is a level too: depth 2 gives [[]].
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(QELJSONValue, BoundsNestingDepthWhenReading) {
  EXPECT_TRUE(readText(nestedArrays(QELJSONValue::maxNestingDepth)).has_value());

  // Text that deep is already refused by the parser; a value built in memory
  // reaches the reader's own limit.
  EXPECT_FALSE(readText(nestedArrays(QELJSONValue::maxNestingDepth + 1)).has_value());
  Json deep = Json::array();
  // Starts from one empty array and wraps it maxNestingDepth times, which makes maxNestingDepth +
  // 1 levels, the first depth that must fail. With the 512 named in the message that is 513. The
  // tree is moved at each step to avoid copying all the inner levels.
  for (std::size_t i = 0; i < QELJSONValue::maxNestingDepth; ++i) deep = Json::array({std::move(deep)});
  auto tooDeep = QELJSONValue::fromJson(deep);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().kind, platform::JsonError::Kind::dataCorrupted);
  EXPECT_NE(tooDeep.error().message.find("512"), std::string::npos);

  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(readText(nestedArrays(200'000)).has_value());
  // Builds 100,000 nested objects around a 0 with matching braces. The text is well formed, so
  // depth is the reason to refuse it, and objects are covered as well as arrays.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"k":)";
  objects += "0" + std::string(100'000, '}');
  EXPECT_FALSE(readText(objects).has_value());
}

// A plain struct that becomes writable through the to_json below. It mixes text, a real and a list
// so that one conversion passes through several kinds.
struct Record {
  std::string name;
  double gain = 0;
  std::vector<int> taps;
};

// nlohmann finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Record. Each inner pair begins with a string, which makes the braces an object and not an array
// of arrays.
void to_json(Json& json, const Record& record) {
  json = Json{{"name", record.name}, {"gain", record.gain}, {"taps", record.taps}};
}

struct Unwritable {};

// Stands for a type whose own writer fails. The exception must end as a null value and not reach
// the caller of fromEncoding.
void to_json(Json&, const Unwritable&) { throw std::runtime_error("cannot write"); }

TEST(QELJSONValue, FromEncodingConvertsWritableValuesAndGivesNullOnFailure) {
  const auto value = QELJSONValue::fromEncoding(Record{"tap", 0.5, {1, 2}});
  EXPECT_EQ(value, QELJSONValue::object(
                       {{"name", QELJSONValue::string("tap")},
                        {"gain", QELJSONValue::number(0.5)},
                        {"taps", QELJSONValue::array({QELJSONValue::integer(1), QELJSONValue::integer(2)})}}));
  EXPECT_EQ(QELJSONValue::fromEncoding(std::map<std::string, int>{{"a", 1}}),
            QELJSONValue::object({{"a", QELJSONValue::integer(1)}}));
  EXPECT_EQ(QELJSONValue::fromEncoding(7), QELJSONValue::integer(7));
  // A value that already has this type comes back as it was, not wrapped in another layer.
  EXPECT_EQ(QELJSONValue::fromEncoding(QELJSONValue::string("x")), QELJSONValue::string("x"));

  // Each of these fails to write, so the result is null, not a partial value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The name and the empty list could be written, but one NaN member turns the whole record into
  // null.
  EXPECT_EQ(QELJSONValue::fromEncoding(Record{"tap", nan, {}}).kind(), ValueKind::null);
  EXPECT_EQ(QELJSONValue::fromEncoding(nan).kind(), ValueKind::null);
  EXPECT_EQ(QELJSONValue::fromEncoding(std::numeric_limits<double>::infinity()).kind(), ValueKind::null);
  // The byte 0xFF can't occur in UTF-8, so this string has no valid JSON form.
  EXPECT_EQ(QELJSONValue::fromEncoding(std::string("\xFF")).kind(), ValueKind::null);
  EXPECT_EQ(QELJSONValue::fromEncoding(Unwritable{}).kind(), ValueKind::null);
}

}  // namespace
}  // namespace qel::core
