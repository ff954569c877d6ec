/*
 * Maps a stroke's normalized points into the picture rectangle and paints them in the way its tool
 * asks for. drawStroke() rejects what cannot be drawn, saves the painter, picks the shape and
 * restores the painter at the end, so the helpers may change pen, brush and composition mode
 * freely. Pointer and laser first go through drawGlow(), which runs the same shape code on a
 * scratch image, and are then painted sharp on top.
 */
#include "app/widgets/conference/drawing_stroke_renderer.hpp"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "app/widgets/conference/separable_blur.hpp"

namespace qel::app {

namespace {

using conference::DrawingTool;
using conference::StrokeData;

// The design's shadow radius is read as twice the blur's standard
// deviation.
constexpr double kSigmaPerShadowRadius = 0.5;
constexpr double kPointerShadowRadius = 10;
constexpr double kMaximumGlowSide = 8192;

// Opacity is multiplied into the colour's alpha: alpha 0.8 at opacity 0.5 gives 0.4. Components
// are clamped to 0 to 1, and NaN or infinity counts as 0.
QColor strokeQColor(const conference::StrokeColor& color, double opacity) {
  const auto unit = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
  return QColor::fromRgbF(static_cast<float>(unit(color.r)), static_cast<float>(unit(color.g)),
                          static_cast<float>(unit(color.b)), static_cast<float>(unit(color.a) * unit(opacity)));
}

QPen roundPen(const QBrush& brush, double width) {
  QPen pen(brush, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  return pen;
}

// Needs at least one point, since it starts at points.front().
QPainterPath polylinePath(const std::vector<QPointF>& points) {
  QPainterPath path(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
  return path;
}

// The glow: `draw` paints the stroke's shape on a scratch image covering
// `bounds` (painter units) with room for the blur; the image is blurred and
// laid down before the stroke itself. Wide glows are blurred at a reduced
// scale: they hold no fine detail.
template <class Draw>
void drawGlow(QPainter& painter, QRectF bounds, double shadowRadius, Draw draw) {
  // A laser stroke 5 wide has shadow radius 20: sigma is 10, the margin 30, the scale 1/5, and the
  // scratch image is blurred with sigma 2. Below sigma 4 the scale stays 1.
  const double sigma = shadowRadius * kSigmaPerShadowRadius;
  const double margin = std::ceil(3 * sigma);
  bounds = bounds.adjusted(-margin, -margin, margin, margin);
  const double scale = 1.0 / std::max(1.0, std::floor(sigma / 2));
  // Kept as doubles for the test that follows, which is a negated range so that NaN is turned away
  // as well as sizes that are too large.
  const double scaledWidth = std::ceil(bounds.width() * scale);
  const double scaledHeight = std::ceil(bounds.height() * scale);
  // Checked before any conversion: a glow beyond any screen is left out.
  if (!(scaledWidth >= 1 && scaledWidth <= kMaximumGlowSide && scaledHeight >= 1 && scaledHeight <= kMaximumGlowSide)) {
    return;
  }
  const QSize size(static_cast<int>(scaledWidth), static_cast<int>(scaledHeight));
  QImage scratch(size, QImage::Format_ARGB32_Premultiplied);
  scratch.fill(Qt::transparent);
  {
    // The inner block ends this painter before the blur works on the image's pixels.
    QPainter layer(&scratch);
    layer.setRenderHint(QPainter::Antialiasing);
    // Scale first, then translate: a point p lands at (p - topLeft) * scale, which puts the corner
    // of the bounds at the scratch image's origin.
    layer.scale(scale, scale);
    layer.translate(-bounds.topLeft());
    draw(layer);
  }
  blurPremultiplied(scratch, sigma * scale);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Stretches the reduced image back over the full bounds; smooth scaling hides the coarser
  // pixels.
  painter.drawImage(bounds, scratch);
  painter.restore();
}

void drawPointer(QPainter& painter, QPointF at, double w, const QColor& color) {
  // Both radii have a floor so that thin pointers stay visible: width 1 gives ring 7 and dot 2,
  // width 4 gives ring 14 and dot 4.
  const double ring = std::max(3.5 * w, 7.0);
  const double dot = std::max(w, 2.0);
  const auto shape = [&](QPainter& target) {
    target.setPen(QPen(color, w));
    target.setBrush(Qt::NoBrush);
    target.drawEllipse(at, ring, ring);
    target.setPen(Qt::NoPen);
    target.setBrush(color);
    target.drawEllipse(at, dot, dot);
  };
  // The ring's pen reaches half its width beyond the radius, so a whole width covers it.
  const double reach = ring + w;
  drawGlow(painter, QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach), kPointerShadowRadius, shape);
  shape(painter);
}

// Expects two points or more, because the arrow's head is taken from the last two; drawStroke()
// sees to that.
void drawPolylineStroke(QPainter& painter, const StrokeData& stroke, const std::vector<QPointF>& points,
                        const QColor& color, double opacity) {
  const double w = stroke.width;
  const QPainterPath path = polylinePath(points);
  switch (stroke.tool) {
    case DrawingTool::eraser:
      // In this mode only the source's alpha counts: opacity 0.5 leaves half of what lies beneath.
      // The stroke's own colour is not used, and the mode stays set until drawStroke() restores
      // the painter.
      painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      painter.strokePath(path, roundPen(QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)), 4 * w));
      return;
    case DrawingTool::laser: {
      const QPen pen = roundPen(color, std::max(1.5 * w, 3.0));
      const double reach = pen.widthF();
      drawGlow(painter, path.boundingRect().adjusted(-reach, -reach, reach, reach), std::max(4 * w, 8.0),
               [&](QPainter& target) { target.strokePath(path, pen); });
      painter.strokePath(path, pen);
      return;
    }
    default:
      painter.strokePath(path, roundPen(color, w));
      if (stroke.tool == DrawingTool::arrow) {
        painter.strokePath(arrowHeadPath(points[points.size() - 2], points.back(), w), roundPen(color, w));
      }
      return;
  }
}

}  // namespace

