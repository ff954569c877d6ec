// The drawing canvas and toolbar. The renderer is probed on small images
// without a window; the widgets run under Xvfb in a stand-in host: a plain
// picture widget (a fixed 16:9 test image letterboxed in black) with the
// canvas over it and the toolbar at its top trailing corner, fed through
// the window's bridge by the view model's real drawing sync service in a
// loopback room where a peer draws too.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <memory>
#include <string>
#include <vector>

#include "app/call_room_fixture.hpp"
#include "app/conference/drawing_view_state.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/drawing_canvas_layer.hpp"
#include "app/widgets/conference/drawing_canvas_view.hpp"
#include "app/widgets/conference/drawing_stroke_renderer.hpp"
#include "app/widgets/conference/drawing_toolbar.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app::drawing_canvas_test {
namespace {

using conference::DrawingTool;
using conference::NormalizedPoint;
using conference::StrokeColor;
using conference::StrokeData;
using namespace std::chrono_literals;

// Each stroke made here has the id "S", so a list built from several of them repeats the id; the
// tests tell strokes apart by tool, colour and position. The author defaults to "peer", while the
// canvas under test draws as "me". Points are fractions of the picture, from 0 to 1, with a third
// value of 1 throughout these tests.
StrokeData makeStroke(DrawingTool tool, std::vector<NormalizedPoint> points, StrokeColor color = StrokeColor::red,
                      float width = 4, std::string author = "peer") {
  return {.id = "S",
          .authorId = std::move(author),
          .points = std::move(points),
          .color = color,
          .width = width,
          .tool = tool};
}

int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

QImage blankImage(QSize size) {
  // A QImage built from a size has undefined pixels, so without the fill below the alpha checks
  // would read leftover memory.
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Looks at alpha alone. That is enough for the premultiplied images made here, where a pixel of
// alpha 0 shows no colour.
bool isBlank(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) return false;
    }
  }
  return true;
}

// Writes a PNG into a ui-output folder beside the test program, for a person to look at. The
// results of mkpath and save are not checked, so no test depends on the picture being written.
void saveScreenshot(const QImage& image, const std::string& name) {
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  image.save(folder + "/" + QString::fromStdString(name) + ".png");
}

// ---- The renderer on small images -------------------------------------------

TEST(DrawingStrokeRendererTest, OnePointPenIsADotOfItsWidth) {
  QImage image = blankImage({40, 40});
  QPainter painter(&image);
  // The point 0.5 of a 40-pixel rectangle lands at 20, and a width of 10 at scale 1 gives a dot of
  // radius 5. The probes below lie 3 pixels from the centre (inside), then 6 and 7 pixels away
  // (outside).
  drawStroke(painter, makeStroke(DrawingTool::pen, {{0.5F, 0.5F, 1}}, StrokeColor::red, 10), QRectF(0, 0, 40, 40), 1);
  painter.end();
  EXPECT_EQ(image.pixelColor(20, 20), QColor(255, 0, 0));
  EXPECT_GT(alphaAt(image, 23, 20), 200) << "inside the radius of 5";
  EXPECT_EQ(alphaAt(image, 26, 20), 0) << "outside it";
  EXPECT_EQ(alphaAt(image, 20, 13), 0);
}

TEST(DrawingStrokeRendererTest, NothingIsDrawnAtZeroOpacityOrWithoutAPictureOrPoints) {
  const StrokeData line = makeStroke(DrawingTool::pen, {{0.1F, 0.1F, 1}, {0.9F, 0.9F, 1}});
  // Each case spoils one input and keeps the rest drawable, so a mark on the image points at that
  // input alone. The NaN cases matter because comparisons such as "opacity <= 0" are false for NaN
  // and would let it through.
  const struct {
    const char* name;
    StrokeData stroke;
    QRectF rect;
    double opacity;
  } cases[] = {
      {"zero opacity", line, QRectF(0, 0, 20, 20), 0},
      {"negative opacity", line, QRectF(0, 0, 20, 20), -1},
      {"NaN opacity", line, QRectF(0, 0, 20, 20), std::nan("")},
      {"empty rectangle", line, QRectF(5, 5, 0, 10), 1},
      {"no points", makeStroke(DrawingTool::pen, {}), QRectF(0, 0, 20, 20), 1},
      {"one-point line", makeStroke(DrawingTool::line, {{0.5F, 0.5F, 1}}), QRectF(0, 0, 20, 20), 1},
      {"NaN width laser", makeStroke(DrawingTool::laser, {{0.1F, 0.1F, 1}, {0.9F, 0.9F, 1}}, StrokeColor::red, NAN),
       QRectF(0, 0, 20, 20), 1},
      {"zero width pen", makeStroke(DrawingTool::pen, {{0.1F, 0.1F, 1}, {0.9F, 0.9F, 1}}, StrokeColor::red, 0),
       QRectF(0, 0, 20, 20), 1},
  };
  for (const auto& c : cases) {
    // A new image for each case keeps a mark left by one from failing the next.
    QImage image = blankImage({20, 20});
    QPainter painter(&image);
    drawStroke(painter, c.stroke, c.rect, c.opacity);
    painter.end();
    EXPECT_TRUE(isBlank(image)) << c.name;
  }
  // A layer without width has no picture to draw into: the result is a null image even though a
  // local stroke is handed over as the last argument.
  DrawingCanvasLayer layer;
  EXPECT_TRUE(layer.render({0, 10}, 16.0 / 9.0, DrawingViewState{}, {}, line).isNull());
}

