#include "conference/review/session_review_stroke.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qel::conference {
namespace {

// The raw names of the drawing tools, in case order.
constexpr std::array<std::pair<std::string_view, DrawingTool>, 8> kToolRawValues{{
    {"pen", DrawingTool::pen},
    {"line", DrawingTool::line},
    {"arrow", DrawingTool::arrow},
    {"rectangle", DrawingTool::rectangle},
    {"circle", DrawingTool::circle},
    {"eraser", DrawingTool::eraser},
    {"pointer", DrawingTool::pointer},
    {"laser", DrawingTool::laser},
}};

}  // namespace

DrawingTool SessionReviewStroke::drawingTool() const {
  if (tool == "line" && arrow) return DrawingTool::arrow;
  if (tool == "rect") return DrawingTool::rectangle;
  for (const auto& [name, value] : kToolRawValues) {
    if (name == tool) return value;
  }
  return DrawingTool::pen;
}

}  // namespace qel::conference
