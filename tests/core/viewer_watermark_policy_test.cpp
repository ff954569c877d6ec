/*
 * Checks the policy that decides whether and how a viewer watermark is shown: reading it from
 * JSON, its defaults and limits, the label text and writing it back. Reading has two stages:
 * fromJson decodes the fields and reports type errors as JSON errors, while fromJsonObject adds
 * the policy rules, turns those errors into the invalid-policy error and handles a missing member.
 * Tests start from a complete enabled object and damage one part of it, or set fields directly to
 * check the derived values.
 */
#include "core/viewer_watermark_policy.hpp"
#include "platform/data/json_object_reader.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::Json;
using Error = ViewerWatermarkPolicyError;

// Uses EXPECT because ASSERT cannot return from a function with a result. Bad text is therefore
// reported and the test goes on with a null value.
Json parsed(std::string_view text) {
  auto json = platform::parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

// Passes the address of the parsed value, so the text "null" arrives as a member that is present
// and null, not as a missing one, which would be a null pointer.
std::expected<ViewerWatermarkPolicy, Error> fromMember(std::string_view text) {
  const Json member = parsed(text);
  return ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
}

// An enabled policy with every field the player needs; tests take one away.
Json enforceable() {
  return parsed(R"({"version":1,"enabled":true,"mode":"visible-trace","pattern":"repeated-moving",
                    "viewer_label":"Ana","viewer_reference":"v-1","room_reference":"r-9",
                    "show_utc_timestamp":true})");
}

// Converts through sys_days, so the result is UTC and does not depend on the time zone of the
// machine running the tests.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(ViewerWatermarkPolicy, DisabledIsVersionOneVisibleTraceWithNothingElse) {
  const auto& disabled = ViewerWatermarkPolicy::disabled();
  // The same object comes back on each call, so the reference stays good and the address can be
  // compared.
  EXPECT_EQ(&disabled, &ViewerWatermarkPolicy::disabled());
  EXPECT_EQ(disabled.version, 1);
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.mode, "visible-trace");
  // A default-constructed policy means disabled, so a policy whose fields were never filled in
  // does not count as enforceable.
  EXPECT_EQ(disabled, ViewerWatermarkPolicy{});
  EXPECT_FALSE(disabled.isEnforceable());
  // Unset optional fields are left out of the JSON instead of being written as null.
  EXPECT_EQ(disabled.toJson(), parsed(R"({"version":1,"enabled":false,"mode":"visible-trace"})"));
}

TEST(ViewerWatermarkPolicy, MinimalDisabledObjectReadsAsDisabled) {
  auto policy = fromMember(R"({"version":1,"enabled":false,"mode":"visible-trace"})");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(*policy, ViewerWatermarkPolicy::disabled());
}

// The blank label and an opacity above the 0.28 limit are kept as read. The rules about drawable
// content apply to enabled policies, and limits are applied when the effective value is asked for,
// not while reading.
TEST(ViewerWatermarkPolicy, DisabledPolicyIsAcceptedWithoutExaminingItsOtherFields) {
  auto policy = fromMember(R"({"version":1,"enabled":false,"mode":"visible-trace","viewer_label":"  ",
                               "opacity":0.5,"unknown":[1,2]})");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->viewerLabel, "  ");
  EXPECT_EQ(policy->opacity, 0.5);
}

TEST(ViewerWatermarkPolicy, UnsupportedVersionCarriesTheVersionAndTheInvalidPolicyText) {
  // The last value is 2^53 + 1, which a double cannot hold; a version read by way of a double
  // would come back as 9007199254740992 and fail the comparison below. The policies are disabled,
  // so the version is checked even then.
  for (std::int64_t version : {0LL, 2LL, -1LL, 9007199254740993LL}) {
    const Json member{{"version", version}, {"enabled", false}, {"mode", "visible-trace"}};
    auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error(), Error::unsupportedVersion(version));
    // The error keeps the version for the program, but the user sees the same text as for any
    // other invalid policy.
    EXPECT_EQ(policy.error().description(), Error::invalidPolicy().description());
  }
  EXPECT_EQ(Error::invalidPolicy().description(),
            "The required viewer watermark could not be applied. Update QEL or contact the room administrator.");
  EXPECT_EQ(Error::enforcementUnavailable().description(),
            "Viewer watermarking is required for this session, but could not be confirmed.");
}

