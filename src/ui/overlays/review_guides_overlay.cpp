#include "ui/overlays/review_guides_overlay.hpp"

namespace qel::ui {

ReviewGuidesOverlay::ReviewGuidesOverlay(ReviewGuidePreset preset, double videoAspectRatio, QWidget* parent)
    : QWidget(parent), preset_(preset), videoAspectRatio_(videoAspectRatio) {
  setObjectName("ReviewGuidesOverlay");
  // Guides are drawn over the picture, never in the way of its clicks.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ReviewGuidesOverlay::apply(ReviewGuidePreset preset, double videoAspectRatio) {
  preset_ = preset;
  videoAspectRatio_ = videoAspectRatio;
}

}  // namespace qel::ui
