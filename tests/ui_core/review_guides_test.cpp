// The review guides: preset texts and stepping, the frame arithmetic and the
// drawing of each preset over a picture fitted in its canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/core/overlays/review_guide_drawing.hpp"
#include "ui/core/overlays/review_guide_geometry.hpp"
#include "ui/core/overlays/review_guide_preset.hpp"

namespace qel::ui::review_guides_test {
namespace {

using P = ReviewGuidePreset;
// Checks the review guides in three layers: the presets and their texts, the normalised frame cut
// from a picture of a given aspect, and the mattes, strokes and labels drawn on a canvas. The
// drawing first fits the picture into the canvas and then places the guide within that picture, so
// expected positions include the picture's offset. An aspect that is not a finite positive number
// gives nothing at any layer that takes one.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double k16x9 = 16.0 / 9.0;

TEST(ReviewGuidePresetTest, TextsAndStepsGoRoundTheSevenInOrder) {
  const std::string titles[] = {"Guides", "Safe", "Centre", "4:3", "1.85", "2.39", "9:16"};
  const std::string raws[] = {"off", "safeAreas", "center", "frame4x3", "frame185", "frame239", "frame9x16"};
  P preset = P::off;
  // Steps through the presets with cycle() alongside the list, so the order of the list, the texts
  // and the stepping are checked against each other.
  for (std::size_t i = 0; i < kReviewGuidePresets.size(); ++i) {
    SCOPED_TRACE(raws[i]);
    ASSERT_EQ(preset, kReviewGuidePresets[i]);
    EXPECT_EQ(rawValue(preset), raws[i]);
    EXPECT_EQ(shortTitle(preset), titles[i]);
    EXPECT_EQ(reviewGuidePresetFromRaw(raws[i]), preset);
    // Index 0 is off, the one preset that does not count as active.
    EXPECT_EQ(isActive(preset), i != 0);
    cycle(preset);
  }
  EXPECT_EQ(preset, P::off) << "frame9x16 wraps to off";
}

TEST(ReviewGuidePresetTest, OnlyExactRawValuesMakeAPreset) {
  // Matching is by the whole string: other case, added spaces, the empty string and the short
  // title "4:3" are all refused.
  for (const char* raw : {"Off", "SAFEAREAS", "safeareas", " center", "center ", "frame 4x3", "frame4X3", "", "4:3"})
    EXPECT_EQ(reviewGuidePresetFromRaw(raw), std::nullopt) << '"' << raw << '"';
}

struct FrameCase {
  P preset;
  double aspect;
  // Empty when the preset has no frame or the aspect cannot be used.
  std::optional<ReviewGuideNormalizedRect> expected;
};

TEST(ReviewGuideGeometryTest, FrameRectLetterboxesUpToTheTargetAndPillarboxesBeyond) {
  // The frame keeps one full side and shrinks the other by the ratio of the two aspects. At 16:9,
  // 2.39 keeps 1.7778 / 2.39 = 0.74384 of the height, while 4:3 keeps 1.3333 / 1.7778 = 0.75 of
  // the width and so starts at 0.125. Over a square picture 4:3 keeps the full width and cuts the
  // height.
  const FrameCase cases[] = {
      {P::frame239, k16x9, ReviewGuideNormalizedRect{0, (1 - 0.74384) / 2, 1, 0.74384}},
      {P::frame4x3, k16x9, ReviewGuideNormalizedRect{0.125, 0, 0.75, 1}},
      {P::frame9x16, k16x9, ReviewGuideNormalizedRect{(1 - 0.31641) / 2, 0, 0.31641, 1}},
      {P::frame185, 1.85, ReviewGuideNormalizedRect{0, 0, 1, 1}},
      {P::frame4x3, 1.0, ReviewGuideNormalizedRect{0, 0.125, 1, 0.75}},
      {P::off, k16x9, std::nullopt},
      {P::safeAreas, k16x9, std::nullopt},
      {P::center, k16x9, std::nullopt},
      {P::frame239, 0, std::nullopt},
      {P::frame239, -1, std::nullopt},
      {P::frame239, kInfinity, std::nullopt},
      {P::frame239, kNaN, std::nullopt},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.preset)) + " at " + std::to_string(c.aspect));
    const auto rect = ReviewGuideGeometry::frameRect(c.preset, c.aspect);
    ASSERT_EQ(rect.has_value(), c.expected.has_value());
    // Both sides are empty here, so there is no rectangle to compare.
    if (!rect) continue;
    // The expected fractions are rounded to five decimals, which this tolerance allows for.
    EXPECT_NEAR(rect->x, c.expected->x, 1e-4);
    EXPECT_NEAR(rect->y, c.expected->y, 1e-4);
    EXPECT_NEAR(rect->width, c.expected->width, 1e-4);
    EXPECT_NEAR(rect->height, c.expected->height, 1e-4);
  }
}

