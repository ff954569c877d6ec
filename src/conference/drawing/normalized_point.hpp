// A point of a stroke in normalised video coordinates: 0 to 1 across the
// picture (left to right, top to bottom), so a mark keeps its place on the
// picture whatever size and shape each participant's view has.
#pragma once

#include <string_view>

#include "platform/data/json.hpp"

namespace qel::conference {

struct NormalizedPoint {
  float x = 0;
  float y = 0;
  // 0 to 1; the canvas has no pressure input and writes 1, drawing ignores it.
  float pressure = 1;

  // {"x", "y", "pressure"}, every key required on reading. This is the
  // value's own coding, not the stroke wire of the drawing topic.
  platform::Json toJson() const;
  static platform::JsonResult<NormalizedPoint> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

}  // namespace qel::conference
