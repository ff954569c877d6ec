// The tools a participant draws with. Each has a raw value (its own JSON
// coding and the toolbar's), a wire name (the drawing topic's "tool": an
// arrow travels as a "line" with an arrow flag, a rectangle as "rect"), and
// transience: pointer and laser marks exist only while they are made and
// are never committed as strokes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::conference {

enum class DrawingTool : std::uint8_t { pen, line, arrow, rectangle, circle, eraser, pointer, laser };

// "pen", "line", "arrow", "rectangle", "circle", "eraser", "pointer", "laser".
std::string_view rawValue(DrawingTool tool);

// Exactly one of the eight raw values (case-sensitive); none otherwise.
std::optional<DrawingTool> drawingToolFromRawValue(std::string_view text);

// "line" for an arrow, "rect" for a rectangle, the raw value otherwise.
std::string_view wireName(DrawingTool tool);

// The names the drawing topic accepts: the wire names and "rectangle".
// "arrow" is none: an arrow is a line with the arrow flag.
std::optional<DrawingTool> drawingToolFromWireName(std::string_view text);

// Pointer and laser.
bool isTransient(DrawingTool tool);

// The raw value as a JSON string; reading refuses any other string.
platform::Json drawingToolToJson(DrawingTool tool);
platform::JsonResult<DrawingTool> drawingToolFromJson(const platform::Json& value, std::string_view path = {});

}  // namespace qel::conference