// Much tighter than the normalised check, because the expected values here are computed or exact,
// not rounded.
void expectRectNear(const PlaneRect& actual, const PlaneRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(ReviewGuideDrawingTest, FrameMattesBandTheVideoAndTheOutlineFollowsTheFrame) {
  // A 16:9 picture filling a 1600 x 900 canvas, cut to 2.39: equal bands above
  // and below across the picture's full width.
  const auto letterbox = reviewGuideDrawing(P::frame239, k16x9, {1600, 900});
  // The kept height is 1600 / 2.39, about 669.5, which leaves a band of about 115.3 above and
  // below.
  const double kept = 900 * k16x9 / 2.39;
  const double band = (900 - kept) / 2;
  ASSERT_EQ(letterbox.matte.size(), 2u);
  expectRectNear(letterbox.matte[0], {0, 0, 1600, band});
  expectRectNear(letterbox.matte[1], {0, band + kept, 1600, band});
  // The matte and the outline are separate: the bands cover what is cut away, and one stroke
  // follows the edge of what is kept.
  ASSERT_EQ(letterbox.strokes.size(), 1u);
  const GuideStroke& outline = letterbox.strokes[0];
  ASSERT_EQ(outline.rects.size(), 1u);
  expectRectNear(outline.rects[0], {0, band, 1600, kept});
  EXPECT_EQ(outline.color, srgbWhite(0.9));
  EXPECT_EQ(outline.width, 1.5);
  EXPECT_TRUE(outline.dashes.empty());
  EXPECT_TRUE(letterbox.labels.empty());

  // Cut to 4:3: bands left and right over the full height.
  const auto pillarbox = reviewGuideDrawing(P::frame4x3, k16x9, {1600, 900});
  ASSERT_EQ(pillarbox.matte.size(), 2u);
  // The kept width is 900 × 4/3 = 1200, so (1600 − 1200) / 2 = 200 falls on each side and the
  // right band starts at 1400.
  expectRectNear(pillarbox.matte[0], {0, 0, 200, 900});
  expectRectNear(pillarbox.matte[1], {1400, 0, 200, 900});

  // The picture's own aspect: the outline alone.
  const auto whole = reviewGuideDrawing(P::frame185, 1.85, {1850, 1000});
  // Bands of zero size are left out, not returned as empty rectangles.
  EXPECT_TRUE(whole.matte.empty());
  ASSERT_EQ(whole.strokes.size(), 1u);
  expectRectNear(whole.strokes[0].rects[0], {0, 0, 1850, 1000});
}

TEST(ReviewGuideDrawingTest, GuidesFollowThePictureNotTheCanvas) {
  // 16:9 in a 2100 x 900 canvas: the picture is 1600 wide, 250 in from each side.
  const PlaneRect video{250, 0, 1600, 900};
  // The height limits the fit: 900 × 16/9 = 1600, and the spare 500 is split between the two
  // sides.
  expectRectNear(reviewGuideVideoRect(k16x9, {2100, 900}), video);
  // And in a 4:3 canvas it is letterboxed.
  expectRectNear(reviewGuideVideoRect(k16x9, {1200, 900}), {0, (900 - 675) / 2.0, 1200, 675});

  const auto safe = reviewGuideDrawing(P::safeAreas, k16x9, {2100, 900});
  EXPECT_TRUE(safe.matte.empty());
  ASSERT_EQ(safe.strokes.size(), 2u);
  // Ninety per cent leaves a twentieth on each side: 80 of 1600 and 45 of 900, with the 250 of the
  // picture's offset added to x.
  expectRectNear(safe.strokes[0].rects[0], {250 + 80, 45, 1440, 810});
  EXPECT_EQ(safe.strokes[0].color, srgbWhite(0.82));
  EXPECT_EQ(safe.strokes[0].dashes, (std::vector<double>{10, 8}));
  // Eighty per cent leaves a tenth on each side: 160 and 90.
  expectRectNear(safe.strokes[1].rects[0], {250 + 160, 90, 1280, 720});
  EXPECT_EQ(safe.strokes[1].color, DesktopStatusColors::standardYellow.withOpacity(0.9));
  EXPECT_EQ(safe.strokes[1].dashes, (std::vector<double>{7, 7}));
  ASSERT_EQ(safe.labels.size(), 2u);
  // Label positions are offsets from the top left corner of their own frame, so they move with it.
  EXPECT_EQ(safe.labels[0], (GuideLabel{"ACTION SAFE 90%", {330 + 58, 45 + 12}, srgbWhite(0.82)}));
  EXPECT_EQ(safe.labels[1], (GuideLabel{"TITLE SAFE 80%", {410 + 54, 90 + 12}, safe.strokes[1].color}));
  EXPECT_EQ(safe.labels[0].font, monospacedFont(11, FontWeight::medium));

  const auto centre = reviewGuideDrawing(P::center, k16x9, {2100, 900});
  ASSERT_EQ(centre.strokes.size(), 1u) << "cross and circle in one path";
  const GuideStroke& mark = centre.strokes[0];
  // The centre is 250 + 1600 / 2 = 1050 across and 450 down. The arms reach 30 each way, 2 beyond
  // the circle's radius of 28.
  EXPECT_EQ(mark.lines, (std::vector<GuideLine>{{{1020, 450}, {1080, 450}}, {{1050, 420}, {1050, 480}}}));
  EXPECT_EQ(mark.circles, (std::vector<GuideCircle>{{{1050, 450}, 28}}));
  EXPECT_EQ(mark.color, srgbWhite(0.9));

  const auto frame = reviewGuideDrawing(P::frame9x16, k16x9, {2100, 900});
  ASSERT_EQ(frame.matte.size(), 2u);
  EXPECT_NEAR(frame.matte[0].x, 250, 1e-9) << "the band starts at the picture's edge";
  // The right band ends where the picture does, at 250 + 1600, not at the canvas edge of 2100.
  EXPECT_NEAR(frame.matte[1].maxX(), 1850, 1e-9);
}

TEST(ReviewGuideDrawingTest, NothingIsDrawnWithoutAPictureOrAPreset) {
  // Runs every preset, including those without a frame, as the safe areas and the centre mark also
  // need a picture to sit on.
  for (double aspect : {0.0, -1.0, kInfinity, -kInfinity, kNaN})
    for (P preset : kReviewGuidePresets)
      EXPECT_TRUE(reviewGuideDrawing(preset, aspect, {1600, 900}).isEmpty()) << rawValue(preset) << " at " << aspect;
  EXPECT_TRUE(reviewGuideDrawing(P::off, k16x9, {1600, 900}).isEmpty());
  // A canvas with a zero or negative side leaves no room for a picture, so the result is empty
  // even for a valid preset and aspect.
  EXPECT_TRUE(reviewGuideDrawing(P::safeAreas, k16x9, {0, 900}).isEmpty());
  EXPECT_TRUE(reviewGuideDrawing(P::center, k16x9, {1600, -1}).isEmpty());
}

TEST(ReviewGuideDrawingTest, StoredAspectRaisesSliversAndRefusesNonPictures) {
  EXPECT_EQ(reviewGuideStoredAspect(k16x9), k16x9);
  // Positive values below 0.0001 are raised to it, and the limit itself passes unchanged. Zero is
  // refused and not raised.
  EXPECT_EQ(reviewGuideStoredAspect(0.00001), 0.0001);
  EXPECT_EQ(reviewGuideStoredAspect(0.0001), 0.0001);
  for (double aspect : {0.0, -1.0, kInfinity, kNaN}) EXPECT_EQ(reviewGuideStoredAspect(aspect), std::nullopt);
}

}  // namespace
}  // namespace qel::ui::review_guides_test
