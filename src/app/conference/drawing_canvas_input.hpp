// The local stroke of the drawing canvas: drags, drag ends and hovers of
// the canvas turned into draw progress and committed strokes.
//
// A drag draws only when it began on the picture (never on the bars), and
// skips the points that pass under the toolbar; the line, arrow, rectangle
// and circle keep two points (the drag's first and its current one); the
// pointer follows the hover with two equal points and is never committed,
// nor is the laser. Every stroke, and every new appearance of the pointer,
// gets a fresh upper-case UUID. A change of the tool or of editability
// drops the stroke being drawn without a commit.
//
// Threads: the GUI thread only; the sink's calls are posted onwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/drawing_canvas_geometry.hpp"
#include "app/conference/drawing_intents.hpp"
#include "conference/drawing/stroke_data.hpp"

namespace qel::platform {
class Clocks;
}

namespace qel::app {

class DrawingCanvasInput {
 public:
  // The canvas as it stands at one event: its size, the picture's aspect,
  // the window's colour, width and tool, and the toolbar's frame in canvas
  // coordinates (empty while there is none).
  struct Frame {
    CanvasSize size;
    double videoAspectRatio = 16.0 / 9.0;
    conference::StrokeColor color = conference::StrokeColor::red;
    float width = 3;
    conference::DrawingTool tool = conference::DrawingTool::pen;
    CanvasRect toolbarExclusion;
  };

  using MakeId = std::function<std::string()>;

  // `clocks` stamps the strokes (wall time) and must outlive the input;
  // `makeId` defaults to a random UUID in upper case.
  DrawingCanvasInput(std::string localAuthorId, DrawingIntents intents, const platform::Clocks& clocks,
                     MakeId makeId = {});

  void dragChanged(CanvasPoint start, CanvasPoint current, const Frame& frame);
  void dragEnded(const Frame& frame);
  // `location` is none when the hover ended (the pointer left the canvas).
  void hover(std::optional<CanvasPoint> location, const Frame& frame);

  // Both drop the stroke being drawn when the value changes.
  void setEditable(bool editable);
  void observeTool(conference::DrawingTool tool);

  bool isEditable() const { return editable_; }
  const std::vector<conference::NormalizedPoint>& currentPoints() const { return currentPoints_; }
  const std::string& strokeId() const { return strokeId_; }
  const std::string& localAuthorId() const { return localAuthorId_; }
  // The stroke being drawn, stamped now; none while nothing is drawn.
  std::optional<conference::StrokeData> localStroke(const Frame& frame) const;

 private:
  void appendPoint(conference::NormalizedPoint point, const Frame& frame);
  void finishStroke(const Frame& frame);
  conference::StrokeData buildStroke(const Frame& frame) const;

  std::string localAuthorId_;
  DrawingIntents intents_;
  const platform::Clocks& clocks_;
  MakeId makeId_;
  bool editable_ = false;
  std::optional<conference::DrawingTool> lastTool_;
  std::vector<conference::NormalizedPoint> currentPoints_;
  std::string strokeId_;
};

}  // namespace qel::app
