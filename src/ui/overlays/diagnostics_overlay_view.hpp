// The one-line connection readout, pushed to the bottom of its area and to
// its trailing edge: a status dot (red without a report, green with one),
// the transport label as given (or "OFFLINE") and, with a report, the bit
// rate and the round-trip time, in white at 0.8 over a soft black shadow.
// The label may come from outside: drawn as plain text.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>

#include "core/diagnostic_report.hpp"
#include "ui/core/overlays/diagnostics_overlay_model.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class DiagnosticsOverlayView : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  DiagnosticsOverlayView(std::shared_ptr<const core::DiagnosticReport> report, std::optional<std::string> transportTier,
                         QWidget* parent = nullptr);

  const core::DiagnosticReport* report() const { return report_.get(); }
  const std::optional<std::string>& transportTier() const { return transportTier_; }
  void setTransportTier(std::optional<std::string> transportTier);

  const DiagnosticsReadout& readout() const { return readout_; }
  // The readout line (its padding included) in the widget's coordinates.
  QRectF lineRect() const;
  // The status dot's square in the widget's coordinates.
  QRectF dotRect() const;

  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSizeF lineSize() const;

  const std::shared_ptr<const core::DiagnosticReport> report_;
  std::optional<std::string> transportTier_;
  DiagnosticsReadout readout_;
};

}  // namespace qel::ui
