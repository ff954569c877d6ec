// The session header and its drag area: the title elided at its tail with
// the full title as help text, the accessible names, the gradient behind,
// and dragging: a press drags, exactly two clicks zoom, a third drags again,
// and a drag by hand moves a real window under the window manager.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <memory>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/session/native_session_header.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::session_header_test {
namespace {

using test::colorNear;
using test::grabWidget;

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;

class RecordingTarget final : public WindowDragTarget {
 public:
  bool move(QWidget&) override {
    ++moves;
    return true;
  }
  void zoom() override { ++zooms; }
  int moves = 0;
  int zooms = 0;
};

// A parent that would notice a press the drag area let through.
class PressCounter final : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void mouseDoubleClickEvent(QMouseEvent*) override { ++presses; }
};

class SessionHeaderTest : public test::UiTest {};

TEST_F(SessionHeaderTest, TitleElidesAtItsTailAndNamesTheWindow) {
  const QString title = "Grading review of the final reel with the whole colour team";
  auto* header = new NativeSessionHeader(title, "Connected", QELColors::success(), 80, &backdrop());
  header->setFixedWidth(300);
  header->show();
  QCoreApplication::processEvents();

  EXPECT_EQ(header->height(), kNativeSessionHeaderHeight);
  const QString shown = header->shownTitle();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(title.startsWith(shown.chopped(1)));
  EXPECT_EQ(header->titleView().toolTip(), title);
  EXPECT_GE(header->titleView().x(), 80);  // the leading inset is kept free

  EXPECT_EQ(QAccessible::queryAccessibleInterface(header)->text(QAccessible::Name), "QEL " + title);
  auto* status = QAccessible::queryAccessibleInterface(&header->statusGroup());
  EXPECT_EQ(status->text(QAccessible::Name), "Connected");
  // The status group keeps its ideal size while the title gives way.
  EXPECT_EQ(header->statusGroup().size(), header->statusGroup().sizeHint());

  // A short title is shown whole.
  header->apply("Reel 2", "Connected", QELColors::statusLive(), 80);
  QCoreApplication::processEvents();
  EXPECT_EQ(header->shownTitle(), "Reel 2");
  EXPECT_EQ(header->statusTextColor(), srgbWhite(0.7));
}

TEST_F(SessionHeaderTest, GradientFromSeventyPercentBlackToClear) {
  // Over white, so that the gradient's black has something to darken.
  auto* white = new QWidget(&backdrop());
  QPalette palette = white->palette();
  palette.setColor(QPalette::Window, Qt::white);
  white->setPalette(palette);
  white->setAutoFillBackground(true);
  white->setFixedSize(400, kNativeSessionHeaderHeight);
  auto* header = new NativeSessionHeader("Reel", "Live", QELColors::statusLive(), 0, white);
  header->setFixedWidth(400);
  const QImage image = grabWidget(*header);
  // Pixel centres: the top row is 0.5 / 48 into the gradient, the bottom 47.5 / 48.
  auto expected = [](double y) {
    const double black = 0.7 * (1 - y / kNativeSessionHeaderHeight);
    const int level = static_cast<int>(std::lround(255 * (1 - black)));
    return QColor(level, level, level);
  };
  const int x = 395;  // inside the trailing inset: nothing but the gradient
  EXPECT_TRUE(colorNear(image, {x, 0}, expected(0.5)));
  EXPECT_TRUE(colorNear(image, {x, 24}, expected(24.5)));
  EXPECT_TRUE(colorNear(image, {x, 47}, expected(47.5)));
}

TEST_F(SessionHeaderTest, PressDragsTwoClicksZoomAThirdDrags) {
  auto* parent = new PressCounter;
  parent->setParent(&backdrop());
  auto* header = new NativeSessionHeader("Reel", "Live", QELColors::statusLive(), 0, parent);
  header->setFixedWidth(400);
  RecordingTarget target;
  header->dragArea().setTarget(&target);
  backdrop().resize(420, 60);
  backdrop().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kEventTimeoutMs));
  QWindow* window = backdrop().windowHandle();
  // Through the window, so that the application itself tells a double click
  // from two presses. Each series at its own point: one series' clicks never
  // pair with another's.
  auto clickAt = [&](int x, int times) {
    const QPoint point = header->dragArea().mapTo(&backdrop(), QPoint(x, 40));
    if (times >= 2) {
      QTest::mouseDClick(window, Qt::LeftButton, {}, point);
    } else {
      QTest::mouseClick(window, Qt::LeftButton, {}, point);
    }
    if (times == 3) {
      QTest::mousePress(window, Qt::LeftButton, {}, point);
      QTest::mouseRelease(window, Qt::LeftButton, {}, point);
    }
  };

  clickAt(360, 1);
  EXPECT_EQ(target.moves, 1);
  EXPECT_EQ(target.zooms, 0);

  clickAt(300, 2);
  EXPECT_EQ(target.moves, 2) << "the first click of a double click drags";
  EXPECT_EQ(target.zooms, 1);

  clickAt(240, 3);
  EXPECT_EQ(target.moves, 4) << "the third click drags again";
  EXPECT_EQ(target.zooms, 2);
  // A press on the title drags as well: the drag area lies behind it.
  const QPoint onTitle = header->titleView().mapTo(&backdrop(), header->titleView().rect().center());
  QTest::mouseClick(window, Qt::LeftButton, {}, onTitle);
  EXPECT_EQ(target.moves, 5);
  EXPECT_EQ(target.zooms, 2);
  EXPECT_EQ(parent->presses, 0);
  header->dragArea().setTarget(nullptr);
}

TEST_F(SessionHeaderTest, ADragByHandMovesARealWindow) {
  auto window = std::make_unique<QWidget>();
  auto* header = new NativeSessionHeader("Reel", "Live", QELColors::statusLive(), 0, window.get());
  header->setFixedWidth(400);
  window->resize(400, 120);
  // The window manager's move needs a pointer it can grab; this one is
  // moved by the view itself, as where a manager refuses.
  OwnWindowDragTarget byHand(false);
  header->dragArea().setTarget(&byHand);
  window->move(100, 100);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kEventTimeoutMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos() == QPoint(100, 100); }, kEventTimeoutMs))
      << window->x() << "," << window->y();
  const QPoint start = window->pos();

  auto& area = header->dragArea();
  const QPointF local(200, 40);
  const QPointF global = area.mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&area, &press);
  const QPointF moved = global + QPointF(60, 40);
  QMouseEvent move(QEvent::MouseMove, area.mapFromGlobal(moved), moved, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&area, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, area.mapFromGlobal(moved), moved, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&area, &release);

  EXPECT_TRUE(QTest::qWaitFor([&] { return window->pos() == start + QPoint(60, 40); }, kEventTimeoutMs))
      << window->x() << "," << window->y();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowHandle()->framePosition() == start + QPoint(60, 40); },
                              kEventTimeoutMs));
  header->dragArea().setTarget(nullptr);
}

}  // namespace
}  // namespace qel::ui::session_header_test
