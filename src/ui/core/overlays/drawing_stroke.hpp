// One freehand stroke of the kit's drawing canvas: a polyline in the canvas's
// own coordinates, in drawing order, with its colour and width.
#pragma once

#include <vector>

#include "platform/data/uuid.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::ui {

struct DrawingStroke {
  platform::Uuid id;  // fixed at creation
  std::vector<PlanePoint> points;
  SrgbColor color;
  double lineWidth = 0;

  bool operator==(const DrawingStroke&) const = default;
};

}  // namespace qel::ui
