/*
 * Turns drag and hover events into strokes. Each event first reports its tool, which may drop the
 * old points, then passes the editable and tool checks; accepted positions are normalised and
 * gathered in currentPoints_. That list is the whole state of a stroke: empty means none is being
 * drawn, and the next point then starts one under a new id. Progress carries the full stroke each
 * time, and the end of a drag commits it and empties the list.
 */
#include "app/conference/drawing_canvas_input.hpp"

#include <chrono>

#include "platform/data/uuid.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

namespace {

using conference::DrawingTool;
using conference::NormalizedPoint;
using conference::StrokeData;

std::string randomStrokeId() { return platform::Uuid::generate().uuidString(); }

}  // namespace

// makeId_ must stay declared before strokeId_, since members initialise in declaration order and
// strokeId_ calls it. The id made here is replaced when the first point arrives.
DrawingCanvasInput::DrawingCanvasInput(std::string localAuthorId, DrawingIntents intents,
                                       const platform::Clocks& clocks, MakeId makeId)
    : localAuthorId_(std::move(localAuthorId)),
      intents_(std::move(intents)),
      clocks_(clocks),
      makeId_(makeId ? std::move(makeId) : MakeId(randomStrokeId)),
      strokeId_(makeId_()) {}

void DrawingCanvasInput::setEditable(bool editable) {
  if (editable == editable_) return;
  editable_ = editable;
  currentPoints_.clear();
}

void DrawingCanvasInput::observeTool(DrawingTool tool) {
  // The first tool seen has nothing to differ from, so it clears nothing.
  if (lastTool_ && *lastTool_ != tool) currentPoints_.clear();
  lastTool_ = tool;
}

void DrawingCanvasInput::dragChanged(CanvasPoint start, CanvasPoint current, const Frame& frame) {
  // Runs before the checks so that a tool change drops the old points even when this event draws
  // nothing.
  observeTool(frame.tool);
  if (!editable_ || frame.tool == DrawingTool::pointer) return;
  // A drag that began on the bars never draws, even once it reaches the
  // picture.
  if (!rectContains(videoRect(frame.size, frame.videoAspectRatio), start)) return;
  // Under the toolbar the point is skipped; the stroke goes on past it.
  if (rectContains(frame.toolbarExclusion, current)) return;
  appendPoint(normalizedPoint(current, frame.size, frame.videoAspectRatio), frame);
}

void DrawingCanvasInput::dragEnded(const Frame& frame) {
  observeTool(frame.tool);
  if (!editable_ || frame.tool == DrawingTool::pointer) return;
  finishStroke(frame);
}

void DrawingCanvasInput::hover(std::optional<CanvasPoint> location, const Frame& frame) {
  observeTool(frame.tool);
  if (!editable_ || frame.tool != DrawingTool::pointer) return;
  if (location && rectContains(videoRect(frame.size, frame.videoAspectRatio), *location) &&
      !rectContains(frame.toolbarExclusion, *location)) {
    appendPoint(normalizedPoint(*location, frame.size, frame.videoAspectRatio), frame);
    return;
  }
  // The mark goes locally at once; nothing is sent (the others' copy fades).
  currentPoints_.clear();
}

void DrawingCanvasInput::appendPoint(NormalizedPoint point, const Frame& frame) {
  // Must run before the switch fills the list. Every path that empties the list thereby gives the
  // next stroke its own id, while later points keep the current one.
  if (currentPoints_.empty()) strokeId_ = makeId_();
  switch (frame.tool) {
    case DrawingTool::line:
    case DrawingTool::arrow:
    case DrawingTool::rectangle:
    case DrawingTool::circle: {
      // Copied by value because the assignment below replaces the list it comes from. On the first
      // point both ends are equal, so a shape already has two points and is sent at once.
      const NormalizedPoint first = currentPoints_.empty() ? point : currentPoints_.front();
      currentPoints_ = {first, point};
      break;
    }
    // Two equal points pass the size check below, so each hover is sent; the list also stays
    // filled, which keeps the id while the pointer moves.
    case DrawingTool::pointer: currentPoints_ = {point, point}; break;
    case DrawingTool::pen:
    case DrawingTool::eraser:
    case DrawingTool::laser: currentPoints_.push_back(point); break;
  }
  // A pen's first point leaves only together with its second.
  if (currentPoints_.size() >= 2) DrawingIntents::call(intents_.sendProgress, buildStroke(frame));
}

void DrawingCanvasInput::finishStroke(const Frame& frame) {
  // A pen click with a single point is still committed here, although no progress was sent for it.
  if (!currentPoints_.empty() && !conference::isTransient(frame.tool)) {
    DrawingIntents::call(intents_.commit, buildStroke(frame));
  }
  currentPoints_.clear();
}

std::optional<StrokeData> DrawingCanvasInput::localStroke(const Frame& frame) const {
  if (currentPoints_.empty()) return std::nullopt;
  return buildStroke(frame);
}

// The colour, width and tool come from the frame passed in, so a change of colour or width in
// mid-drag applies to all the points gathered so far.
StrokeData DrawingCanvasInput::buildStroke(const Frame& frame) const {
  const auto sinceEpoch = clocks_.wallNow().time_since_epoch();
  return StrokeData{.id = strokeId_,
                    .authorId = localAuthorId_,
                    .points = currentPoints_,
                    .color = frame.color,
                    .width = frame.width,
                    .tool = frame.tool,
                    .timestampMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count()};
}

}  // namespace qel::app
