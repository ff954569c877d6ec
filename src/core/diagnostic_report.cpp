/*
 * Copies a session's live counters into a plain report, derives durations, averages and rates from
 * them, and converts that report to and from JSON. makeDiagnosticReport does the reading and
 * arithmetic; afterwards the report no longer depends on the counters. The two counter lists from
 * the header are expanded here for writing, reading and loading, which keeps those steps in
 * agreement on names. Members outside the lists are handled by hand and need a matching line in
 * each step.
 */
#include "core/diagnostic_report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/session_diagnostics.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Turns the counter's "no frame" marker into an absent value. The counter is loaded once, so the
// value tested is the value returned even if another thread changes it meanwhile.
std::optional<std::uint32_t> frameIdField(const SessionDiagnostics::Counter32& counter) {
  const auto value = counter.load(kRelaxed);
  if (value == SessionDiagnostics::noFrameId) return std::nullopt;
  return value;
}

// Converts a total in microseconds to milliseconds per frame: 50,000 us over 10 frames gives 5.0.
// With no frames the average is 0 instead of a division by zero.
double perFrameMs(std::uint64_t totalUs, std::uint64_t frames) {
  return frames == 0 ? 0.0 : static_cast<double>(totalUs) / static_cast<double>(frames) / 1000.0;
}

}  // namespace

platform::Json DiagnosticReport::toJson() const {
  platform::Json object = platform::Json::object();
  object["sessionDurationSeconds"] = sessionDurationSeconds;
// `#name` makes the member name from the field name, so renaming a counter in the list also
// renames it in the JSON.
#define QEL_DIAGNOSTIC_REPORT_PUT(name) object[#name] = name;
  QEL_DIAGNOSTIC_REPORT_SEND_COUNTERS(QEL_DIAGNOSTIC_REPORT_PUT)
  object["wireOverheadPct"] = wireOverheadPct;
  object["keyframeIntervalFrames"] = keyframeIntervalFrames;
  object["gopDurationMs"] = gopDurationMs;
  object["transportMode"] = transportMode;
  platform::putOptionalJsonMember(object, "transportPendingSends", transportPendingSends);
  platform::putOptionalJsonMember(object, "transportBackpressureDrops", transportBackpressureDrops);
  platform::putOptionalJsonMember(object, "transportNextVideoFrameId", transportNextVideoFrameId);
  platform::putOptionalJsonMember(object, "transportLastVideoFrameIdSent", transportLastVideoFrameIdSent);
  platform::putOptionalJsonMember(object, "transportLastKeyframeFrameIdSent", transportLastKeyframeFrameIdSent);
  // The nested object is built only when there are receiver metrics, so a report without them has
  // no such member.
  if (receiverPath) object["receiverPath"] = receiverPath->toJson();
  object["rttMs"] = rttMs;
  object["packetLossPct"] = packetLossPct;
  QEL_DIAGNOSTIC_REPORT_RECEIVE_COUNTERS(QEL_DIAGNOSTIC_REPORT_PUT)
#undef QEL_DIAGNOSTIC_REPORT_PUT
  object["avgCaptureMs"] = avgCaptureMs;
  object["avgEncodeMs"] = avgEncodeMs;
  object["avgSendMs"] = avgSendMs;
  object["peakEncodeMs"] = peakEncodeMs;
  object["peakFrameBytes"] = peakFrameBytes;
  object["intervalFps"] = intervalFps;
  object["intervalBitrateMbps"] = intervalBitrateMbps;
  return object;
}

std::string DiagnosticReport::toJsonText() const { return toJson().dump(); }

platform::JsonResult<DiagnosticReport> DiagnosticReport::fromJson(const platform::Json& value, std::string_view path) {
  using platform::jsonDouble;
  using platform::jsonInteger;
  DiagnosticReport report;
  platform::JsonObjectReader reader(value, path);
  reader.required("sessionDurationSeconds", jsonDouble, report.sessionDurationSeconds);
// Each listed counter is required, so adding one to a list makes JSON written without it fail to
// read.
#define QEL_DIAGNOSTIC_REPORT_READ(name) reader.required(#name, jsonInteger<std::uint64_t>, report.name);
  QEL_DIAGNOSTIC_REPORT_SEND_COUNTERS(QEL_DIAGNOSTIC_REPORT_READ)
  reader.required("wireOverheadPct", jsonInteger<std::uint32_t>, report.wireOverheadPct);
  reader.required("keyframeIntervalFrames", jsonInteger<std::uint32_t>, report.keyframeIntervalFrames);
  reader.required("gopDurationMs", jsonInteger<std::uint32_t>, report.gopDurationMs);
  reader.required("transportMode", jsonInteger<std::uint8_t>, report.transportMode);
  reader.optional("transportPendingSends", jsonInteger<std::uint32_t>, report.transportPendingSends);
  reader.optional("transportBackpressureDrops", jsonInteger<std::uint64_t>, report.transportBackpressureDrops);
  reader.optional("transportNextVideoFrameId", jsonInteger<std::uint32_t>, report.transportNextVideoFrameId);
  reader.optional("transportLastVideoFrameIdSent", jsonInteger<std::uint32_t>, report.transportLastVideoFrameIdSent);
  reader.optional("transportLastKeyframeFrameIdSent", jsonInteger<std::uint32_t>,
                  report.transportLastKeyframeFrameIdSent);
  // The reader supplies the path for the nested value, and it is passed on so the receiver metrics
  // are read under their own position in the document.
  reader.optional(
      "receiverPath", [](const platform::Json& v, std::string_view p) { return ReceiverPathMetrics::fromJson(v, p); },
      report.receiverPath);
  reader.required("rttMs", jsonInteger<std::uint32_t>, report.rttMs);
  reader.required("packetLossPct", jsonInteger<std::uint32_t>, report.packetLossPct);
  QEL_DIAGNOSTIC_REPORT_RECEIVE_COUNTERS(QEL_DIAGNOSTIC_REPORT_READ)
#undef QEL_DIAGNOSTIC_REPORT_READ
  reader.required("avgCaptureMs", jsonDouble, report.avgCaptureMs);
  reader.required("avgEncodeMs", jsonDouble, report.avgEncodeMs);
  reader.required("avgSendMs", jsonDouble, report.avgSendMs);
  reader.required("peakEncodeMs", jsonDouble, report.peakEncodeMs);
  reader.required("peakFrameBytes", jsonInteger<std::uint64_t>, report.peakFrameBytes);
  reader.required("intervalFps", jsonDouble, report.intervalFps);
  reader.required("intervalBitrateMbps", jsonDouble, report.intervalBitrateMbps);
  // The report is handed over here together with the verdict on all the reads above, none of which
  // is checked separately.
  return reader.finish(std::move(report));
}

