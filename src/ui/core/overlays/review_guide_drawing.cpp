/*
 * Works out the guide shapes for a preset in canvas points. reviewGuideDrawing first fits the
 * picture into the canvas, and the helpers then add matte, strokes and labels measured from
 * drawing.video, so that rectangle must be set before they run. Whatever cannot be framed comes
 * back as an empty drawing.
 */
#include "ui/core/overlays/review_guide_drawing.hpp"

#include <cmath>
#include <utility>

#include "ui/core/overlays/review_guide_geometry.hpp"

namespace qel::ui {

namespace {

// The finite test is needed beside the sign test, because positive infinity would pass the latter.
bool isGuidePicture(double aspect) { return std::isfinite(aspect) && aspect > 0; }

// The fraction is taken off each side, so 0.05 leaves 90% of the width and height and 0.10 leaves
// 80%.
PlaneRect guideInset(const PlaneRect& r, double fraction) {
  const double dx = r.width * fraction;
  const double dy = r.height * fraction;
  return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

GuideStroke rectStroke(const PlaneRect& rect, const SrgbColor& color, std::vector<double> dashes = {}) {
  GuideStroke stroke;
  stroke.rects = {rect};
  stroke.color = color;
  stroke.dashes = std::move(dashes);
  return stroke;
}

// Scales the normalized frame to the fitted picture. In a 1600 by 900 picture a 4:3 frame has x
// 0.125 and width 0.75, so it spans 200 to 1400 and each side gets a matte 200 wide.
void addFrame(ReviewGuideDrawing& drawing, const ReviewGuideNormalizedRect& frame) {
  const PlaneRect& v = drawing.video;
  const PlaneRect r{v.minX() + frame.x * v.width, v.minY() + frame.y * v.height, frame.width * v.width,
                    frame.height * v.height};
  // Bands are added only where the frame leaves room; a frame that fills the picture gets its
  // outline and no matte.
  if (r.minY() > v.minY()) {
    drawing.matte.push_back({v.minX(), v.minY(), v.width, r.minY() - v.minY()});
    drawing.matte.push_back({v.minX(), r.maxY(), v.width, v.maxY() - r.maxY()});
  }
  if (r.minX() > v.minX()) {
    drawing.matte.push_back({v.minX(), v.minY(), r.minX() - v.minX(), v.height});
    drawing.matte.push_back({r.maxX(), v.minY(), v.maxX() - r.maxX(), v.height});
  }
  drawing.strokes.push_back(rectStroke(r, kGuideLineColor));
}

void addSafeAreas(ReviewGuideDrawing& drawing) {
  const PlaneRect action = guideInset(drawing.video, 0.05);
  const PlaneRect title = guideInset(drawing.video, 0.10);
  drawing.strokes.push_back(rectStroke(action, kActionSafeColor, {10, 8}));
  drawing.strokes.push_back(rectStroke(title, kTitleSafeColor, {7, 7}));
  // Labels are placed by their centre, so the offsets from the corner must leave room for half the
  // text.
  drawing.labels.push_back({kActionSafeLabel, {action.minX() + 58, action.minY() + 12}, kActionSafeColor});
  drawing.labels.push_back({kTitleSafeLabel, {title.minX() + 54, title.minY() + 12}, kTitleSafeColor});
}

void addCenterMark(ReviewGuideDrawing& drawing) {
  const double cx = drawing.video.midX();
  const double cy = drawing.video.midY();
  GuideStroke mark;
  mark.lines = {{{cx - kCenterMarkArm, cy}, {cx + kCenterMarkArm, cy}},
                {{cx, cy - kCenterMarkArm}, {cx, cy + kCenterMarkArm}}};
  mark.circles = {{{cx, cy}, kCenterMarkDiameter}};
  mark.color = kGuideLineColor;
  drawing.strokes.push_back(std::move(mark));
}

}  // namespace

PlaneRect reviewGuideVideoRect(double a, PlaneSize canvas) {
  const double w = canvas.width;
  const double h = canvas.height;
  // Written as negated comparisons so that a NaN size is refused too.
  if (!(w > 0) || !(h > 0) || !isGuidePicture(a)) return {};
  // A canvas wider than the picture fixes the height: aspect 1.5 in 1000 by 500 gives 750 by 500
  // at x 125. Otherwise the width is fixed and the spare height is halved.
  if (w / h > a) return {(w - h * a) / 2, 0, h * a, h};
  return {0, (h - w / a) / 2, w, w / a};
}

ReviewGuideDrawing reviewGuideDrawing(ReviewGuidePreset preset, double videoAspectRatio, PlaneSize canvas) {
  ReviewGuideDrawing drawing;
  if (preset == ReviewGuidePreset::off || !isGuidePicture(videoAspectRatio)) return drawing;
  drawing.video = reviewGuideVideoRect(videoAspectRatio, canvas);
  // Returns a fresh value so that no partly filled video rectangle gets out.
  if (!(drawing.video.width > 0) || !(drawing.video.height > 0)) return ReviewGuideDrawing{};
  switch (preset) {
    case ReviewGuidePreset::safeAreas: addSafeAreas(drawing); break;
    case ReviewGuidePreset::center: addCenterMark(drawing); break;
    default:
      if (const auto frame = ReviewGuideGeometry::frameRect(preset, videoAspectRatio)) addFrame(drawing, *frame);
      break;
  }
  return drawing;
}

std::optional<double> reviewGuideStoredAspect(double videoAspectRatio) {
  if (!isGuidePicture(videoAspectRatio)) return std::nullopt;
  return videoAspectRatio <= 0.0001 ? 0.0001 : videoAspectRatio;
}

}  // namespace qel::ui