// The comparison is exact, with no folding of case and no trimming, so a trailing space is enough
// to fail.
TEST(ViewerWatermarkPolicy, ModeOtherThanVisibleTraceFailsEvenWhenDisabled) {
  for (std::string_view mode : {"Visible-Trace", "", "visible-trace ", "invisible"}) {
    const Json member{{"version", 1}, {"enabled", false}, {"mode", mode}};
    auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
    ASSERT_FALSE(policy.has_value()) << mode;
    EXPECT_EQ(policy.error(), Error::invalidPolicy());
  }
}

TEST(ViewerWatermarkPolicy, CompleteEnabledPolicyIsAccepted) {
  const Json member = enforceable();
  auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->isEnforceable());
  EXPECT_EQ(policy->viewerLabel, "Ana");
  EXPECT_EQ(policy->showUTCTimestamp, true);
}

// An enabled policy must be complete, or it is refused as a whole instead of being shown with
// parts missing. The timestamp flag has to be true, so false fails just like a missing one.
// Whitespace does not count as content, and that includes Unicode spaces such as the ideographic
// one, which a check for ASCII spaces would let through.
TEST(ViewerWatermarkPolicy, EnabledPolicyMissingAnythingNeededToDrawIsInvalid) {
  struct Case {
    const char* why;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"no timestamp flag", "show_utc_timestamp", nullptr},
      {"timestamp flag false", "show_utc_timestamp", false},
      {"no pattern", "pattern", nullptr},
      {"other pattern", "pattern", "repeated-static"},
      {"no viewer label", "viewer_label", nullptr},
      {"viewer label only spaces", "viewer_label", "   "},
      {"viewer label only line breaks", "viewer_label", "\n\t\r\n"},
      {"viewer label ideographic space", "viewer_label", "\xE3\x80\x80"},
      {"empty viewer reference", "viewer_reference", ""},
      {"no room reference", "room_reference", nullptr},
  };
  for (const auto& c : cases) {
    Json member = enforceable();
    if (c.value.is_null()) {
      member.erase(c.key);
    } else {
      member[c.key] = c.value;
    }
    auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
    ASSERT_FALSE(policy.has_value()) << c.why;
    EXPECT_EQ(policy.error(), Error::invalidPolicy()) << c.why;
  }
}

// A null under the snake_case key counts as absent, so the label comes from the camelCase key
// beside it. The object holds both kinds of gap, a removed key and a null one.
TEST(ViewerWatermarkPolicy, CamelCaseKeysAreReadWhenSnakeCaseIsAbsentOrNull) {
  Json member = enforceable();
  member.erase("show_utc_timestamp");
  member["showUtcTimestamp"] = true;
  member["viewer_label"] = nullptr;
  member["viewerLabel"] = "Bea";
  member.erase("room_reference");
  member["roomReference"] = "r-2";
  member["issuedAt"] = "2024-03-05T07:08:00Z";
  member["movementIntervalSeconds"] = 30;
  auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->showUTCTimestamp, true);
  EXPECT_EQ(policy->viewerLabel, "Bea");
  EXPECT_EQ(policy->roomReference, "r-2");
  EXPECT_EQ(policy->issuedAt, "2024-03-05T07:08:00Z");
  EXPECT_EQ(policy->movementIntervalSeconds, 30);

  // The exact spelling "showUTCTimestamp" is not one of the keys.
  Json wrongCase = enforceable();
  wrongCase.erase("show_utc_timestamp");
  wrongCase["showUTCTimestamp"] = true;
  EXPECT_FALSE(ViewerWatermarkPolicy::fromJsonObject(&wrongCase, ViewerWatermarkPolicy::disabled()));
}

// The fallback key is not even decoded when the first one has a value, so the text in the
// camelCase interval causes no error.
TEST(ViewerWatermarkPolicy, SnakeCaseWinsWhenBothSpellingsArePresent) {
  Json member = enforceable();
  member["viewerLabel"] = "Other";
  member["movement_interval_seconds"] = 10;
  member["movementIntervalSeconds"] = "not even a number";  // never read
  auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->viewerLabel, "Ana");
  EXPECT_EQ(policy->movementIntervalSeconds, 10);
}

