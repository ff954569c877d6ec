#include "conference/drawing/stroke_wire_object.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "conference/drawing/stroke_points.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_values.hpp"

namespace qel::conference {

namespace {

// NaN fails both comparisons.
bool isWithinUnitInterval(double value) { return value >= 0 && value <= 1; }

bool isWireIdentifier(std::string_view text) { return hasUtf16LengthIn(text, 1, StrokeData::kMaximumIdentifierUnits); }

// A number in 0...1 (never a boolean); none for anything else.
std::optional<float> unitNumber(const platform::Json* value) {
  const auto number = editorialNumber(value, true);
  if (!number || !isWithinUnitInterval(*number)) return std::nullopt;
  return static_cast<float>(*number);
}

// {"r", "g", "b"} required, "a" optional: absent or no finite number counts
// as opaque, any number present must lie in 0...1.
std::optional<StrokeColor> wireColorObject(const platform::Json& object) {
  const auto r = unitNumber(editorialMember(object, "r"));
  const auto g = unitNumber(editorialMember(object, "g"));
  const auto b = unitNumber(editorialMember(object, "b"));
  if (!r || !g || !b) return std::nullopt;
  float a = 1;
  if (const auto alpha = editorialNumber(editorialMember(object, "a"), true)) {
    if (!isWithinUnitInterval(*alpha)) return std::nullopt;
    a = static_cast<float>(*alpha);
  }
  return StrokeColor{*r, *g, *b, a};
}

// A hexadecimal string (a string that does not parse is not tried as an
// object) or a colour object.
std::optional<StrokeColor> wireColor(const platform::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return StrokeColor::fromHex(value->get_ref<const std::string&>());
  if (value->is_object()) return wireColorObject(*value);
  return std::nullopt;
}

std::optional<NormalizedPoint> wirePoint(const platform::Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto x = unitNumber(editorialMember(object, "x"));
  const auto y = unitNumber(editorialMember(object, "y"));
  if (!x || !y) return std::nullopt;
  float pressure = 1;
  if (const auto* member = editorialMember(object, "pressure")) {
    const auto read = unitNumber(member);
    if (!read) return std::nullopt;
    pressure = *read;
  }
  return NormalizedPoint{*x, *y, pressure};
}

std::optional<std::string_view> objectAuthor(const platform::Json& object) {
  const auto* author = editorialString(object, "participantId");
  if (!author) author = editorialString(object, "authorId");
  if (!author || !isWireIdentifier(*author)) return std::nullopt;
  return *author;
}

}  // namespace

double wireCoordinate(float coordinate) { return std::round(double(coordinate) * 10000.0) / 10000.0; }

platform::Json wirePointObject(const NormalizedPoint& point, bool includePressure) {
  platform::Json object{{"x", wireCoordinate(point.x)}, {"y", wireCoordinate(point.y)}};
  if (includePressure) object["pressure"] = double(point.pressure);
  return object;
}

platform::Json strokeWireObject(const StrokeData& stroke, std::span<const NormalizedPoint> points,
                                bool includePressure) {
  auto pointArray = platform::Json::array();
  pointArray.get_ref<platform::Json::array_t&>().reserve(points.size());
  for (const auto& point : points) pointArray.push_back(wirePointObject(point, includePressure));
  platform::Json object{{"id", stroke.id},
                        {"participantId", stroke.authorId},
                        {"points", std::move(pointArray)},
                        {"color", stroke.color.hexString(stroke.color.a < 1)},
                        {"width", double(stroke.width)},
                        {"tool", std::string(wireName(stroke.tool))},
                        {"timestamp", stroke.timestampMilliseconds}};
  if (stroke.tool == DrawingTool::arrow) object["arrow"] = true;
  return object;
}

bool isValidWireStroke(const StrokeData& stroke, std::span<const NormalizedPoint> points) {
  if (!isWireIdentifier(stroke.id) || !isWireIdentifier(stroke.authorId)) return false;
  if (points.size() < 2 || points.size() > StrokeData::kMaximumWirePoints) return false;
  // Comparisons are false for NaN; infinities fall outside the range.
  if (!(stroke.width >= StrokeData::kMinimumWidth && stroke.width <= StrokeData::kMaximumWidth)) return false;
  const auto& color = stroke.color;
  if (!isWithinUnitInterval(color.r) || !isWithinUnitInterval(color.g) || !isWithinUnitInterval(color.b) ||
      !isWithinUnitInterval(color.a)) {
    return false;
  }
  for (const auto& point : points) {
    if (!isWithinUnitInterval(point.x) || !isWithinUnitInterval(point.y) || !isWithinUnitInterval(point.pressure)) {
      return false;
    }
  }
  return true;
}

std::vector<NormalizedPoint> StrokeData::wirePoints() const {
  auto limited = limitStrokePoints(std::span<const NormalizedPoint>(points));
  const bool endpointsOnly =
      tool == DrawingTool::rectangle || tool == DrawingTool::circle || tool == DrawingTool::arrow;
  if (endpointsOnly && limited.size() > 2) limited = {limited.front(), limited.back()};
  return limited;
}

bool StrokeData::isValidForWire() const { return isValidWireStroke(*this, wirePoints()); }

platform::Json StrokeData::wireObject(bool includePressure) const {
  return strokeWireObject(*this, wirePoints(), includePressure);
}

std::optional<StrokeData> StrokeData::fromWireObject(const platform::Json& object,
                                                     std::optional<std::string_view> fallbackAuthor,
                                                     bool preferObjectAuthor, std::int64_t nowMilliseconds) {
  if (!object.is_object()) return std::nullopt;
  const auto* id = editorialString(object, "id");
  if (!id || !isWireIdentifier(*id)) return std::nullopt;
  const auto* points = editorialMember(object, "points");
  if (!points || !points->is_array() || points->size() < 2 || points->size() > kMaximumWirePoints) {
    return std::nullopt;
  }
  const auto color = wireColor(editorialMember(object, "color"));
  if (!color) return std::nullopt;
  const auto width = editorialNumber(editorialMember(object, "width"), true);
  if (!width || !(*width >= kMinimumWidth && *width <= kMaximumWidth)) return std::nullopt;
  const auto* toolName = editorialString(object, "tool");
  auto tool = toolName ? drawingToolFromWireName(*toolName) : std::nullopt;
  if (!tool) return std::nullopt;
  if (*tool == DrawingTool::line && editorialBool(object, "arrow") == true) tool = DrawingTool::arrow;

  const auto author = preferObjectAuthor ? objectAuthor(object) : fallbackAuthor;
  if (!author) return std::nullopt;

  StrokeData stroke;
  stroke.points.reserve(points->size());
  for (const auto& element : *points) {
    const auto point = wirePoint(element);
    if (!point) return std::nullopt;
    stroke.points.push_back(*point);
  }
  stroke.id = *id;
  stroke.authorId = std::string(*author);
  stroke.color = *color;
  stroke.width = static_cast<float>(*width);
  stroke.tool = *tool;
  stroke.timestampMilliseconds = normalizedEditorialTimestamp(editorialMember(object, "timestamp"), nowMilliseconds);
  return stroke;
}

}  // namespace qel::conference
