/*
 * Covers the two stages an automation call goes through. QELAutomationRequest first turns JSON
 * text into an envelope of version, id, instance, method and arguments, and writes it back.
 * QELAutomationValidation then checks the loose arguments for unknown keys, number ranges and
 * string limits. Both report problems as returned errors, and an argument that is absent counts as
 * success with no value, so callers can tell it from a bad one.
 */
#include "core/qel_automation_request.hpp"
#include "core/qel_automation_validation.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::Json;
using Arguments = QELAutomationValidation::Arguments;

// The base text for the read tests, which change one member of it at a time. The nested list in
// "extra" shows that arguments may hold any JSON shape.
constexpr std::string_view validRequest =
    R"({"schemaVersion":1,"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","instanceID":"inst-1",
        "method":"setVolume","arguments":{"level":0.5,"mute":false,"extra":[1,{"x":null}]}})";

TEST(QELAutomationRequest, ReadsAllMembersAndIgnoresUnknownOnes) {
  auto json = platform::parseJson(validRequest).value();
  json["unknown"] = 1;
  auto request = QELAutomationRequest::fromJson(json);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->schemaVersion, 1);
  EXPECT_EQ(request->id, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(request->instanceID, "inst-1");
  EXPECT_EQ(request->method, "setVolume");
  EXPECT_EQ(request->arguments.at("level"), QELJSONValue::number(0.5));
  EXPECT_EQ(request->arguments.at("mute"), QELJSONValue::boolean(false));
  EXPECT_EQ(request->arguments.size(), 3u);
}

TEST(QELAutomationRequest, AnyMissingOrMistypedMemberFailsToRead) {
  struct Case {
    const char* key;
    Json value;  // null removes the member
    platform::JsonError::Kind kind;
  };
  using K = platform::JsonError::Kind;
  // A number with a fraction, such as 1.5 for schemaVersion, has the right JSON type but cannot be
  // held as an integer, so it is dataCorrupted, whereas the string "1" is typeMismatch.
  const Case cases[] = {
      {"arguments", nullptr, K::keyNotFound},   {"schemaVersion", nullptr, K::keyNotFound},
      {"id", nullptr, K::keyNotFound},          {"instanceID", nullptr, K::keyNotFound},
      {"method", nullptr, K::keyNotFound},      {"arguments", Json::array(), K::typeMismatch},
      {"arguments", "{}", K::typeMismatch},     {"schemaVersion", "1", K::typeMismatch},
      {"schemaVersion", 1.5, K::dataCorrupted}, {"id", 7, K::typeMismatch},
      {"method", true, K::typeMismatch},
  };
  for (const auto& c : cases) {
    auto json = platform::parseJson(validRequest).value();
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    auto request = QELAutomationRequest::fromJson(json);
    ASSERT_FALSE(request.has_value()) << c.key;
    EXPECT_EQ(request.error().kind, c.kind) << c.key;
  }
  // An explicit null is a different error from a missing member. It needs its own check because
  // null in the table above means that the member is erased.
  auto nullArguments = platform::parseJson(validRequest).value();
  nullArguments["arguments"] = nullptr;
  EXPECT_EQ(QELAutomationRequest::fromJson(nullArguments).error().kind, K::valueNotFound);
  EXPECT_FALSE(QELAutomationRequest::decode("not json").has_value());
  EXPECT_FALSE(QELAutomationRequest::decode("[]").has_value());
}

// Reading does not judge the version. It passes 2 through unchanged, so code that supports only
// certain versions has to compare the number itself.
TEST(QELAutomationRequest, OtherSchemaVersionsStillRead) {
  auto json = platform::parseJson(validRequest).value();
  json["schemaVersion"] = 2;
  auto request = QELAutomationRequest::fromJson(json);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->schemaVersion, 2);
}

TEST(QELAutomationRequest, WritesMembersInEnvelopeOrderAndReadsBack) {
  // The arguments are given as b, a and come out sorted as a, b, while the envelope's own members
  // keep a fixed order that is not alphabetical.
  QELAutomationRequest request{
      2, "id-1", "inst", "ping", {{"b", QELJSONValue::integer(1)}, {"a", QELJSONValue::string("\"q\"")}}};
  EXPECT_EQ(request.encoded(),
            R"({"schemaVersion":2,"id":"id-1","instanceID":"inst","method":"ping","arguments":{"a":"\"q\"","b":1}})");
  auto decoded = QELAutomationRequest::decode(*request.encoded());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, request);
  EXPECT_EQ(QELAutomationRequest::fromJson(request.toJson()), request);

  // The byte 0xFF cannot occur in UTF-8, so the request has no valid JSON text. encoded() answers
  // with nothing, and callers must check before dereferencing it.
  request.method = "\xFF";
  EXPECT_EQ(request.encoded(), std::nullopt);
}

