#include "services/service_replies.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/data/http_date.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;

// 2024-06-01T00:00:00Z
const platform::SystemTime kNow{std::chrono::seconds(1'717'200'000)};

TEST(RetryAfterTest, ReadsSecondsDatesAndFallsBackToTheDefault) {
  struct Row {
    std::optional<std::string> header;
    double defaultSeconds;
    double expected;
  };
  const Row rows[] = {
      {std::nullopt, 60, 60},
      {"7", 60, 7},
      {"+7", 60, 7},
      {" \t7\t ", 60, 7},
      {"0", 60, 1},
      {"-0", 60, 1},
      {"-000", 2, 1},
      {"-3", 60, 60},
      {"1.5", 60, 60},
      {"4294967296", 60, 60},  // no 32-bit number
      {"", 60, 60},
      {"+", 2, 2},
      {"7\n", 60, 60},  // line breaks are not trimmed
      {"soon", 0.5, 0.5},  // a default below 1 s is not raised
      {platform::formatHttpDate(kNow + 1h), 60, 3600},
      {platform::formatHttpDate(kNow - 1h), 60, 1},
      {"Sat, 01 Jun 2024 01:00:00 gmt", 60, 60},
      {"Saturday, 01-Jun-24 01:00:00 GMT", 60, 60},  // only the IMF-fixdate form
      {"Sat Jun  1 01:00:00 2024", 60, 60},
  };
  for (const auto& row : rows) {
    EXPECT_DOUBLE_EQ(parseRetryAfterHeader(row.header, row.defaultSeconds, kNow), row.expected)
        << row.header.value_or("(absent)");
  }
}

TEST(RetryAfterTest, HintsBeyondOneDayAreClampedSoNoClockOverflows) {
  EXPECT_DOUBLE_EQ(parseRetryAfterHeader("4294967295", 60, kNow), kLongestRetryAfterSeconds);
  EXPECT_DOUBLE_EQ(parseRetryAfterHeader("Fri, 31 Dec 2200 23:59:59 GMT", 60, kNow), kLongestRetryAfterSeconds);
  // Far ends of the date range, from either end of the clock.
  EXPECT_DOUBLE_EQ(parseRetryAfterHeader("Fri, 31 Dec 9999 23:59:59 GMT", 60, platform::SystemTime::min()), 60);
  EXPECT_DOUBLE_EQ(parseRetryAfterHeader("Mon, 01 Jan 1900 00:00:00 GMT", 60, platform::SystemTime::min()),
                   kLongestRetryAfterSeconds);
  EXPECT_DOUBLE_EQ(parseRetryAfterHeader("Mon, 01 Jan 1900 00:00:00 GMT", 60, platform::SystemTime::max()), 1);
}

TEST(ServiceErrorBodyTest, PresentOnlyWithErrorMessageOrCode) {
  EXPECT_FALSE(ServiceErrorBody::parse("not json"));
  EXPECT_FALSE(ServiceErrorBody::parse("[1]"));
  EXPECT_FALSE(ServiceErrorBody::parse(R"({"region":"eu","reason":"waiting_for_streamer"})"));
  EXPECT_FALSE(ServiceErrorBody::parse(R"({"code":5,"message":null})"));
  const auto body = ServiceErrorBody::parse(R"({"code":"","region":"eu","reason":7})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->code, "");
  EXPECT_EQ(body->region, "eu");
  EXPECT_FALSE(body->reason);
  EXPECT_FALSE(body->hasCode("relay_unavailable"));
}

TEST(ServiceErrorBodyTest, MessageFallsBackToErrorWhenBlank) {
  EXPECT_EQ(errorMessage(R"({"message":" Room closed ","error":"x"})"), " Room closed ");
  EXPECT_EQ(errorMessage(R"({"message":" \n ","error":"Bad request"})"), "Bad request");
  EXPECT_EQ(errorMessage(R"({"message":5,"error":"Bad request"})"), "Bad request");
  EXPECT_EQ(errorMessage(R"({"message":"","error":"  "})"), std::nullopt);
  EXPECT_EQ(errorMessage("<html>oops</html>"), std::nullopt);
  EXPECT_EQ(errorMessage(R"("text")"), std::nullopt);
}

}  // namespace
}  // namespace qel::services
