/*
 * Checks the text form of JSON values: keys in sorted order, no white space, fixed escapes and
 * short numbers. writeSortedJson returns no value when any part cannot be expressed, and its
 * output must parse back to an equal value.
 */
#include "transport/wire/sorted_json_writer.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qel::transport {
namespace {

using platform::Json;

TEST(SortedJsonWriter, EscapesLikeThePeersEncoder) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Explicit lengths keep the embedded NUL in the string. The split literals stop the hex escape
  // \xA4 from swallowing the letters d and e that follow it.
  const std::vector<Case> cases{
      {"a/b", R"("a\/b")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x7f", "\"\x7f\""},
      {"Gr\xC3\xA4"
       "de \xE2\x9C\x93",
       "\"Gr\xC3\xA4"
       "de \xE2\x9C\x93\""},
  };
  for (const Case& c : cases) EXPECT_EQ(writeSortedJson(Json(c.text)), c.written) << c.written;
}

TEST(SortedJsonWriter, WritesNumbersInTheirShortestForm) {
  struct Case {
    Json value;
    const char* written;
  };
  // The lowest 64-bit integer is written as a subtraction because its digits alone do not fit the
  // signed type.
  const std::vector<Case> cases{
      {Json(30.0), "30"},
      {Json(-0.0), "-0.0"},
      {Json(29.97002997002997), "29.97002997002997"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(1e16), "1e+16"},
      {Json(1000.5), "1000.5"},
      {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeSortedJson(c.value), c.written) << c.written;
}

TEST(SortedJsonWriter, SortsKeysAndWritesNoWhiteSpace) {
  // Keys sort by byte value, so B (0x42) precedes a (0x61); array elements keep their order.
  const Json value = {{"b", 1}, {"a", Json::array({1, "x/y", Json::object()})}, {"B", Json::array()}};
  EXPECT_EQ(writeSortedJson(value), R"({"B":[],"a":[1,"x\/y",{}],"b":1})");
}

TEST(SortedJsonWriter, RefusesWhatCannotBeWritten) {
  EXPECT_EQ(writeSortedJson(Json(std::numeric_limits<double>::infinity())), std::nullopt);
  // One bad element makes the whole value fail.
  EXPECT_EQ(writeSortedJson(Json::array({1, std::nan("")})), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, and 0xFF cannot occur in UTF-8. Keys are
  // checked like values.
  EXPECT_EQ(writeSortedJson(Json{{"k", "\xC3"}}), std::nullopt);
  EXPECT_EQ(writeSortedJson(Json{{"\xFF", 1}}), std::nullopt);
}

TEST(SortedJsonWriter, ParsesBackToTheSameValue) {
  // 5e-324 is the smallest positive double, so a loss of precision would turn it into zero or
  // another value.
  const Json value = {{"name", "A/B \"c\"\n"}, {"rate", 29.97002997002997}, {"n", -5}, {"tiny", 5e-324}};
  const auto text = writeSortedJson(value);
  ASSERT_TRUE(text);
  auto back = platform::parseJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace qel::transport
