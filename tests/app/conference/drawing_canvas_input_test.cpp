// The drawing canvas's geometry and input without a window: where the
// picture lies, how canvas points become picture points, and which drags,
// ends and hovers become draw progress and committed strokes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/drawing_canvas_geometry.hpp"
#include "app/conference/drawing_canvas_input.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::app {
namespace {

using conference::DrawingTool;
using conference::NormalizedPoint;
using conference::StrokeData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct RectCase {
  const char* name;
  CanvasSize canvas;
  double aspect;
  CanvasRect expected;
};

TEST(DrawingCanvasGeometryTest, PictureIsFittedWholeAndCentred) {
  const RectCase cases[] = {
      {"16:9 letterboxed in a square", {1000, 1000}, 16.0 / 9.0, {0, 218.75, 1000, 562.5}},
      {"4:3 pillarboxed in 16:9", {1600, 900}, 4.0 / 3.0, {200, 0, 1200, 900}},
      {"same shape fills", {1920, 1080}, 16.0 / 9.0, {0, 0, 1920, 1080}},
      {"zero aspect floors to 0.0001", {1000, 1000}, 0, {499.95, 0, 0.1, 1000}},
      {"NaN aspect counts as the floor", {1000, 1000}, kNaN, {499.95, 0, 0.1, 1000}},
      {"infinite aspect counts as the floor", {1000, 1000}, kInfinity, {499.95, 0, 0.1, 1000}},
      {"negative aspect counts as the floor", {1000, 1000}, -2, {499.95, 0, 0.1, 1000}},
      {"zero width", {0, 500}, 16.0 / 9.0, {0, 0, 0, 0}},
      {"zero height", {500, 0}, 16.0 / 9.0, {0, 0, 0, 0}},
      {"negative size", {-10, -10}, 1, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const CanvasRect rect = videoRect(c.canvas, c.aspect);
    EXPECT_NEAR(rect.x, c.expected.x, 1e-9) << c.name;
    EXPECT_NEAR(rect.y, c.expected.y, 1e-9) << c.name;
    EXPECT_NEAR(rect.width, c.expected.width, 1e-9) << c.name;
    EXPECT_NEAR(rect.height, c.expected.height, 1e-9) << c.name;
  }
}

TEST(DrawingCanvasGeometryTest, PointsAreNormalisedClampedAndNeverNaN) {
  struct PointCase {
    const char* name;
    CanvasPoint point;
    CanvasSize canvas;
    double aspect;
    NormalizedPoint expected;
  };
  const PointCase cases[] = {
      {"top edge of a letterboxed picture", {500, 218.75}, {1000, 1000}, 16.0 / 9.0, {0.5, 0, 1}},
      {"on the bar above clamps to the top", {500, 200}, {1000, 1000}, 16.0 / 9.0, {0.5, 0, 1}},
      {"below the picture clamps to the bottom", {250, 990}, {1000, 1000}, 16.0 / 9.0, {0.25, 1, 1}},
      {"left of a pillarboxed picture", {100, 450}, {1600, 900}, 4.0 / 3.0, {0, 0.5, 1}},
      {"centre", {800, 450}, {1600, 900}, 4.0 / 3.0, {0.5, 0.5, 1}},
      {"empty canvas maps to the origin", {300, 300}, {0, 0}, 16.0 / 9.0, {0, 0, 1}},
      {"NaN aspect stays finite", {500, 500}, {1000, 1000}, kNaN, {0.5, 0.5, 1}},
      {"NaN point maps to the origin", {kNaN, kNaN}, {1000, 1000}, 1, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const NormalizedPoint point = normalizedPoint(c.point, c.canvas, c.aspect);
    EXPECT_FALSE(std::isnan(point.x) || std::isnan(point.y)) << c.name;
    EXPECT_NEAR(point.x, c.expected.x, 1e-6) << c.name;
    EXPECT_NEAR(point.y, c.expected.y, 1e-6) << c.name;
    EXPECT_EQ(point.pressure, 1) << c.name;
  }
}

TEST(DrawingCanvasGeometryTest, ContainmentIsHalfOpenAndEmptyHoldsNothing) {
  const CanvasRect rect{10, 10, 20, 20};
  EXPECT_TRUE(rectContains(rect, {10, 10}));
  EXPECT_FALSE(rectContains(rect, {30, 20}));
  EXPECT_FALSE(rectContains(rect, {20, 30}));
  EXPECT_FALSE(rectContains(CanvasRect{}, {0, 0}));
}

// A 1000 × 1000 canvas with a 16:9 picture from y = 218.75 to 781.25, and a
// toolbar at the top right reaching into the picture.
class DrawingCanvasInputTest : public ::testing::Test {
 protected:
  DrawingCanvasInputTest() { input.setEditable(true); }

  DrawingCanvasInput::Frame frame(DrawingTool tool) const {
    return {.size = {1000, 1000},
            .videoAspectRatio = 16.0 / 9.0,
            .color = conference::StrokeColor::blue,
            .width = 5,
            .tool = tool,
            .toolbarExclusion = {600, 220, 400, 100}};
  }

  void drag(DrawingTool tool, const std::vector<CanvasPoint>& points) {
    for (const auto& point : points) input.dragChanged(points.front(), point, frame(tool));
    input.dragEnded(frame(tool));
  }

  platform::ManualClocks clocks;
  std::vector<StrokeData> progress;
  std::vector<StrokeData> commits;
  int ids = 0;
  DrawingCanvasInput input{"local-user",
                           DrawingIntents{.sendProgress = [this](StrokeData s) { progress.push_back(std::move(s)); },
                                          .commit = [this](StrokeData s) { commits.push_back(std::move(s)); }},
                           clocks, [this] { return "ID-" + std::to_string(++ids); }};
};

TEST_F(DrawingCanvasInputTest, PenDragSendsProgressFromTheSecondPointAndCommitsTheStroke) {
  drag(DrawingTool::pen, {{100, 300}, {200, 400}, {300, 500}});
  ASSERT_EQ(progress.size(), 2U) << "the first point leaves only with the second";
  EXPECT_EQ(progress[0].points.size(), 2U);
  EXPECT_EQ(progress[1].points.size(), 3U);
  ASSERT_EQ(commits.size(), 1U);
  const StrokeData& stroke = commits[0];
  EXPECT_EQ(stroke.authorId, "local-user");
  EXPECT_EQ(stroke.id, progress[0].id);
  EXPECT_EQ(stroke.tool, DrawingTool::pen);
  EXPECT_EQ(stroke.color, conference::StrokeColor::blue);
  EXPECT_EQ(stroke.width, 5);
  EXPECT_EQ(stroke.timestampMilliseconds,
            std::chrono::duration_cast<std::chrono::milliseconds>(clocks.wallNow().time_since_epoch()).count());
  ASSERT_EQ(stroke.points.size(), 3U);
  EXPECT_NEAR(stroke.points[0].x, 0.1, 1e-6);
  EXPECT_NEAR(stroke.points[0].y, (300 - 218.75) / 562.5, 1e-6);
  EXPECT_TRUE(input.currentPoints().empty());

  drag(DrawingTool::pen, {{100, 300}, {150, 350}});
  ASSERT_EQ(commits.size(), 2U);
  EXPECT_NE(commits[1].id, commits[0].id) << "every stroke has its own id";
}

TEST_F(DrawingCanvasInputTest, DragsThatBeginOnTheBarNeverDraw) {
  drag(DrawingTool::pen, {{500, 100}, {500, 300}, {500, 500}});
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(commits.empty());
}

TEST_F(DrawingCanvasInputTest, PointsUnderTheToolbarAreSkippedAndTheStrokeGoesOn) {
  drag(DrawingTool::pen, {{500, 300}, {700, 300}, {800, 250}, {900, 400}});
  ASSERT_EQ(commits.size(), 1U);
  ASSERT_EQ(commits[0].points.size(), 2U) << "the two points under the toolbar were skipped";
  EXPECT_NEAR(commits[0].points[1].x, 0.9, 1e-6);
}

TEST_F(DrawingCanvasInputTest, ClicksAndShapeTools) {
  struct Case {
    DrawingTool tool;
    std::vector<CanvasPoint> points;
    std::size_t committedPoints;
  };
  const Case cases[] = {
      {DrawingTool::pen, {{400, 400}}, 1},
      {DrawingTool::rectangle, {{400, 400}}, 2},
      {DrawingTool::line, {{400, 400}, {450, 450}, {500, 500}}, 2},
      {DrawingTool::arrow, {{400, 400}, {450, 450}, {500, 500}}, 2},
      {DrawingTool::rectangle, {{400, 400}, {450, 450}, {500, 500}}, 2},
      {DrawingTool::circle, {{400, 400}, {450, 450}, {500, 500}}, 2},
      {DrawingTool::eraser, {{400, 400}, {450, 450}, {500, 500}}, 3},
  };
  for (const auto& c : cases) {
    commits.clear();
    drag(c.tool, c.points);
    ASSERT_EQ(commits.size(), 1U) << rawValue(c.tool);
    const auto& points = commits[0].points;
    ASSERT_EQ(points.size(), c.committedPoints) << rawValue(c.tool);
    EXPECT_EQ(points.front(), normalizedPoint(c.points.front(), {1000, 1000}, 16.0 / 9.0)) << rawValue(c.tool);
    EXPECT_EQ(points.back(), normalizedPoint(c.points.back(), {1000, 1000}, 16.0 / 9.0)) << rawValue(c.tool);
  }
}

TEST_F(DrawingCanvasInputTest, PointerFollowsTheHoverOnlyAndIsNeverCommitted) {
  const auto pointer = frame(DrawingTool::pointer);
  drag(DrawingTool::pointer, {{400, 400}, {500, 500}});
  EXPECT_TRUE(progress.empty()) << "dragging with the pointer draws nothing";

  input.hover(CanvasPoint{400, 400}, pointer);
  ASSERT_EQ(progress.size(), 1U);
  ASSERT_EQ(progress[0].points.size(), 2U);
  EXPECT_EQ(progress[0].points[0], progress[0].points[1]);
  const std::string firstId = progress[0].id;
  input.hover(CanvasPoint{420, 420}, pointer);
  EXPECT_EQ(progress.back().id, firstId) << "the same appearance keeps its id";

  input.hover(CanvasPoint{700, 250}, pointer);  // under the toolbar
  EXPECT_TRUE(input.currentPoints().empty());
  input.hover(CanvasPoint{420, 420}, pointer);
  EXPECT_NE(progress.back().id, firstId) << "a new appearance has a new id";
  input.hover(CanvasPoint{420, 100}, pointer);  // on the bar
  EXPECT_TRUE(input.currentPoints().empty());
  input.hover(CanvasPoint{420, 420}, pointer);
  input.hover(std::nullopt, pointer);
  EXPECT_TRUE(input.currentPoints().empty());
  EXPECT_EQ(progress.size(), 4U) << "leaving sends nothing";
  EXPECT_TRUE(commits.empty());

  input.hover(CanvasPoint{420, 420}, frame(DrawingTool::pen));
  EXPECT_EQ(progress.size(), 4U) << "hovering draws only with the pointer";
}

TEST_F(DrawingCanvasInputTest, LaserDragIsSentAsProgressButNeverCommitted) {
  drag(DrawingTool::laser, {{400, 400}, {450, 450}, {500, 500}});
  EXPECT_EQ(progress.size(), 2U);
  EXPECT_EQ(progress.back().tool, DrawingTool::laser);
  EXPECT_TRUE(commits.empty());
  EXPECT_TRUE(input.currentPoints().empty());
}

TEST_F(DrawingCanvasInputTest, ChangingToolOrEditabilityMidDragDropsTheStroke) {
  input.dragChanged({400, 400}, {400, 400}, frame(DrawingTool::pen));
  input.dragChanged({400, 400}, {450, 450}, frame(DrawingTool::pen));
  const std::string first = input.strokeId();
  input.observeTool(DrawingTool::eraser);
  EXPECT_TRUE(input.currentPoints().empty());
  input.dragChanged({400, 400}, {500, 500}, frame(DrawingTool::eraser));
  EXPECT_NE(input.strokeId(), first) << "the next change begins a new stroke";
  EXPECT_EQ(input.currentPoints().size(), 1U);

  // The tool seen with an event counts as a change as well.
  input.dragChanged({400, 400}, {520, 520}, frame(DrawingTool::pen));
  EXPECT_EQ(input.currentPoints().size(), 1U);

  input.setEditable(false);
  EXPECT_TRUE(input.currentPoints().empty());
  input.dragChanged({400, 400}, {550, 550}, frame(DrawingTool::pen));
  input.dragEnded(frame(DrawingTool::pen));
  EXPECT_TRUE(commits.empty()) << "nothing was committed along the way";
}

}  // namespace
}  // namespace qel::app
