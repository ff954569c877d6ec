/*
 * Keeps two shared stroke lists and paints them into an off-screen image, which is then copied
 * onto the widget. apply replaces the inputs, asks for a repaint if something differs and starts
 * or stops the fade timer; each tick merely repaints, and the opacity is worked out afresh from
 * the current time. The static paint does the drawing from its arguments alone, without the
 * widget's state.
 */
#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"

#include <QtGui/QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/widgets/conference/drawing_stroke_renderer.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/review/session_review_video_geometry.hpp"

namespace qel::app {

namespace {

constexpr int kFrameMilliseconds = 16;
constexpr double kTransientLifetimeSeconds = 1.25;
constexpr double kInProgressOpacity = 0.5;

// Turns a null list into an empty one. completed_ and transient_ are therefore never null, and the
// code below dereferences them unchecked.
SessionReviewDrawingOverlayView::Strokes orEmpty(SessionReviewDrawingOverlayView::Strokes strokes) {
  if (strokes) return strokes;
  return std::make_shared<const std::vector<conference::SessionReviewStroke>>();
}

// The same shared list is equal at once; only distinct lists are compared stroke by stroke.
bool sameStrokes(const SessionReviewDrawingOverlayView::Strokes& a, const SessionReviewDrawingOverlayView::Strokes& b) {
  return a == b || *a == *b;
}

}  // namespace

SessionReviewDrawingOverlayView::SessionReviewDrawingOverlayView(Strokes completedStrokes, Strokes transientStrokes,
                                                                 double videoAspectRatio,
                                                                 const platform::Clocks* clocks, QWidget* parent)
    : QWidget(parent),
      completed_(orEmpty(std::move(completedStrokes))),
      transient_(orEmpty(std::move(transientStrokes))),
      videoAspectRatio_(videoAspectRatio),
      clocks_(clocks) {
  setObjectName("player.review-drawing");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  timer_.setInterval(kFrameMilliseconds);
  connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  // The first transient strokes may already need fading, before any apply.
  updateTimer();
}

void SessionReviewDrawingOverlayView::apply(Strokes completedStrokes, Strokes transientStrokes, double videoAspectRatio,
                                            const platform::Clocks* clocks) {
  completedStrokes = orEmpty(std::move(completedStrokes));
  transientStrokes = orEmpty(std::move(transientStrokes));
  // NaN never equals itself: a NaN aspect redraws, which is harmless.
  const bool changed = !sameStrokes(completedStrokes, completed_) || !sameStrokes(transientStrokes, transient_) ||
                       videoAspectRatio != videoAspectRatio_ || clocks != clocks_;
  completed_ = std::move(completedStrokes);
  transient_ = std::move(transientStrokes);
  videoAspectRatio_ = videoAspectRatio;
  clocks_ = clocks;
  if (changed) update();
  // Runs after transient_ is replaced, because the timer's state is decided from the new list.
  updateTimer();
}

// A laser received 0.5 s ago gives 1 - 0.5 / 1.25 = 0.6. At 2 s the result is -0.6 and becomes 0;
// a stamp 0.5 s in the future gives 1.4 and becomes 1. Without a stamp the age is 0.
double SessionReviewDrawingOverlayView::transientOpacity(const conference::SessionReviewStroke& stroke,
                                                         platform::WallClock::time_point now) {
  if (!conference::isTransient(stroke.drawingTool())) return kInProgressOpacity;
  const auto reference = stroke.receivedAt.value_or(now);
  const double age = std::chrono::duration<double>(now - reference).count();
  const double opacity = 1 - age / kTransientLifetimeSeconds;
  // Checked before the clamp, which would let NaN through.
  if (std::isnan(opacity)) return 0;
  return std::clamp(opacity, 0.0, 1.0);
}

void SessionReviewDrawingOverlayView::paint(QPainter& painter, QSizeF size,
                                            const std::vector<conference::SessionReviewStroke>& completed,
                                            const std::vector<conference::SessionReviewStroke>& transient,
                                            double videoAspectRatio, platform::WallClock::time_point now) {
  const conference::ReviewRect fitted =
      conference::SessionReviewVideoGeometry::videoRect({size.width(), size.height()}, videoAspectRatio);
  const QRectF picture(fitted.x, fitted.y, fitted.width, fitted.height);
  for (const auto& stroke : completed) {
    drawStroke(painter, stroke.strokeData(stroke.authorParticipantId, 0), picture, 1);
  }
  // Drawn second, so these strokes act on top of the completed ones. Strokes that have faded out
  // are skipped.
  for (const auto& stroke : transient) {
    const double opacity = transientOpacity(stroke, now);
    if (opacity <= 0) continue;
    drawStroke(painter, stroke.strokeData(stroke.authorParticipantId, 0), picture, opacity);
  }
}

platform::WallClock::time_point SessionReviewDrawingOverlayView::now() const {
  return (clocks_ ? *clocks_ : platform::SystemClocks::instance()).wallNow();
}

// A faded stroke still counts as animating until apply brings a list without it.
void SessionReviewDrawingOverlayView::updateTimer() {
  const bool animating = std::ranges::any_of(*transient_, [](const conference::SessionReviewStroke& stroke) {
    return conference::isTransient(stroke.drawingTool());
  });
  // Starting a running QTimer restarts its interval, so frequent apply calls could keep putting
  // off the next tick.
  if (animating && !timer_.isActive()) timer_.start();
  if (!animating) timer_.stop();
}

void SessionReviewDrawingOverlayView::paintEvent(QPaintEvent*) {
  if (completed_->empty() && transient_->empty()) return;
  const qreal scale = devicePixelRatioF();
  // The layer is sized in device pixels to stay sharp: 800 by 450 at a scale of 1.5 needs 1200 by
  // 675.
  const QSize pixels = (QSizeF(size()) * scale).toSize();
  if (pixels.isEmpty()) return;
  if (layer_.size() != pixels) {
    layer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, painting on the image uses the widget's logical coordinates, so size()
    // can be passed to paint as it is.
    layer_.setDevicePixelRatio(scale);
  }
  // The image is reused, so the previous frame's strokes must be wiped or fading ones would pile
  // up.
  layer_.fill(Qt::transparent);
  {
    // The block ends this painter before the image is drawn onto the widget.
    QPainter strokes(&layer_);
    strokes.setRenderHint(QPainter::Antialiasing);
    paint(strokes, size(), *completed_, *transient_, videoAspectRatio_, now());
  }
  QPainter painter(this);
  painter.drawImage(0, 0, layer_);
}

}  // namespace qel::app
