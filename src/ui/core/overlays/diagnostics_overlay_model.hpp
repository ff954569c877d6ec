// The one-line connection readout: a status dot, the transport label and,
// with a report, the bit rate and the round-trip time. Worked out without
// the toolkit; ui/overlays/diagnostics_overlay_view.hpp draws it.
#pragma once

#include <optional>
#include <string>

#include "core/diagnostic_report.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

inline constexpr double kDiagnosticsDotSize = 6;
inline constexpr double kDiagnosticsItemSpacing = 8;
inline constexpr double kDiagnosticsOuterPadding = 8;
inline constexpr double kDiagnosticsLineHorizontalPadding = 8;
inline constexpr double kDiagnosticsLineVerticalPadding = 4;
inline constexpr double kDiagnosticsShadowOffset = 1;  // downwards only
inline constexpr KitFont kDiagnosticsLabelFont = monospacedFont(10, FontWeight::semibold);
inline constexpr KitFont kDiagnosticsValueFont = monospacedFont(10, FontWeight::regular);
inline constexpr SrgbColor kDiagnosticsTextColor = srgbWhite(0.8);

struct DiagnosticsReadout {
  SrgbColor dotColor;
  std::string tierLabel;                 // as given (no change of case), or "OFFLINE"
  std::optional<std::string> bitRate;    // "12.3 Mbps", with a report
  std::optional<std::string> roundTrip;  // "RTT 35ms", with a report that measured one

  bool operator==(const DiagnosticsReadout&) const = default;
};

// `report` is null while there is none.
DiagnosticsReadout diagnosticsReadout(const core::DiagnosticReport* report,
                                      const std::optional<std::string>& transportTier);

}  // namespace qel::ui