TEST(DrawingStrokeRendererTest, TheEraserClearsEarlierStrokesOnlyAndNeverThePicture) {
  // A horizontal pen line and a vertical eraser crossing it at (30, 30),
  // on a layer composed over a blue picture.
  const StrokeData pen = makeStroke(DrawingTool::pen, {{0.1F, 0.5F, 1}, {0.9F, 0.5F, 1}});
  // At 60 by 60 the pen runs along y = 30 from x = 6 to 54 and the eraser down x = 30 from y = 6
  // to 54. The probe at (12, 30) is on the pen, 18 pixels from the eraser; the one at (30, 10) is
  // under the eraser, 20 pixels from the pen.
  const StrokeData eraser = makeStroke(DrawingTool::eraser, {{0.5F, 0.1F, 1}, {0.5F, 0.9F, 1}}, StrokeColor::red, 2);
  // Renders the strokes into the layer's own image first and lays the result over the blue picture
  // afterwards. The eraser therefore only takes pixels from the layer, and blue shows through the
  // gap it leaves.
  const auto composed = [](std::vector<StrokeData> strokes) {
    DrawingViewState state;
    state.strokes = std::make_shared<const std::vector<StrokeData>>(std::move(strokes));
    DrawingCanvasLayer layer;
    QImage picture(60, 60, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::blue);
    QPainter painter(&picture);
    painter.drawImage(0, 0, layer.render({60, 60}, 1, state, {}, std::nullopt));
    return picture;
  };
  const QImage erased = composed({pen, eraser});
  EXPECT_EQ(erased.pixelColor(30, 30), QColor(Qt::blue)) << "the pen is gone where the eraser passed";
  EXPECT_EQ(erased.pixelColor(12, 30), QColor(Qt::red)) << "and stays elsewhere";
  EXPECT_EQ(erased.pixelColor(30, 10), QColor(Qt::blue)) << "the picture under the eraser is untouched";

  // The same two strokes in the other order. List order is drawing order, so the eraser runs over
  // an empty layer and the later pen is left uncut.
  const QImage redrawn = composed({eraser, pen});
  EXPECT_EQ(redrawn.pixelColor(30, 30), QColor(Qt::red)) << "a pen after the eraser is drawn whole";
}

// Guards whatever a layer keeps between frames: after each step one long-lived layer must give
// pixel for pixel what a new layer gives for the same state.
TEST(DrawingStrokeRendererTest, AReusedLayerMatchesAFreshOneThroughCommitsUndosAndResizes) {
  const StrokeData pen = makeStroke(DrawingTool::pen, {{0.1F, 0.5F, 1}, {0.9F, 0.5F, 1}});
  const StrokeData eraser = makeStroke(DrawingTool::eraser, {{0.5F, 0.1F, 1}, {0.5F, 0.9F, 1}}, StrokeColor::red, 2);
  const StrokeData circle = makeStroke(DrawingTool::circle, {{0.2F, 0.2F, 1}, {0.8F, 0.8F, 1}}, StrokeColor::blue, 3);
  const auto list = [](std::vector<StrokeData> strokes) {
    return std::make_shared<const std::vector<StrokeData>>(std::move(strokes));
  };
  // Held in a variable so that the first two steps pass the very same list object. The other steps
  // build new lists, including the resize, whose strokes equal those of the step before.
  const auto penOnly = list({pen});
  const struct {
    const char* name;
    DrawingViewState::Strokes strokes;
    QSize size;
  } steps[] = {
      {"first stroke", penOnly, {60, 60}},
      {"the same list again", penOnly, {60, 60}},
      {"an eraser committed", list({pen, eraser}), {60, 60}},
      {"a circle committed", list({pen, eraser, circle}), {60, 60}},
      {"the eraser undone", list({pen, circle}), {60, 60}},
      {"resized", list({pen, circle}), {40, 70}},
      {"cleared", list({}), {40, 70}},
  };
  DrawingCanvasLayer reused;
  bool first = true;
  for (const auto& step : steps) {
    DrawingViewState state;
    state.strokes = step.strokes;
    // An eraser in progress on the first frame only: what it clears comes
    // back on the next.
    if (first) {
      // This eraser runs down x = 0.3, which is x = 18, and crosses the pen at y = 30. The second
      // step has the same strokes without it, so a layer that had kept the erased pixels would
      // show a gap there and differ from the fresh one.
      state.inProgress = std::make_shared<const std::vector<DrawingProgressMark>>(
          1, DrawingProgressMark{makeStroke(DrawingTool::eraser, {{0.3F, 0.1F, 1}, {0.3F, 0.9F, 1}}), std::nullopt});
    }
    first = false;
    DrawingCanvasLayer fresh;
    // The fresh layer sees only this one frame and so has no history to go wrong. The copy gives
    // the expected image pixels of its own, independent of the layer.
    const QImage expected = fresh.render(step.size, 1, state, {}, std::nullopt).copy();
    EXPECT_EQ(reused.render(step.size, 1, state, {}, std::nullopt), expected) << step.name;
  }
}

