// Dock and panel geometry: every numeric example as one table, then the
// replacements for negative, infinite and not-a-number input.
#include "ui/core/session/floating_control_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::ui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Edge = FloatingControlDockEdge;

// Container 1000 × 600, control 40 × 40, inset 8, obstacle 80 × 28: the
// centre ranges are x 28...972 and y 28...572.
FloatingControlGeometry playerLike(FloatingSize obstacle = {80, 28}) {
  // The ranges follow from inset plus half the control: 8 + 20 = 28 at the low end, and 1000 − 28
  // = 972 or 600 − 28 = 572 at the high end.
  return FloatingControlGeometry({1000, 600}, {40, 40}, 8, obstacle);
}

TEST(FloatingControlGeometryTest, DocksNearestEdgeKeepingPositionAlongIt) {
  struct Case {
    const char* what;
    FloatingControlGeometry geometry;
    FloatingPoint point;
    FloatingControlDock dock;
  };
  // The fraction is the position within the centre range: x 500 gives (500 − 28) / 944 = 0.5, and
  // y 300 gives (300 − 28) / 544 = 0.5. The point {38, 38} is 10 from both edges, hence the tie.
  // An axis too small for the control has no range to divide by, so its fraction is 0.5.
  const Case cases[] = {
      {"top at the middle", playerLike(), {500, 30}, {Edge::top, 0.5}},
      {"left, already below the obstacle", playerLike(), {30, 300}, {Edge::left, 0.5}},
      {"bottom, clamped into the range", playerLike(), {900, 580}, {Edge::bottom, (900.0 - 28) / (972 - 28)}},
      {"tie between top and left goes to top", playerLike({0, 0}), {38, 38}, {Edge::top, 10.0 / 944}},
      {"larger than its container: only top and bottom",
       FloatingControlGeometry({30, 600}, {40, 40}, 8, {}),
       {0, 100},
       {Edge::top, 0.5}},
      {"no room on either axis", FloatingControlGeometry({30, 30}, {40, 40}, 8, {}), {3, 29}, {Edge::bottom, 0.5}},
  };
  for (const Case& c : cases) {
    const FloatingControlDock dock = c.geometry.dock(c.point);
    EXPECT_EQ(dock.edge, c.dock.edge) << c.what;
    EXPECT_DOUBLE_EQ(dock.edgeFraction, c.dock.edgeFraction) << c.what;
  }
}

TEST(FloatingControlGeometryTest, DockedCentresAndTheObstacle) {
  struct Case {
    const char* what;
    FloatingControlGeometry geometry;
    FloatingControlDock dock;
    FloatingPoint centre;
  };
  // A centre of 108 puts the leading edge at 108 − 20 = 88, exactly where the obstacle ends (8 +
  // 80). Touching it does not count as overlapping.
  const double clearOfObstacle = (108.0 - 28) / 944;  // leading edge at 88
  // Pushed below the obstacle, the centre sits at inset 8 + obstacle 28 + half the control 20 =
  // 56. In the last row the container is 30 wide, so x is its middle, 15, while y still follows
  // the fraction.
  const Case cases[] = {
      {"top at 0 is pushed below the obstacle", playerLike(), {Edge::top, 0}, {28, 56}},
      {"top clear of the obstacle stays", playerLike(), {Edge::top, clearOfObstacle}, {108, 28}},
      {"an obstacle without width has no effect", playerLike({0, 28}), {Edge::top, 0}, {28, 28}},
      {"an obstacle without height has no effect", playerLike({80, 0}), {Edge::top, 0}, {28, 28}},
      {"fraction −1 counts as 0", playerLike({}), {Edge::left, -1}, {28, 28}},
      {"fraction not a number counts as 0", playerLike({}), {Edge::right, kNaN}, {972, 28}},
      {"fraction 2 counts as 1", playerLike({}), {Edge::bottom, 2}, {972, 572}},
      {"larger than its container sits centred",
       FloatingControlGeometry({30, 600}, {40, 40}, 8, {}),
       {Edge::right, 1},
       {15, 572}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.geometry.centre(c.dock), c.centre) << c.what;
  }
}

