/*
 * Composes the canvas picture in two stages. updateCommitted maintains committed_, adding just the
 * new strokes when the list has grown at its end; render copies that image into layer_ and draws
 * the marks in progress and the local stroke over the copy. Time comes in as an argument, so a
 * mark fades only as far as the caller keeps rendering with later times.
 */
#include "app/widgets/conference/drawing_canvas_layer.hpp"

#include <QtGui/QPainter>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/conference/drawing_canvas_geometry.hpp"
#include "app/widgets/conference/drawing_stroke_renderer.hpp"

namespace qel::app {

double DrawingCanvasLayer::markOpacity(const DrawingProgressMark& mark, platform::MonotonicClock::time_point now) {
  if (!conference::isTransient(mark.stroke.tool)) return kProgressOpacity;
  if (!mark.receivedAt) return 1;
  const double elapsed = std::chrono::duration<double>(now - *mark.receivedAt).count();
  // Half a second after the last progress gives 1 - 0.5 / 1.25 = 0.6. The clamp holds 1 when now
  // is before receivedAt, and 0 once the fade is over.
  return std::clamp(1 - elapsed / kFadeSeconds, 0.0, 1.0);
}

const QImage& DrawingCanvasLayer::render(QSize size, double videoAspectRatio, const DrawingViewState& state,
                                         platform::MonotonicClock::time_point now,
                                         const std::optional<conference::StrokeData>& localStroke) {
  if (size.isEmpty()) {
    layer_ = QImage();
    invalidate();
    return layer_;
  }
  const CanvasRect rect = videoRect(
      {.width = static_cast<double>(size.width()), .height = static_cast<double>(size.height())}, videoAspectRatio);
  const QRectF picture(rect.x, rect.y, rect.width, rect.height);
  updateCommitted(size, picture, state.strokes);
  // The marks are drawn on a copy: an eraser in progress clears committed
  // strokes beneath it on this frame only.
  if (layer_.size() != size) layer_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  // A plain byte copy works because both images have the same size and format; constBits avoids
  // detaching committed_.
  std::memcpy(layer_.bits(), committed_.constBits(), static_cast<std::size_t>(committed_.sizeInBytes()));
  QPainter painter(&layer_);
  for (const auto& mark : *state.inProgress) drawStroke(painter, mark.stroke, picture, markOpacity(mark, now));
  if (localStroke) drawStroke(painter, *localStroke, picture, kLocalStrokeOpacity);
  return layer_;
}

void DrawingCanvasLayer::invalidate() {
  committed_ = QImage();
  committedStrokes_.reset();
}

void DrawingCanvasLayer::updateCommitted(QSize size, const QRectF& picture, const DrawingViewState::Strokes& strokes) {
  const auto& next = *strokes;
  std::size_t drawn = 0;
  const bool reusable = committed_.size() == size && committedPicture_ == picture && committedStrokes_;
  if (reusable && committedStrokes_ == strokes) return;
  if (reusable) {
    const auto& previous = *committedStrokes_;
    // A commit appends: the strokes drawn already stay as they are.
    if (next.size() >= previous.size() && std::equal(previous.begin(), previous.end(), next.begin())) {
      // With 3 strokes drawn and 5 in the new list, painting resumes at index 3. A removed or
      // altered stroke leaves drawn at 0, so the image is cleared and redrawn: the pixels an
      // eraser cleared cannot be brought back any other way.
      drawn = previous.size();
    }
  }
  if (drawn == 0) {
    if (committed_.size() != size) committed_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    committed_.fill(Qt::transparent);
  }
  QPainter painter(&committed_);
  for (std::size_t i = drawn; i < next.size(); ++i) drawStroke(painter, next[i], picture, 1);
  committedPicture_ = picture;
  committedStrokes_ = strokes;
}

}  // namespace qel::app
