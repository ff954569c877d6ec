// The CIE xy diagram as a display list: plot rectangle, axes, wavelength
// labels by plot height, guide and signalled triangles, the label collision
// rule with its legend, and the white point.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/scopes/cie_diagram.hpp"
#include "app/scopes/cie_graticule.hpp"
#include "color/scopes/video_scope_cie.hpp"
#include "platform/media/rgba8_image.hpp"
#include "fixed_advance_measurer.hpp"

namespace qel::app::test {
namespace {

using color::VideoScopeGamut;
using Role = ScopeColourRole;

// Plots whose width and height keep the diagram's 0.8 : 0.9 shape.
ScopeRect plotOfHeight(double x, double y, double height) { return {x, y, height * 0.8 / 0.9, height}; }

// The path kinds are told apart by shape: the axes have 19 subpaths and the white-point cross has
// more than one, so a single closed subpath can only be a gamut outline here. The result keeps
// drawing order, which the tests use to see which triangle lies on top. Keep the drawing in a
// local for as long as the pointers are used.
std::vector<const ScopeStrokedPath*> trianglesOf(const ScopeDrawing& drawing) {
  std::vector<const ScopeStrokedPath*> triangles;
  for (const ScopeStrokedPath* path : drawing.all<ScopeStrokedPath>()) {
    if (path->subpaths.size() == 1 && path->subpaths[0].closed) triangles.push_back(path);
  }
  return triangles;
}

// The whole text must match, so "709" finds neither "Rec.709" nor a legend such as "709 · 2020".
// The tests rely on this to prove that a guide's own label is gone. Null means no such text; with
// duplicates the first one drawn is returned.
const ScopeText* textNamed(const ScopeDrawing& drawing, std::string_view name) {
  for (const ScopeText* text : drawing.all<ScopeText>()) {
    if (text->text == name) return text;
  }
  return nullptr;
}

// Built from the same corner values as the guide, so a signalled triangle made from it equals the
// Rec.709 guide. It is a vector because a signal may carry a number of primaries other than three.
std::vector<ScopePoint> rec709() {
  const auto& corners = color::trianglePoints(VideoScopeGamut::rec709);
  return {corners.begin(), corners.end()};
}

// In the cases below, s is points per unit of x or y, so the plot is 0.8 s by 0.9 s, and the
// tighter direction sets it. For 400 x 300 the width would allow (400 - 32) / 0.8 = 460 and the
// height (300 - 23) / 0.9 = 307.8, so the height decides.
TEST(CIEDiagramTest, PlotRectangleInSmallAndLargeTiles) {
  const struct {
    ScopeSize area;
    ScopeRect plot;
  } cases[] = {
      // Height-bound: c = 32, d = 23, s = 277 / 0.9.
      {{400, 300}, {(0.44 * 32 + 400 - 0.8 * 277 / 0.9) / 2, (300 - 277 - 0.39 * 23) / 2, 0.8 * 277 / 0.9, 277}},
      // Width-bound: c = 15, d = 23, s = 45 / 0.8.
      {{60, 300}, {(0.44 * 15 + 60 - 45) / 2, (300 - 0.9 * 45 / 0.8 - 0.39 * 23) / 2, 45, 0.9 * 45 / 0.8}},
      // Small: c = 10, d = 10, s = 20 / 0.9.
      {{40, 30}, {(4.4 + 40 - 0.8 * 20 / 0.9) / 2, (30 - 20 - 3.9) / 2, 0.8 * 20 / 0.9, 20}},
      {{0, 0}, {0, 0, 0, 0}},
  };
  // The expected values keep their formulas, so rounding may differ slightly from the code's own
  // order of operations. The empty area must give a zero rectangle, not a negative one.
  for (const auto& c : cases) {
    const ScopeRect plot = ciePlotRect(c.area);
    SCOPED_TRACE(testing::Message() << c.area.width << " x " << c.area.height);
    EXPECT_NEAR(plot.x, c.plot.x, 1e-9);
    EXPECT_NEAR(plot.y, c.plot.y, 1e-9);
    EXPECT_NEAR(plot.width, c.plot.width, 1e-9);
    EXPECT_NEAR(plot.height, c.plot.height, 1e-9);
  }
}

// The colours run linearly between fixed wavelengths, and the cases take both ends and midpoints:
// 410 is halfway from 380 to 440, so red has fallen from 1 to 0.5. From 645 on the red stays the
// same. Alpha is 0.75 throughout.
TEST(CIEDiagramTest, WavelengthColours) {
  const struct {
    double nm;
    ScopeColour colour;
  } cases[] = {
      {380, {1, 0, 1, 0.75}},   {410, {0.5, 0, 1, 0.75}}, {440, {0, 0, 1, 0.75}},  {465, {0, 0.5, 1, 0.75}},
      {490, {0, 1, 1, 0.75}},   {500, {0, 1, 0.5, 0.75}}, {510, {0, 1, 0, 0.75}},  {545, {0.5, 1, 0, 0.75}},
      {580, {1, 1, 0, 0.75}},   {645, {1, 0, 0, 0.75}},   {700, {1, 0, 0, 0.75}},
  };
  for (const auto& c : cases) EXPECT_EQ(cieWavelengthColour(c.nm), c.colour) << c.nm;
}

TEST(CIEGraticuleTest, AHundredPointPlotLabelsThreeWavelengthsTheAxesAndD65) {
  const ScopeRect plot = plotOfHeight(40, 10, 100);
  const ScopeDrawing drawing = CIEGraticule{{}, std::nullopt, plot, 1, nullptr}.draw({200, 150}, measurer);
  // Ticks 11.1 pt apart: every second one is labelled.
  EXPECT_EQ(textsOf(drawing), (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "0.2", "0.4", "0.6",
                                                         "0.8", "490", "520", "600", "D65"}));
  // Texts come in drawing order: five labels along x, then four along y, which leaves out a second
  // 0.0. Index 0 is therefore the origin and index 5 the first label on the left, 0.2.
  const ScopeText* origin = drawing.all<ScopeText>()[0];
  EXPECT_EQ(origin->anchor, (ScopePoint{40, 114}));
  EXPECT_EQ(origin->corner, ScopeAnchor::top);
  EXPECT_EQ(origin->ink, ScopeInk::of(Role::labelGrey, 0.7));
  const ScopeText* left = drawing.all<ScopeText>()[5];
  EXPECT_EQ(left->corner, ScopeAnchor::trailing);
  EXPECT_DOUBLE_EQ(left->anchor.x, 35);
  // none
  EXPECT_DOUBLE_EQ(left->anchor.y, 110 - 2 * plot.width * 0.125);

