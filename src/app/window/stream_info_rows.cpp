#include "app/window/stream_info_rows.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/diagnostic_report.hpp"
#include "ui/core/kit/qel_colors.hpp"

namespace qel::app {

namespace {

// 2^63: the first double past the signed 64-bit range.
constexpr double kInt64Bound = 9223372036854775808.0;
// The legacy look's bitrate colour.
constexpr ui::SrgbColor kLegacyCyan{0, 1, 1, 1};

ui::QELInspectorColorModifier both(const ui::SrgbColor& color) { return {color, color}; }

// The error colour while `count` is above 0, else the tertiary text colour.
ui::QELInspectorColorModifier errorWhenAny(std::uint64_t count) {
  return both(count > 0 ? ui::QELColors::statusError() : ui::QELColors::textTertiary());
}

}  // namespace

std::string streamDurationText(double seconds) {
  if (!std::isfinite(seconds)) return std::string(kUnknownDurationText);
  const double whole = std::trunc(seconds);
  if (whole < -kInt64Bound || whole >= kInt64Bound) return std::string(kUnknownDurationText);
  const auto s = static_cast<std::int64_t>(whole);
  const std::int64_t minutes = (s % 3600) / 60;
  const std::int64_t rest = s % 60;
  if (s < 3600) return fmt::format("{:02}:{:02}", minutes, rest);
  return fmt::format("{}:{:02}:{:02}", s / 3600, minutes, rest);
}

std::array<StreamInfoRow, 8> streamInfoRows(const core::DiagnosticReport& report) {
  const auto secondary = both(ui::QELColors::textSecondary());
  return {{
      {"Bitrate",
       fmt::format("{:.1f} Mbps", static_cast<double>(report.currentBitrateKbps) / 1000.0),
       {ui::srgbWhite(0.66), kLegacyCyan}},
      {"RTT", fmt::format("{}ms", report.rttMs), secondary},
      {"Decoded", fmt::format("{}", report.framesDecoded), secondary},
      {"Rendered", fmt::format("{}", report.framesRendered), secondary},
      {"Decode errors", fmt::format("{}", report.decodeErrors), errorWhenAny(report.decodeErrors)},
      {"Late frames", fmt::format("{}", report.lateFrames),
       both(report.lateFrames > 0 ? ui::QELColors::textSecondary() : ui::QELColors::textTertiary())},
      {"Loss", fmt::format("{:.2f}%", static_cast<double>(report.packetLossPct) / 100.0),
       errorWhenAny(report.packetLossPct)},
      {"Duration", streamDurationText(report.sessionDurationSeconds), secondary},
  }};
}

ui::QELTextRoleModifier streamInfoPlaceholderRole() {
  return {ui::QELTextRole::caption, ui::monospacedFont(11), 0, false};
}
ui::QELTextRoleModifier streamInfoValueRole() { return {ui::QELTextRole::value, ui::monospacedFont(11), 0, false}; }
const ui::SrgbColor& streamInfoPlaceholderColor() { return ui::QELColors::textTertiary(); }

}  // namespace qel::app
