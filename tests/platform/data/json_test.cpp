/*
 * Covers the path from JSON text to typed values and back: parsing, dumping, single-value readers,
 * member lookup, arrays and enums with fixed texts. Text goes through parseJson first, and the
 * typed readers then work on the resulting value. Readers such as jsonInteger<int> are passed as
 * arguments to the member and array functions, which add the path of the failing place to the
 * error. JsonObjectReader chains such member reads and keeps the first error. The tests check the
 * kind of error as well as the failure, since missing, null, wrongly typed and out-of-range input
 * are told apart.
 */
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "platform/data/wire_enum_json.hpp"

namespace qel::platform {
namespace {

// A text that fails to parse marks the test as failed but does not stop it: the caller goes on
// with a null value.
Json parsed(std::string_view text) {
  auto value = parseJson(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

TEST(JsonParse, AcceptsOneCompleteValue) {
  EXPECT_TRUE(parseJson(R"({"a": [1, 2.5, "x", true, null]})"));
  EXPECT_TRUE(parseJson("  42  "));
  const std::string text = R"("caf\u00e9 \u2603")";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto fromBytes = parseJson(bytes);
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ(fromBytes->get<std::string>(), "caf\xc3\xa9 \xe2\x98\x83");
}

TEST(JsonParse, RefusesWhatIsNotExactlyJson) {
  const std::string invalidUtf8 = "\"\xff\xfe\"";
  // C0 AF spells the slash in two bytes where one is enough, which UTF-8 forbids.
  const std::string overlong = "\"\xc0\xaf\"";
  const std::string loneSurrogate = R"("\ud800")";
  // The length 8 takes in the zero byte after the seven characters of the object; without it the
  // text would end at valid JSON.
  const std::string embeddedNul("{\"a\":1}\0", 8);
  // The list mixes trailing content, unfinished or loosely written JSON, numbers too large for a
  // double and malformed strings. All of them must end in the same error kind.
  for (std::string_view text :
       {std::string_view("{\"a\":1} x"), std::string_view("{\"a\":1}{}"), std::string_view(""), std::string_view("{"),
        std::string_view("[1,]"), std::string_view("{'a':1}"), std::string_view("NaN"), std::string_view("1e400"),
        std::string_view("-1e400"), std::string_view("// comment\n1"), std::string_view(invalidUtf8),
        std::string_view(overlong), std::string_view(loneSurrogate), std::string_view(embeddedNul)}) {
    auto value = parseJson(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().kind, JsonError::Kind::invalidJson) << text;
  }
}

TEST(JsonParse, NestingIsCappedSoLaterCopiesCannotRecurseAway) {
  // nested(2) is "[[]]", so the text is valid at any depth of one or more and a refusal can come
  // from the depth alone.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(512)));
  EXPECT_FALSE(parseJson(nested(513)));
  EXPECT_FALSE(parseJson(nested(30000)));
  EXPECT_FALSE(parseJson(std::string(30000, '[')));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(parseJson("[\"" + std::string(1000, '[') + "\\\"\"]"));
}

TEST(JsonDump, CompactAndRefusesInvalidUtf8) {
  Json object = {{"b", 1}, {"a", "x"}};
  // The keys go in as b, a and come out sorted.
  EXPECT_EQ(dumpJson(object), R"({"a":"x","b":1})");
  EXPECT_EQ(dumpJson(Json("ok \xe2\x98\x83")), "\"ok \xe2\x98\x83\"");
  EXPECT_FALSE(dumpJson(Json(std::string("bad \xff"))));
  // The lone lead byte sits below the root, so the check has to reach nested strings too.
  EXPECT_FALSE(dumpJson(Json{{"nested", {std::string("\xc3")}}}));
}

struct IntegerCase {
  const char* text;
  bool fits;
};

TEST(JsonInteger, RangeCheckedPerType) {
  // uint8
  for (auto [text, fits] : std::array<IntegerCase, 6>{
           {{"0", true}, {"255", true}, {"256", false}, {"300", false}, {"-1", false}, {"255.0", true}}}) {
    // 256 is the first value past the range, and 255.0 counts because it is whole in spite of its
    // fraction part.
    EXPECT_EQ(readJsonInteger<std::uint8_t>(parsed(text)).has_value(), fits) << "uint8 " << text;
  }
  // int64 at and beyond its limits. Integer literals too long for 64 bits
  // reach the reader as doubles, and fraction-written numbers beyond 2^53
  // may have been rounded: neither counts.
  for (auto [text, fits] : std::array<IntegerCase, 9>{{{"9223372036854775807", true},
                                                       {"9223372036854775808", false},
                                                       {"-9223372036854775808", true},
                                                       {"-9223372036854775809", false},
                                                       {"-99999999999999999999", false},
                                                       {"9223372036854775808.0", false},
                                                       {"-9223372036854775808.0", false},
                                                       {"9007199254740991.0", true},
                                                       {"9007199254740993.0", false}}}) {
    // 9223372036854775808 is 2^63, which still parses as an unsigned 64-bit number but is one too
    // large for int64. 9007199254740993.0 is 2^53 + 1, which a double can only hold as 2^53, so
    // accepting it would return a number that was not written. For the same reason
    // -9223372036854775808.0 is refused although the plain literal is accepted.
    EXPECT_EQ(readJsonInteger<std::int64_t>(parsed(text)).has_value(), fits) << "int64 " << text;
  }
  // uint64
  for (auto [text, fits] : std::array<IntegerCase, 5>{{{"18446744073709551615", true},
                                                       {"18446744073709551616", false},
                                                       {"-1", false},
                                                       {"0", true},
                                                       {"1e19", false}}}) {
    // 1e19 is below 2^64, but its notation makes it a double far beyond 2^53, so it is refused as
    // well.
    EXPECT_EQ(readJsonInteger<std::uint64_t>(parsed(text)).has_value(), fits) << "uint64 " << text;
  }
  // The tables above test acceptance alone; here the limits must also come through with their
  // exact values, which a detour through double would round.
  EXPECT_EQ(readJsonInteger<std::int64_t>(parsed("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(readJsonInteger<std::int64_t>(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(readJsonInteger<std::uint64_t>(parsed("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(readJsonInteger<std::int16_t>(parsed("-32768")), -32768);
  EXPECT_FALSE(readJsonInteger<std::int16_t>(parsed("32768")));
}

TEST(JsonInteger, WholeNumbersInAnyNotationButNoFractions) {
  EXPECT_EQ(readJsonInteger<int>(parsed("3.0")), 3);
  EXPECT_EQ(readJsonInteger<int>(parsed("1e3")), 1000);
  EXPECT_EQ(readJsonInteger<int>(parsed("-0.0")), 0);
  // The second argument names the place being read and comes back as the path of the error.
  auto fraction = readJsonInteger<int>(parsed("3.5"), "count");
  ASSERT_FALSE(fraction);
  // A fraction is a number, just not one an integer can hold, so it is dataCorrupted and not
  // typeMismatch.
  EXPECT_EQ(fraction.error().kind, JsonError::Kind::dataCorrupted);
  EXPECT_EQ(fraction.error().path, "count");
  EXPECT_FALSE(readJsonInteger<std::int64_t>(parsed("1e300")));
  EXPECT_FALSE(readJsonInteger<std::uint64_t>(parsed("0.5")));
  // Built in code rather than parsed: non-finite doubles are refused too.
  EXPECT_FALSE(readJsonInteger<std::int64_t>(Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(readJsonInteger<std::uint64_t>(Json(std::numeric_limits<double>::quiet_NaN())));
}

TEST(JsonInteger, RangeStartingAboveZeroHoldsForUnsignedLiterals) {
  // Non-negative literals parse as unsigned; the lower bound still applies.
  EXPECT_FALSE(detail::readJsonIntegerIn(parsed("0"), "", 1, 10));
  // The lower bound belongs to the range: 1 is accepted, while 0 and 11 lie one step outside it.
  EXPECT_TRUE(detail::readJsonIntegerIn(parsed("1"), "", 1, 10));
  EXPECT_FALSE(detail::readJsonIntegerIn(parsed("11"), "", 1, 10));
}

TEST(JsonTypes, BooleansAreNeverNumbersAndNumbersNeverBooleans) {
  // The error must be typeMismatch, because a boolean quietly read as 0 or 1 would hide a wrong
  // field.
  for (auto text : {"true", "false"}) {
    auto asInt = readJsonInteger<int>(parsed(text));
    ASSERT_FALSE(asInt);
    EXPECT_EQ(asInt.error().kind, JsonError::Kind::typeMismatch);
    EXPECT_FALSE(readJsonDouble(parsed(text)));
    EXPECT_FALSE(readJsonInteger<std::uint64_t>(parsed(text)));
    EXPECT_FALSE(readJsonString(parsed(text)));
  }
  for (auto text : {"0", "1", "1.0"}) {
    auto asBool = readJsonBool(parsed(text));
    ASSERT_FALSE(asBool);
    EXPECT_EQ(asBool.error().kind, JsonError::Kind::typeMismatch);
  }
  // Digits inside a string are not converted, nor is a number turned into text.
  EXPECT_FALSE(readJsonInteger<int>(parsed(R"("3")")));
  EXPECT_FALSE(readJsonString(parsed("3")));
  // An integer literal is good enough where a double is wanted.
  EXPECT_EQ(readJsonDouble(parsed("3")), 3.0);
  EXPECT_EQ(readJsonBool(parsed("true")), true);
}

TEST(JsonMembers, RequiredMemberDistinguishesMissingNullAndWrongType) {
  const Json object = parsed(R"({"present": 5, "empty": null, "text": "x"})");
  // The reader passed last is applied to the member that was found, and its result is returned.
  EXPECT_EQ(requiredJsonMember(object, "root", "present", jsonInteger<int>), 5);

  auto missing = requiredJsonMember(object, "root", "absent", jsonInteger<int>);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, JsonError::Kind::keyNotFound);
  // The path is the parent's path and the key joined by a dot.
  EXPECT_EQ(missing.error().path, "root.absent");

  auto null = requiredJsonMember(object, "root", "empty", jsonInteger<int>);
  ASSERT_FALSE(null);
  // A null under a required key has an error kind of its own, so callers can tell it from a key
  // that is absent.
  EXPECT_EQ(null.error().kind, JsonError::Kind::valueNotFound);

  auto wrong = requiredJsonMember(object, "", "text", jsonInteger<int>);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, JsonError::Kind::typeMismatch);
  // With an empty parent path the key stands alone, without a leading dot.
  EXPECT_EQ(wrong.error().description(), "text: Expected to decode an integer");

  auto notObject = requiredJsonMember(parsed("[1]"), "list", "a", jsonInteger<int>);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().kind, JsonError::Kind::typeMismatch);
}

TEST(JsonMembers, OptionalMemberReadsNullAsAbsentButChecksPresentValues) {
  const Json object = parsed(R"({"n": null, "s": "x", "i": 1})");
  // There are two layers here: the outer result carries an error, the inner optional carries
  // absence. Calling value() checks that null and a missing key both count as success.
  EXPECT_EQ(optionalJsonMember(object, "", "n", jsonString).value(), std::nullopt);
  EXPECT_EQ(optionalJsonMember(object, "", "missing", jsonString).value(), std::nullopt);
  EXPECT_EQ(optionalJsonMember(object, "", "s", jsonString).value(), "x");
  auto wrong = optionalJsonMember(object, "", "i", jsonString);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, JsonError::Kind::typeMismatch);
}

TEST(JsonMembers, AlternativeSpellingsTakeTheFirstPresentNonNull) {
  const Json object = parsed(R"({"room_id": null, "roomId": "b", "id": "c"})");
  // "room_id" is present but null and is passed over, and "roomId" wins over "id" because the
  // order of the list decides, not the order in the object.
  EXPECT_EQ(optionalJsonMember(object, "", {"room_id", "roomId", "id"}, jsonString).value(), "b");
  EXPECT_EQ(requiredJsonMember(object, "", {"room_id", "roomId", "id"}, jsonString), "b");
  const Json* found = findJsonMember(object, {"room_id", "id"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "c");
  // A null member is reported as not found, the same as a missing one.
  EXPECT_EQ(findJsonMember(object, "room_id"), nullptr);

  // A present value of the wrong type under the first spelling is an error,
  // not a reason to look further.
  const Json mixed = parsed(R"({"a": 1, "b": "x"})");
  EXPECT_FALSE(optionalJsonMember(mixed, "", {"a", "b"}, jsonString));

  auto allNull = requiredJsonMember(parsed(R"({"b": null})"), "p", {"a", "b"}, jsonString);
  ASSERT_FALSE(allNull);
  EXPECT_EQ(allNull.error().kind, JsonError::Kind::valueNotFound);
  // With no usable value, the error names the spelling that was present as null, here "b" although
  // "a" comes first in the list.
  EXPECT_EQ(allNull.error().path, "p.b");
  auto none = requiredJsonMember(parsed("{}"), "p", {"a", "b"}, jsonString);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, JsonError::Kind::keyNotFound);
  // With none of the spellings present there is nothing to point at, so the first one in the list
  // is named.
  EXPECT_EQ(none.error().path, "p.a");
}

TEST(JsonObjectReader, ReadsListedMembersAndReportsTheFirstErrorOnly) {
  struct Fields {
    int count = 0;
    std::string name;
    std::optional<bool> flag;
    std::optional<std::string> label;
  };
  {
    Fields fields;
    const Json object = parsed(R"({"count": 3, "name": "n", "flag": null, "label_b": "b"})");
    JsonObjectReader reader(object, "root");
    reader.required("count", jsonInteger<int>, fields.count);
    // "title" is absent, so the value comes from "name".
    reader.required({"title", "name"}, jsonString, fields.name);
    reader.optional("flag", jsonBool, fields.flag);
    reader.optional({"label_a", "label_b"}, jsonString, fields.label);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(fields.count, 3);
    EXPECT_EQ(fields.name, "n");
    EXPECT_EQ(fields.flag, std::nullopt);
    EXPECT_EQ(fields.label, "b");
  }
  {
    // "count" has the wrong type and "name" is missing: only the first is
    // reported, and nothing after it is read.
    Fields fields;
    const Json object = parsed(R"({"count": "3", "flag": true})");
    JsonObjectReader reader(object, "root");
    reader.required("count", jsonInteger<int>, fields.count);
    reader.required("name", jsonString, fields.name);
    reader.optional("flag", jsonBool, fields.flag);
    // finish hands back its argument only if no read has failed; here it returns the stored error
    // instead.
    auto result = reader.finish(fields.count);
    ASSERT_FALSE(result);
    // Comparing with the error of the free function ties both ways of reading a member to the same
    // kind and path.
    EXPECT_EQ(result.error(), requiredJsonMember(object, "root", "count", jsonInteger<int>).error());
    // "flag" is true in the object, so an empty optional shows that the read was skipped after the
    // first error.
    EXPECT_EQ(fields.flag, std::nullopt);
    EXPECT_FALSE(reader.status());
  }
  {
    // A value that is not an object fails as a member read on it would.
    Fields fields;
    const Json list = parsed("[1]");
    JsonObjectReader reader(list, "list");
    reader.optional("flag", jsonBool, fields.flag);
    ASSERT_FALSE(reader.status());
    EXPECT_EQ(reader.status().error(), JsonError::typeMismatch("list", "an object"));
  }
}

TEST(JsonArray, ReadsEveryElementAndNamesTheBadOne) {
  EXPECT_EQ(readJsonArray(parsed("[1,2,3]"), "xs", jsonInteger<int>), (std::vector<int>{1, 2, 3}));
  auto bad = readJsonArray(parsed(R"([1,"2"])"), "xs", jsonInteger<int>);
  ASSERT_FALSE(bad);
  // Element indexes in paths count from zero, so the bad second element is xs[1].
  EXPECT_EQ(bad.error().path, "xs[1]");
  EXPECT_FALSE(readJsonArray(parsed("{}"), "xs", jsonInteger<int>));
  // jsonArrayOf turns an element reader into a reader of arrays, which can itself be an element
  // reader; two levels read an array of arrays.
  auto nested = jsonArrayOf(jsonArrayOf(jsonBool));
  EXPECT_EQ(nested(parsed("[[true],[]]"), ""), (std::vector<std::vector<bool>>{{true}, {}}));
}

enum class Shade : std::uint8_t { light, dark };

}  // namespace

// A specialisation has to stand in a namespace that encloses the template's own, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct WireNames<Shade> {
  // The texts follow the order of the enumerators: light is 0 and dark is 1. Reordering one
  // without the other would swap the names on the wire.
  static constexpr std::array<std::string_view, 2> texts{"light", "dark"};
};

namespace {

TEST(WireEnum, TextsBothWaysExactly) {
  EXPECT_EQ(toWire(Shade::dark), "dark");
  EXPECT_EQ(fromWire<Shade>("light"), Shade::light);
  // Matching is case-sensitive, and a text with no match gives nullopt.
  EXPECT_EQ(fromWire<Shade>("Light"), std::nullopt);
  EXPECT_EQ(fromWire<Shade>(""), std::nullopt);
  // 7 lies past the two names, and the answer is an empty text.
  EXPECT_EQ(toWire(static_cast<Shade>(7)), "");
  EXPECT_EQ(allWireCases<Shade>(), (std::array<Shade, 2>{Shade::light, Shade::dark}));
  EXPECT_EQ(toJson(Shade::light), Json("light"));

  EXPECT_EQ(readWireEnum<Shade>(parsed(R"("dark")")), Shade::dark);
  // An unknown text has the right type but no matching case, so it is dataCorrupted; the number
  // below is a typeMismatch.
  auto unknown = requiredJsonMember(parsed(R"({"shade":"grey"})"), "", "shade", jsonWireEnum<Shade>);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, JsonError::Kind::dataCorrupted);
  auto number = readWireEnum<Shade>(parsed("1"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, JsonError::Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::platform