  // 520's frame is centred 12 right and 7 above its locus point.
  const ScopePoint q = ciePlotPoint(plot, color::VideoScopeCIE::spectralLocus()[520 - 380].xy);
  // The locus has one point per nanometre from 380, hence the index 520 - 380. A three-character
  // label measures 18 by 11 with this measurer, so taking 9 and 5.5 from the frame's centre gives
  // its top left corner.
  const ScopeText* nm520 = textNamed(drawing, "520");
  ASSERT_NE(nm520, nullptr);
  EXPECT_DOUBLE_EQ(nm520->anchor.x, q.x + 12 - 9);
  EXPECT_DOUBLE_EQ(nm520->anchor.y, q.y - 7 - 5.5);
  EXPECT_EQ(nm520->ink, ScopeInk::of(Role::labelGreyLight));

  // D65 stands up and right of the white-point cross.
  const ScopePoint white{40 + 0.390875 * plot.width, 10 + 0.6344444444444444 * 100};
  // The two fractions are D65 within the plot's window: 0.3127 / 0.8 = 0.390875, and 1 - 0.329 /
  // 0.9 = 0.6344, turned over because canvas y grows downwards.
  const ScopeText* d65 = textNamed(drawing, "D65");
  ASSERT_NE(d65, nullptr);
  EXPECT_EQ(d65->corner, ScopeAnchor::bottomLeading);
  EXPECT_DOUBLE_EQ(d65->anchor.x, white.x + 6);
  EXPECT_DOUBLE_EQ(d65->anchor.y, white.y - 2);
  // The white point is drawn last, the cross and then its label, so the cross is the second item
  // from the end.
  const auto& cross = std::get<ScopeStrokedPath>(drawing.items[drawing.items.size() - 2]);
  EXPECT_EQ(cross.subpaths[0].points, (std::vector<ScopePoint>{{white.x - 4, white.y}, {white.x + 4, white.y}}));
  EXPECT_EQ(cross.subpaths[1].points, (std::vector<ScopePoint>{{white.x, white.y - 4}, {white.x, white.y + 4}}));
  EXPECT_EQ(cross.stroke, ScopeStroke::plain(ScopeInk::white(0.8)));
}

TEST(CIEGraticuleTest, WavelengthLabelsByPlotHeight) {
  const struct {
    double height;
    std::vector<std::string> wavelengths;
  } cases[] = {
      {170, {"380", "460", "490", "520", "560", "600", "700"}},
      {169, {"460", "490", "520", "560", "600"}},
      {105, {"460", "490", "520", "560", "600"}},
      {104, {"490", "520", "600"}},
      {42, {"490", "520", "600"}},
      {41.9, {}},
  };
  // Both sides of each limit are tried: 170, 105 and 42 already belong to the fuller set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    const ScopeDrawing drawing = CIEGraticule{{}, std::nullopt, plotOfHeight(40, 10, c.height), 1, nullptr}.draw(
        {400, 300}, measurer);
    std::vector<std::string> wavelengths;
    for (const std::string& text : textsOf(drawing)) {
      // Axis labels begin with 0, and D65 also has three characters, so both are filtered out. A
      // "709" would pass, which is why these drawings have no guides.
      if (text.size() == 3 && text[0] != '0' && text != "D65") wavelengths.push_back(text);
    }
    EXPECT_EQ(wavelengths, c.wavelengths);
  }
  // 520 moves left of the locus only in the tallest plots.
  const ScopeRect tall = plotOfHeight(40, 10, 170);
  const ScopeDrawing tallDrawing = CIEGraticule{{}, std::nullopt, tall, 1, nullptr}.draw({400, 300}, measurer);
  const ScopeText* nm520 = textNamed(tallDrawing, "520");
  ASSERT_NE(nm520, nullptr);
  const ScopePoint q = ciePlotPoint(tall, color::VideoScopeCIE::spectralLocus()[140].xy);
  // The frame's centre is 9 left of the locus point, and half its width is another 9.
  EXPECT_DOUBLE_EQ(nm520->anchor.x, q.x - 9 - 9);
}

