// The review guides, the viewer watermark and the kit drawing canvas as
// drawn over a picture: matte, outline and label colours where the
// arithmetic puts them, the watermark's copies at their computed centres and
// its work only at firings, clicks reaching what lies below, and strokes made
// with the mouse.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"
#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/overlays/drawing_canvas_view.hpp"
#include "ui/overlays/review_guides_overlay.hpp"
#include "ui/overlays/viewer_watermark_overlay.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::review_overlays_test {
namespace {

using std::chrono::seconds;
using test::colorNear;
using test::over;

const QColor kPicture(128, 128, 128);
constexpr double k16x9 = 16.0 / 9.0;

// The brightest pixel of `image` within `area`, by grey level.
int brightest(const QImage& image, const QRect& area) {
  int best = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, qGray(image.pixel(x, y)));
  return best;
}

core::ViewerWatermarkPolicy enforceablePolicy() {
  core::ViewerWatermarkPolicy p;
  p.enabled = true;
  p.viewerLabel = "Dana Reviewer";
  p.viewerReference = "viewer-7f3a";
  p.roomReference = "room-19c2";
  p.pattern = "repeated-moving";
  p.showUTCTimestamp = true;
  return p;
}

// A widget below the overlays that counts the presses reaching it.
class PressTarget : public QWidget {
 public:
  using QWidget::QWidget;
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class ReviewOverlaysTest : public test::UiTest {
 protected:
  // `widget` fills a window of `size` shown off screen.
  template <class W>
  W& shown(W* widget, QSize size) {
    backdrop().resize(size);
    backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
    backdrop().show();
    widget->setGeometry(QRect(QPoint(), size));
    widget->show();
    return *widget;
  }

  // The widget alone over a picture of one colour, as over video.
  static QImage drawOver(QWidget& widget, const QColor& picture) {
    test::grabWidget(widget);  // settles the window
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(picture);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  }

  platform::ManualClocks clocks_;  // wall 2024-01-01 00:00:00 UTC
};

TEST_F(ReviewOverlaysTest, FrameGuidesDarkenTheMatteInsideThePictureOnly) {
  const QColor matte = over(QColor(0, 0, 0, 140), kPicture);
  struct Area {
    QSize size;
    QPoint inMatte;         // inside the picture, outside the frame
    QPoint outsidePicture;  // in the canvas beside the picture
    QPoint inFrame;
    QPoint onOutline;  // the frame's left edge, at a whole point
  };
  // 16:9 in 4:3: the picture is letterboxed to y 112.5 … 787.5, the 4:3 frame
  // keeps x 150 … 1050. 16:9 in 21:9: the picture is x 250 … 1850, the frame
  // keeps x 450 … 1650.
  for (const Area& area : {Area{{1200, 900}, {75, 450}, {75, 50}, {600, 450}, {150, 450}},
                           Area{{2100, 900}, {350, 450}, {100, 450}, {1000, 450}, {450, 450}}}) {
    SCOPED_TRACE(area.size.width());
    auto& overlay = shown(new ReviewGuidesOverlay(ReviewGuidePreset::frame4x3, k16x9, &backdrop()), area.size);
    const QImage image = drawOver(overlay, kPicture);
    EXPECT_TRUE(colorNear(image, area.inMatte, matte, 3));
    EXPECT_TRUE(colorNear(image, area.outsidePicture, kPicture, 0));
    EXPECT_TRUE(colorNear(image, area.inFrame, kPicture, 0));
    // The 1.5-point outline straddles the edge: the brightest of the pixels
    // across it is near white at 90 %.
    const QRect across(area.onOutline.x() - 2, area.onOutline.y(), 4, 1);
    EXPECT_GE(brightest(image, across), 200);
    delete &overlay;
  }
}

TEST_F(ReviewOverlaysTest, SafeAreaLabelsAreWhiteAndYellowAndNothingShowsWithoutAPicture) {
  auto& overlay = shown(new ReviewGuidesOverlay(ReviewGuidePreset::safeAreas, k16x9, &backdrop()), {1600, 900});
  const QImage image = drawOver(overlay, Qt::black);
  const auto labels = overlay.drawing().labels;
  ASSERT_EQ(labels.size(), 2u);
  auto labelArea = [](const GuideLabel& label) {
    return QRect(static_cast<int>(label.centre.x) - 50, static_cast<int>(label.centre.y) - 7, 100, 14);
  };
  int whitePixels = 0;
  int yellowPixels = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const QRect area = labelArea(labels[pass]);
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (pass == 0 && c.red() > 180 && std::abs(c.red() - c.blue()) < 10) ++whitePixels;
        if (pass == 1 && c.red() > 180 && c.green() > 130 && c.blue() < 40) ++yellowPixels;
      }
  }
  EXPECT_GT(whitePixels, 20) << "ACTION SAFE in white";
  EXPECT_GT(yellowPixels, 20) << "TITLE SAFE in yellow";

  // The title-safe line is dashed: along its top edge some pixels are lit and some are not.
  const int top = static_cast<int>(900 * 0.1);
  int lit = 0;
  int dark = 0;
  for (int x = 200; x < 1400; ++x) (brightest(image, QRect(x, top - 1, 1, 3)) > 100 ? lit : dark)++;
  EXPECT_GT(lit, 300);
  EXPECT_GT(dark, 300);

  for (double aspect : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    overlay.apply(ReviewGuidePreset::safeAreas, aspect);
    EXPECT_EQ(overlay.videoAspectRatio(), std::nullopt);
    const QImage blank = drawOver(overlay, kPicture);
    QImage expected(blank.size(), blank.format());
    expected.fill(kPicture);
    EXPECT_EQ(blank, expected) << aspect;
  }
}

