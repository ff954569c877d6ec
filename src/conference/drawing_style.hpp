// The pen a participant draws with over the picture: its colour and its
// tool. The drawing layer and the shared strokes grow around these.
#pragma once

#include <cstdint>

namespace qel::conference {

// Components from 0 to 1.
struct StrokeColor {
  float r = 1;
  float g = 0;
  float b = 0;
  float a = 1;
  bool operator==(const StrokeColor&) const = default;
};

enum class DrawingTool : std::uint8_t { pen, line, arrow, rectangle, circle, eraser, pointer, laser };

}  // namespace qel::conference