TEST(DrawingStrokeRendererTest, TheArrowHeadHasTwoOpenWings) {
  // The path has three elements: one wing's end, the tip, the other wing's end. A closed head
  // would need a further element back to the start, so the count also shows that the head is open.
  const QPainterPath head = arrowHeadPath({10, 50}, {90, 50}, 2);
  ASSERT_EQ(head.elementCount(), 3);
  const double length = 10;  // max(4 · 2, 10)
  // Each wing leans π/7, about 25.7 degrees, away from the shaft. With length 10 the wings end
  // near (80.99, 54.34) and (80.99, 45.66), 9.01 back from the tip and 4.34 to either side.
  const double spread = std::numbers::pi / 7;
  EXPECT_NEAR(head.elementAt(0).x, 90 - length * std::cos(spread), 1e-9);
  EXPECT_NEAR(head.elementAt(0).y, 50 + length * std::sin(spread), 1e-9);
  EXPECT_EQ(QPointF(head.elementAt(1)), QPointF(90, 50));
  EXPECT_NEAR(head.elementAt(2).y, 50 - length * std::sin(spread), 1e-9);
  // A shaft pointing down the y axis: the middle element is still the end point, whatever the
  // direction.
  EXPECT_EQ(arrowHeadPath({0, 0}, {0, 100}, 5).elementAt(1).y, 100);

  QImage image = blankImage({100, 100});
  QPainter painter(&image);
  drawStroke(painter, makeStroke(DrawingTool::arrow, {{0.1F, 0.5F, 1}, {0.9F, 0.5F, 1}}, StrokeColor::red, 2),
             QRectF(0, 0, 100, 100), 1);
  painter.end();
  // The middle of each wing, off the shaft.
  EXPECT_GT(alphaAt(image, 86, 48), 100);
  EXPECT_GT(alphaAt(image, 86, 52), 100);
  // Ten pixels above the shaft, past the wing's end at about 45.66.
  EXPECT_EQ(alphaAt(image, 86, 40), 0);
  EXPECT_EQ(alphaAt(image, 50, 45), 0) << "the shaft has no wings elsewhere";
}

TEST(DrawingStrokeRendererTest, RemoteMarksFadeAndInProgressStrokesStayAtHalf) {
  // An arbitrary start, far enough from zero for the 100 seconds subtracted below to leave a
  // positive time.
  const platform::MonotonicClock::time_point t0{std::chrono::seconds(1000)};
  // Both points are the same, so the mark sits on the centre of the picture, where centreAlpha
  // probes it.
  const auto mark = [&](DrawingTool tool, std::optional<platform::MonotonicClock::time_point> at) {
    return DrawingProgressMark{makeStroke(tool, {{0.5F, 0.5F, 1}, {0.5F, 0.5F, 1}}), at};
  };
  // The expected values lie on a straight fade over 1.25 s: opacity = 1 - elapsed / 1250 ms, so
  // 625 ms gives 0.5. At 5 s the formula would give -3, and the result must stop at 0. A laser
  // without a time does not fade, and a pen stays at 0.5 whatever its age.
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::pointer, t0), t0), 1);
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::pointer, t0), t0 + 625ms), 0.5);
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::laser, t0), t0 + 1250ms), 0);
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::laser, t0), t0 + 5s), 0);
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::laser, std::nullopt), t0), 1);
  EXPECT_DOUBLE_EQ(DrawingCanvasLayer::markOpacity(mark(DrawingTool::pen, t0 - 100s), t0), 0.5);

  // Checks the same fade in pixels: the mark goes through a whole layer as a stroke in progress,
  // and the alpha at the centre of a 60 by 60 image is read back.
  const auto centreAlpha = [&](DrawingProgressMark shown, platform::MonotonicClock::time_point now) {
    DrawingViewState state;
    state.inProgress = std::make_shared<const std::vector<DrawingProgressMark>>(1, std::move(shown));
    DrawingCanvasLayer layer;
    return alphaAt(layer.render({60, 60}, 1, state, now, std::nullopt), 30, 30);
  };
  const int fresh = centreAlpha(mark(DrawingTool::pointer, t0), t0);
  const int half = centreAlpha(mark(DrawingTool::pointer, t0), t0 + 625ms);
  EXPECT_EQ(fresh, 255);
  EXPECT_GT(half, 90);
  EXPECT_LT(half, 200);
  EXPECT_EQ(centreAlpha(mark(DrawingTool::pointer, t0), t0 + 1250ms), 0) << "gone at 1.25 s";
  // Half opacity of 255 is 127.5, hence 128 with a tolerance of 2. The mark is 100 seconds old,
  // long past the time at which a pointer would be gone.
  EXPECT_NEAR(centreAlpha(mark(DrawingTool::pen, t0 - 100s), t0), 128, 2) << "a pen in progress never fades";
}

