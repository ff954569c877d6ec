#include "ui/meters/qel_native_audio_meters_overlay.hpp"

namespace qel::ui {

QELNativeAudioMetersOverlay::QELNativeAudioMetersOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName("QELNativeAudioMetersOverlay");
  // The picture below keeps its clicks where no meter is drawn.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QELNativeAudioMetersOverlay::apply(bool leading, QSize statsSize) {
  leading_ = leading;
  statsSize_ = statsSize;
}

}  // namespace qel::ui
