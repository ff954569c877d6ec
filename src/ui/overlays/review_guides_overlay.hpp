// The review guides over the picture: frame mattes and outlines, safe areas
// or the centre mark for the chosen preset, fitted to a picture of the given
// aspect inside the overlay (see ui/core/overlays/review_guide_drawing.hpp).
// Clicks pass through to what lies below; assistive tools skip it.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>

#include "ui/core/overlays/review_guide_drawing.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class ReviewGuidesOverlay : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  // An aspect that is 0, negative or not finite is no picture: nothing is
  // drawn. Positive aspects up to 0.0001 are raised to it.
  ReviewGuidesOverlay(ReviewGuidePreset preset, double videoAspectRatio, QWidget* parent = nullptr);

  void apply(ReviewGuidePreset preset, double videoAspectRatio);

  ReviewGuidePreset preset() const { return preset_; }
  // None while there is no picture.
  std::optional<double> videoAspectRatio() const { return videoAspectRatio_; }
  // What paintEvent draws at the current size.
  ReviewGuideDrawing drawing() const;

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ReviewGuidePreset preset_;
  std::optional<double> videoAspectRatio_;
};

}  // namespace qel::ui
