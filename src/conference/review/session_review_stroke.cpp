#include "conference/review/session_review_stroke.hpp"

namespace qel::conference {

DrawingTool SessionReviewStroke::drawingTool() const {
  if (tool == "line" && arrow) return DrawingTool::arrow;
  if (tool == "rect") return DrawingTool::rectangle;
  return drawingToolFromRawValue(tool).value_or(DrawingTool::pen);
}

}  // namespace qel::conference