TEST(QELAutomationValidation, RequireKnownKeys) {
  const QELAutomationValidation::TextSet allowed{"level", "mute"};
  EXPECT_TRUE(QELAutomationValidation::requireKnownKeys({}, allowed).has_value());
  EXPECT_TRUE(QELAutomationValidation::requireKnownKeys({}, {}).has_value());
  EXPECT_TRUE(QELAutomationValidation::requireKnownKeys({{"level", QELJSONValue::integer(1)}}, allowed).has_value());

  // One unknown key is enough to fail, even beside a known one. The message is fixed and does not
  // repeat the offending key.
  auto unknown = QELAutomationValidation::requireKnownKeys(
      {{"level", QELJSONValue::integer(1)}, {"volume", QELJSONValue::integer(1)}}, allowed);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown configuration field");
  EXPECT_EQ(unknown.error().description(), "Unknown configuration field");
}

TEST(QELAutomationValidation, NumberAcceptsFiniteIntegersAndNumbersWithinTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    QELJSONValue value;
    std::optional<double> expected;  // nothing: fails
  };
  // Both ends of the range are inclusive, and nextafter() gives the nearest double outside each
  // end, so even the smallest overshoot is caught. A boolean does not count as 1, nor the string
  // "3" as 3.
  const Case cases[] = {
      {QELJSONValue::integer(3), 3.0},
      {QELJSONValue::number(3.5), 3.5},
      {QELJSONValue::integer(0), 0.0},
      {QELJSONValue::number(500.0), 500.0},
      {QELJSONValue::number(std::nextafter(0.0, -1.0)), std::nullopt},
      {QELJSONValue::number(std::nextafter(500.0, 501.0)), std::nullopt},
      {QELJSONValue::integer(501), std::nullopt},
      {QELJSONValue::integer(-1), std::nullopt},
      {QELJSONValue::number(inf), std::nullopt},
      {QELJSONValue::number(-inf), std::nullopt},
      {QELJSONValue::number(nan), std::nullopt},
      {QELJSONValue::string("3"), std::nullopt},
      {QELJSONValue::boolean(true), std::nullopt},
      {QELJSONValue::null(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = QELAutomationValidation::number({{"gain", c.value}}, "gain", 0, 500);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "Invalid gain");
    }
  }
  // Only the named key is looked at, so the string under "other" does no harm.
  auto absent = QELAutomationValidation::number({{"other", QELJSONValue::string("x")}}, "gain", 0, 500);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);

  // An infinite range does not let infinity through.
  EXPECT_FALSE(QELAutomationValidation::number({{"g", QELJSONValue::number(inf)}}, "g", -inf, inf).has_value());
}

TEST(QELAutomationValidation, StringLimitsUtf8BytesAndChecksTheAllowedSet) {
  const std::string twoByteCharacter = "\xC3\xA9";  // é
  std::string twoByteText;
  // 2048 characters of two bytes each make exactly 4096 bytes, the longest text accepted. One more
  // "a" makes 4097 bytes and fails although there are only 2049 characters, which proves that
  // bytes are counted.
  for (int i = 0; i < 2048; ++i) twoByteText += twoByteCharacter;
  struct Case {
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {twoByteText, true},
      {twoByteText + "a", false},
      {"", true},
  };
  for (const auto& c : cases) {
    auto result = QELAutomationValidation::string({{"name", QELJSONValue::string(c.text)}}, "name");
    // The assertion has to come first, since the branches below read either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(result.has_value(), c.passes) << c.text.size();
    if (c.passes) {
      EXPECT_EQ(*result, c.text);
    } else {
      EXPECT_EQ(result.error().message, "Invalid name");
    }
  }

  const QELAutomationValidation::TextSet modes{"fit", "fill"};
  EXPECT_EQ(QELAutomationValidation::string({{"mode", QELJSONValue::string("fit")}}, "mode", modes).value(), "fit");
  // The allowed set is compared with case, so "Fit" is not "fit".
  EXPECT_EQ(QELAutomationValidation::string({{"mode", QELJSONValue::string("Fit")}}, "mode", modes).error().message,
            "Invalid mode");
  EXPECT_EQ(QELAutomationValidation::string({{"mode", QELJSONValue::integer(1)}}, "mode").error().message,
            "Invalid mode");
  // Absence is accepted even when an allowed set is given. The set limits a value that is present
  // and does not make the argument required.
  EXPECT_EQ(QELAutomationValidation::string({}, "mode", modes).value(), std::nullopt);
  // An empty allowed set admits nothing.
  EXPECT_FALSE(QELAutomationValidation::string({{"mode", QELJSONValue::string("fit")}}, "mode",
                                               QELAutomationValidation::TextSet{})
                   .has_value());
}

}  // namespace
}  // namespace qel::core
