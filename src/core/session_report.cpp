/*
 * Converts a SessionReport to and from JSON through two macro lists of its fields, one for reals
 * and one for counts. toJson and fromJson expand the same lists, so the keys written and read stay
 * the same; a new field must join a list to appear in either.
 */
#include "core/session_report.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/data/json_object_reader.hpp"

namespace qel::core {

#define QEL_SESSION_REPORT_REALS(X) \
  X(sessionDurationS) X(avgFps) X(avgEncodeMs) X(avgCaptureMs) X(peakEncodeMs) X(totalEncodedMb) X(avgBitrateMbps)
#define QEL_SESSION_REPORT_COUNTS(X) \
  X(totalFramesSent) X(totalFramesDropped) X(totalCaptureErrors) X(totalEncodeErrors) X(reconnectAttempts)

platform::Json SessionReport::toJson() const {
  platform::Json object = platform::Json::object();
// The field name itself becomes the key, so renaming a field changes the JSON format.
#define QEL_SESSION_REPORT_PUT(name) object[#name] = name;
  QEL_SESSION_REPORT_REALS(QEL_SESSION_REPORT_PUT)
  QEL_SESSION_REPORT_COUNTS(QEL_SESSION_REPORT_PUT)
#undef QEL_SESSION_REPORT_PUT
  return object;
}

platform::JsonResult<SessionReport> SessionReport::fromJson(const platform::Json& value, std::string_view path) {
  SessionReport report;
  platform::JsonObjectReader reader(value, path);
#define QEL_SESSION_REPORT_READ_REAL(name) reader.required(#name, platform::jsonDouble, report.name);
#define QEL_SESSION_REPORT_READ_COUNT(name) reader.required(#name, platform::jsonInteger<std::uint64_t>, report.name);
  QEL_SESSION_REPORT_REALS(QEL_SESSION_REPORT_READ_REAL)
  QEL_SESSION_REPORT_COUNTS(QEL_SESSION_REPORT_READ_COUNT)
#undef QEL_SESSION_REPORT_READ_REAL
#undef QEL_SESSION_REPORT_READ_COUNT
  return reader.finish(std::move(report));
}

double roundedToDecimals(double value, int decimals) {
  // For example, 0.125 to 2 decimals becomes 12.5, rounds to 13 and returns 0.13.
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace qel::core
