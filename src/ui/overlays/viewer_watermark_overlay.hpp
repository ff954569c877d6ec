// The viewer watermark: the viewer's trace text, faint, in seven copies that
// jump to new places once per movement interval (see
// ui/core/overlays/viewer_watermark_layout.hpp). It draws nothing unless the
// policy can be enforced. Work happens at the timeline's firings and on
// resizes only: each prepares one image of the text with its shadows, which
// every paint composites seven times. The text identifies the viewer and is
// never logged. Clicks pass through; assistive tools skip it.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <optional>

#include "core/viewer_watermark_policy.hpp"
#include "platform/runtime/clocks.hpp"
#include "ui/core/overlays/viewer_watermark_layout.hpp"
#include "ui/core/overlays/viewer_watermark_timeline.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class ViewerWatermarkOverlay : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  // The timeline starts now, on uiTimers(), reading dates from `clocks`
  // (which outlive the overlay).
  explicit ViewerWatermarkOverlay(core::ViewerWatermarkPolicy policy, QWidget* parent = nullptr);
  ViewerWatermarkOverlay(core::ViewerWatermarkPolicy policy, const platform::Clocks& clocks, QWidget* parent = nullptr);

  static WatermarkPlacements placements(const core::ViewerWatermarkPolicy& policy,
                                        platform::WallClock::time_point date) {
    return watermarkPlacements(policy, date);
  }

  const core::ViewerWatermarkPolicy& policy() const { return timeline_.policy(); }
  // What the last firing drew; none when the overlay draws nothing.
  const std::optional<WatermarkFrame>& frame() const { return timeline_.frame(); }
  // The centre of copy `label` (0 … 6) in the overlay's coordinates.
  QPointF labelCentre(std::size_t label) const;
  // The prepared text image (null when nothing is drawn).
  const QImage& labelImage() const { return labelImage_; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void prepareLabelImage();

  ViewerWatermarkTimeline timeline_;
  QImage labelImage_;
};

}  // namespace qel::ui
