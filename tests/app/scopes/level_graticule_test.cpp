// The level, histogram and diamond graticules and the histogram trace as
// display lists, measured with the fixed-advance fake.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/scopes/diamond_graticule.hpp"
#include "app/scopes/histogram_graticule.hpp"
#include "app/scopes/histogram_trace.hpp"
#include "app/scopes/level_graticule.hpp"
#include "fixed_advance_measurer.hpp"

namespace qel::app::test {
namespace {

using Role = ScopeColourRole;

// Marks keep the order of the codes given, and each label is its code in decimal. A graticule
// draws the lines at the black and white codes in lineMid and other lines in lineFaint, so a case
// that passes neither expects faint lines throughout.
color::ScopeAxis axisOf(std::vector<int> codes, int minimum, int maximum, std::optional<int> black = std::nullopt,
                        std::optional<int> white = std::nullopt) {
  color::ScopeAxis axis;
  axis.name = "code";
  axis.minimumCode = minimum;
  axis.maximumCode = maximum;
  for (const int code : codes) axis.marks.push_back({std::to_string(code), code});
  axis.blackCode = black;
  axis.whiteCode = white;
  return axis;
}

// The 10-bit video-range code axis, its marks out of order.
color::ScopeAxis tenBitCodeAxis() { return axisOf({512, 64, 940, 256, 768}, 0, 1023, 64, 940); }

struct DrawnLabel {
  std::string text;
  ScopePoint anchor;
  ScopeAnchor corner;
  // Anchors equal but for rounding in the last bits.
  friend bool operator==(const DrawnLabel& a, const DrawnLabel& b) {
    return a.text == b.text && a.corner == b.corner && std::abs(a.anchor.x - b.anchor.x) < 1e-9 &&
           std::abs(a.anchor.y - b.anchor.y) < 1e-9;
  }
};

std::vector<DrawnLabel> labelsOf(const ScopeDrawing& drawing) {
  std::vector<DrawnLabel> labels;
  for (const ScopeText* text : drawing.all<ScopeText>()) labels.push_back({text->text, text->anchor, text->corner});
  return labels;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DrawnLabel; without it a failed list comparison would print raw bytes.
void PrintTo(const DrawnLabel& label, std::ostream* out) {
  *out << '"' << label.text << "\" at (" << label.anchor.x << ", " << label.anchor.y << ") corner "
       << int(label.corner);
}

TEST(LevelGraticuleTest, LinesAndLabelsFollowTheAxis) {
  // A 200 × 112 canvas: the plot is x 30...200, y 6...106.
  const ScopeSize canvas{200, 112};
  // Codes grow upwards while y grows downwards, hence 1 - code / maximum. Code 940 of 1023 gives 6
  // + 100 * 0.0811, about 14.11, and code 0 would give 106, the bottom of the plot. It assumes a
  // minimum of 0.
  const auto yOf = [](int code, int maximum) { return 6 + 100 * (1 - double(code) / maximum); };
  const struct {
    const char* name;
    color::ScopeAxis axis;
    // Each mark has a line here, even one whose label is skipped, so this list can be longer than
    // labels. With maximum code 0 there is nothing to divide by: 10, 5 and 0 all land at 106, and
    // only the 10, drawn first, keeps its label.
    std::vector<std::pair<double, Role>> lines;  // y and colour, in drawing order
    std::vector<std::string> labels;
  } cases[] = {
      {"ten-bit code axis",
       tenBitCodeAxis(),
       {{yOf(940, 1023), Role::lineMid},
        {yOf(768, 1023), Role::lineFaint},
        {yOf(512, 1023), Role::lineFaint},
        {yOf(256, 1023), Role::lineFaint},
        {yOf(64, 1023), Role::lineMid}},
       {"940", "768", "512", "256", "64"}},
      // 10 pt apart: the lower label would overlap the upper one.
      {"close marks", axisOf({40, 50}, 0, 100), {{56, Role::lineFaint}, {66, Role::lineFaint}}, {"50"}},
      // A skipped label keeps the reference: 70 is 20 pt below 90, though
      // only 10 below the skipped 80.
      {"skips do not move the reference",
       axisOf({90, 80, 70}, 0, 100),
       {{16, Role::lineFaint}, {26, Role::lineFaint}, {36, Role::lineFaint}},
       {"90", "70"}},
      {"maximum code 0",
       axisOf({0, 10, 5}, 0, 0, 0),
       {{106, Role::lineFaint}, {106, Role::lineFaint}, {106, Role::lineMid}},
       {"10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeDrawing drawing = LevelGraticule{c.axis, false}.draw(canvas, measurer);
    const std::vector<DrawnLine> lines = linesOf(drawing);
    // Fatal because the loop indexes both lists: a missing line must stop the test before it reads
    // past an end.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_DOUBLE_EQ(lines[i].from.y, c.lines[i].first);
      EXPECT_DOUBLE_EQ(lines[i].to.y, c.lines[i].first);
      EXPECT_EQ(lines[i].from.x, 30);
      EXPECT_EQ(lines[i].to.x, 200);
      EXPECT_EQ(lines[i].stroke, ScopeStroke::plain(ScopeInk::of(c.lines[i].second)));
    }
    EXPECT_EQ(textsOf(drawing), c.labels);
    for (const ScopeText* text : drawing.all<ScopeText>()) {
      EXPECT_EQ(text->anchor.x, 25);
      EXPECT_EQ(text->corner, ScopeAnchor::trailing);
      EXPECT_EQ(text->ink, ScopeInk::of(Role::labelGrey));
      EXPECT_EQ(text->font, ScopeFontRole::label);
    }
    // Each line is followed by its label.
    ASSERT_FALSE(drawing.items.empty());
    EXPECT_TRUE(std::holds_alternative<ScopeText>(drawing.items[1]));
  }
  // The 940 line lies 1 - 940/1023 of the plot down from its top.
  const auto lines = linesOf(LevelGraticule{tenBitCodeAxis(), false}.draw(canvas, measurer));
  EXPECT_NEAR((lines[0].from.y - 6) / 100, 1 - 940.0 / 1023, 1e-12);
}

TEST(LevelGraticuleTest, MarksInAnyOrderDrawTheSameList) {
  color::ScopeAxis sorted = tenBitCodeAxis();
  // Highest code first is the order in which the level graticule draws. The histogram draws from
  // the lowest, so for it this input is just as much out of order, and equal drawings show that
  // both sort for themselves.
  std::ranges::sort(sorted.marks, [](const auto& a, const auto& b) { return a.code > b.code; });
  // Equal codes keep their order: the first of two labels at 512 is drawn.
  color::ScopeAxis twins = axisOf({512, 512}, 0, 1023);
  // The two marks fall on the same spot, so only the first one drawn gets a label. Distinct texts
  // show which it was: a sort that swapped equal codes would yield "second".
  twins.marks[0].label = "first";
  twins.marks[1].label = "second";
  for (const bool parade : {false, true}) {
    EXPECT_EQ(LevelGraticule(tenBitCodeAxis(), parade).draw({300, 200}, measurer),
              LevelGraticule(sorted, parade).draw({300, 200}, measurer));
  }
  EXPECT_EQ(HistogramGraticule{tenBitCodeAxis()}.draw({300, 200}, measurer),
            HistogramGraticule{sorted}.draw({300, 200}, measurer));
  EXPECT_EQ(textsOf(LevelGraticule{twins, false}.draw({300, 200}, measurer)), std::vector<std::string>{"first"});
  EXPECT_EQ(textsOf(HistogramGraticule{twins}.draw({300, 200}, measurer)), std::vector<std::string>{"first"});
}

TEST(LevelGraticuleTest, TheParadeDrawsItsColumnsEvenWithoutMarks) {
  // With no marks, the two-point lines can only be separators. The plot is 330 - 30 = 300 pt wide,
  // so each column takes 100.
  const ScopeDrawing drawing = LevelGraticule{axisOf({}, 0, 1023), true}.draw({330, 112}, measurer);
  // Plot x 30...330: columns at 30, 130 and 230.
  const std::vector<DrawnLine> separators = linesOf(drawing);
  ASSERT_EQ(separators.size(), 2u);
  EXPECT_EQ(separators[0].from.x, 130);
  EXPECT_EQ(separators[1].from.x, 230);
  for (const DrawnLine& line : separators) {
    EXPECT_EQ(line.from.y, 6);
    EXPECT_EQ(line.to.y, 106);
    EXPECT_EQ(line.stroke.ink, ScopeInk::of(Role::lineFaint));
  }
  const auto letters = drawing.all<ScopeText>();
  ASSERT_EQ(letters.size(), 3u);
  // Each letter sits 5 pt right of and 1 pt below its column's top left corner: 30 + 5 and 6 + 1
  // for R.
  EXPECT_EQ(labelsOf(drawing), (std::vector<DrawnLabel>{{"R", {35, 7}, ScopeAnchor::topLeading},
                                                        {"G", {135, 7}, ScopeAnchor::topLeading},
                                                        {"B", {235, 7}, ScopeAnchor::topLeading}}));
  EXPECT_EQ(letters[0]->ink, ScopeInk::srgb(0.85, 0.5, 0.5, 0.8));
  EXPECT_EQ(letters[1]->ink, ScopeInk::srgb(0.5, 0.8, 0.55, 0.8));
  EXPECT_EQ(letters[2]->ink, ScopeInk::srgb(0.55, 0.65, 0.95, 0.8));
  // Separator before letter: R, separator, G, separator, B.
  ASSERT_EQ(drawing.items.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<ScopeStrokedPath>(drawing.items[1]));
  EXPECT_TRUE(std::holds_alternative<ScopeStrokedPath>(drawing.items[3]));
}

TEST(LevelGraticuleTest, ASmallCanvasKeepsItsPlotsAtLeastOnePointHigh) {
  // 100 - 30 leaves 70 wide and 20 - 12 leaves 8 high; the histogram gives up 14 instead, so 20
  // leaves 6. For 10 x 5 these differences turn negative and each is raised to 1, which keeps zero
  // and negative sizes out of later scaling.
  EXPECT_EQ(LevelGraticule::plotRect({100, 20}), (ScopeRect{30, 6, 70, 8}));
  EXPECT_EQ(histogramPlotHeight({100, 20}), 6);
  EXPECT_EQ(LevelGraticule::plotRect({10, 5}), (ScopeRect{30, 6, 1, 1}));
  EXPECT_EQ(histogramPlotHeight({10, 5}), 1);
}

TEST(HistogramGraticuleTest, LinesAndLabelsAlongTheBottom) {
  // 200 × 114: the plot is 100 pt high, labels hang at y 103.
  const ScopeSize canvas{200, 114};
  const struct {
    const char* name;
    color::ScopeAxis axis;
    // A mark lies at 200 * (code - minimum) / (maximum - minimum): code 300 on the axis 100...1100
    // gives 200 * 200 / 1000 = 40. When both ends are equal that would divide by zero, and the
    // marks all go to x 0 instead.
    std::vector<std::pair<double, Role>> lines;  // x and colour
    // The corner keeps a label on the canvas: near the left edge the text starts at its line, near
    // the right edge it ends there, and elsewhere it is centred. Skipping goes by the distance
    // from the last label drawn: 20 pt is too close, while the 33.6 pt between 768 and 940 is
    // enough.
    std::vector<DrawnLabel> labels;
  } cases[] = {
      {"edges keep their labels inside",
       axisOf({1000, 0, 500}, 0, 1000, 0, 1000),
       {{0, Role::lineMid}, {100, Role::lineFaint}, {200, Role::lineMid}},
       {{"0", {0, 103}, ScopeAnchor::topLeading},
        {"500", {100, 103}, ScopeAnchor::top},
        {"1000", {200, 103}, ScopeAnchor::topTrailing}}},
      // 64 at 12.5 pt, within 16 of the left edge; 940 at 183.8 stays centred.
      {"ten-bit code axis",
       tenBitCodeAxis(),
       {{200 * 64 / 1023.0, Role::lineMid},
        {200 * 256 / 1023.0, Role::lineFaint},
        {200 * 512 / 1023.0, Role::lineFaint},
        {200 * 768 / 1023.0, Role::lineFaint},
        {200 * 940 / 1023.0, Role::lineMid}},
       {{"64", {200 * 64 / 1023.0, 103}, ScopeAnchor::topLeading},
        {"256", {200 * 256 / 1023.0, 103}, ScopeAnchor::top},
        {"512", {200 * 512 / 1023.0, 103}, ScopeAnchor::top},
        {"768", {200 * 768 / 1023.0, 103}, ScopeAnchor::top},
        {"940", {200 * 940 / 1023.0, 103}, ScopeAnchor::top}}},
      // 20 pt apart: the second label is skipped, and the third (40 pt from
      // the first) is measured from the first.
      {"close labels",
       axisOf({100, 200, 300}, 100, 1100),
       {{0, Role::lineFaint}, {20, Role::lineFaint}, {40, Role::lineFaint}},
       {{"100", {0, 103}, ScopeAnchor::topLeading}, {"300", {40, 103}, ScopeAnchor::top}}},
      {"minimum equal to maximum",
       axisOf({30, 10, 20}, 512, 512),
       {{0, Role::lineFaint}, {0, Role::lineFaint}, {0, Role::lineFaint}},
       {{"10", {0, 103}, ScopeAnchor::topLeading}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeDrawing drawing = HistogramGraticule{c.axis}.draw(canvas, measurer);
    const std::vector<DrawnLine> lines = linesOf(drawing);
    // One line more than there are marks: the base line, which the loop leaves out by counting
    // c.lines.
    ASSERT_EQ(lines.size(), c.lines.size() + 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_DOUBLE_EQ(lines[i].from.x, c.lines[i].first);
      EXPECT_DOUBLE_EQ(lines[i].to.x, c.lines[i].first);
      EXPECT_EQ(lines[i].from.y, 0);
      EXPECT_EQ(lines[i].to.y, 100);
      EXPECT_EQ(lines[i].stroke.ink, ScopeInk::of(c.lines[i].second));
    }
    EXPECT_EQ(labelsOf(drawing), c.labels);
    // The base line comes last.
    const DrawnLine& base = lines.back();
    EXPECT_EQ(base.from, (ScopePoint{0, 100}));
    EXPECT_EQ(base.to, (ScopePoint{200, 100}));
    EXPECT_EQ(base.stroke.ink, ScopeInk::of(Role::lineFaint));
    EXPECT_TRUE(std::holds_alternative<ScopeStrokedPath>(drawing.items.back()));
  }
}

TEST(HistogramTraceTest, BinsAreClampedAndSpreadByTheirOwnCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 300 × 114: the plot is 100 pt high; a full bin reaches y 6.
  color::VideoScopeHistogram histogram;
  // These bins leave the range 0...1 in every way: 2.5 counts as 1, while -0.3 and NaN count as 0.
  // std::clamp alone would return NaN unchanged, and it would end up in a point.
  histogram.luma = {2.5f, -0.3f, nan};
  histogram.red = {0.5f, 1.0f};
  histogram.blue = {0.0f, 0.25f, 0.5f, -1.0f};
  const ScopeDrawing drawing = HistogramTrace{histogram}.draw({300, 114}, measurer);
  ASSERT_EQ(drawing.items.size(), 3u);  // the fill, red, blue; green is empty
  const auto& fill = std::get<ScopeFilledPath>(drawing.items[0]);
  // Three bins over 300 pt are 100 wide, with their points at the middles 50, 150 and 250. A value
  // v lands at 100 * (1 - 0.94 * v), so 1 gives 6 and 0 gives 100. The first and last points lie
  // on the base line at the plot's edges and close the area.
  EXPECT_TRUE(pointsNear(fill.points, {{0, 100}, {50, 6}, {150, 100}, {250, 100}, {300, 100}}));
  EXPECT_EQ(fill.ink, ScopeInk::white(0.3));
  const auto& red = std::get<ScopeStrokedPath>(drawing.items[1]);
  ASSERT_EQ(red.subpaths.size(), 1u);
  EXPECT_FALSE(red.subpaths[0].closed);
  ASSERT_EQ(red.subpaths[0].points.size(), 2u);
  // Two bins are 150 wide, so the middles are 75 and 225 although luma has three bins. A value of
  // 0.5 gives y 53. The comparison is exact, so the expected value is a formula instead of a
  // rounded number.
  EXPECT_EQ(red.subpaths[0].points[0], (ScopePoint{75, 100 * (1 - 0.94 * 0.5)}));
  EXPECT_EQ(red.subpaths[0].points[1], (ScopePoint{225, 100 * (1 - 0.94)}));
  EXPECT_EQ(red.stroke, ScopeStroke::plain(ScopeInk::srgb(1.0, 0.35, 0.35, 0.8)));
  const auto& blue = std::get<ScopeStrokedPath>(drawing.items[2]);
  ASSERT_EQ(blue.subpaths[0].points.size(), 4u);
  EXPECT_EQ(blue.subpaths[0].points[0].x, 37.5);
  EXPECT_EQ(blue.subpaths[0].points[3], (ScopePoint{262.5, 100}));
  EXPECT_EQ(blue.stroke.ink, ScopeInk::srgb(0.4, 0.55, 1.0, 0.8));
}

TEST(HistogramTraceTest, EmptyLumaDrawsTheThreeLinesWithoutAFill) {
  color::VideoScopeHistogram histogram;
  histogram.red = histogram.green = histogram.blue = std::vector<float>(256, 0.5f);
  const ScopeDrawing drawing = HistogramTrace{histogram}.draw({256, 114}, measurer);
  EXPECT_TRUE(drawing.all<ScopeFilledPath>().empty());
  const auto lines = drawing.all<ScopeStrokedPath>();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]->stroke.ink, ScopeInk::srgb(0.35, 1.0, 0.45, 0.8));
  for (const ScopeStrokedPath* line : lines) EXPECT_EQ(line->subpaths[0].points.size(), 256u);
  // A default histogram has no bins in any channel and draws nothing at all.
  EXPECT_TRUE(HistogramTrace{}.draw({256, 114}, measurer).items.empty());
}

TEST(DiamondGraticuleTest, TwoDiamondsWithCrossesAndLetters) {
  const ScopeDrawing drawing = DiamondGraticule{}.draw({200, 400}, measurer);
  const auto paths = drawing.all<ScopeStrokedPath>();
  ASSERT_EQ(paths.size(), 4u);
  // The upper diamond, then its cross; then the lower one.
  EXPECT_TRUE(paths[0]->subpaths[0].closed);
  // The diamonds meet at the canvas centre (100, 200), the first point of both. From the upper
  // centre (100, 120) each corner is 80 away.
  EXPECT_TRUE(pointsNear(paths[0]->subpaths[0].points, {{100, 200}, {180, 120}, {100, 40}, {20, 120}}));
  EXPECT_EQ(paths[0]->stroke.ink, ScopeInk::of(Role::lineMid));
  ASSERT_EQ(paths[1]->subpaths.size(), 2u);
  // Each arm joins the middles of two opposite sides: (60, 160) is halfway between (100, 200) and
  // (20, 120), and (140, 80) halfway between (180, 120) and (100, 40).
  EXPECT_TRUE(pointsNear(paths[1]->subpaths[0].points, {{60, 160}, {140, 80}}));
  EXPECT_TRUE(pointsNear(paths[1]->subpaths[1].points, {{140, 160}, {60, 80}}));
  EXPECT_EQ(paths[1]->stroke.ink, ScopeInk::of(Role::lineFaint));
  EXPECT_TRUE(pointsNear(paths[2]->subpaths[0].points, {{100, 200}, {180, 280}, {100, 360}, {20, 280}}));
  // Letters stand 8 pt outside the left and right corners, level with the diamond's centre: 180 +
  // 8 and 20 - 8.
  EXPECT_EQ(labelsOf(drawing), (std::vector<DrawnLabel>{{"B", {188, 120}, ScopeAnchor::centre},
                                                        {"G", {12, 120}, ScopeAnchor::centre},
                                                        {"R", {188, 280}, ScopeAnchor::centre},
                                                        {"G", {12, 280}, ScopeAnchor::centre}}));
  EXPECT_EQ(DiamondGraticule{}, DiamondGraticule{});
}

}  // namespace
}  // namespace qel::app::test
