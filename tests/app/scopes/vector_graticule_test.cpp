// The vectorscope graticule: its fixed marks and the target boxes that move
// with the matrix's luma weights.
#include <gtest/gtest.h>

#include <cmath>

#include "app/scopes/vector_graticule.hpp"
#include "fixed_advance_measurer.hpp"

namespace qel::app::test {
namespace {

using Role = ScopeColourRole;

ScopePoint centreOf(const ScopeRect& rect) { return {rect.x + rect.width / 2, rect.y + rect.height / 2}; }

TEST(VectorGraticuleTest, BoundaryCrossAndSkinToneLine) {
  const ScopeDrawing drawing = VectorGraticule{{0.2126, 0.0722}}.draw({300, 200}, measurer);
  const auto* boundary = std::get_if<ScopeStrokedEllipse>(&drawing.items.at(0));
  ASSERT_NE(boundary, nullptr);
  // The ellipse is inset by half a unit on each side, so 300 by 200 becomes 299 by 199, and a line
  // one unit wide stays inside the drawing.
  EXPECT_EQ(boundary->bounds, (ScopeRect{0.5, 0.5, 299, 199}));
  EXPECT_EQ(boundary->stroke, ScopeStroke::plain(ScopeInk::of(Role::lineFaint)));
  const auto& cross = std::get<ScopeStrokedPath>(drawing.items.at(1));
  // The arms reach 6 units each way from the centre at (150, 100), giving 144 to 156 across and 94
  // to 106 down.
  EXPECT_EQ(cross.subpaths, (std::vector<ScopeSubpath>{{{{144, 100}, {156, 100}}, false},
                                                       {{{150, 94}, {150, 106}}, false}}));
  EXPECT_EQ(cross.stroke.ink, ScopeInk::of(Role::lineMid));
  const auto& skin = std::get<ScopeStrokedPath>(drawing.items.at(2));
  // The end point is a fraction of the drawing's size, about (68.3, 16.1) here, so the line
  // stretches with a drawing that is not square.
  EXPECT_EQ(skin.subpaths[0].points,
            (std::vector<ScopePoint>{{150, 100}, {0.2276804824924864 * 300, 0.08066471602728797 * 200}}));
  EXPECT_EQ(skin.stroke.dash, (std::vector<double>{3, 3}));
  EXPECT_EQ(skin.stroke.dashPhase, 0);
  EXPECT_EQ(skin.stroke.cap, ScopeStroke::Cap::butt);
  EXPECT_EQ(skin.stroke.miterLimit, 10);
  EXPECT_EQ(skin.stroke.ink, ScopeInk::of(Role::lineFaint));
  // The end point is the boundary at 123° from +Cb.
  const double angle = std::atan2(0.5 - 0.08066471602728797, 0.2276804824924864 - 0.5) * 180 / M_PI;
  // The angle is taken from the fractions, before scaling, since 300 by 200 would distort it.
  // Screen y grows downwards, so Cr is 0.5 - y: about 0.419 up and 0.272 to the left, at radius
  // 0.5.
  EXPECT_NEAR(angle, 123, 1e-9);
}

TEST(VectorGraticuleTest, TargetBoxesFollowTheLumaWeights) {
  const ScopeSize size{400, 300};
  const struct {
    const char* name;
    LumaWeights weights;
    // For pure red, Cb is -Kr / (2 * (1 - Kb)); with BT.709 that is -0.2126 / 1.8556 = -0.114572.
    // Swapping the two weights gives blue's Cr: -0.0722 / 1.5748 = -0.045847.
    double redCb;
    double blueCr;
  } cases[] = {
      {"BT.709", {0.2126, 0.0722}, -0.114572, -0.045847},
      {"BT.2020", {0.2627, 0.0593}, -0.139630, -0.040214},
      {"BT.601", {0.299, 0.114}, -0.168736, -0.081312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeDrawing drawing = VectorGraticule{c.weights}.draw(size, measurer);
    const auto boxes = drawing.all<ScopeStrokedRect>();
    // Each of the six colours has two boxes in a row, full strength at the even index and 75% at
    // the odd one. Blue is the third colour, so its full box is number 4.
    ASSERT_EQ(boxes.size(), 12u);
    EXPECT_EQ(textsOf(drawing), (std::vector<std::string>{"R", "Mg", "B", "Cy", "G", "Yl"}));
    // Red: Cr is +0.5, the top edge.
    const ScopePoint red = centreOf(boxes[0]->rect);
    // For BT.709 this is (0.5 - 0.114572) * 400 = 154.17. The tolerance is wider than for y
    // because the table's values are rounded to six decimals.
    EXPECT_NEAR(red.x, (0.5 + c.redCb) * 400, 1e-3);
    EXPECT_NEAR(red.y, 0, 1e-9);
    EXPECT_EQ(boxes[0]->rect.width, 8);
    EXPECT_EQ(boxes[0]->stroke.ink, ScopeInk::of(Role::lineStrong));
    const ScopePoint red75 = centreOf(boxes[1]->rect);
    EXPECT_NEAR(red75.x, (0.5 + 0.75 * c.redCb) * 400, 1e-3);
    // At 75% red's Cr is 0.375, so y is 0.125 * 300 = 37.5.
    EXPECT_NEAR(red75.y, (0.5 - 0.75 * 0.5) * 300, 1e-9);
    EXPECT_EQ(boxes[1]->rect.height, 6);
    EXPECT_EQ(boxes[1]->stroke.ink, ScopeInk::of(Role::lineMid));
    // Blue: Cb is +0.5, the right edge.
    const ScopePoint blue = centreOf(boxes[4]->rect);
    EXPECT_NEAR(blue.x, 400, 1e-9);
    EXPECT_NEAR(blue.y, (0.5 - c.blueCr) * 300, 1e-3);
    // Each label stands 14 pt from its box, on the way to the centre.
    const auto labels = drawing.all<ScopeText>();
    for (int t = 0; t < 6; ++t) {
      const ScopePoint box = centreOf(boxes[2 * t]->rect);
      const ScopePoint label = labels[t]->anchor;
      EXPECT_NEAR(std::hypot(label.x - box.x, label.y - box.y), 14, 1e-9);
      const double cross = (label.x - box.x) * (150 - box.y) - (label.y - box.y) * (200 - box.x);
      // A zero cross product puts the label on the line through the box and the centre (200, 150),
      // but on either side of the box. The next check, that the label is nearer the centre,
      // settles the side.
      EXPECT_NEAR(cross, 0, 1e-6);
      EXPECT_LT(std::hypot(label.x - 200, label.y - 150), std::hypot(box.x - 200, box.y - 150));
      EXPECT_EQ(labels[t]->corner, ScopeAnchor::centre);
    }
  }
}

}  // namespace
}  // namespace qel::app::test
