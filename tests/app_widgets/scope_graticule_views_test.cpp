// The graticule widgets drawn off screen at two sizes and two display
// scales: the level scale's reference line in its colour and place, the CIE
// diagram's white point, and its colour field once the render has run on a
// manual loop; clicks pass through every graticule to the tile beneath.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <cmath>
#include <string>
#include <vector>

#include "app/scopes/cie_diagram.hpp"
#include "app/widgets/scopes/cie_graticule_view.hpp"
#include "app/widgets/scopes/scope_graticule_view.hpp"
#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app {
namespace {

// An upper bound in milliseconds: the wait for the window to be exposed ends as soon as it is, so
// a quick display pays nothing for it.
constexpr int kClickTimeoutMs = 5000;

struct Canvas {
  int width;
  int height;
  double scale;
};
// The CIE test pairs these with field widths by index, so a change of order here must be followed
// there.
const Canvas kCanvases[] = {{300, 200, 1}, {300, 200, 2}, {600, 400, 1}, {600, 400, 2}};

std::string nameOf(const char* what, const Canvas& canvas) {
  return std::string(what) + "-" + std::to_string(canvas.width) + "x" + std::to_string(canvas.height) + "@" +
         std::to_string(int(canvas.scale));
}

// The widget as drawn over black into an image of `scale` pixels per point.
QImage renderedAt(QWidget& widget, double scale) {
  // The image is counted in pixels and the widget in points: 300x200 at scale 2 needs 600x400
  // pixels.
  QImage image(QSize(int(std::lround(widget.width() * scale)), int(std::lround(widget.height() * scale))),
               QImage::Format_ARGB32);
  // Set before the painter opens, so that the widget draws in points and Qt scales them up to
  // pixels.
  image.setDevicePixelRatio(scale);
  image.fill(Qt::black);
  QPainter painter(&image);
  // DrawChildren alone leaves out DrawWindowBackground; with that flag the widget's background
  // could cover the black the tests measure against.
  widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Failed assertions of the running test up to now, over all its canvases. Only the difference
// between two calls tells whether one case failed.
int graticuleFailures() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failures += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// Keeps the image of a case that failed since `failuresBefore` for a look.
void keepGraticuleImage(const QImage& image, const std::string& name, int failuresBefore) {
  if (graticuleFailures() == failuresBefore) return;
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  image.save(path);
  // This adds a failed part of its own, so each case has to take its count anew before it begins.
  ADD_FAILURE() << "image of the case: " << path.toStdString();
}

// The ink of a horizontal line in one pixel column: its total (a 1 pt line
// of a colour gives the colour's level times the scale, however it falls on
// the pixel rows) and the height of its centre, in pixels.
struct LineInk {
  double total = 0;
  double centre = 0;
  bool neutral = true;
};
// Weighs nine rows around `y` by their green level. A 1 pt line centred at 21.25 covers a quarter
// of row 20 and three quarters of row 21: 0.25 * 20.5 + 0.75 * 21.5 gives 21.25 again. Callers
// keep `y` more than four rows from the image's edges, since no row is checked against them.
LineInk lineInkAround(const QImage& image, int column, double y) {
  LineInk ink;
  double weighted = 0;
  for (int row = int(y) - 4; row <= int(y) + 4; ++row) {
    const QRgb pixel = image.pixel(column, row);
    ink.total += qGreen(pixel);
    weighted += qGreen(pixel) * (row + 0.5);
    // Two levels of difference are allowed for rounding; more means the line has a tint.
    if (std::abs(qRed(pixel) - qGreen(pixel)) > 2 || std::abs(qBlue(pixel) - qGreen(pixel)) > 2) ink.neutral = false;
  }
  ink.centre = ink.total > 0 ? weighted / ink.total : 0;
  return ink;
}

// Black and white codes are also marks, so the scale has both kinds of line: the level test
// expects 64 and 940 in the stronger colour and 768 in the fainter one.
color::ScopeAxis tenBitCodeAxis() {
  color::ScopeAxis axis;
  axis.name = "code";
  axis.maximumCode = 1023;
  for (const int code : {64, 256, 512, 768, 940}) axis.marks.push_back({std::to_string(code), code});
  axis.blackCode = 64;
  axis.whiteCode = 940;
  return axis;
}

class PressTarget final : public QWidget {
 public:
  using QWidget::QWidget;
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    // An accepted press goes no further up to the parent, so the count is the tile's alone.
    event->accept();
  }
};

class ScopeGraticuleViewsTest : public ui::test::UiTest {
 protected:
  // Shown, though never mapped: the CIE view asks for its field when shown.
  QWidget& offScreen() {
    if (!backdrop().isVisible()) {
      // The attribute only takes effect if it is set before show().
      backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
      backdrop().resize(600, 400);
      backdrop().show();
    }
    return backdrop();
  }

