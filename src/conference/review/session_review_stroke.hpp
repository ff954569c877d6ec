// A drawing on a held frame, committed (from the service) or transient (a
// participant's live progress), and its points. Identity: strokeId.
//
// Pure values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conference/drawing/drawing_tool.hpp"

namespace qel::conference {

struct StrokeData;  // the drawing layer's stroke, which its renderer draws

struct SessionReviewPoint {
  double x = 0;  // 0...1 of the picture's width
  double y = 0;  // 0...1 of the picture's height
  std::optional<double> pressure;

  bool operator==(const SessionReviewPoint&) const = default;
};

struct SessionReviewStroke {
  std::string tool;  // as on the wire: "pen", "line", "rect", "circle", "eraser" when committed
  bool arrow = false;
  std::string strokeId;
  std::string frameId;
  std::string authorParticipantId;
  std::optional<std::string> authorDisplayName;
  std::string color;  // "#RRGGBB" or "#RRGGBBAA"
  double lineWidth = 0;
  std::vector<SessionReviewPoint> points;
  std::string createdAt;                                            // decimal milliseconds since 1970
  std::optional<std::chrono::system_clock::time_point> receivedAt;  // transient strokes only

  const std::string& id() const { return strokeId; }

  // The drawing layer's tool: a "line" with an arrow is an arrow, "rect" a
  // rectangle, any raw tool name its own tool, anything else a pen.
  DrawingTool drawingTool() const;

  // The stroke as the drawing layer draws it: points as 32-bit floats
  // (pressure 1 where none was given), the colour read by the drawing
  // layer's hex reader or opaque red, the width as a float, drawingTool().
  // Defined in session_review_drawing.cpp, which includes StrokeData.
  StrokeData strokeData(std::string authorId, std::int64_t timestampMilliseconds) const;

  bool operator==(const SessionReviewStroke&) const = default;
};

}  // namespace qel::conference