TEST(FloatingControlGeometryTest, ClampsAndReplacesBadInput) {
  EXPECT_EQ(FloatingControlGeometry({100, 100}, {10, 10}, -5, {}).edgeInset(), 0);
  EXPECT_EQ(FloatingControlGeometry({100, 100}, {10, 10}, kNaN, {}).edgeInset(), 0);

  const auto geometry = playerLike();
  EXPECT_EQ(geometry.clampedCentre({kInf, kNaN}), (FloatingPoint{28, 56}));  // low ends, then the obstacle
  EXPECT_EQ(geometry.clampedCentre({-kInf, kInf}), (FloatingPoint{28, 56}));
  // Finite values go to the nearer end of the range, unlike infinity, which goes to the low end.
  // At x 972 the obstacle is far away, so y stays 28.
  EXPECT_EQ(geometry.clampedCentre({5000, -40}), (FloatingPoint{972, 28}));
  // The obstacle never pushes below the range.
  const FloatingControlGeometry shallow({200, 60}, {40, 40}, 8, {80, 28});
  // The range ends at 60 − 28 = 32, which cuts the push to 56 short.
  EXPECT_EQ(shallow.clampedCentre({28, 28}), (FloatingPoint{28, 32}));

  // Sizes that are not numbers, infinite or negative still give finite answers.
  for (const FloatingControlGeometry& odd : {FloatingControlGeometry({kNaN, kNaN}, {kNaN, 10}, 8, {kNaN, kNaN}),
                                             FloatingControlGeometry({-100, 50}, {-10, -10}, 8, {10, 10}),
                                             FloatingControlGeometry({kInf, 100}, {10, 10}, 8, {})}) {
    // The dock computed from bad input is fed into centre(), so a bad fraction would show up there
    // as well.
    const FloatingControlDock dock = odd.dock({kNaN, kNaN});
    EXPECT_TRUE(std::isfinite(dock.edgeFraction));
    EXPECT_GE(dock.edgeFraction, 0);
    EXPECT_LE(dock.edgeFraction, 1);
    const FloatingPoint centre = odd.centre(dock);
    EXPECT_FALSE(std::isnan(centre.x));
    EXPECT_FALSE(std::isnan(centre.y));
  }
  // A size that is not a number counts as 0, which leaves no room on either axis, as in the last
  // row of the docking table.
  EXPECT_EQ(FloatingControlGeometry({kNaN, kNaN}, {10, 10}, 0, {}).dock({1, 1}),
            (FloatingControlDock{Edge::bottom, 0.5}));
}

TEST(FloatingControlPanelGeometryTest, OpensAboveBelowOrBeside) {
  struct Case {
    const char* what;
    FloatingSize container;
    FloatingRect control;
    FloatingSize preferred;
    double inset;
    double gap;
    FloatingRect frame;
  };
  // In the first row 300 − 16 = 284 points are free above and 800 − 8 − 348 = 444 below, so the
  // panel opens below, cut from 500 to 444. With the control at y 380 both sides have 364, and it
  // goes beside: x is 520 + 8 = 528, or 900 − 8 − 320 = 572 where the right has no room. A height
  // of 300 does fit above, at 380 − 8 − 300 = 72; centring would give x = 120 − 160 = −40, which
  // the inset raises to 8.
  const Case cases[] = {
      {"below, shortened to the space", {1000, 800}, {480, 300, 40, 40}, {320, 500}, 8, 8, {340, 348, 320, 444}},
      {"above at full height", {1000, 800}, {480, 720, 40, 40}, {320, 500}, 8, 8, {340, 212, 320, 500}},
      {"beside, to the right on a tie", {1000, 800}, {480, 380, 40, 40}, {320, 500}, 8, 8, {528, 150, 320, 500}},
      {"beside, to the left", {1000, 800}, {900, 380, 40, 40}, {320, 500}, 8, 8, {572, 150, 320, 500}},
      {"above, x raised to the inset", {1000, 800}, {100, 380, 40, 40}, {320, 300}, 8, 8, {8, 72, 320, 300}},
      {"an inset beyond half the container is half of it",
       {100, 60},
       {40, 20, 10, 10},
       {20, 20},
       50,
       0,
       {35, 30, 20, 0}},
      {"sizes and gaps that are not numbers count as 0",
       {kNaN, kNaN},
       {10, 10, 40, 40},
       {kNaN, kNaN},
       kNaN,
       kNaN,
       {0, 0, 0, 0}},
      {"negative preferred size counts as 0", {1000, 800}, {480, 300, 40, 40}, {-5, -5}, -1, -1, {500, 300, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatingControlPanelGeometry(c.container, c.control, c.preferred, c.inset, c.gap).frame, c.frame)
        << c.what;
  }
}

}  // namespace
}  // namespace qel::ui
