/*
 * These tests cover a small set of network path measurements: a route, an optional round trip and
 * an optional audio loss. They check how it is shown as label and value rows, how it is coded to
 * JSON and back, and how decoding reports errors. A round trip is one of two kinds, transport or
 * authentication, and the kind changes both its label and its JSON key.
 */
#include "core/receiver_path_metrics.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qel::core {
namespace {

using Metrics = ReceiverPathMetrics;
using Row = Metrics::DisplayRow;
using RoundTrip = Metrics::RoundTrip;
using Route = Metrics::Route;

TEST(ReceiverPathMetrics, DisplayRowsFollowRouteCaseAndPrecision) {
  // Times below 1 ms are shown as "<1 ms", so 0.99 is not rounded up to 1, while 12.6 becomes 13.
  // Loss is already in percent and gets two decimals. A loss of 0 still makes a row; an absent
  // value makes none. The compact form shortens the loss label.
  const struct Case {
    Metrics metrics;
    bool compact;
    std::vector<Row> rows;
  } cases[] = {
      {{Route::relay, std::nullopt, std::nullopt}, false, {}},
      {{Route::relay, RoundTrip::transport(0.4), std::nullopt}, false, {{"Relay RTT", "<1 ms"}}},
      {{Route::relay, RoundTrip::transport(0.99), std::nullopt}, false, {{"Relay RTT", "<1 ms"}}},
      {{Route::relay, RoundTrip::transport(1.0), std::nullopt}, false, {{"Relay RTT", "1 ms"}}},
      {{Route::relay, RoundTrip::transport(12.6), std::nullopt}, false, {{"Relay RTT", "13 ms"}}},
      {{Route::direct, RoundTrip::authentication(42.0), std::nullopt}, false, {{"Direct auth RTT", "42 ms"}}},
      {{Route::relay, std::nullopt, 2.5}, false, {{"Audio packet loss", "2.50%"}}},
      {{Route::relay, std::nullopt, 2.5}, true, {{"Audio loss", "2.50%"}}},
      {{Route::direct, RoundTrip::transport(8.0), 0.0}, true, {{"Direct RTT", "8 ms"}, {"Audio loss", "0.00%"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.metrics.displayRows(c.compact), c.rows) << c.metrics.toJson().dump();
}

TEST(ReceiverPathMetrics, CodesAbsentMembersByLeavingThemOut) {
  const struct Case {
    Metrics metrics;
    const char* json;
  } cases[] = {
      {{Route::relay, std::nullopt, std::nullopt}, R"({"route":"Relay"})"},
      {{Route::relay, RoundTrip::transport(12.5), std::nullopt},
       R"({"roundTrip":{"transport":{"milliseconds":12.5}},"route":"Relay"})"},
      {{Route::direct, RoundTrip::authentication(40.0), 2.5},
       R"({"audioLossPercent":2.5,"roundTrip":{"authentication":{"milliseconds":40.0}},"route":"Direct"})"},
  };
  for (const auto& c : cases) {
    // An exact text match works because nlohmann's default object keeps its keys sorted, so
    // roundTrip comes before route whatever the order of insertion.
    EXPECT_EQ(c.metrics.toJson().dump(), c.json);
    const auto decoded = Metrics::fromJson(nlohmann::json::parse(c.json));
    // The assertion has to come first: the next line dereferences the result, which holds no value
    // after a failure.
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, c.metrics);
  }
}

TEST(ReceiverPathMetrics, DecodingRefusesWhatItCannotName) {
  using Kind = platform::JsonError::Kind;
  // Route names are case sensitive, so "relay" is bad data. A round trip must have exactly one
  // key, and both none and two give the same error. Paths name the innermost member at fault,
  // joined by dots.
  const struct Case {
    const char* json;
    Kind kind;
    const char* path;
    const char* message;  // nullptr: not checked
  } cases[] = {
      {R"({"route":"relay"})", Kind::dataCorrupted, "route", nullptr},
      {R"({})", Kind::keyNotFound, "route", nullptr},
      {R"({"route":"Relay","roundTrip":{"transport":{"milliseconds":1},"authentication":{"milliseconds":2}}})",
       Kind::typeMismatch, "roundTrip", "Invalid number of keys found, expected one."},
      {R"({"route":"Relay","roundTrip":{}})", Kind::typeMismatch, "roundTrip",
       "Invalid number of keys found, expected one."},
      {R"({"route":"Relay","roundTrip":{"transport":{}}})", Kind::keyNotFound, "roundTrip.transport.milliseconds",
       nullptr},
      {R"({"route":"Relay","audioLossPercent":"2"})", Kind::typeMismatch, "audioLossPercent", nullptr},
  };
  for (const auto& c : cases) {
    const auto decoded = Metrics::fromJson(nlohmann::json::parse(c.json));
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.json;
    EXPECT_EQ(decoded.error().path, c.path) << c.json;
    // Some rows leave the wording open so that it can change; kind and path are checked in each
    // case.
    if (c.message != nullptr) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace qel::core
