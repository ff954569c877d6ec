// The session window's size rules with worked numbers: the largest and
// smallest sizes for common aspects, a screen too small for the minimum,
// sanitised inputs and which axis leads a resize.
#include "ui/core/session/native_video_window_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::ui {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The 0.01 tolerance lets the tests write sizes to two decimals, such as 1678.22 for 944 × 16/9 =
// 1678.222.
void expectSize(WindowSize actual, double width, double height) {
  EXPECT_NEAR(actual.width, width, 0.01);
  EXPECT_NEAR(actual.height, height, 0.01);
}

TEST(NativeVideoWindowGeometryTest, SanitisingInitialiserReplacesWhatCannotBeUsed) {
  struct Case {
    double aspect, side, bottom;
    bool footer;
    double wantAspect, wantSide, wantBottom;
  };
  // An aspect that is NaN, infinite, zero or negative becomes 16:9, and a side or bottom length
  // that is negative or not finite becomes 0. The footer's 56 is added after that, so 20 gives 76
  // and a NaN bottom still gives 56.
  const Case cases[] = {
      {2.0, 10, 20, true, 2.0, 10, 76},     {nan, nan, nan, true, 16.0 / 9, 0, 56},
      {0, -5, -1, false, 16.0 / 9, 0, 0},   {-1.5, inf, inf, false, 16.0 / 9, 0, 0},
      {inf, 0, 30, false, 16.0 / 9, 0, 30},
  };
  for (const auto& c : cases) {
    const NativeVideoWindowGeometry g(c.aspect, c.side, c.bottom, c.footer);
    EXPECT_DOUBLE_EQ(g.aspectRatio(), c.wantAspect) << c.aspect;
    EXPECT_DOUBLE_EQ(g.sideWidth(), c.wantSide) << c.side;
    EXPECT_DOUBLE_EQ(g.bottomHeight(), c.wantBottom) << c.bottom;
  }
  EXPECT_EQ(NativeVideoWindowGeometry(), NativeVideoWindowGeometry(16.0 / 9, 0, 0, true));
  EXPECT_EQ(NativeVideoWindowGeometry::headerHeight, 48);
  EXPECT_EQ(NativeVideoWindowGeometry::footerHeight, 56);
  EXPECT_EQ(NativeVideoWindowGeometry::maximumPanelWidth, 360);
}

TEST(NativeVideoWindowGeometryTest, LimitsForCommonAspects) {
  const WindowSize screen{1920, 1000};
  const NativeVideoWindowGeometry hd(16.0 / 9, 0, 0, true);
  // The footer leaves 1000 − 56 = 944 for video, and 944 × 16/9 = 1678.22 fits in 1920, so height
  // is the limit. The minimum is 320 × 180 of video plus the footer.
  expectSize(hd.maximumContentSize(screen), 1678.22, 1000);
  expectSize(hd.minimumContentSize(screen), 320, 236);

  // Narrow aspects keep 320 wide; wide ones keep 180 high.
  const NativeVideoWindowGeometry four3(4.0 / 3, 0, 0, false);
  expectSize(four3.videoSize(four3.minimumContentSize(screen)), 320, 240);
  const NativeVideoWindowGeometry scope(2.39, 0, 0, false);
  expectSize(scope.videoSize(scope.minimumContentSize(screen)), 430.2, 180);

  // The extra 40 below the video adds to the footer, so 640 × 360 of video becomes 640 + 300 wide
  // and 360 + 96 high.
  const NativeVideoWindowGeometry panel(16.0 / 9, 300, 40, true);
  expectSize(panel.contentSize(640), 940, 456);
  expectSize(panel.videoSize({940, 456}), 640, 360);
  // Content smaller than the panel and the bottom strip leaves a video size of 0, not a negative
  // one.
  expectSize(panel.videoSize({100, 50}), 0, 0);
}

TEST(NativeVideoWindowGeometryTest, AScreenTooSmallMakesTheMinimumTheLargest) {
  const NativeVideoWindowGeometry g(16.0 / 9, 0, 0, true);
  const WindowSize tiny{200, 150};
  // The usual 320 wide minimum cannot fit here, so both limits meet at (150 − 56) × 16/9 = 167.11
  // wide.
  EXPECT_EQ(g.minimumContentSize(tiny), g.maximumContentSize(tiny));
  expectSize(g.maximumContentSize(tiny), 167.11, 150);
  // No room at all still leaves one pixel of video: nothing divides by zero.
  const WindowSize none{0, 0};
  expectSize(g.maximumContentSize(none), 1, 56 + 9.0 / 16);
  expectSize(g.fittedContentSize(5000, none), 1, 56 + 9.0 / 16);
}

TEST(NativeVideoWindowGeometryTest, FittedWidthIsBoundedAndNotANumberIsTheMinimum) {
  // The requested width is that of the video alone; the side width of 100 is added to the result,
  // so 800 gives 900 × 506.
  const NativeVideoWindowGeometry g(16.0 / 9, 100, 0, true);
  const WindowSize screen{1920, 1000};
  expectSize(g.fittedContentSize(nan, screen), 420, 236);
  expectSize(g.fittedContentSize(-inf, screen), 420, 236);
  // Positive infinity also falls back to the minimum, unlike a large finite width such as 5000,
  // which is cut to the maximum.
  expectSize(g.fittedContentSize(inf, screen), 420, 236);
  expectSize(g.fittedContentSize(5000, screen), 1778.22, 1000);
  expectSize(g.fittedContentSize(800, screen), 900, 506);
  expectSize(g.fittedContentSize(10, screen), 420, 236);
}

TEST(NativeVideoWindowGeometryTest, ResizeIsLedByTheAxisThatMovedMoreAndEqualChangesGoToTheWidth) {
  const NativeVideoWindowGeometry g(2.0, 100, 0, true);
  const WindowSize screen{3000, 2000};
  const WindowSize current{900, 456};  // video 800 × 400
  // Width +20, height +10 (× aspect 2 = 20): equal, so the width leads.
  expectSize(g.resizedContentSize({920, 466}, current, screen), 920, 466);
  // Only the width moved, so the height follows it: 820 / 2 + 56 = 466.
  expectSize(g.resizedContentSize({920, 456}, current, screen), 920, 466);
  // The height moved more: video width = 2 × (506 − 56) = 900.
  expectSize(g.resizedContentSize({905, 506}, current, screen), 1000, 506);
}

}  // namespace
}  // namespace qel::ui
