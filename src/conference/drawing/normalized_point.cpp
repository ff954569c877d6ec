/*
 * Writes a stroke point as a JSON object and reads it back through a reader that takes the three
 * members in turn and yields the point or an error from finish.
 */
#include "conference/drawing/normalized_point.hpp"

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_json.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::conference {

platform::Json NormalizedPoint::toJson() const {
  // Widening float to double is exact, so no precision is lost here.
  return platform::Json{{"x", double(x)}, {"y", double(y)}, {"pressure", double(pressure)}};
}

platform::JsonResult<NormalizedPoint> NormalizedPoint::fromJson(const platform::Json& value, std::string_view path) {
  NormalizedPoint point;
  platform::JsonObjectReader reader(value, path);
  reader.required("x", readDrawingJsonFloat, point.x);
  reader.required("y", readDrawingJsonFloat, point.y);
  reader.required("pressure", readDrawingJsonFloat, point.pressure);
  return reader.finish(point);
}

}  // namespace qel::conference
