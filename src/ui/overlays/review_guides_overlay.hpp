// The frame guides over the picture. This form keeps its inputs only (the
// preset and the picture's aspect) and draws nothing; the guides' lines come
// with its full form, which keeps this constructor.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/core/overlays/review_guide_preset.hpp"

namespace qel::ui {

class ReviewGuidesOverlay : public QWidget {
  Q_OBJECT

 public:
  ReviewGuidesOverlay(ReviewGuidePreset preset, double videoAspectRatio, QWidget* parent = nullptr);

  void apply(ReviewGuidePreset preset, double videoAspectRatio);
  ReviewGuidePreset preset() const { return preset_; }
  double videoAspectRatio() const { return videoAspectRatio_; }

 private:
  ReviewGuidePreset preset_;
  double videoAspectRatio_;
};

}  // namespace qel::ui