  // The jobs land on the same manual loop the field is given as its executor, so no image reaches
  // a view until a test calls runUntilIdle().
  CIEColourField::InterfacePoster poster() {
    return [this](std::move_only_function<void()> job) { loop_.post(std::move(job)); };
  }

  // Notes each width asked for, then does the real render, so tests can check both the number of
  // renders and the colours.
  CIEColourField::Renderer countingRenderer() {
    return [this](int width) {
      widthsRendered_.push_back(width);
      return CIEColourField::render(width);
    };
  }

  platform::ManualExecutor loop_;
  std::vector<int> widthsRendered_;
};

TEST_F(ScopeGraticuleViewsTest, TheReferenceLinesOfTheLevelScaleAtEverySizeAndScale) {
  // White at alpha a over black leaves a level of a * 255, which is the ink a one-pixel line
  // should hold.
  const double mid = scopeQtPalette().lineMid.alphaF() * 255;
  const double faint = scopeQtPalette().lineFaint.alphaF() * 255;
  for (const Canvas& canvas : kCanvases) {
    SCOPED_TRACE(nameOf("level", canvas));
    const int failuresBefore = graticuleFailures();
    auto* view = new LevelGraticuleView(LevelGraticule{tenBitCodeAxis(), false}, &offScreen());
    view->setGeometry(0, 0, canvas.width, canvas.height);
    const QImage image = renderedAt(*view, canvas.scale);
    const double plotHeight = canvas.height - 12;
    // The middle of the plot, which begins 30 points in: 165 for a width of 300, or pixel column
    // 330 at scale 2.
    const int column = int((30 + (canvas.width - 30) / 2.0) * canvas.scale);
    const struct {
      int code;
      double level;
    } lines[] = {{940, mid}, {768, faint}, {64, mid}};
    for (const auto& line : lines) {
      SCOPED_TRACE(line.code);
      // Code 1023 lies at the top, 6 points down, and code 0 at the bottom. On a height of 200,
      // code 940 falls at 6 + 188 * (1 - 0.9189), about 21.25 points, or 42.5 pixels at scale 2.
      const double y = (6 + plotHeight * (1 - line.code / 1023.0)) * canvas.scale;
      const LineInk ink = lineInkAround(image, column, y);
      EXPECT_NEAR(ink.total, line.level * canvas.scale, 0.06 * line.level * canvas.scale);
      EXPECT_NEAR(ink.centre, y, 0.3);
      EXPECT_TRUE(ink.neutral);
    }
    keepGraticuleImage(image, nameOf("level", canvas), failuresBefore);
    delete view;
  }
}

TEST_F(ScopeGraticuleViewsTest, TheCIEDiagramShowsItsColourFieldOnceRendered) {
  // Twice the scale or twice the size takes the width from 256 to 512; both together still expect
  // 512.
  const struct {
    Canvas canvas;
    int fieldWidth;
  } cases[] = {{kCanvases[0], 256}, {kCanvases[1], 512}, {kCanvases[2], 512}, {kCanvases[3], 512}};
  for (const auto& c : cases) {
    const Canvas& canvas = c.canvas;
    SCOPED_TRACE(nameOf("cie", canvas));
    const int failuresBefore = graticuleFailures();
    widthsRendered_.clear();
    // A new field for each case, so an image rendered for an earlier canvas cannot answer for this
    // one.
    CIEColourField cache(loop_, poster(), countingRenderer());
    auto* view = new CIEGraticuleView(cache, &offScreen());
    view->setDisplayScaleOverride(canvas.scale);
    view->setGeometry(0, 0, canvas.width, canvas.height);
    const ScopeRect plot = ciePlotRect({double(canvas.width), double(canvas.height)});
    view->setGraticule(CIEGraticule{{}, std::nullopt, plot, 1, nullptr});
    view->show();
    // The graticule was handed over with a scale of 1; the view has to put its own display scale
    // in its place.
    EXPECT_EQ(view->graticule().displayScale, canvas.scale);

    const auto pixelAt = [&](const QImage& image, ScopePoint chromaticity) {
      const ScopePoint at = ciePlotPoint(plot, chromaticity);
      return image.pixelColor(int(at.x * canvas.scale), int(at.y * canvas.scale));
    };
    const ScopePoint inside{0.3, 0.45};
    // The two coordinates add up to 1.3, and no chromaticity has a sum above 1, so this point
    // stays outside the diagram's colours.
    const ScopePoint outside{0.65, 0.65};
    // Written as fractions of the plot and not through ciePlotPoint(), so an error in that mapping
    // would not move the expectation along with the drawing.
    const ScopePoint white{plot.x + 0.390875 * plot.width, plot.y + 0.6344444444444444 * plot.height};

    // Before the render: the diagram alone over black, the white point lit.
    const QImage before = renderedAt(*view, canvas.scale);
    EXPECT_EQ(pixelAt(before, inside), QColor(Qt::black));
    EXPECT_GE(before.pixelColor(int(white.x * canvas.scale), int(white.y * canvas.scale)).green(), 90);
    // Three points to the left and below it is still black: the light is a small mark, not a
    // filled area.
    EXPECT_EQ(before.pixelColor(int((white.x - 3) * canvas.scale), int((white.y + 3) * canvas.scale)),
              QColor(Qt::black));

    loop_.runUntilIdle();
    // Exactly one entry: setting the scale, size and graticule before show() must not cost further
    // renders.
    EXPECT_EQ(widthsRendered_, std::vector<int>{c.fieldWidth});
    ASSERT_NE(view->colourField(), nullptr);
    const QImage after = renderedAt(*view, canvas.scale);
    const auto rgb = color::VideoScopeCIE::displayColor(inside.x, inside.y);
    const QColor field = pixelAt(after, inside);
    // A full component of 1.0 should read 102, which is 40 % of 255: the field lies dimmed over
    // the black.
    EXPECT_NEAR(field.red(), 102 * rgb[0], 4);
    EXPECT_NEAR(field.green(), 102 * rgb[1], 4);
    EXPECT_NEAR(field.blue(), 102 * rgb[2], 4);
    EXPECT_EQ(pixelAt(after, outside), QColor(Qt::black));
    keepGraticuleImage(after, nameOf("cie", canvas), failuresBefore);
    delete view;
  }
}

TEST_F(ScopeGraticuleViewsTest, TheCIEViewAsksAgainOnlyForANewKeyAndKeepsItsImageMeanwhile) {
  CIEColourField cache(loop_, poster(), countingRenderer());
  auto* view = new CIEGraticuleView(cache, &offScreen());
  view->setDisplayScaleOverride(1);
  view->setGeometry(0, 0, 300, 200);
  // Not shown yet: nothing is asked for.
  view->hide();
  // The plot is 100 points wide, for which the widths expected below are 128 at scale 1 and 256 at
  // scale 2.
  view->setGraticule(CIEGraticule{{}, std::nullopt, {40, 10, 100, 112.5}, 1, nullptr});
  loop_.runUntilIdle();
  EXPECT_TRUE(widthsRendered_.empty());
  view->show();
  loop_.runUntilIdle();
  const CIEColourField::Image first = view->colourField();
  ASSERT_NE(first, nullptr);

  // Twice the scale: another width; the first image stays until it arrives.
  view->setDisplayScaleOverride(2);
  // The loop has not run since the scale changed, so the new image cannot be there yet and the old
  // one must not be dropped.
  EXPECT_EQ(view->colourField(), first);
  loop_.runUntilIdle();
  EXPECT_EQ(widthsRendered_, (std::vector<int>{128, 256}));
  EXPECT_NE(view->colourField(), first);

  // The same key again costs nothing; hidden and shown again, one hop.
  view->setGraticule(CIEGraticule{{}, std::nullopt, {40, 10, 100, 112.5}, 1, nullptr});
  view->hide();
  view->show();
  loop_.runUntilIdle();
  EXPECT_EQ(widthsRendered_.size(), 2u);
  delete view;
}

TEST_F(ScopeGraticuleViewsTest, ADrawingIsBuiltAgainOnlyForANewValueOrSize) {
  auto* view = new LevelGraticuleView(LevelGraticule{tenBitCodeAxis(), false}, &offScreen());
  view->setGeometry(0, 0, 300, 200);
  renderedAt(*view, 1);
  renderedAt(*view, 1);
  EXPECT_EQ(view->drawingCount(), 1u);
  // An equal value built afresh: the view has to compare contents, not take every call as a
  // change.
  view->setGraticule(LevelGraticule{tenBitCodeAxis(), false});
  renderedAt(*view, 1);
  EXPECT_EQ(view->drawingCount(), 1u);
  // Only the flag differs from the value before, and that alone must lead to a new drawing.
  view->setGraticule(LevelGraticule{tenBitCodeAxis(), true});
  renderedAt(*view, 1);
  EXPECT_EQ(view->drawingCount(), 2u);
  view->resize(310, 200);
  renderedAt(*view, 1);
  EXPECT_EQ(view->drawingCount(), 3u);
}

TEST_F(ScopeGraticuleViewsTest, EveryKindDrawsAndLetsClicksThroughToTheTile) {
  CIEColourField cache(loop_, poster(), countingRenderer());
  // The views become children of the tile and cover it, so a press reaches the tile only if every
  // one of them lets it through.
  auto* tile = new PressTarget(&backdrop());
  tile->setGeometry(0, 0, 300, 200);
  color::VideoScopeHistogram histogram;
  histogram.luma = histogram.red = std::vector<float>(64, 0.5f);
  auto* cie = new CIEGraticuleView(cache, tile);
  cie->setGraticule(CIEGraticule{{color::VideoScopeGamut::rec2020}, std::nullopt, ciePlotRect({300, 200}), 1,
                                 nullptr});
  const std::vector<QWidget*> views{new LevelGraticuleView(LevelGraticule{tenBitCodeAxis(), true}, tile),
                                    new HistogramGraticuleView(HistogramGraticule{tenBitCodeAxis()}, tile),
                                    new HistogramTraceView(HistogramTrace{histogram}, tile),
                                    new DiamondGraticuleView(DiamondGraticule{}, tile),
                                    new VectorGraticuleView(VectorGraticule{{0.2126, 0.0722}}, tile), cie};
  for (QWidget* view : views) {
    view->setGeometry(0, 0, 300, 200);
    EXPECT_TRUE(view->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QImage image = renderedAt(*view, 1);
    // Counts pixels clearly brighter than the black ground; more than 100 shows that the kind drew
    // something, whatever its shape.
    int lit = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) lit += qGreen(image.pixel(x, y)) > 20 ? 1 : 0;
    }
    EXPECT_GT(lit, 100) << view->metaObject()->className();
  }
  backdrop().resize(300, 200);
  // Shown as a real window here, for the click needs an exposed one. Children that were not hidden
  // explicitly are shown with it, so the views do lie over the tile.
  backdrop().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kClickTimeoutMs));
  EXPECT_EQ(backdrop().childAt(150, 100), tile);
  // Sent to the window and not to the tile, so that Qt's own search for the widget under the
  // pointer is part of the test.
  QTest::mouseClick(backdrop().windowHandle(), Qt::LeftButton, {}, QPoint(150, 100));
  EXPECT_EQ(tile->presses, 1);
}

}  // namespace
}  // namespace qel::app
