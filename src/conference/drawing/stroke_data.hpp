// One stroke of the shared drawing: who drew it, its points in drawing
// order, colour, width, tool and when the value was made. The pair
// (authorId, id) names a stroke in the room's drawing.
//
// Two codings: the value's own JSON (toJson/fromJson, keys equal to the
// field names) and the stroke object of the drawing topic (wireObject /
// fromWireObject: "participantId" for the author, the hexadecimal colour,
// the tool's wire name with the arrow flag, coordinates to four decimals).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/drawing/drawing_tool.hpp"
#include "conference/drawing/normalized_point.hpp"
#include "conference/drawing/stroke_color.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

// A rectangle in normalised coordinates (origin at the top left).
struct NormalizedRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

struct StrokeData {
  // Wire limits: identities and ids, points per stroke, nominal width.
  static constexpr std::size_t kMaximumIdentifierUnits = 160;
  static constexpr std::size_t kMaximumWirePoints = 256;
  static constexpr double kMinimumWidth = 0.5;
  static constexpr double kMaximumWidth = 64;

  std::string id;
  std::string authorId;
  std::vector<NormalizedPoint> points;
  StrokeColor color;
  float width = 3;
  DrawingTool tool = DrawingTool::pen;
  std::int64_t timestampMilliseconds = 0;  // since 1970, truncated towards zero

  // The rectangle spanned by the first and the last point (a single point
  // gives one of size zero); none without points. Rectangles and ellipses
  // are drawn in it.
  std::optional<NormalizedRect> endpointBounds() const;

  platform::Json toJson() const;
  static platform::JsonResult<StrokeData> fromJson(const platform::Json& value, std::string_view path = {});

  // ---- The drawing topic's stroke object -----------------------------------

  // The points that travel: limited to 256 (limitStrokePoints), then for a
  // rectangle, circle or arrow only the first and the last of them.
  std::vector<NormalizedPoint> wirePoints() const;

  // Tested with the wire points: id and author of 1 to 160 UTF-16 units, 2
  // to 256 points, a finite width of 0.5 to 64, colour components and every
  // point's x, y and pressure finite within 0...1.
  bool isValidForWire() const;

  // {"id", "participantId", "points", "color", "width", "tool",
  // "timestamp"} and "arrow": true for an arrow. Pressure is written
  // (unrounded) only when asked.
  platform::Json wireObject(bool includePressure) const;

  // A received stroke object, or none where it breaks a rule. The author is
  // the object's own ("participantId", else "authorId") when
  // `preferObjectAuthor`, else `fallbackAuthor`; either must exist. A
  // missing or implausible "timestamp" reads as `nowMilliseconds`.
  static std::optional<StrokeData> fromWireObject(const platform::Json& object,
                                                  std::optional<std::string_view> fallbackAuthor,
                                                  bool preferObjectAuthor, std::int64_t nowMilliseconds);

  friend bool operator==(const StrokeData&, const StrokeData&) = default;
};

}  // namespace qel::conference