// Each row is read twice: fromJson must report the JSON error itself, and fromJsonObject must turn
// it into the invalid-policy error. Numbers are not converted loosely: 1.5 is no version, 1 is no
// flag, and 1e30 is refused because it does not fit in 64 bits.
TEST(ViewerWatermarkPolicy, DecodingErrorsAreJsonErrorsAndBecomeInvalidPolicy) {
  struct Case {
    const char* why;
    const char* key;
    Json value;  // null removes the key
  };
  const Case cases[] = {
      {"no version", "version", nullptr},
      {"version as text", "version", "1"},
      {"fractional version", "version", 1.5},
      {"no enabled", "enabled", nullptr},
      {"enabled as number", "enabled", 1},
      {"mode as number", "mode", 0},
      {"fractional interval", "movement_interval_seconds", 2.5},
      {"interval beyond 64 bits", "movement_interval_seconds", 1e30},
      {"opacity as text", "opacity", "0.2"},
      {"label as number", "viewer_label", 7},
      {"camel label as array", "viewerLabel", Json::array()},
      {"flag as text", "show_utc_timestamp", "true"},
      {"opacity not finite", "opacity", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    Json member = enforceable();
    // Without this the camelCase label would never be read and its array row could not fail. The
    // snake_case label row puts its own key back with a number, which then wins over the valid
    // camelCase label.
    member.erase("viewer_label");  // so a camelCase label is read
    member["viewerLabel"] = "Ana";
    if (c.value.is_null()) {
      member.erase(c.key);
    } else {
      member[c.key] = c.value;
    }
    auto decoded = ViewerWatermarkPolicy::fromJson(member);
    ASSERT_FALSE(decoded.has_value()) << c.why;
    EXPECT_TRUE(std::holds_alternative<platform::JsonError>(decoded.error())) << c.why;

    auto policy = ViewerWatermarkPolicy::fromJsonObject(&member, ViewerWatermarkPolicy::disabled());
    ASSERT_FALSE(policy.has_value()) << c.why;
    EXPECT_EQ(policy.error(), Error::invalidPolicy()) << c.why;
  }
}

TEST(ViewerWatermarkPolicy, NoMemberGivesTheFallbackAndANonObjectMemberFails) {
  ViewerWatermarkPolicy fallback = ViewerWatermarkPolicy::disabled();
  // The marker makes the fallback differ from the shared disabled policy, so the check shows that
  // the caller's own fallback is returned.
  fallback.viewerLabel = "fallback marker";
  auto absent = ViewerWatermarkPolicy::fromJsonObject(nullptr, fallback);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, fallback);

  // A present member of the wrong kind is an error and does not use the fallback; otherwise a
  // malformed policy would quietly read as disabled. JSON null belongs to this group too.
  for (std::string_view text : {"null", "[]", "[{\"version\":1}]", "\"visible-trace\"", "1", "true"}) {
    auto policy = fromMember(text);
    ASSERT_FALSE(policy.has_value()) << text;
    EXPECT_EQ(policy.error(), Error::invalidPolicy()) << text;
  }
}

// Unset gives 0.16, while a set value is limited to the range: 0.5 becomes 0.28 and 0.01 becomes
// 0.08. NaN ends at the lower limit and not at the default, and the infinities end at the limit on
// their side.
TEST(ViewerWatermarkPolicy, EffectiveOpacityIsClampedTo8To28Percent) {
  struct Case {
    std::optional<double> requested;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, 0.16},
      {0.5, 0.28},
      {0.01, 0.08},
      {0.08, 0.08},
      {0.28, 0.28},
      {0.2, 0.2},
      {-1.0, 0.08},
      {std::numeric_limits<double>::quiet_NaN(), 0.08},
      {std::numeric_limits<double>::infinity(), 0.28},
      {-std::numeric_limits<double>::infinity(), 0.08},
  };
  for (const auto& c : cases) {
    ViewerWatermarkPolicy policy;
    policy.opacity = c.requested;
    EXPECT_EQ(policy.effectiveOpacity(), c.expected) << c.requested.value_or(-999);
  }
}

// Unset gives 15 seconds, and set values are limited, so 2 becomes 5 and 600 becomes 120. The
// int64 extremes check that limiting involves no arithmetic that could overflow.
TEST(ViewerWatermarkPolicy, EffectiveMovementIntervalIsClampedTo5To120Seconds) {
  struct Case {
    std::optional<std::int64_t> requested;
    std::int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 15},
      {2, 5},
      {600, 120},
      {5, 5},
      {120, 120},
      {30, 30},
      {std::numeric_limits<std::int64_t>::min(), 5},
      {std::numeric_limits<std::int64_t>::max(), 120},
  };
  for (const auto& c : cases) {
    ViewerWatermarkPolicy policy;
    policy.movementIntervalSeconds = c.requested;
    EXPECT_EQ(policy.effectiveMovementIntervalSeconds(), c.expected);
  }
}