TEST(CIEGraticuleTest, AFortyPointPlotHasNoLabelsAndItsLegendAtTheCanvasBottom) {
  // The 709 and P3 labels overlap: both go into the legend.
  const CIEGraticule graticule{{VideoScopeGamut::rec709, VideoScopeGamut::p3}, std::nullopt,
                               plotOfHeight(10, 5, 40), 1, nullptr};
  const ScopeDrawing drawing = graticule.draw({60, 50}, measurer);
  EXPECT_EQ(textsOf(drawing), std::vector<std::string>{"709 \u00b7 P3"});
  const ScopeText* legend = drawing.all<ScopeText>()[0];
  // Two points in from the canvas's right and bottom edges, 60 - 2 and 50 - 2, although the plot
  // itself ends at y = 45.
  EXPECT_EQ(legend->anchor, (ScopePoint{58, 48}));
  EXPECT_EQ(legend->corner, ScopeAnchor::bottomTrailing);
  EXPECT_EQ(legend->ink, ScopeInk::of(Role::labelGreyLight));
  EXPECT_EQ(trianglesOf(drawing).size(), 2u);
}

TEST(CIEGraticuleTest, AGuideLabelPastTheCanvasEdgeTurnsEveryLabelIntoTheLegend) {
  // The 2020 label ends left of the canvas; the 709 label alone would fit.
  const std::vector<VideoScopeGamut> guides{VideoScopeGamut::rec709, VideoScopeGamut::rec2020};
  // The 2020 green corner (0.17, 0.797) falls at x = -30 + 0.2125 * 240 = 21 and its label would
  // end near 18. Four characters need more than that, so the frame would start left of 0.
  const ScopeDrawing clipped = CIEGraticule{guides, std::nullopt, {-30, 10, 240, 270}, 1, nullptr}.draw(
      {400, 300}, measurer);
  const ScopeText* legend = textNamed(clipped, "709 \u00b7 2020");
  ASSERT_NE(legend, nullptr);
  EXPECT_EQ(legend->anchor, (ScopePoint{398, 278}));  // above the plot's bottom edge
  EXPECT_EQ(textNamed(clipped, "709"), nullptr);

  // 100 pt further right both fit and stand beyond their green corners.
  const ScopeRect plot{70, 10, 240, 270};
  const ScopeDrawing placed = CIEGraticule{guides, std::nullopt, plot, 1, nullptr}.draw({400, 300}, measurer);
  EXPECT_EQ(textNamed(placed, "709 \u00b7 2020"), nullptr);
  const ScopeText* label709 = textNamed(placed, "709");
  ASSERT_NE(label709, nullptr);
  EXPECT_NE(textNamed(placed, "2020"), nullptr);
  const ScopePoint green = ciePlotPoint(plot, {0.30, 0.60});
  const ScopePoint white{70 + 0.390875 * 240, 10 + 0.6344444444444444 * 270};
  // Labels lie on the ray from the white point through the green corner. Here green is (160, 100)
  // and white about (163.8, 181.3), so 10 pt further is about (159.5, 90.0) and the frame's top
  // left corner about (141.5, 84.5).
  const double length = std::hypot(green.x - white.x, green.y - white.y);
  // Left of the white point: the frame ends 10 pt beyond the corner.
  EXPECT_NEAR(label709->anchor.x, green.x + 10 * (green.x - white.x) / length - 18, 1e-9);
  EXPECT_NEAR(label709->anchor.y, green.y + 10 * (green.y - white.y) / length - 5.5, 1e-9);
  EXPECT_EQ(label709->corner, ScopeAnchor::topLeading);
  EXPECT_EQ(label709->ink, ScopeInk::of(Role::labelGrey));
}

