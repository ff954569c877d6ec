/*
 * Checks the JSON reader and writer below the level of whole messages: the text of floating point
 * numbers, the number grammar, skipping of values and the nesting limit. Errors are compared with
 * their line and column, so the tables also fix where reading stops. A reader is used once per
 * text: it either succeeds or hands out its error.
 */
#include "contract/json_reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "contract/float_text.hpp"
#include "contract/json_writer.hpp"
#include "contract/timecode_message.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {
namespace {

// The span only refers to the characters, so the text must outlive any reader built on it.
std::span<const std::uint8_t> textSpan(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `finish` runs only after a successful skip, so the error taken is that of the first step that
// failed. It is what turns `[1] 2` into trailing characters.
std::string skipOutcome(std::string_view text) {
  JsonReader reader(textSpan(text));
  if (reader.skipValue() && reader.finish()) return "ok";
  return reader.takeError().description();
}

// Each number is formatted, written and read back. The table pins both changes of notation: 1e15
// is spelled out and 1e16 is not, 0.00001 is spelled out and 1e-6 is not. Whole numbers keep a
// `.0`.
TEST(FloatTextTest, ShortestRoundTripTextKeepsAFloatingLook) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {30.0, "30.0"},
      {29.97, "29.97"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortestFloatText(c.value), c.text);
    JsonWriter writer;
    writer.number(c.value);
    const auto bytes = writer.take();
    const std::string written(bytes.begin(), bytes.end());
    JsonReader reader(textSpan(written));
    double back = 0;
    ASSERT_TRUE(reader.readDouble(back)) << written;
    EXPECT_EQ(back, c.value) << written;
    // Negative and positive zero compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << written;
  }
  JsonWriter writer;
  // JSON has no spelling for these values, so each becomes null. The three run together because
  // `number` adds no separator here.
  writer.number(std::numeric_limits<double>::infinity());
  writer.number(-std::numeric_limits<double>::infinity());
  writer.number(std::nan(""));
  const auto bytes = writer.take();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "nullnullnull");
}

// Too large a number is an error, while `1e-400` quietly becomes 0. Input that ends early is
// reported at its last byte, as `1.` at column 2; a wrong byte is reported at its own column, as
// `1.x` at column 3.
TEST(JsonReaderTest, NumberGrammarAndRange) {
  const struct {
    const char* text;
    const char* result;  // the value read as a double, or the error
  } cases[] = {
      {"0", "0"},
      {"-12", "-12"},
      {"1.25e2", "125"},
      {"1E-2", "0.01"},
      {"1e-400", "0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader reader(textSpan(c.text));
    double value = 0;
    std::string result;
    if (reader.readDouble(value)) {
      char buffer[64];
      // `std::to_chars` has its own format, so 1.25e2 is expected as `125` without `.0`. It writes
      // no terminating zero, hence the end pointer.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
      result.assign(buffer, end);
    } else {
      result = reader.takeError().description();
    }
    EXPECT_EQ(result, c.result) << c.text;
  }
}

TEST(JsonReaderTest, SkipsAnyWellFormedValue) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"a":[1,-2.5e3,{"b":[true,false,null,"x\"\u00e9"]},[]],"c":{}})", "ok"},
      {"[[[[]]],[{}]]", "ok"},
      {R"("not \ud800 checked as text")", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"nulL", "expected ident at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipOutcome(c.text), c.result) << c.text;
}

TEST(JsonReaderTest, NestingStopsAtTheLimitWithoutRecursion) {
  // The limit counts every open bracket: 127 levels are fine, the 128th is not.
  EXPECT_EQ(skipOutcome(std::string(127, '[') + std::string(127, ']')), "ok");
  // The column equals the number of brackets, so reading stops at the 128th itself.
  EXPECT_EQ(skipOutcome(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Hostile depth inside a structure's unknown member.
  const std::string deep = R"({"extra":)" + std::string(100000, '[');
  const auto result = TimecodeMessage::from_json_bytes(textSpan(deep));
  ASSERT_FALSE(result.has_value());
  // The outer brace is the first level, so the 127th bracket is one too many. The text before the
  // brackets is 9 characters long, and 9 + 127 = 136.
  EXPECT_EQ(result.error().description(), "recursion limit exceeded at line 1 column 136");
  // The limit is per depth, not per count: many shallow values are fine.
  std::string wide = R"({"extra":[)";
  // Every round opens two levels and closes them again, so the depth stays at four at most while
  // 20000 brackets are opened.
  for (int i = 0; i < 10000; ++i) wide += "[{}],";
  // The closing 0 avoids a trailing comma, and the required members follow so that the whole
  // message can be read.
  wide += R"(0],"type":"t","hours":0,"minutes":0,"seconds":0,"frames":0,"dropFrame":false,"frameRate":0,)"
          R"("source":"ltc"})";
  EXPECT_TRUE(TimecodeMessage::from_json_bytes(textSpan(wide)).has_value());
}

}  // namespace
}  // namespace qel::native::transport_core::contract
