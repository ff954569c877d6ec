/*
 * Fixes the exact text of a JSON writer that sorts object keys, in a compact and an indented
 * layout and under two key orders. The first tests take strings and numbers alone, the later ones
 * whole objects, where order and layout show. A value that cannot be written gives nullopt, and
 * text that was written must parse back to an equal value.
 */
#include "platform/data/sorted_json_writer.hpp"

#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qel::platform {
namespace {

TEST(SortedJsonWriter, EscapesLikeThePeersEncoder) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The row with \xA4 splits its literal because a hex escape runs on through all hex digits that
  // follow and would swallow the "de". The row with a zero byte gives its length for the text to
  // go on past it.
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
  for (const Case& c : cases) EXPECT_EQ(writeSortedJson(Json(c.text), JsonKeyOrder::bytes), c.written) << c.written;
}

TEST(SortedJsonWriter, WritesNumbersInTheirShortestForm) {
  struct Case {
    Json value;
    const char* written;
  };
  // A whole double loses its fraction here, 30.0 becoming "30", yet negative zero keeps "-0.0" so
  // that its sign survives. The smallest int64 is spelled as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal.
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
  for (const Case& c : cases) EXPECT_EQ(writeSortedJson(c.value, JsonKeyOrder::bytes), c.written) << c.written;
}

TEST(SortedJsonWriter, SortsKeysAndWritesNoWhiteSpace) {
  const Json value = {{"b", 1}, {"a", Json::array({1, "x/y", Json::object()})}, {"B", Json::array()}};
  // In byte order "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(writeSortedJson(value, JsonKeyOrder::bytes), R"({"B":[],"a":[1,"x\/y",{}],"b":1})");
}

TEST(SortedJsonWriter, IndentedLayoutIsThePeersPrettyPrintedForm) {
  const Json value = {{"name", "a/b"},
                      {"levels", Json::array({1, 2.5})},
                      {"inner", {{"z", true}, {"A", nullptr}}},
                      {"none", Json::object()},
                      {"empty", Json::array()}};
  // This layout puts a space on both sides of the colon and a blank line inside empty arrays and
  // objects.
  EXPECT_EQ(writeSortedJson(value, JsonKeyOrder::natural, JsonLayout::indented),
            "{\n"
            "  \"empty\" : [\n\n  ],\n"
            "  \"inner\" : {\n"
            "    \"A\" : null,\n"
            "    \"z\" : true\n"
            "  },\n"
            "  \"levels\" : [\n"
            "    1,\n"
            "    2.5\n"
            "  ],\n"
            "  \"name\" : \"a\\/b\",\n"
            "  \"none\" : {\n\n  }\n"
            "}");
  // Scalars and empty roots; the compact form is the default.
  EXPECT_EQ(writeSortedJson(Json(3), JsonKeyOrder::bytes, JsonLayout::indented), "3");
  EXPECT_EQ(writeSortedJson(Json::object(), JsonKeyOrder::bytes, JsonLayout::indented), "{\n\n}");
  EXPECT_EQ(writeSortedJson(value, JsonKeyOrder::natural),
            writeSortedJson(value, JsonKeyOrder::natural, JsonLayout::compact));
  // The added white space must not change the value: the indented text parses back to an equal
  // one.
  const auto text = writeSortedJson(value, JsonKeyOrder::bytes, JsonLayout::indented);
  ASSERT_TRUE(text);
  const auto back = parseJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

TEST(SortedJsonWriter, NaturalOrderIgnoresCaseAndReadsDigitRunsAsNumbers) {
  const Json value = {{"preEncodeSendLoopDrops", 1}, {"preEncodeSenderDrops", 2}, {"k10", 3}, {"k2", 4}, {"K2", 5},
                      {"\xC3\x89t\xC3\xA9", 6},      {"\xC3\xA9t\xC3\xA9", 7},    {"b", 8},   {"a/", 9}};
  // Plain byte order puts "k10" before "k2", since '1' is below '2', and "Loop" before "er" after
  // "preEncodeSend", since 'L' is below 'e'. Natural order reverses both: 2 is less than 10, and
  // without case 'e' comes before 'l'.
  EXPECT_EQ(writeSortedJson(value, JsonKeyOrder::bytes),
            "{\"K2\":5,\"a\\/\":9,\"b\":8,\"k10\":3,\"k2\":4,\"preEncodeSendLoopDrops\":1,\"preEncodeSenderDrops\":2,"
            "\"\xC3\x89t\xC3\xA9\":6,\"\xC3\xA9t\xC3\xA9\":7}");
  // Ties under the case-free comparison fall back to code points: "K2" (K is
  // U+004B) before "k2", "Été" before "été".
  EXPECT_EQ(writeSortedJson(value, JsonKeyOrder::natural),
            "{\"a\\/\":9,\"b\":8,\"K2\":5,\"k2\":4,\"k10\":3,\"preEncodeSenderDrops\":2,\"preEncodeSendLoopDrops\":1,"
            "\"\xC3\x89t\xC3\xA9\":6,\"\xC3\xA9t\xC3\xA9\":7}");
  // The digit run 007 reads as 7, which is less than 8; with the arguments swapped the answer must
  // be false.
  EXPECT_TRUE(naturalJsonKeyLess("a007", "a8"));
  EXPECT_FALSE(naturalJsonKeyLess("a8", "a007"));
}

TEST(SortedJsonWriter, RefusesWhatCannotBeWritten) {
  Json deep = Json::array();
  // Each pass wraps the value in one more array, ending at 601 levels, past the 512 that parseJson
  // accepts.
  for (int level = 0; level < 600; ++level) deep = Json::array({std::move(deep)});
  EXPECT_EQ(writeSortedJson(deep, JsonKeyOrder::natural), std::nullopt);
  EXPECT_EQ(writeSortedJson(Json(std::numeric_limits<double>::infinity()), JsonKeyOrder::bytes), std::nullopt);
  // One bad element refuses the whole value; no partial text is returned.
  EXPECT_EQ(writeSortedJson(Json::array({1, std::nan("")}), JsonKeyOrder::bytes), std::nullopt);
  EXPECT_EQ(writeSortedJson(Json{{"k", "\xC3"}}, JsonKeyOrder::bytes), std::nullopt);
  // Keys are held to valid UTF-8 just as string values are.
  EXPECT_EQ(writeSortedJson(Json{{"\xFF", 1}}, JsonKeyOrder::bytes), std::nullopt);
}

TEST(SortedJsonWriter, ParsesBackToTheSameValue) {
  // 5e-324 is the smallest positive double, so a digit lost in writing it or the rate would show
  // in the comparison.
  const Json value = {{"name", "A/B \"c\"\n"}, {"rate", 29.97002997002997}, {"n", -5}, {"tiny", 5e-324}};
  const auto text = writeSortedJson(value, JsonKeyOrder::bytes);
  ASSERT_TRUE(text);
  auto back = parseJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace qel::platform
