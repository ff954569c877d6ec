#include "conference/drawing/stroke_data.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "conference/drawing/drawing_json.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::conference {

std::optional<NormalizedRect> StrokeData::endpointBounds() const {
  if (points.empty()) return std::nullopt;
  const auto& first = points.front();
  const auto& last = points.back();
  return NormalizedRect{std::min(first.x, last.x), std::min(first.y, last.y), std::fabs(last.x - first.x),
                        std::fabs(last.y - first.y)};
}

platform::Json StrokeData::toJson() const {
  auto pointArray = platform::Json::array();
  for (const auto& point : points) pointArray.push_back(point.toJson());
  return platform::Json{{"id", id},
                        {"authorId", authorId},
                        {"points", std::move(pointArray)},
                        {"color", color.toJson()},
                        {"width", double(width)},
                        {"tool", drawingToolToJson(tool)},
                        {"timestampMilliseconds", timestampMilliseconds}};
}

platform::JsonResult<StrokeData> StrokeData::fromJson(const platform::Json& value, std::string_view path) {
  StrokeData stroke;
  platform::JsonObjectReader reader(value, path);
  reader.required("id", platform::jsonString, stroke.id);
  reader.required("authorId", platform::jsonString, stroke.authorId);
  reader.required("points", platform::jsonArrayOf(&NormalizedPoint::fromJson), stroke.points);
  reader.required("color", &StrokeColor::fromJson, stroke.color);
  reader.required("width", readDrawingJsonFloat, stroke.width);
  reader.required("tool", drawingToolFromJson, stroke.tool);
  reader.required("timestampMilliseconds", platform::jsonInteger<std::int64_t>, stroke.timestampMilliseconds);
  return reader.finish(std::move(stroke));
}

}  // namespace qel::conference