TEST(ViewerWatermarkPolicy, LabelJoinsPresentPartsAndAppendsTheUtcMinute) {
  ViewerWatermarkPolicy policy;
  policy.viewerLabel = "Ana";
  policy.viewerReference = "v-1";
  policy.roomReference = "r-9";
  policy.showUTCTimestamp = true;
  // The 59 seconds must vanish: the label shows 07:08 and is not rounded up to 07:09.
  const auto when = utc(2024, 3, 5, 7, 8, 59);
  EXPECT_EQ(policy.label(when), "Ana \xE2\x80\xA2 v-1 \xE2\x80\xA2 r-9 \xE2\x80\xA2 2024-03-05 07:08 UTC");

  // False and unset both drop the timestamp together with its separator, so the label does not end
  // in a dangling bullet.
  policy.showUTCTimestamp = false;
  EXPECT_EQ(policy.label(when), "Ana \xE2\x80\xA2 v-1 \xE2\x80\xA2 r-9");
  policy.showUTCTimestamp.reset();
  EXPECT_EQ(policy.label(when), "Ana \xE2\x80\xA2 v-1 \xE2\x80\xA2 r-9");

  // Absent parts are skipped; present blank parts stay.
  policy.viewerReference.reset();
  policy.roomReference = "";
  EXPECT_EQ(policy.label(when), "Ana \xE2\x80\xA2 ");
  policy.viewerLabel.reset();
  policy.roomReference = "r-9";
  EXPECT_EQ(policy.label(when), "r-9");
}

// Covers dates where a hand-written calendar conversion tends to slip: the epoch, the minute
// before it, a leap day and both ends of the clock.
TEST(ViewerWatermarkPolicy, LabelTimestampIsTheUtcCalendarMinute) {
  ViewerWatermarkPolicy policy;
  policy.viewerLabel = "A";
  policy.showUTCTimestamp = true;
  const std::string prefix = "A \xE2\x80\xA2 ";
  EXPECT_EQ(policy.label(utc(1970, 1, 1, 0, 0)), prefix + "1970-01-01 00:00 UTC");
  // Before the epoch the minute is still floored, not truncated towards it.
  EXPECT_EQ(policy.label(utc(1969, 12, 31, 23, 59, 30)), prefix + "1969-12-31 23:59 UTC");
  EXPECT_EQ(policy.label(utc(2024, 2, 29, 23, 59, 59)), prefix + "2024-02-29 23:59 UTC");
  // The ends of the clock's range: the day's start lies past the range of a
  // nanosecond count at the lower end, which must not overflow.
  EXPECT_EQ(policy.label(std::chrono::system_clock::time_point::min()), prefix + "1677-09-21 00:12 UTC");
  // These end dates hold for a system clock that counts nanoseconds in 64 bits, which reaches
  // about 292 years either side of 1970. A clock with coarser ticks has other limits.
  EXPECT_EQ(policy.label(std::chrono::system_clock::time_point::max()), prefix + "2262-04-11 23:47 UTC");

  // Nothing present at all: the timestamp still follows the separator.
  policy.viewerLabel.reset();
  EXPECT_EQ(policy.label(utc(2024, 3, 5, 7, 8)), " \xE2\x80\xA2 2024-03-05 07:08 UTC");
}

// Reading accepts both spellings but writing uses one, so a policy that came in with camelCase
// keys goes out in snake_case. Reading that output again must give an equal policy, with no field
// lost on the way.
TEST(ViewerWatermarkPolicy, WritesSnakeCaseKeysOnlyAndReadsBackEqual) {
  const Json camel = parsed(R"({"version":1,"enabled":true,"mode":"visible-trace","pattern":"repeated-moving",
      "viewerLabel":"Ana","viewerReference":"v-1","roomReference":"r-9","issuedAt":"2024-03-05T07:08:00Z",
      "opacity":0.2,"movementIntervalSeconds":30,"showUtcTimestamp":true})");
  auto policy = ViewerWatermarkPolicy::fromJsonObject(&camel, ViewerWatermarkPolicy::disabled());
  ASSERT_TRUE(policy.has_value());

  const Json written = policy->toJson();
  EXPECT_EQ(written, parsed(R"({"version":1,"enabled":true,"mode":"visible-trace","pattern":"repeated-moving",
      "viewer_label":"Ana","viewer_reference":"v-1","room_reference":"r-9","issued_at":"2024-03-05T07:08:00Z",
      "opacity":0.2,"movement_interval_seconds":30,"show_utc_timestamp":true})"));

  auto reread = ViewerWatermarkPolicy::fromJson(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *policy);
}

// JSON has no way to write NaN, so the key is dropped and the opacity reads back as unset.
TEST(ViewerWatermarkPolicy, NonFiniteOpacityIsLeftOutWhenWritten) {
  ViewerWatermarkPolicy policy;
  policy.opacity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(policy.toJson().contains("opacity"));
}

}  // namespace
}  // namespace qel::core