TEST_F(ReviewOverlaysTest, WatermarkCopiesLightenThePictureAtTheirCentres) {
  auto& overlay = shown(new ViewerWatermarkOverlay(enforceablePolicy(), clocks_, &backdrop()), {1920, 1080});
  ASSERT_TRUE(overlay.frame().has_value());
  EXPECT_EQ(overlay.frame()->placements, ViewerWatermarkOverlay::placements(enforceablePolicy(), clocks_.wallNow()));
  const QImage image = drawOver(overlay, kPicture);
  for (std::size_t label = 0; label < kWatermarkLabelCount; ++label) {
    const QPoint centre = overlay.labelCentre(label).toPoint();
    EXPECT_GT(brightest(image, QRect(centre - QPoint(20, 8), QSize(40, 16))), qGray(kPicture.rgb()) + 12)
        << "label " << label << " at " << centre.x() << ", " << centre.y();
  }
  EXPECT_TRUE(colorNear(image, {2, 2}, kPicture, 0)) << "the corners stay clear";
  // The text size follows the width: 18 points at 1920, 10 at 600.
  const int tall = overlay.labelImage().height();
  overlay.resize(600, 400);
  EXPECT_LT(overlay.labelImage().height(), tall);
  EXPECT_GT(overlay.labelImage().height() * 18, tall * 10 - 18 * 4);
}

TEST_F(ReviewOverlaysTest, WatermarkTextOfAnyLengthIsDrawnWithinTheOverlaysReach) {
  // The policy comes from the service: a label far wider than the overlay is
  // drawn as plain text, and only the part that can show is prepared.
  core::ViewerWatermarkPolicy policy = enforceablePolicy();
  policy.viewerLabel = std::string(20000, 'W') + "<b>\n\t\xff";
  auto& overlay = shown(new ViewerWatermarkOverlay(policy, clocks_, &backdrop()), {1280, 720});
  ASSERT_FALSE(overlay.labelImage().isNull());
  EXPECT_LE(overlay.labelImage().width(), 2 * std::hypot(1280, 720) + 8);
  const QImage image = drawOver(overlay, kPicture);
  const QPoint centre = overlay.labelCentre(0).toPoint();
  EXPECT_GT(brightest(image, QRect(centre - QPoint(20, 8), QSize(40, 16))), qGray(kPicture.rgb()) + 12);
}

TEST_F(ReviewOverlaysTest, WatermarkMovesOnlyAtFirings) {
  core::ViewerWatermarkPolicy policy = enforceablePolicy();
  policy.movementIntervalSeconds = 15;
  auto& overlay = shown(new ViewerWatermarkOverlay(policy, clocks_, &backdrop()), {1280, 720});
  const WatermarkFrame first = *overlay.frame();
  const qint64 firstImage = overlay.labelImage().cacheKey();
  const QImage firstDrawn = drawOver(overlay, kPicture);
  auto advance = [&](seconds step) {
    clocks_.advance(step);
    timers_.advance(step);
  };
  advance(seconds(14));
  EXPECT_EQ(*overlay.frame(), first);
  EXPECT_EQ(overlay.labelImage().cacheKey(), firstImage) << "no work between firings";
  EXPECT_EQ(drawOver(overlay, kPicture), firstDrawn);
  advance(seconds(1));
  EXPECT_NE(overlay.frame()->placements, first.placements);
  EXPECT_EQ(overlay.frame()->placements, ViewerWatermarkOverlay::placements(policy, clocks_.wallNow()));
  EXPECT_NE(overlay.labelImage().cacheKey(), firstImage);
  EXPECT_NE(drawOver(overlay, kPicture), firstDrawn);
}