TEST(CIEGraticuleTest, TheSignalledTriangleStandsForTheGuideItEquals) {
  const ScopeRect plot = plotOfHeight(60, 10, 270);
  const CIEGraticule same{{VideoScopeGamut::rec709}, CIEGraticule::Signalled{rec709(), "Rec.709"}, plot, 2,
                          nullptr};
  const ScopeDrawing drawing = same.draw({400, 300}, measurer);
  const auto triangles = trianglesOf(drawing);
  // Equal triangles are merged: the guide's outline and label both give way to the signalled ones.
  ASSERT_EQ(triangles.size(), 1u);
  EXPECT_EQ(triangles[0]->stroke.width, 1.5);
  EXPECT_EQ(triangles[0]->stroke.ink, ScopeInk::white(0.75));
  const ScopeText* label = textNamed(drawing, "Rec.709");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->ink, ScopeInk::of(Role::labelGreyLight));
  EXPECT_EQ(textNamed(drawing, "709"), nullptr);

  // A guide that differs stays, thinner and fainter, before the signalled one.
  const CIEGraticule other{{VideoScopeGamut::rec2020}, CIEGraticule::Signalled{rec709(), "Rec.709"}, plot, 2,
                           nullptr};
  const ScopeDrawing otherDrawing = other.draw({400, 300}, measurer);
  const auto both = trianglesOf(otherDrawing);
  ASSERT_EQ(both.size(), 2u);
  // The guide comes first in the list, so the signalled outline is painted over it.
  EXPECT_EQ(both[0]->stroke, ScopeStroke::plain(ScopeInk::white(0.28)));
  EXPECT_EQ(both[1]->stroke.width, 1.5);

  // Only three signalled primaries make a triangle.
  const CIEGraticule two{{VideoScopeGamut::rec709}, CIEGraticule::Signalled{{{0.64, 0.33}, {0.3, 0.6}}, "odd"},
                         plot, 2, nullptr};
  const ScopeDrawing twoDrawn = two.draw({400, 300}, measurer);
  // The one triangle left is the guide's. Two primaries replace nothing, so 709 keeps its label
  // and "odd" is not drawn.
  EXPECT_EQ(trianglesOf(twoDrawn).size(), 1u);
  EXPECT_NE(textNamed(twoDrawn, "709"), nullptr);
  EXPECT_EQ(textNamed(twoDrawn, "odd"), nullptr);
}

