/*
 * Turns an optional report and an optional transport label into the readout; the two are judged
 * separately, so a label without a report is shown beside a red dot.
 */
#include "ui/core/overlays/diagnostics_overlay_model.hpp"

#include <fmt/format.h>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/overlays/overlay_text.hpp"

namespace qel::ui {

DiagnosticsReadout diagnosticsReadout(const core::DiagnosticReport* report,
                                      const std::optional<std::string>& transportTier) {
  DiagnosticsReadout readout;
  readout.dotColor = report ? DesktopStatusColors::standardGreen : DesktopStatusColors::standardRed;
  readout.tierLabel = transportTier ? *transportTier : "OFFLINE";
  if (report) {
    readout.bitRate = megabitsText(report->currentBitrateKbps) + " Mbps";
    // Zero counts as not measured, so no round-trip text is made.
    if (report->rttMs != 0) readout.roundTrip = fmt::format("RTT {}ms", report->rttMs);
  }
  return readout;
}

}  // namespace qel::ui