TEST_F(ReviewOverlaysTest, WatermarkThatCannotBeEnforcedDrawsNothingAndStartsNoTimer) {
  core::ViewerWatermarkPolicy policy = enforceablePolicy();
  policy.showUTCTimestamp.reset();
  auto& overlay = shown(new ViewerWatermarkOverlay(policy, clocks_, &backdrop()), {1280, 720});
  EXPECT_FALSE(overlay.frame().has_value());
  EXPECT_EQ(timers_.pending(), 0u);
  const QImage image = drawOver(overlay, kPicture);
  QImage expected(image.size(), image.format());
  expected.fill(kPicture);
  EXPECT_EQ(image, expected);
}

TEST_F(ReviewOverlaysTest, ClicksPassThroughBothOverlaysAndTheyAreHiddenFromAssistiveTools) {
  auto& below = shown(new PressTarget(&backdrop()), {800, 450});
  auto* guides = new ReviewGuidesOverlay(ReviewGuidePreset::center, k16x9, &backdrop());
  auto* watermark = new ViewerWatermarkOverlay(enforceablePolicy(), clocks_, &backdrop());
  for (QWidget* overlay : std::initializer_list<QWidget*>{guides, watermark}) {
    overlay->setGeometry(0, 0, 800, 450);
    overlay->show();
    overlay->raise();
  }
  EXPECT_EQ(backdrop().childAt(400, 225), &below);
  QTest::mouseClick(backdrop().windowHandle(), Qt::LeftButton, {}, QPoint(400, 225));
  EXPECT_EQ(below.presses, 1);
  for (QWidget* overlay : std::initializer_list<QWidget*>{guides, watermark}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(overlay);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->state().invisible);
  }
}

TEST_F(ReviewOverlaysTest, CanvasDrawsDraggedStrokesAndKeepsTapsUndrawn) {
  std::vector<DrawingStroke> strokes;
  std::vector<DrawingStroke> reported;
  const SrgbColor red = DesktopStatusColors::standardRed;
  auto& canvas = shown(new DrawingCanvasView(
                           Binding<std::vector<DrawingStroke>>::to(strokes), red, 6,
                           [&](const DrawingStroke& s) { reported.push_back(s); }, &backdrop()),
                       {400, 300});
  // A drag: the press adds no point, each move does.
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(20, 100));
  QTest::mouseMove(&canvas, QPoint(40, 100));
  QTest::mouseMove(&canvas, QPoint(200, 100));
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(210, 100));
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].points, (std::vector<PlanePoint>{{40, 100}, {200, 100}}));
  EXPECT_EQ(reported, strokes);

  // A tap (one move) is kept and reported; a click without a move adds nothing.
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(300, 200));
  QTest::mouseMove(&canvas, QPoint(300, 201));
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(300, 201));
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(350, 250));
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[1].points.size(), 1u);
  EXPECT_EQ(reported.size(), 2u);

  QImage image = drawOver(canvas, Qt::black);
  EXPECT_TRUE(colorNear(image, {120, 100}, test::over(toQColor(red)), 3));
  EXPECT_TRUE(colorNear(image, {30, 100}, Qt::black, 0)) << "the press point is not part of the stroke";
  EXPECT_TRUE(colorNear(image, {205, 100}, Qt::black, 0)) << "butt caps, and the release adds no point";
  EXPECT_TRUE(colorNear(image, {300, 200}, Qt::black, 0)) << "a one-point stroke is not drawn";

  // A colour change mid-drag, then clear: only the stroke in progress shows, in its own colour.
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(20, 250));
  QTest::mouseMove(&canvas, QPoint(30, 250));
  canvas.setStrokeColor(DesktopStatusColors::standardGreen);
  QTest::mouseMove(&canvas, QPoint(150, 250));
  canvas.clear();
  EXPECT_TRUE(strokes.empty());
  image = drawOver(canvas, Qt::black);
  EXPECT_TRUE(colorNear(image, {120, 100}, Qt::black, 0));
  EXPECT_TRUE(colorNear(image, {100, 250}, toQColor(red), 3));
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(150, 250));
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].color, red);
}

}  // namespace
}  // namespace qel::ui::review_overlays_test
