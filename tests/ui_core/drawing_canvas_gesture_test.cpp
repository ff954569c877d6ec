// The kit drawing canvas's gesture: strokes begun on the first move, handed
// to the owner's list and callback on release, what is drawn, and clearing.
#include <gtest/gtest.h>

#include <vector>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/overlays/drawing_canvas_gesture.hpp"

namespace qel::ui::drawing_canvas_gesture_test {
namespace {

constexpr SrgbColor kRed = DesktopStatusColors::standardRed;
constexpr SrgbColor kGreen = DesktopStatusColors::standardGreen;

class DrawingCanvasGestureTest : public ::testing::Test {
 protected:
  // Both lists must be declared before gesture_: members are initialised in declaration order, and
  // the gesture is bound to owned_ and reports into reported_.
  std::vector<DrawingStroke> owned_;
  std::vector<DrawingStroke> reported_;
  DrawingCanvasGesture gesture_{Binding<std::vector<DrawingStroke>>::to(owned_), kRed, 3,
                                [this](const DrawingStroke& s) { reported_.push_back(s); }};

  // One complete gesture: the given moves in order, then the release. An empty list would be a
  // release alone.
  void drag(std::initializer_list<PlanePoint> moves) {
    for (PlanePoint p : moves) gesture_.dragChanged(p);
    gesture_.dragEnded();
  }
};

TEST_F(DrawingCanvasGestureTest, ADragBecomesOneStrokeOfItsMovesInTheOwnersList) {
  gesture_.dragChanged({10, 20});
  gesture_.dragChanged({30, 40});
  ASSERT_TRUE(gesture_.currentStroke().has_value());
  EXPECT_TRUE(owned_.empty()) << "nothing reaches the owner before the release";
  // What is drawn is the owner's list plus the unfinished stroke, so the user sees the line before
  // the owner has it.
  ASSERT_EQ(gesture_.drawnStrokes().size(), 1u) << "the stroke in progress is drawn";
  gesture_.dragChanged({50, 60});
  gesture_.dragEnded();

  ASSERT_EQ(owned_.size(), 1u);
  const DrawingStroke& stroke = owned_[0];
  EXPECT_EQ(stroke.points, (std::vector<PlanePoint>{{10, 20}, {30, 40}, {50, 60}}));
  EXPECT_EQ(stroke.color, kRed);
  EXPECT_EQ(stroke.lineWidth, 3);
  EXPECT_FALSE(stroke.id.isNil());
  // The callback receives the very stroke that was appended, its id included.
  EXPECT_EQ(reported_, owned_);
  EXPECT_FALSE(gesture_.currentStroke().has_value());

  drag({{1, 1}, {2, 2}});
  ASSERT_EQ(owned_.size(), 2u) << "appended at the end";
  EXPECT_NE(owned_[1].id, owned_[0].id);
  EXPECT_EQ(gesture_.drawnStrokes(), owned_);
}

// A single point makes no line, so drawing leaves it out. The owner and the callback still get it,
// which means the owned list can be longer than the drawn one.
TEST_F(DrawingCanvasGestureTest, ATapIsKeptAndReportedButNotDrawn) {
  drag({{5, 5}});
  ASSERT_EQ(owned_.size(), 1u);
  EXPECT_EQ(owned_[0].points.size(), 1u);
  EXPECT_EQ(reported_.size(), 1u);
  EXPECT_TRUE(gesture_.drawnStrokes().empty());
}

TEST_F(DrawingCanvasGestureTest, AReleaseWithoutAMoveAppendsNothing) {
  gesture_.dragEnded();
  EXPECT_TRUE(owned_.empty());
  EXPECT_TRUE(reported_.empty());
}

// Colour and width are fixed when the first move begins the stroke. The first one therefore ends
// red and 3 wide although both settings changed before its release.
TEST_F(DrawingCanvasGestureTest, AColourOrWidthChangeMidDragAppliesToTheNextStroke) {
  gesture_.dragChanged({0, 0});
  gesture_.setStrokeColor(kGreen);
  gesture_.setLineWidth(8);
  gesture_.dragChanged({1, 1});
  gesture_.dragEnded();
  drag({{2, 2}, {3, 3}});
  ASSERT_EQ(owned_.size(), 2u);
  EXPECT_EQ(owned_[0].color, kRed);
  EXPECT_EQ(owned_[0].lineWidth, 3);
  EXPECT_EQ(owned_[1].color, kGreen);
  EXPECT_EQ(owned_[1].lineWidth, 8);
}

TEST_F(DrawingCanvasGestureTest, ClearLeavesOnlyTheStrokeInProgress) {
  drag({{0, 0}, {1, 1}});
  gesture_.dragChanged({5, 5});
  gesture_.dragChanged({6, 6});
  // Clearing empties the owner's list through the binding but leaves the drag alone, so the two
  // moves made so far survive.
  gesture_.clear();
  EXPECT_TRUE(owned_.empty());
  const auto drawn = gesture_.drawnStrokes();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].points, (std::vector<PlanePoint>{{5, 5}, {6, 6}}));
  gesture_.dragEnded();
  EXPECT_EQ(owned_.size(), 1u) << "the stroke carried on finishes into the emptied list";
}

TEST_F(DrawingCanvasGestureTest, WorksWithoutACallbackAndReadsTheOwnersListEachTime) {
  std::vector<DrawingStroke> list;
  // A null callback is allowed; the release then just appends.
  DrawingCanvasGesture quiet(Binding<std::vector<DrawingStroke>>::to(list), kRed, 2, nullptr);
  quiet.dragChanged({0, 0});
  quiet.dragChanged({1, 0});
  // The owner replaces its list while a stroke is in progress: the release
  // appends to what the owner holds now.
  list = {DrawingStroke{platform::Uuid::generate(), {{9, 9}, {8, 8}}, kGreen, 1}};
  quiet.dragEnded();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].color, kGreen);
  // The finished stroke follows the replacement and ends at its last move, {1, 0}. A copy of the
  // list taken when the drag began would have lost the green stroke.
  EXPECT_EQ(list[1].points.back().x, 1);
}

}  // namespace
}  // namespace qel::ui::drawing_canvas_gesture_test