QPainterPath arrowHeadPath(QPointF from, QPointF to, double lineWidth) {
  // From (0, 0) to (100, 0) at width 2 the length is 10 and the wings start near (91, 4.3) and
  // (91, -4.3). Both belong to one path through the tip, so the pen joins them there.
  const double theta = std::atan2(to.y() - from.y(), to.x() - from.x());
  const double length = std::max(4 * lineWidth, 10.0);
  constexpr double kSpread = std::numbers::pi / 7;
  QPainterPath path(to - length * QPointF(std::cos(theta - kSpread), std::sin(theta - kSpread)));
  path.lineTo(to);
  path.lineTo(to - length * QPointF(std::cos(theta + kSpread), std::sin(theta + kSpread)));
  return path;
}

void drawStroke(QPainter& painter, const StrokeData& stroke, const QRectF& videoRect, double opacity) {
  // The comparisons are negated so that a NaN opacity or size also returns here.
  if (!(opacity > 0) || !(videoRect.width() > 0) || !(videoRect.height() > 0) || stroke.points.empty()) return;
  // A width that is not a finite positive number has no line to draw (the
  // room's strokes are checked on arrival; others may not be).
  if (!std::isfinite(stroke.width) || !(stroke.width > 0)) return;
  std::vector<QPointF> points;
  points.reserve(stroke.points.size());
  for (const auto& point : stroke.points) {
    // With a rectangle at x 100 and 200 wide, a point at 0.25 lands at 150. Points outside 0 to 1
    // are not clamped and fall outside the rectangle.
    points.emplace_back(videoRect.x() + videoRect.width() * point.x, videoRect.y() + videoRect.height() * point.y);
  }
  const QColor color = strokeQColor(stroke.color, opacity);
  const double w = stroke.width;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // A pen click, or a drag that never moved, has no length, so it becomes a dot as wide as the
  // line. Other tools draw nothing from a single point.
  const bool allOnFirst = std::ranges::all_of(points, [&](QPointF p) { return p == points.front(); });
  if (stroke.tool == DrawingTool::pen && allOnFirst) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(points.front(), w / 2, w / 2);
  } else if (points.size() >= 2) {
    switch (stroke.tool) {
      case DrawingTool::rectangle:
      case DrawingTool::circle: {
        // The bounds are in the points' normalized units and are mapped the same way; the miter
        // join below keeps the rectangle's corners sharp.
        const auto bounds = stroke.endpointBounds().value_or(conference::NormalizedRect{});
        const QRectF mapped(videoRect.x() + videoRect.width() * bounds.x, videoRect.y() + videoRect.height() * bounds.y,
                            videoRect.width() * bounds.width, videoRect.height() * bounds.height);
        painter.setPen(QPen(color, w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        if (stroke.tool == DrawingTool::rectangle) {
          painter.drawRect(mapped);
        } else {
          painter.drawEllipse(mapped);
        }
        break;
      }
      // Only the newest point matters: the pointer leaves no trail.
      case DrawingTool::pointer: drawPointer(painter, points.back(), w, color); break;
      default: drawPolylineStroke(painter, stroke, points, color, opacity); break;
    }
  }
  painter.restore();
}

}  // namespace qel::app
