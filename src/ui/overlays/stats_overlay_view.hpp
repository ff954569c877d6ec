// The statistics panel laid over the top-left corner of the video area: one
// column of small white monospaced text with a thin black outline around
// every glyph, read-only (mouse events pass through to what lies below).
//
// The overlay takes the whole area its parent gives it; the column sits 16
// pt from the left and 38 pt from the top, min(max(W − 32, 0), 360) pt wide,
// as tall as its wrapped lines. Whenever the column's extent changes the
// overlay emits it as its size value (column width + 16, column height + 38),
// which the stage hands to the audio meters so they keep clear of it.
//
// Every text is drawn as plain text: labels and statuses may come from
// outside. The look's touch flag is read and changes nothing here.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostic_report.hpp"
#include "ui/core/overlays/qel_native_stats_size_preference_key.hpp"
#include "ui/core/overlays/stats_overlay_model.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

class QTextLayout;

namespace qel::ui {

class StatsOverlayView : public QWidget, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  StatsOverlayView(StatsRole role, std::shared_ptr<const core::DiagnosticReport> report,
                   std::optional<std::string> timecode, std::optional<std::int64_t> viewerCount,
                   std::optional<std::string> signalResolution, std::optional<std::string> signalFPS,
                   std::optional<std::string> hdrMode, std::optional<std::string> colorPrimaries,
                   std::optional<std::string> transferFunction, std::optional<std::string> colorMatrix,
                   std::optional<std::string> signalRange, std::optional<std::string> encodingCodec,
                   std::optional<std::int64_t> encodeBitDepth, std::optional<std::string> encodeChroma,
                   std::optional<std::int64_t> audioChannels, std::optional<std::int64_t> audioSampleRate,
                   std::optional<std::string> audioCodec, std::optional<std::string> transportTier,
                   std::optional<std::string> pipelineStatus, QWidget* parent = nullptr);
  StatsOverlayView(StatsRole role, std::shared_ptr<const core::DiagnosticReport> report, StatsOverlayFields fields,
                   QWidget* parent = nullptr);
  ~StatsOverlayView() override;

  StatsRole role() const { return role_; }
  const core::DiagnosticReport* report() const { return report_.get(); }
  const StatsOverlayFields& fields() const { return fields_; }
  // Every field but the role and the report may change; an equal set changes nothing.
  void setFields(const StatsOverlayFields& fields);

  // The lines as last laid out, and the column's place in the overlay.
  const StatsPanel& panel() const { return panel_; }
  QRectF columnRect() const;
  // The size value last emitted (zero before the first layout).
  StatsPanelSize sizeValue() const { return sizeValue_; }
  bool touch() const;

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 Q_SIGNALS:
  void statsSizeChanged(qel::ui::StatsPanelSize size);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct LaidLine;

  void relayout();
  void updateAccessibleRows();

  const StatsRole role_;
  const std::shared_ptr<const core::DiagnosticReport> report_;
  StatsOverlayFields fields_;
  StatsPanel panel_;
  std::vector<LaidLine> lines_;
  double columnHeight_ = 0;
  StatsPanelSize sizeValue_;
  bool emitted_ = false;
  std::vector<QWidget*> accessibleRows_;  // children, one per line
};

}  // namespace qel::ui