// Counters are loaded one after another without a lock, so they may move between loads and the
// report is not one exact instant. Relaxed loads keep each value whole but set no order between
// counters.
DiagnosticReport makeDiagnosticReport(const SessionDiagnostics& diagnostics,
                                      std::optional<ReceiverPathMetrics> receiverPath,
                                      std::optional<std::chrono::system_clock::time_point> now) {
  DiagnosticReport report;
  const auto at = now ? *now : diagnostics.clocks().wallNow();
  const double duration = std::chrono::duration<double>(at - diagnostics.sessionStartTime()).count();
  // Only the divisor of the rates is clamped. With `now` equal to the start time the report shows
  // 0 seconds while the rates divide by 0.001; a `now` before the start gives a negative reported
  // duration.
  const double clampedDuration = std::max(duration, 0.001);
  report.sessionDurationSeconds = duration;
#define QEL_DIAGNOSTIC_REPORT_LOAD(name) report.name = diagnostics.name.load(kRelaxed);
  QEL_DIAGNOSTIC_REPORT_SEND_COUNTERS(QEL_DIAGNOSTIC_REPORT_LOAD)
  report.wireOverheadPct = diagnostics.wireOverheadPct.load(kRelaxed);
  report.keyframeIntervalFrames = diagnostics.keyframeIntervalFrames.load(kRelaxed);
  report.gopDurationMs = diagnostics.gopDurationMs.load(kRelaxed);
  report.transportMode = diagnostics.transportMode.load(kRelaxed);
  report.transportPendingSends = diagnostics.transportPendingSends.load(kRelaxed);
  report.transportBackpressureDrops = diagnostics.transportBackpressureDrops.load(kRelaxed);
  // Frame ids go through frameIdField, so the marker for "no frame" never appears in the report as
  // if it were an id.
  report.transportNextVideoFrameId = frameIdField(diagnostics.transportNextVideoFrameId);
  report.transportLastVideoFrameIdSent = frameIdField(diagnostics.transportLastVideoFrameIdSent);
  report.transportLastKeyframeFrameIdSent = frameIdField(diagnostics.transportLastKeyframeFrameIdSent);
  report.receiverPath = std::move(receiverPath);
  report.rttMs = diagnostics.rttMs.load(kRelaxed);
  report.packetLossPct = diagnostics.packetLossPct.load(kRelaxed);
  QEL_DIAGNOSTIC_REPORT_RECEIVE_COUNTERS(QEL_DIAGNOSTIC_REPORT_LOAD)
#undef QEL_DIAGNOSTIC_REPORT_LOAD
  const auto framesEncoded = report.framesEncoded;
  // Capture time is divided by the frames encoded, not the frames captured; send time below is
  // divided by the video frames sent.
  report.avgCaptureMs = perFrameMs(diagnostics.captureUsTotal.load(kRelaxed), framesEncoded);
  report.avgEncodeMs = perFrameMs(diagnostics.encodeUsTotal.load(kRelaxed), framesEncoded);
  report.avgSendMs = perFrameMs(diagnostics.sendUsTotal.load(kRelaxed), report.videoFramesSent);
  // The peak is stored in microseconds and reported in milliseconds, so 12,500 becomes 12.5.
  report.peakEncodeMs = static_cast<double>(diagnostics.peakEncodeUs.load(kRelaxed)) / 1000.0;
  report.peakFrameBytes = diagnostics.peakFrameBytes.load(kRelaxed);
  // Despite their names, both interval values cover the whole session up to `at`: 300 frames sent
  // in 10 seconds give 30.
  report.intervalFps = static_cast<double>(report.videoFramesSent) / clampedDuration;
  // Bytes become bits, then megabits per second: 2,500,000 bytes in 10 seconds are 20,000,000
  // bits, divided by 10,000,000 to give 2.0.
  report.intervalBitrateMbps = static_cast<double>(report.videoBytesSent) * 8.0 / (clampedDuration * 1'000'000.0);
  return report;
}

}  // namespace qel::core