TEST(CIEGraticuleTest, DrawingOrderAndAnEmptyPlot) {
  auto field = std::make_shared<const platform::Rgba8Image>(*platform::Rgba8Image::create(128, 144));
  const ScopeRect plot = plotOfHeight(40, 10, 200);
  const ScopeDrawing drawing = CIEGraticule{{}, std::nullopt, plot, 1, field}.draw({300, 250}, measurer);
  const auto& image = std::get<ScopeImage>(drawing.items.at(0));
  // The same shared image is expected, not an equal copy.
  EXPECT_EQ(image.image, field);
  EXPECT_EQ(image.rect, plot);
  // 320 locus segments with round caps, then the line of purples.
  const auto& locus = color::VideoScopeCIE::spectralLocus();
  // Item 0 is the image, so item k is the segment from locus point k - 1 to k. Its colour is taken
  // at the middle: 380.5 nm for the first, 699.5 nm for the last.
  for (std::size_t k = 1; k <= 320; ++k) {
    const auto& segment = std::get<ScopeStrokedPath>(drawing.items.at(k));
    ASSERT_EQ(segment.stroke.cap, ScopeStroke::Cap::round);
    ASSERT_EQ(segment.stroke.ink, ScopeInk::of(cieWavelengthColour(locus[k - 1].nm + 0.5)));
  }
  const auto& purples = std::get<ScopeGradientLine>(drawing.items.at(321));
  EXPECT_EQ(purples.from, ciePlotPoint(plot, locus.back().xy));
  EXPECT_EQ(purples.to, ciePlotPoint(plot, locus.front().xy));
  EXPECT_EQ(purples.fromColour, cieWavelengthColour(700));
  EXPECT_EQ(purples.toColour, cieWavelengthColour(380));
  // After the 18 axis labels (every tick of a 200 pt plot), the axes' one
  // path: both edges and 9 + 9 ticks.
  const auto& axes = std::get<ScopeStrokedPath>(drawing.items.at(322 + 18));
  // The two edges form one subpath, which with 18 ticks makes 19.
  EXPECT_EQ(axes.subpaths.size(), 19u);
  EXPECT_EQ(axes.stroke.ink, ScopeInk::of(Role::lineFaint));

  const CIEGraticule flat{{VideoScopeGamut::p3}, std::nullopt, {10, 10, 0, 100}, 1, field};
  // A plot without width draws nothing at all, not even the image or the P3 guide it was given.
  EXPECT_TRUE(flat.draw({300, 250}, measurer).items.empty());
  // The image is view state: it plays no part in equality.
  EXPECT_EQ((CIEGraticule{{}, std::nullopt, plot, 1, field}), (CIEGraticule{{}, std::nullopt, plot, 1, nullptr}));
  // The scale does count in equality, unlike the image.
  EXPECT_NE((CIEGraticule{{}, std::nullopt, plot, 1, nullptr}), (CIEGraticule{{}, std::nullopt, plot, 2, nullptr}));
}

}  // namespace
}  // namespace qel::app::test
