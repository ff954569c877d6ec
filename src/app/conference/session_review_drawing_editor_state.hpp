// The review drawing editor's own state: the stroke in progress on the held
// frame, and the tool, colour and width chosen for it. Pointer drags over
// the picture become normalised points; each accepted point hands the
// whole stroke to the controller as live progress, and the end of the drag
// hands it over to be committed. The editor keeps nothing of what it hands
// over: a commit it started is neither waited for nor cancelled.
//
// A drag that begins in the bars beside the picture adds nothing, even once
// it reaches the picture; one that begins on the picture and leaves it goes
// on along the picture's edge. Shape tools keep two points, the drag's start
// and its current end. A stroke belongs to the frame held when it began: if
// the held frame changes under it, or the presented frame changes, or the
// editor goes away, it is given up and nothing is sent.
//
// Threads: the GUI thread only; the sink's calls are posted onwards.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conference/session_review_stroke_width.hpp"
#include "conference/review/session_review_stroke.hpp"
#include "conference/review/session_review_video_geometry.hpp"

namespace qel::app {

struct DrawingEditorChoice {
  std::string_view name;
  std::string_view value;
};

// The tools offered, by their wire names; no arrow, pointer or laser.
inline constexpr std::array<DrawingEditorChoice, 5> drawingEditorTools = {{
    {"Pen", "pen"},
    {"Line", "line"},
    {"Rectangle", "rect"},
    {"Circle", "circle"},
    {"Eraser", "eraser"},
}};

inline constexpr std::array<DrawingEditorChoice, 4> drawingEditorColors = {{
    {"Red", "#FF4444"},
    {"Yellow", "#FFCC00"},
    {"Blue", "#00CCFF"},
    {"White", "#FFFFFF"},
}};

inline constexpr std::array<std::string_view, 4> drawingEditorColorValues = {"#FF4444", "#FFCC00", "#00CCFF",
                                                                             "#FFFFFF"};

// The touch tool menu's label: the name of the chosen tool, or "Tool" for a
// value no offered tool has.
std::string_view drawingEditorToolLabel(std::string_view tool);

// "line", "rect" and "circle": at most two points.
bool isDrawingEditorShapeTool(std::string_view tool);

struct ReviewEditorPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ReviewEditorPoint&) const = default;
};

class SessionReviewDrawingEditorState {
 public:
  // The review as it stands at one event.
  struct Review {
    bool canDrawOnSharedFrame = false;
    bool isCommandPending = false;
    // The frame the presenter holds (the snapshot's current frame); none
    // while nothing is held.
    std::optional<std::string> heldFrameId;
  };

  // Where the strokes go; an absent function drops them.
  struct Sink {
    std::function<void(const conference::SessionReviewStroke&)> publishProgress;
    std::function<void(conference::SessionReviewStroke)> commit;
  };

  using MakeId = std::function<std::string()>;

  // `makeId` defaults to a random UUID in upper case.
  explicit SessionReviewDrawingEditorState(Sink sink, MakeId makeId = {});

  // A drag's change in the editor's own coordinates, with `picture` the
  // fitted picture rectangle; the first change comes at pointer down.
  void dragChanged(ReviewEditorPoint start, ReviewEditorPoint location, conference::ReviewRect picture,
                   const Review& review);
  void dragEnded(const Review& review) { finishStroke(review); }

  // One normalised point of the stroke in progress.
  void appendPoint(double x, double y, std::optional<double> pressure, const Review& review);
  // Ends the stroke in progress and hands it to be committed when its frame
  // is still the held one.
  void finishStroke(const Review& review);
  // Gives the stroke in progress up; nothing is sent.
  void resetStroke();
  // The presented frame as each snapshot has it; a change after the first
  // value gives the stroke in progress up.
  void observePresentedFrame(const std::optional<std::string>& frameId);

  // None while nothing is drawn. Built afresh, so a tool, colour or width
  // chosen mid-drag applies to the whole stroke.
  std::optional<conference::SessionReviewStroke> currentStroke() const;

  const std::string& tool() const { return tool_; }
  const std::string& color() const { return color_; }
  SessionReviewStrokeWidth width() const { return width_; }
  void setTool(std::string tool) { tool_ = std::move(tool); }
  void setColor(std::string color) { color_ = std::move(color); }
  void setWidth(SessionReviewStrokeWidth width) { width_ = width; }

  const std::vector<conference::SessionReviewPoint>& points() const { return points_; }
  const std::optional<std::string>& frameId() const { return frameId_; }
  const std::string& strokeId() const { return strokeId_; }

 private:
  Sink sink_;
  MakeId makeId_;
  std::vector<conference::SessionReviewPoint> points_;
  std::optional<std::string> frameId_;
  std::string strokeId_;
  std::string tool_ = "pen";
  std::string color_ = "#FF4444";
  SessionReviewStrokeWidth width_ = SessionReviewStrokeWidth::medium;
  std::optional<std::optional<std::string>> presentedFrameId_;
};

}  // namespace qel::app
