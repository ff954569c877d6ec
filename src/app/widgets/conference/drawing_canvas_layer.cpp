#include "app/widgets/conference/drawing_canvas_layer.hpp"

#include <QtGui/QPainter>
#include <algorithm>
#include <chrono>

#include "app/conference/drawing_canvas_geometry.hpp"
#include "app/widgets/conference/drawing_stroke_renderer.hpp"

namespace qel::app {

double DrawingCanvasLayer::markOpacity(const DrawingProgressMark& mark, platform::MonotonicClock::time_point now) {
  if (!conference::isTransient(mark.stroke.tool)) return kProgressOpacity;
  if (!mark.receivedAt) return 1;
  const double elapsed = std::chrono::duration<double>(now - *mark.receivedAt).count();
  return std::clamp(1 - elapsed / kFadeSeconds, 0.0, 1.0);
}

const QImage& DrawingCanvasLayer::render(QSize size, double videoAspectRatio, const DrawingViewState& state,
                                         platform::MonotonicClock::time_point now,
                                         const std::optional<conference::StrokeData>& localStroke) {
  if (size.isEmpty()) {
    layer_ = QImage();
    return layer_;
  }
  if (layer_.size() != size) layer_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  layer_.fill(Qt::transparent);
  const CanvasRect rect = videoRect({.width = static_cast<double>(size.width()), .height = static_cast<double>(size.height())},
                                    videoAspectRatio);
  const QRectF picture(rect.x, rect.y, rect.width, rect.height);
  QPainter painter(&layer_);
  for (const auto& stroke : *state.strokes) drawStroke(painter, stroke, picture, 1);
  for (const auto& mark : *state.inProgress) drawStroke(painter, mark.stroke, picture, markOpacity(mark, now));
  if (localStroke) drawStroke(painter, *localStroke, picture, kLocalStrokeOpacity);
  return layer_;
}

}  // namespace qel::app
