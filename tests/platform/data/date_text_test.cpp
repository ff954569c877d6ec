// Calendar fields, ISO 8601 and HTTP dates.
#include <gtest/gtest.h>

#include "platform/data/calendar_fields.hpp"
#include "platform/data/http_date.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t unixSeconds, std::int64_t nanoseconds = 0) {
  return SystemTime{} + seconds(unixSeconds) +
         duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanoseconds));
}

// 2024-03-05T07:08:09Z, a Tuesday.
constexpr std::int64_t kSampleSeconds = 1709622489;

TEST(CalendarFields, UtcFieldsOfTimesAroundTheEpoch) {
  EXPECT_EQ(utcCalendarFields(at(kSampleSeconds, 125'000'000)), (CalendarFields{2024, 3, 5, 7, 8, 9, 125'000'000}));
  EXPECT_EQ(utcCalendarFields(at(0)), (CalendarFields{1970, 1, 1, 0, 0, 0, 0}));
  // Before the epoch the fields count down, not toward zero.
  EXPECT_EQ(utcCalendarFields(at(0, -1)), (CalendarFields{1969, 12, 31, 23, 59, 59, 999'999'999}));
  EXPECT_EQ(utcCalendarFields(at(951782400)), (CalendarFields{2000, 2, 29, 0, 0, 0, 0}));
  EXPECT_EQ(utcWeekday(at(kSampleSeconds)), 2);
  EXPECT_EQ(utcWeekday(at(0)), 4);  // a Thursday
  EXPECT_EQ(utcWeekday(at(-1)), 3);
}

