/*
 * Follows session counters into a diagnostic report and the report into JSON and back. The report
 * is computed from the counters, an optional receiver path and a wall-clock time given by the
 * caller, so manual clocks make each duration exact. Totals in microseconds become averages in
 * milliseconds, and sent frames and bytes become rates over the session's length. Decoding is
 * strict about members that are missing, out of range or of the wrong type.
 */
#include "core/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session_diagnostics.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticReportTest, ReportCopiesTheCountersAndDerivesTheAverages) {
  platform::ManualClocks clocks;
  const auto start = clocks.wallNow();
  // The diagnostics take their starting time from the clocks, so start has to be the same reading
  // for the two-second duration below to hold.
  SessionDiagnostics diagnostics(clocks);
  diagnostics.framesEncoded = 4;
  diagnostics.captureUsTotal = 8000;
  diagnostics.encodeUsTotal = 20000;
  diagnostics.videoFramesSent = 10;
  diagnostics.videoBytesSent = 1'250'000;
  diagnostics.sendUsTotal = 5000;
  diagnostics.peakEncodeUs = 7500;
  diagnostics.framesDecoded = 99;
  diagnostics.framesRendered = 97;
  diagnostics.transportMode = 2;
  diagnostics.transportLastVideoFrameIdSent = 41;
  const ReceiverPathMetrics path{.route = ReceiverPathMetrics::Route::relay,
                                 .roundTrip = ReceiverPathMetrics::RoundTrip::transport(12.5)};

  const auto report = makeDiagnosticReport(diagnostics, path, start + 2s);
  EXPECT_DOUBLE_EQ(report.sessionDurationSeconds, 2.0);
  EXPECT_EQ(report.framesDecoded, 99u);
  EXPECT_EQ(report.framesRendered, 97u);
  EXPECT_EQ(report.transportMode, 2);
  // Capture and encode totals are divided by the 4 encoded frames: 8000 / 4 = 2000 us and 20000 /
  // 4 = 5000 us. The send total is divided by the 10 sent frames: 5000 / 10 = 500 us.
  EXPECT_DOUBLE_EQ(report.avgCaptureMs, 2.0);
  EXPECT_DOUBLE_EQ(report.avgEncodeMs, 5.0);
  EXPECT_DOUBLE_EQ(report.avgSendMs, 0.5);
  EXPECT_DOUBLE_EQ(report.peakEncodeMs, 7.5);
  EXPECT_DOUBLE_EQ(report.intervalFps, 5.0);
  // 1,250,000 bytes are 10 million bits, which over 2 seconds gives 5 Mbit/s.
  EXPECT_DOUBLE_EQ(report.intervalBitrateMbps, 5.0);
  EXPECT_EQ(report.transportNextVideoFrameId, std::nullopt);  // still the "no value" mark
  EXPECT_EQ(report.transportLastVideoFrameIdSent, 41u);
  EXPECT_EQ(report.transportPendingSends, 0u);
  EXPECT_EQ(report.receiverPath, path);

  // No frames: averages 0, and a report at the very start divides by 1 ms.
  SessionDiagnostics empty(clocks);
  empty.videoFramesSent = 1;
  // The report time lies before the start. The duration is still reported as -5, but the rate uses
  // the 1 ms floor: 1 frame / 0.001 s = 1000.
  const auto early = makeDiagnosticReport(empty, std::nullopt, start - 5s);
  EXPECT_DOUBLE_EQ(early.sessionDurationSeconds, -5.0);
  EXPECT_DOUBLE_EQ(early.avgEncodeMs, 0.0);
  EXPECT_DOUBLE_EQ(early.intervalFps, 1000.0);
}

TEST(DiagnosticReportTest, JsonUsesTheFieldNamesAndRoundTrips) {
  DiagnosticReport report;
  report.framesDecoded = 5;
  report.currentBitrateKbps = 3000;
  report.transportMode = 1;
  report.transportLastKeyframeFrameIdSent = 9;
  report.transportPendingSends = 0;
  report.transportBackpressureDrops = 0;
  report.receiverPath = ReceiverPathMetrics{.route = ReceiverPathMetrics::Route::direct};
  const auto json = report.toJson();
  // An absent identifier is left out, not written as null, so a newly added field changes this
  // count.
  EXPECT_EQ(json.size(), 43u);  // 45 fields, two frame identifiers absent
  EXPECT_EQ(json["framesDecoded"], 5);
  EXPECT_EQ(json["currentBitrateKbps"], 3000);
  EXPECT_EQ(json["receiverPath"]["route"], "Direct");
  EXPECT_FALSE(json.contains("transportNextVideoFrameId"));
  // The round trip goes through the printed text, so number formatting is covered too.
  EXPECT_EQ(DiagnosticReport::fromJson(platform::Json::parse(report.toJsonText())), report);
}

TEST(DiagnosticReportTest, DecodingRefusesMissingOrMistypedMembers) {
  auto json = DiagnosticReport{}.toJson();
  json.erase("framesRendered");
  const auto missing = DiagnosticReport::fromJson(json);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, platform::JsonError::Kind::keyNotFound);

  json = DiagnosticReport{}.toJson();
  // Cut down to eight bits, 256 would silently become 0, so it has to be refused.
  json["transportMode"] = 256;  // beyond its eight bits
  EXPECT_FALSE(DiagnosticReport::fromJson(json).has_value());
  json = DiagnosticReport{}.toJson();
  json["rttMs"] = "12";
  EXPECT_FALSE(DiagnosticReport::fromJson(json).has_value());
  EXPECT_FALSE(DiagnosticReport::fromJson(platform::Json::array()).has_value());
}

}  // namespace
}  // namespace qel::core