TEST(DrawingStrokeRendererTest, TheLaserAndPointerGlowBeyondTheirStroke) {
  QImage image = blankImage({80, 80});
  QPainter painter(&image);
  drawStroke(painter, makeStroke(DrawingTool::laser, {{0.1F, 0.5F, 1}, {0.9F, 0.5F, 1}}, StrokeColor::green, 2),
             QRectF(0, 0, 80, 80), 1);
  painter.end();
  // The line lies at y = 40 and half of its width of 3 is 1.5. Row 44 is beyond that, so alpha
  // there comes from the glow and must be partial; row 70 is out of the glow's reach.
  EXPECT_EQ(image.pixelColor(40, 40), QColor(Qt::green)) << "the stroke itself is 3 wide";
  EXPECT_GT(alphaAt(image, 40, 44), 0) << "its glow reaches beyond";
  EXPECT_LT(alphaAt(image, 40, 44), 255);
  EXPECT_EQ(alphaAt(image, 40, 70), 0);

  // A glow far beyond any screen is left out rather than allocated.
  QImage small = blankImage({20, 20});
  QPainter huge(&small);
  // Two ways to an enormous glow: a picture 2e12 pixels wide, and a width of 1e9 on a small
  // picture. No pixels are checked; the test passes when both calls return without exhausting
  // memory or crashing.
  drawStroke(huge, makeStroke(DrawingTool::laser, {{0, 0.5F, 1}, {1, 0.5F, 1}}, StrokeColor::green, 64),
             QRectF(-1e12, -1e12, 2e12, 2e12), 1);
  drawStroke(huge, makeStroke(DrawingTool::pointer, {{0.5F, 0.5F, 1}, {0.5F, 0.5F, 1}}, StrokeColor::green, 1e9F),
             QRectF(0, 0, 20, 20), 1);
}

// ---- The widgets in a stand-in host -----------------------------------------

// A plain picture in place of the video view: a 16:9 test image (colour
// bars) letterboxed in black, counting the presses that reach it.
class PictureStandIn final : public QWidget {
 public:
  explicit PictureStandIn(QWidget* parent) : QWidget(parent) {}
  // Stays at 0 as long as the canvas above takes the clicks, which is how the tests tell whether a
  // press passed through.
  int presses = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // The same videoRect function places the points made by at(), so the bars and the simulated
    // mouse agree on where the picture is. For 720 by 480 it is 720 by 405, starting at y = 37.5.
    const CanvasRect picture = videoRect({static_cast<double>(width()), static_cast<double>(height())}, 16.0 / 9.0);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    const double bar = picture.width / 7;
    for (int i = 0; i < 7; ++i) {
      // A bar is 720 / 7, about 102.86 pixels, wide. The extra pixel makes neighbours overlap, so
      // no black seam shows at the fractional edges, and the darker shade lets a full-strength
      // stroke of the same colour stand out.
      painter.fillRect(QRectF(picture.x + i * bar, picture.y, bar + 1, picture.height), bars[i].darker(160));
    }
  }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Joins two ends of one loopback call. Mouse events on the host reach the canvas, which reports
// through the intents to the player's sync service attached to room_; peer_ receives the strokes
// through peerRoom_. Snapshots travel back through bridge_ into the canvas. Everything runs on
// loop_, so a test must call settle() and, for traffic between the rooms, calls_.runCallAll()
// before it looks at results.
class DrawingCanvasWidgetTest : public ui::test::UiTest {
 protected:
  static constexpr QSize kHostSize{720, 480};

  void SetUp() override {
    UiTest::SetUp();
    // Set before the first join, so that both rooms are made with the executor the tests drive.
    calls_.executor = loop_;
    room_ = calls_.joinCall("me");
    peerRoom_ = calls_.joinCall("peer");
    player_.drawingSyncService().attach(room_);
    peer_->attach(peerRoom_);
    settle();
  }
  void TearDown() override {
    // The widgets go first, because they hold bindings to the fixture's fields and a reference to
    // the player's intents. The services then detach, and the loop runs once more so that work
    // posted by detaching finishes while its objects still exist.
    host_.reset();
    peer_->detach();
    player_.drawingSyncService().detach();
    loop_->runUntilIdle();
    UiTest::TearDown();
  }