TEST(CalendarFields, TheClocksFirstPartialDayDoesNotOverflow) {
  // The midnight before the clock's first tick is not representable in its
  // own nanoseconds; the split must still come out right.
  EXPECT_EQ(utcCalendarFields(SystemTime::min()), (CalendarFields{1677, 9, 21, 0, 12, 43, 145'224'192}));
  const auto early = parseIso8601("1677-09-21T00:12:44Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(formatIso8601(*early), "1677-09-21T00:12:44Z");
}

TEST(CalendarFields, RoundTripAndRangeChecks) {
  const CalendarFields fields{2024, 3, 5, 7, 8, 9, 5};
  EXPECT_EQ(timeFromUtcCalendarFields(fields), at(kSampleSeconds, 5));
  EXPECT_EQ(timeFromUtcCalendarFields({2000, 2, 29, 0, 0, 0, 0}), at(951782400));

  const CalendarFields invalid[] = {
      {2024, 13, 1, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0},
      {2024, 2, 30, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 25, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, -1}, {2024, 1, 1, 0, 0, 0, 1'000'000'000},
      {1900, 2, 29, 0, 0, 0, 0}, {2024, 1, 1, -1, 0, 0, 0},
  };
  for (const auto& f : invalid) {
    EXPECT_FALSE(timeFromUtcCalendarFields(f)) << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":"
                                               << f.minute << ":" << f.second << "." << f.nanosecond;
  }
}

TEST(CalendarFields, DatesBeyondTheClockGiveNoValue) {
  // Nanosecond ticks reach from 1677-09-21 to 2262-04-11.
  EXPECT_TRUE(timeFromUtcCalendarFields({2262, 4, 11, 0, 0, 0, 0}));
  EXPECT_FALSE(timeFromUtcCalendarFields({2262, 4, 12, 0, 0, 0, 0}));
  EXPECT_TRUE(timeFromUtcCalendarFields({1677, 9, 22, 0, 0, 0, 0}));
  EXPECT_FALSE(timeFromUtcCalendarFields({1677, 9, 21, 0, 0, 0, 0}));
  EXPECT_FALSE(timeFromUtcCalendarFields({9999, 12, 31, 23, 59, 59, 0}));
  EXPECT_FALSE(timeFromUtcCalendarFields({40000, 1, 1, 0, 0, 0, 0}));
}

TEST(Iso8601, WritesUtcWithWholeSecondsCutTowardThePast) {
  EXPECT_EQ(formatIso8601(at(kSampleSeconds)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatIso8601(at(kSampleSeconds, 999'999'999)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatIso8601(at(0, -1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatIso8601WithMilliseconds(at(kSampleSeconds, 125'900'000)), "2024-03-05T07:08:09.125Z");
  EXPECT_EQ(formatIso8601WithMilliseconds(at(kSampleSeconds)), "2024-03-05T07:08:09.000Z");
}

struct ParseCase {
  const char* text;
  std::optional<SystemTime> expected;
};

TEST(Iso8601, ReadsFractionsAndOffsets) {
  const ParseCase cases[] = {
      {"2024-03-05T07:08:09Z", at(kSampleSeconds)},
      {"2024-03-05T07:08:09.125Z", at(kSampleSeconds, 125'000'000)},
      {"2024-03-05T07:08:09.1Z", at(kSampleSeconds, 100'000'000)},
      {"2024-03-05T07:08:09.123456789Z", at(kSampleSeconds, 123'456'789)},
      {"2024-03-05T07:08:09.1234567899999Z", at(kSampleSeconds, 123'456'789)},
      {"2024-03-05T08:08:09+01:00", at(kSampleSeconds)},
      {"2024-03-05T08:08:09+0100", at(kSampleSeconds)},
      {"2024-03-05T01:38:09-05:30", at(kSampleSeconds)},
      {"2024-03-05T07:08:09.250-00:00", at(kSampleSeconds, 250'000'000)},
      {"2024-03-04T23:08:09-08:00", at(kSampleSeconds)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIso8601(c.text), c.expected) << c.text;
}

TEST(Iso8601, RefusesMalformedOrOutOfRangeTexts) {
  for (const char* text : {
           "",
           "2024-03-05",
           "2024-03-05T07:08:09",              // no zone
           "2024-03-05 07:08:09Z",             // blank instead of T
           "2024-03-05t07:08:09z",             // lower case
           "2024-03-05T07:08Z",                // no seconds
           "2024-3-05T07:08:09Z",              // short field
           "+2024-03-05T07:08:09Z",            // signed year
           "2024-03-05T07:08:09.Z",            // point without digits
           "2024-03-05T07:08:09,5Z",           // comma fraction
           "2024-03-05T07:08:09Z ",            // trailing blank
           " 2024-03-05T07:08:09Z",            // leading blank
           "2024-03-05T07:08:09ZZ",            // trailing garbage
           "2024-03-05T07:08:09+01",           // offset without minutes
           "2024-03-05T07:08:09+1:00",         // short offset hour
           "2024-03-05T07:08:09+24:00",        // offset hour 24
           "2024-03-05T07:08:09+01:60",        // offset minute 60
           "2024-13-05T07:08:09Z",             // month 13
           "2024-00-05T07:08:09Z",             // month 0
           "2024-02-30T07:08:09Z",             // 30 February
           "2023-02-29T07:08:09Z",             // not a leap year
           "2024-03-05T25:08:09Z",             // hour 25
           "2024-03-05T24:00:00Z",             // hour 24
           "2024-03-05T07:60:09Z",             // minute 60
           "2024-03-05T07:08:60Z",             // second 60
           "9999-12-31T23:59:59Z",             // beyond the clock
           "2024-03-05T07:08:09\xef\xbc\x9a",  // full-width colon
           "２０２４-03-05T07:08:09Z",         // full-width digits
       }) {
    EXPECT_FALSE(parseIso8601(text)) << text;
  }
}

TEST(Iso8601, OffsetsAtTheClockEdgeDoNotOverflow) {
  // 2262-04-11T23:47:16Z is the last whole second the clock holds.
  EXPECT_TRUE(parseIso8601("2262-04-11T23:47:16Z"));
  EXPECT_FALSE(parseIso8601("2262-04-11T23:47:17Z"));
  EXPECT_FALSE(parseIso8601("2262-04-11T23:47:16-01:00"));
  EXPECT_TRUE(parseIso8601("2262-04-12T00:47:16+01:00"));
  EXPECT_FALSE(parseIso8601("1677-09-21T00:13:44+01:00"));
}

TEST(Iso8601, WriteThenReadIsIdentityForWholeSeconds) {
  for (std::int64_t s : {std::int64_t{0}, std::int64_t{-1}, kSampleSeconds, std::int64_t{951782400}, std::int64_t{-5000000000},
                         std::int64_t{9000000000}}) {
    EXPECT_EQ(parseIso8601(formatIso8601(at(s))), at(s)) << s;
  }
}

TEST(HttpDate, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(at(kSampleSeconds, 999'000'000)), "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(formatHttpDate(at(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDate, ReadsAllThreeForms) {
  const SystemTime now = at(kSampleSeconds);
  const auto expected = at(784111777);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", now), expected);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", now), expected);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994", now), expected);
  EXPECT_EQ(parseHttpDate("Sun Nov 06 08:49:37 1994", now), expected);
  EXPECT_EQ(parseHttpDate("Tue, 05 Mar 2024 07:08:09 GMT"), at(kSampleSeconds));
  // The weekday is not checked against the date.
  EXPECT_EQ(parseHttpDate("Mon, 06 Nov 1994 08:49:37 GMT", now), expected);
}

TEST(HttpDate, TwoDigitYearsLandAtMostFiftyYearsAhead) {
  const SystemTime in2024 = at(kSampleSeconds);
  auto yearOf = [](std::optional<SystemTime> t) { return t ? utcCalendarFields(*t).year : -1; };
  EXPECT_EQ(yearOf(parseHttpDate("Monday, 01-Jan-74 00:00:00 GMT", in2024)), 2074);
  EXPECT_EQ(yearOf(parseHttpDate("Monday, 01-Jan-75 00:00:00 GMT", in2024)), 1975);
  EXPECT_EQ(yearOf(parseHttpDate("Monday, 01-Jan-24 00:00:00 GMT", in2024)), 2024);
  EXPECT_EQ(yearOf(parseHttpDate("Monday, 01-Jan-99 00:00:00 GMT", in2024)), 1999);
}

TEST(HttpDate, RefusesMalformedOrOutOfRangeTexts) {
  const SystemTime now = at(kSampleSeconds);
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37",         // no zone
           "Sun, 06 Nov 1994 08:49:37 UTC",     // zone other than GMT
           "Sun, 06 Nov 1994 08:49:37 GMT ",    // trailing blank
           " Sun, 06 Nov 1994 08:49:37 GMT",    // leading blank
           "sun, 06 nov 1994 08:49:37 GMT",     // lower case names
           "Sun, 6 Nov 1994 08:49:37 GMT",      // one-digit day
           "Sun, 06 Nov 94 08:49:37 GMT",       // two-digit year in the fixed form
           "Sun,06 Nov 1994 08:49:37 GMT",      // missing blank
           "Xyz, 06 Nov 1994 08:49:37 GMT",     // no such day
           "Sun, 06 Foo 1994 08:49:37 GMT",     // no such month
           "Sun, 31 Nov 1994 08:49:37 GMT",     // 31 November
           "Sun, 30 Feb 1994 08:49:37 GMT",     // 30 February
           "Sun, 06 Nov 1994 24:49:37 GMT",     // hour 24
           "Sun, 06 Nov 1994 08:60:37 GMT",     // minute 60
           "Sun, 06 Nov 1994 08:49:60 GMT",     // second 60
           "Sun, 06 Nov 9999 08:49:37 GMT",     // beyond the clock
           "Sun, 06-Nov-94 08:49:37 GMT",       // short name in the RFC 850 form
           "Sunday, 06 Nov 1994 08:49:37 GMT",  // long name in the fixed form
           "Sunday, 06-Nov-1994 08:49:37 GMT",  // four-digit year in the RFC 850 form
           "Sun Nov 6 08:49:37 1994",           // asctime with a single blank
           "Sun Nov  6 08:49:37 1994 GMT",      // asctime with a zone
           "7",                                 // delta seconds are not a date
       }) {
    EXPECT_FALSE(parseHttpDate(text, now)) << text;
  }
}

}  // namespace
}  // namespace qel::platform

namespace qel::platform {
namespace {

// Every proper prefix of a valid text is refused (and read within bounds,
// which the sanitizers check).
TEST(DateTexts, ProperPrefixesAreRefused) {
  const SystemTime now = at(kSampleSeconds);
  for (std::string_view text : {"2024-03-05T07:08:09.125+01:00", "2024-03-05T07:08:09Z"}) {
    ASSERT_TRUE(parseIso8601(text));
    for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(parseIso8601(text.substr(0, n))) << text.substr(0, n);
  }
  for (std::string_view text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    ASSERT_TRUE(parseHttpDate(text, now));
    for (std::size_t n = 0; n < text.size(); ++n) {
      EXPECT_FALSE(parseHttpDate(text.substr(0, n), now)) << text.substr(0, n);
    }
  }
}

}  // namespace
}  // namespace qel::platform
