/*
 * Translates drawing tools to and from text in two vocabularies, both resting on one table of raw
 * values that is searched in either direction. The wire functions handle only the names that
 * differ and hand the rest to the raw-value lookups, while the JSON pair uses raw values alone.
 */
#include "conference/drawing/drawing_tool.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace qel::conference {

namespace {

constexpr std::array<std::pair<DrawingTool, std::string_view>, 8> kToolRawValues{{
    {DrawingTool::pen, "pen"},
    {DrawingTool::line, "line"},
    {DrawingTool::arrow, "arrow"},
    {DrawingTool::rectangle, "rectangle"},
    {DrawingTool::circle, "circle"},
    {DrawingTool::eraser, "eraser"},
    {DrawingTool::pointer, "pointer"},
    {DrawingTool::laser, "laser"},
}};

}  // namespace

std::string_view rawValue(DrawingTool tool) {
  for (const auto& [candidate, text] : kToolRawValues) {
    if (candidate == tool) return text;
  }
  // Reached only by a value without a table row; a tool added to the enum but not to the table
  // would be written as a pen.
  return "pen";
}

std::optional<DrawingTool> drawingToolFromRawValue(std::string_view text) {
  for (const auto& [tool, raw] : kToolRawValues) {
    if (raw == text) return tool;
  }
  return std::nullopt;
}

std::string_view wireName(DrawingTool tool) {
  switch (tool) {
    case DrawingTool::arrow: return "line";
    case DrawingTool::rectangle: return "rect";
    default: return rawValue(tool);
  }
}

std::optional<DrawingTool> drawingToolFromWireName(std::string_view text) {
  if (text == "rect") return DrawingTool::rectangle;
  // The raw lookup below would accept "arrow", so it has to be refused first.
  if (text == "arrow") return std::nullopt;
  return drawingToolFromRawValue(text);
}

bool isTransient(DrawingTool tool) { return tool == DrawingTool::pointer || tool == DrawingTool::laser; }

platform::Json drawingToolToJson(DrawingTool tool) { return std::string(rawValue(tool)); }

platform::JsonResult<DrawingTool> drawingToolFromJson(const platform::Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  // An unknown name becomes an error carrying the path, where the lookup alone gives just an empty
  // result.
  const auto tool = drawingToolFromRawValue(*text);
  if (!tool) return std::unexpected(platform::JsonError::dataCorrupted(path, "not a drawing tool"));
  return *tool;
}

}  // namespace qel::conference