  // Runs the loop and the GUI's events until both are idle, without
  // moving virtual time.
  void settle() {
    // Work on the loop can queue GUI events, and those can post to the loop again, so the two take
    // turns. Four rounds are a fixed bound: a longer chain needs another settle().
    for (int i = 0; i < 4; ++i) {
      loop_->runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  // The host keeps the colour, width and tool the main window keeps.
  void open(bool editable, bool canClear = false, bool withDismiss = true) {
    host_ = std::make_unique<QWidget>();
    host_->setFixedSize(kHostSize);
    // Siblings created later lie on top: picture, then canvas, then toolbar. The host owns all
    // three, and the raw pointers are valid only until host_ is reset.
    picture_ = new PictureStandIn(host_.get());
    picture_->setGeometry(QRect(QPoint(0, 0), kHostSize));
    // The bindings refer to the fixture's fields, so the canvas and the toolbar share one colour,
    // width and tool, and a test can read or change them directly.
    canvas_ = new DrawingCanvasView(intents_.drawing(), "me", ui::Binding<StrokeColor>::to(color_),
                                    ui::Binding<float>::to(width_), ui::Binding<DrawingTool>::to(tool_),
                                    ui::Binding<ui::PlaneRect>::to(toolbarFrame_), 16.0 / 9.0, editable, host_.get());
    canvas_->setGeometry(picture_->geometry());
    // Without editing there is no toolbar, and toolbar_ stays null; tests that open(false) must
    // not touch it.
    if (editable) {
      toolbar_ = new DrawingToolbar(
          ui::Binding<StrokeColor>::to(color_), ui::Binding<float>::to(width_), ui::Binding<DrawingTool>::to(tool_),
          canClear, [this] { ++clears_; }, [this] { ++undos_; },
          withDismiss ? std::function<void()>([this] { ++dismissals_; }) : std::function<void()>(), host_.get());
      const QSize size = toolbar_->sizeHint();
      toolbar_->setGeometry(kHostSize.width() - size.width(), 12, size.width(), size.height());
      const QRect frame = toolbar_->geometry();
      // The canvas knows the toolbar only by this rectangle, so it is filled in after the toolbar
      // has its final geometry. The host and the canvas share an origin, so no conversion is
      // needed.
      toolbarFrame_ = {static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                       static_cast<double>(frame.width()), static_cast<double>(frame.height())};
      // The toolbar writes the new choice into the shared fields; this signal is what tells the
      // canvas to react, for example by dropping a stroke in progress.
      QObject::connect(toolbar_, &DrawingToolbar::selectionChanged, canvas_, [this] { canvas_->toolChanged(); });
    }
    // With the canvas as context object, Qt ends the connection when the canvas is destroyed, so a
    // late snapshot cannot reach a dead widget.
    QObject::connect(&bridge_, &UiStateBridge::changed, canvas_, [this] {
      if (bridge_.latest()) canvas_->apply(bridge_.latest()->drawing);
    });
    // A snapshot may already have arrived during SetUp, before the connection above existed.
    // Applying it here spares the canvas from waiting for the next change.
    if (bridge_.latest()) canvas_->apply(bridge_.latest()->drawing);
    host_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    settle();
  }

  // The native window exists only once the host has been shown, so this is for use after open().
  // Events sent to the window, rather than to one widget, let Qt choose the receiver under the
  // mouse.
  QWindow* window() const { return host_->windowHandle(); }
  // A canvas point of the picture in normalised coordinates.
  static QPoint at(double x, double y) {
    const CanvasRect picture = videoRect({720, 480}, 16.0 / 9.0);
    // For example at(0.5, 0.5) is x = 360 and y = 37.5 + 202.5 = 240. Fractions of a pixel are cut
    // off, which moves a point by less than 1/405 of the height and stays within the 0.01 the
    // tests allow.
    return QPoint(static_cast<int>(picture.x + x * picture.width), static_cast<int>(picture.y + y * picture.height));
  }
  // Needs at least one point. The mouse is also moved to the first point after the press there.
  // The first settle() hands the drag to the local service, runCallAll() carries it across the
  // call, and the second lets both ends deal with what arrived.
  void dragThrough(const std::vector<QPoint>& points) {
    QTest::mousePress(window(), Qt::LeftButton, {}, points.front());
    for (const QPoint& point : points) QTest::mouseMove(window(), point);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, points.back());
    settle();
    calls_.runCallAll();
    settle();
  }

  // Draws what the peer would see, from the peer's own service and with nobody hidden. No local
  // stroke is passed, so the image holds only what reached the peer.
  QImage peerView(QSize size) {
    conference::EditorialHiddenSenders nobodyHidden;
    DrawingViewStateSource source(*peer_, nobodyHidden, loop_->clocks());
    DrawingCanvasLayer layer;
    return layer.render(size, 16.0 / 9.0, source.snapshot(false), loop_->clocks().monotonicNow(), std::nullopt);
  }

  // Shared by the player, the rooms and the peer: work waits until a test runs the loop, and
  // virtual time moves only through advance(). Members are built in order of declaration, so this
  // must stay ahead of player_ and peer_, which are constructed from it.
  std::shared_ptr<platform::ManualExecutor> loop_ = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  // Declared before player_, whose constructor takes this bridge's sink.
  UiStateBridge bridge_;
  test::PlayerModelHarness player_{test::manualPlayerRuntime(loop_, defaults_), "https://service.test", defaults_,
                                   bridge_.sink()};
  const PlayerIntents& intents_ = player_.intents();
  test::CallRoomFixture calls_;
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<platform::room::Room> peerRoom_;
  std::shared_ptr<conference::DrawingSyncService> peer_ =
      conference::DrawingSyncService::create(*loop_, conference::EditorialInboundAdmission::create());

  StrokeColor color_ = StrokeColor::red;
  float width_ = 3;
  DrawingTool tool_ = DrawingTool::pen;
  ui::PlaneRect toolbarFrame_;
  // Declared after the fields its widgets are bound to, so that even without TearDown it would be
  // destroyed before them.
  std::unique_ptr<QWidget> host_;
  PictureStandIn* picture_ = nullptr;
  DrawingCanvasView* canvas_ = nullptr;
  DrawingToolbar* toolbar_ = nullptr;
  int clears_ = 0;
  int undos_ = 0;
  int dismissals_ = 0;
};

TEST_F(DrawingCanvasWidgetTest, ADragOverTheLetterboxedPictureCommitsItsPointsAndThePeerShowsThem) {
  open(true);
  dragThrough({at(0.2, 0.5), at(0.35, 0.5), at(0.5, 0.5)});
  // Three mouse positions in one drag make a single stroke.
  ASSERT_EQ(peer_->strokes().value().size(), 1U);
  const StrokeData& stroke = peer_->strokes().value().front();
  EXPECT_EQ(stroke.authorId, "me");
  EXPECT_EQ(stroke.tool, DrawingTool::pen);
  EXPECT_EQ(stroke.color, StrokeColor::red);
  EXPECT_EQ(stroke.width, 3);
  ASSERT_GE(stroke.points.size(), 2U);
  EXPECT_NEAR(stroke.points.front().x, 0.2, 0.01);
  EXPECT_NEAR(stroke.points.front().y, 0.5, 0.01);
  EXPECT_NEAR(stroke.points.back().x, 0.5, 0.01);
  // The length of a UUID in text form, 32 hex digits and 4 hyphens; the next check requires its
  // letters to be upper case.
  EXPECT_EQ(stroke.id.size(), 36U);
  EXPECT_EQ(stroke.id, QString::fromStdString(stroke.id).toUpper().toStdString());

  // The peer's own canvas, half the size, shows it where it belongs.
  const QImage peerCanvas = peerView({240, 240});  // picture from y = 52.5 to 187.5
  // Column 84 is 0.35 of 240, the middle of the stroke, and row 120 is 52.5 + 0.5 * 135. Row 100,
  // 20 pixels higher, must be empty.
  EXPECT_GT(alphaAt(peerCanvas, 84, 120), 200);
  EXPECT_EQ(alphaAt(peerCanvas, 84, 100), 0);
  // And it comes back to this canvas once the room has taken it.
  ASSERT_TRUE(bridge_.latest());
  EXPECT_EQ(bridge_.latest()->drawing.strokes->size(), 1U);
}

TEST_F(DrawingCanvasWidgetTest, SnapshotsArrivingMidDragLeaveItGoingAndAToolChangeDropsIt) {
  open(true);
  QTest::mousePress(window(), Qt::LeftButton, {}, at(0.2, 0.5));
  QTest::mouseMove(window(), at(0.3, 0.5));
  settle();  // the progress's snapshot comes back and sets the same flags again
  // Both setters repeat the values already in force, which must not count as a change and end the
  // drag.
  canvas_->setEditable(true);
  canvas_->setVideoAspectRatio(16.0 / 9.0);
  QTest::mouseMove(window(), at(0.4, 0.5));
  QTest::mouseRelease(window(), Qt::LeftButton, {}, at(0.4, 0.5));
  settle();
  calls_.runCallAll();
  ASSERT_EQ(peer_->strokes().value().size(), 1U);
  // One point from the press and one from each of the two moves. The release at the last position
  // adds no fourth, and a restarted drag would have fewer.
  EXPECT_EQ(peer_->strokes().value().front().points.size(), 3U);

  QTest::mousePress(window(), Qt::LeftButton, {}, at(0.2, 0.7));
  QTest::mouseMove(window(), at(0.3, 0.7));
  // Sent straight to the button while the left button is still down on the canvas. It runs through
  // selectionChanged to toolChanged(), which empties the current points.
  QTest::mouseClick(&toolbar_->toolButton(DrawingTool::eraser), Qt::LeftButton);
  EXPECT_TRUE(canvas_->input().currentPoints().empty()) << "the tool change dropped the stroke";
  QTest::mouseRelease(window(), Qt::LeftButton, {}, at(0.3, 0.7));
  settle();
  calls_.runCallAll();
  // Still the stroke of the first drag: the release after the tool change had nothing to commit.
  EXPECT_EQ(peer_->strokes().value().size(), 1U);
}

TEST_F(DrawingCanvasWidgetTest, DragsBegunOnTheBarOrTheToolbarNeverDraw) {
  open(true);
  const QPoint onBar(200, 20);  // the picture begins at y = 37.5
  // The later points are well inside the picture, so what decides is where the press landed.
  // Moving onto the picture afterwards does not start a stroke.
  dragThrough({onBar, at(0.3, 0.5), at(0.5, 0.6)});
  const QPoint onToolbarPadding = toolbar_->geometry().topLeft() + QPoint(3, 3);
  dragThrough({onToolbarPadding, at(0.3, 0.5), at(0.5, 0.6)});
  EXPECT_TRUE(peer_->strokes().value().empty());
  EXPECT_TRUE(player_.drawingSyncService().strokes().value().empty());
  // Although they draw nothing, these presses are not passed down to the picture either.
  EXPECT_EQ(picture_->presses, 0);
}

TEST_F(DrawingCanvasWidgetTest, ClicksPassThroughWhileTheCanvasIsNotEditable) {
  open(false);
  QTest::mouseClick(window(), Qt::LeftButton, {}, at(0.5, 0.5));
  settle();
  EXPECT_EQ(picture_->presses, 1);
  // The switch takes effect on the living canvas; the count staying at 1 shows that the second
  // click was taken before it reached the picture.
  canvas_->setEditable(true);
  QTest::mouseClick(window(), Qt::LeftButton, {}, at(0.5, 0.5));
  settle();
  EXPECT_EQ(picture_->presses, 1) << "the editable canvas takes the click";
}

TEST_F(DrawingCanvasWidgetTest, TheFadeTimerRunsOnlyWhileARemoteLaserIsShown) {
  open(false);
  EXPECT_FALSE(canvas_->fadeTimer().isActive());
  // Posted rather than called directly, so that the service runs on its own executor like other
  // work on the loop.
  loop_->post([this] { peer_->sendDrawProgress(makeStroke(DrawingTool::pen, {{0.1F, 0.1F, 1}, {0.2F, 0.2F, 1}})); });
  settle();
  ASSERT_EQ(bridge_.latest()->drawing.inProgress->size(), 1U);
  EXPECT_FALSE(canvas_->fadeTimer().isActive()) << "a pen in progress does not fade";

  loop_->advance(1s);
  loop_->post([this] { peer_->sendDrawProgress(makeStroke(DrawingTool::laser, {{0.1F, 0.1F, 1}, {0.4F, 0.4F, 1}})); });
  settle();
  EXPECT_TRUE(canvas_->fadeTimer().isActive());

  // 1300 ms is just past the 1.25 s fade of a laser. The mark leaves the snapshot, and with
  // nothing left that fades the canvas stops its timer.
  loop_->advance(1300ms);
  settle();
  EXPECT_TRUE(bridge_.latest()->drawing.inProgress->empty());
  EXPECT_FALSE(canvas_->fadeTimer().isActive());
}

TEST_F(DrawingCanvasWidgetTest, TheErrorBannerShowsTheTextPlain) {
  open(false);
  // Starts from the current snapshot so that only the error differs, and hands it to the canvas
  // directly, without a real failure in the service.
  DrawingViewState state = bridge_.latest()->drawing;
  state.lastError = "Drawing update failed: <b>boom</b>";
  canvas_->apply(state);
  EXPECT_TRUE(canvas_->errorBanner().isVisible());
  // In rich text the tags would vanish and the word turn bold; as plain text they appear exactly
  // as received.
  EXPECT_EQ(canvas_->errorBanner().textFormat(), Qt::PlainText);
  EXPECT_EQ(canvas_->errorBanner().text(), "Drawing update failed: <b>boom</b>");
  EXPECT_NEAR(canvas_->errorBanner().geometry().center().x(), kHostSize.width() / 2, 1);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge: 472,
  // which leaves 8 pixels below the banner in a host 480 high.
  EXPECT_EQ(canvas_->errorBanner().geometry().bottom() + 1, kHostSize.height() - 8);
  state.lastError.reset();
  canvas_->apply(state);
  EXPECT_FALSE(canvas_->errorBanner().isVisible());
}

TEST_F(DrawingCanvasWidgetTest, ToolbarButtonsSwatchesAndSlider) {
  open(true);
  QTest::mouseClick(&toolbar_->toolButton(DrawingTool::arrow), Qt::LeftButton);
  EXPECT_EQ(tool_, DrawingTool::arrow);
  QTest::mouseClick(&toolbar_->toolButton(DrawingTool::pointer), Qt::LeftButton);
  EXPECT_EQ(tool_, DrawingTool::pointer);

  // Alpha is not compared for the ring; a tap makes the colour opaque.
  color_ = StrokeColor{1, 0, 0, 0.5F};
  // Red at half alpha still rings the red swatch, as only red, green and blue are compared. The
  // tap on swatch 0 further down then replaces the 0.5 with full alpha.
  EXPECT_TRUE(DrawingToolbar::swatchIsSelected(StrokeColor::red, color_));
  EXPECT_FALSE(DrawingToolbar::swatchIsSelected(StrokeColor::yellow, color_));
  QTest::mouseClick(&toolbar_->swatch(4), Qt::LeftButton);
  EXPECT_EQ(color_, StrokeColor::yellow);
  color_ = StrokeColor{1, 0, 0, 0.5F};
  QTest::mouseClick(&toolbar_->swatch(0), Qt::LeftButton);
  EXPECT_EQ(color_, StrokeColor::red);

  QSlider& slider = toolbar_->widthSlider();
  EXPECT_EQ(slider.width(), 80);
  EXPECT_EQ(slider.value(), 3);
  slider.setFocus();
  // The keys go from the starting width 3 one step up to 4, then to the maximum of 20, then one
  // page down to 19. Qt's default page step is 10, so the toolbar must set it to 1 for the last
  // result.
  QTest::keyClick(&slider, Qt::Key_Right);
  EXPECT_EQ(width_, 4);
  QTest::keyClick(&slider, Qt::Key_End);
  EXPECT_EQ(width_, 20);
  QTest::keyClick(&slider, Qt::Key_PageDown);
  EXPECT_EQ(width_, 19) << "whole steps only";
  width_ = 7.6F;
  // A field changed from outside does not move the slider by itself; refresh() reads the binding
  // again. The slider holds whole numbers, so 7.6 shows as 8.
  toolbar_->refresh();
  EXPECT_EQ(slider.value(), 8);

  QTest::mouseClick(&toolbar_->undoButton(), Qt::LeftButton);
  EXPECT_EQ(undos_, 1);
  EXPECT_FALSE(toolbar_->clearButton().isVisible()) << "no clear without the right to clear";
  ASSERT_NE(toolbar_->dismissButton(), nullptr);
  QTest::mouseClick(toolbar_->dismissButton(), Qt::LeftButton);
  EXPECT_EQ(dismissals_, 1);
}

TEST_F(DrawingCanvasWidgetTest, TheStripEndsWithUndoWithoutClearOrDismiss) {
  open(true, false, false);
  const auto items = toolbar_->shownItems();
  // The 7 are the tool buttons: the eight tools listed below without the line. The sum is 17
  // items, with undo as the last.
  ASSERT_EQ(items.size(), 7U + 1 + 5 + 1 + 1 + 1 + 1);
  EXPECT_EQ(items.back(), &toolbar_->undoButton());
  // An empty dismiss callback means that the button is not created at all, unlike the clear
  // button, which exists but is hidden.
  EXPECT_EQ(toolbar_->dismissButton(), nullptr);

  // The right to clear can arrive later: the button then joins the strip after undo without the
  // toolbar being rebuilt.
  toolbar_->setCanClear(true);
  EXPECT_EQ(toolbar_->shownItems().back(), &toolbar_->clearButton());
  QTest::mouseClick(&toolbar_->clearButton(), Qt::LeftButton);
  EXPECT_EQ(clears_, 1);

  // The line is drawn when others send it but not offered here.
  EXPECT_EQ(std::ranges::find(DrawingToolbar::toolOrder, DrawingTool::line), DrawingToolbar::toolOrder.end());
  // The line is included although it has no button, so its symbol must exist as well.
  for (const DrawingTool tool : {DrawingTool::pen, DrawingTool::line, DrawingTool::arrow, DrawingTool::rectangle,
                                 DrawingTool::circle, DrawingTool::eraser, DrawingTool::pointer, DrawingTool::laser}) {
    EXPECT_TRUE(ui::SymbolImage::exists(DrawingToolbar::toolSymbol(tool))) << rawValue(tool);
  }
  for (const char* symbol : {"arrow.uturn.backward", "trash", "xmark"}) EXPECT_TRUE(ui::SymbolImage::exists(symbol));
}

TEST_F(DrawingCanvasWidgetTest, ScreenshotsOfEveryToolOverThePictureAndOfTheToolbar) {
  open(true, true);
  // Nine points along a straight line, with a wave of 0.05 of the picture's height added. The sine
  // runs to 6 radians, almost one full turn, so the pen strokes are visibly curved.
  const auto line = [](double x0, double y0, double x1, double y1) {
    std::vector<NormalizedPoint> points;
    for (int i = 0; i <= 8; ++i) {
      const double t = i / 8.0;
      points.push_back(
          {static_cast<float>(x0 + (x1 - x0) * t), static_cast<float>(y0 + (y1 - y0) * t + 0.05 * std::sin(t * 6)), 1});
    }
    return points;
  };
  std::vector<StrokeData> strokes = {
      makeStroke(DrawingTool::pen, line(0.05, 0.15, 0.3, 0.2), StrokeColor::red, 4, "a"),
      makeStroke(DrawingTool::line, {{0.35F, 0.1F, 1}, {0.6F, 0.25F, 1}}, StrokeColor::white, 3, "a"),
      makeStroke(DrawingTool::arrow, {{0.65F, 0.1F, 1}, {0.9F, 0.3F, 1}}, StrokeColor::yellow, 3, "a"),
      makeStroke(DrawingTool::rectangle, {{0.05F, 0.4F, 1}, {0.3F, 0.7F, 1}}, StrokeColor::green, 3, "a"),
      makeStroke(DrawingTool::circle, {{0.35F, 0.4F, 1}, {0.6F, 0.7F, 1}}, StrokeColor::blue, 3, "a"),
      makeStroke(DrawingTool::pen, line(0.65, 0.5, 0.95, 0.55), StrokeColor::white, 8, "a"),
      makeStroke(DrawingTool::eraser, {{0.8F, 0.3F, 1}, {0.8F, 0.8F, 1}}, StrokeColor::white, 3, "a"),
  };
  DrawingViewState state = bridge_.latest()->drawing;
  state.strokes = std::make_shared<const std::vector<StrokeData>>(std::move(strokes));
  const auto now = loop_->clocks().monotonicNow();
  // Stamped with the current virtual time, so the laser and the pointer appear at full strength
  // while the pen is drawn at half.
  state.inProgress = std::make_shared<const std::vector<DrawingProgressMark>>(std::vector<DrawingProgressMark>{
      {makeStroke(DrawingTool::laser, line(0.1, 0.85, 0.5, 0.8), StrokeColor::red, 3, "b"), now},
      {makeStroke(DrawingTool::pointer, {{0.7F, 0.85F, 1}, {0.7F, 0.85F, 1}}, StrokeColor::yellow, 3, "c"), now},
      {makeStroke(DrawingTool::pen, line(0.55, 0.9, 0.95, 0.9), StrokeColor::green, 4, "d"), now},
  });
  canvas_->apply(state);
  // Does not move virtual time, so the marks are still unfaded in the screenshot and the timer is
  // still running at the end.
  settle();
  const QImage shot = ui::test::grabWidget(*host_);
  EXPECT_FALSE(shot.isNull());
  saveScreenshot(shot, "drawing-canvas-every-tool");
  saveScreenshot(ui::test::grabWidget(*toolbar_), "drawing-toolbar");
  EXPECT_TRUE(canvas_->fadeTimer().isActive());
}

}  // namespace
}  // namespace qel::app::drawing_canvas_test
