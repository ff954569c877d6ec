/*
 * Gathers drag positions into a review stroke tied to one held frame. dragChanged checks the start
 * and normalises the position, and appendPoint checks the review, binds the stroke to the frame
 * and publishes it whole. finishStroke takes the stroke out and commits it if its frame is still
 * held. points_ and frameId_ are cleared together, and an unset frameId_ makes the next accepted
 * point begin a new stroke.
 */
#include "app/conference/session_review_drawing_editor_state.hpp"

#include <algorithm>

#include "platform/data/uuid.hpp"

namespace qel::app {

namespace {

std::string randomReviewStrokeId() { return platform::Uuid::generate().uuidString(); }

// Right and bottom edges are outside, so a point on the picture is always
// below 1 when it starts a stroke.
bool pictureContains(const conference::ReviewRect& rect, ReviewEditorPoint point) {
  return point.x >= rect.x && point.x < rect.x + rect.width && point.y >= rect.y && point.y < rect.y + rect.height;
}

double clampedUnit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

std::string_view drawingEditorToolLabel(std::string_view tool) {
  for (const DrawingEditorChoice& choice : drawingEditorTools) {
    if (choice.value == tool) return choice.name;
  }
  return "Tool";
}

bool isDrawingEditorShapeTool(std::string_view tool) { return tool == "line" || tool == "rect" || tool == "circle"; }

SessionReviewDrawingEditorState::SessionReviewDrawingEditorState(Sink sink, MakeId makeId)
    : sink_(std::move(sink)),
      makeId_(makeId ? std::move(makeId) : MakeId(randomReviewStrokeId)),
      strokeId_(makeId_()) {}

void SessionReviewDrawingEditorState::dragChanged(ReviewEditorPoint start, ReviewEditorPoint location,
                                                  conference::ReviewRect picture, const Review& review) {
  // The start is only tested, never stored: the stroke's first point is the first accepted
  // location.
  if (!(picture.width > 0) || !(picture.height > 0) || !pictureContains(picture, start)) return;
  // With the picture at x 100 and 400 wide, x 200 gives 0.25 and x 50 gives -0.125, clamped to 0.
  appendPoint(clampedUnit((location.x - picture.x) / picture.width),
              clampedUnit((location.y - picture.y) / picture.height), std::nullopt, review);
}

void SessionReviewDrawingEditorState::appendPoint(double x, double y, std::optional<double> pressure,
                                                  const Review& review) {
  // A refused point leaves those already gathered in place, so the stroke can go on once drawing
  // is allowed again.
  if (!review.canDrawOnSharedFrame || review.isCommandPending || !review.heldFrameId) return;
  const std::string& held = *review.heldFrameId;
  // The id is renewed together with the frame, so strokes given up or finished do not share an id
  // with the next one.
  if (!frameId_) {
    frameId_ = held;
    strokeId_ = makeId_();
  }
  if (*frameId_ != held) {
    // The held frame changed under the stroke: it is given up, and the next
    // event begins a new one on the new frame.
    resetStroke();
    return;
  }
  const conference::SessionReviewPoint point{x, y, pressure};
  // The first shape point falls through to push_back, so front() exists here; later ones replace
  // the end point.
  if (isDrawingEditorShapeTool(tool_) && !points_.empty()) {
    points_ = {points_.front(), point};
  } else {
    points_.push_back(point);
  }
  // The controller decides whether this goes out (two points at least, at
  // most one message per interval).
  if (auto stroke = currentStroke(); stroke && sink_.publishProgress) sink_.publishProgress(*stroke);
}

void SessionReviewDrawingEditorState::finishStroke(const Review& review) {
  // Built before the clearing below, which would leave nothing to build from. State is cleared
  // even when the stroke is then not committed.
  auto stroke = currentStroke();
  points_.clear();
  frameId_.reset();
  if (!stroke) return;
  if (!review.heldFrameId || *review.heldFrameId != stroke->frameId) return;
  if (sink_.commit) sink_.commit(std::move(*stroke));
}

void SessionReviewDrawingEditorState::resetStroke() {
  points_.clear();
  frameId_.reset();
}

void SessionReviewDrawingEditorState::observePresentedFrame(const std::optional<std::string>& frameId) {
  // The outer optional says whether a frame was observed yet, the inner one whether any was
  // presented. The first call therefore never resets, but going from none to a frame, or back,
  // does.
  const bool changed = presentedFrameId_ && *presentedFrameId_ != frameId;
  presentedFrameId_ = frameId;
  if (changed) resetStroke();
}

// Needs both a frame and a point, so the stroke handed out has at least one point and a frame id.
std::optional<conference::SessionReviewStroke> SessionReviewDrawingEditorState::currentStroke() const {
  if (!frameId_ || points_.empty()) return std::nullopt;
  conference::SessionReviewStroke stroke;
  stroke.tool = tool_;
  stroke.arrow = false;
  stroke.strokeId = strokeId_;
  stroke.frameId = *frameId_;
  stroke.color = color_;
  stroke.lineWidth = rawValue(width_);
  stroke.points = points_;
  return stroke;
}

}  // namespace qel::app
