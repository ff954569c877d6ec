// Full-screen entry under a real window manager (openbox on the virtual
// server): nothing without a visible window, a fixed-size window made
// resizable, the toggle on the next turn, a window gone by then left alone.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <memory>

#include "ui/kit/full_screen.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::full_screen_test {
namespace {

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;

class FullScreenTest : public test::UiTest {
 protected:
  std::unique_ptr<QWidget> window(QColor colour) {
    auto w = std::make_unique<QWidget>();
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, colour);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
    w->setFixedSize(320, 200);
    return w;
  }
  static void turn() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }
};

TEST_F(FullScreenTest, NoVisibleWindowChangesNothing) {
  auto hidden = window(Qt::red);
  enterFullScreenOnFirstVisibleWindow();
  turn();
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_FALSE(hidden->isFullScreen());
  EXPECT_EQ(hidden->minimumSize(), hidden->maximumSize());
}

TEST_F(FullScreenTest, AFixedSizeWindowBecomesResizableAndGoesFullScreenOnTheNextTurn) {
  auto hidden = window(Qt::red);
  auto shown = window(QColor(0, 128, 255));
  shown->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get(), kEventTimeoutMs));

  enterFullScreenOnFirstVisibleWindow();
  EXPECT_EQ(shown->minimumSize(), QSize(0, 0));
  EXPECT_EQ(shown->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_FALSE(shown->isFullScreen()) << "the toggle waits for a later turn";

  ASSERT_TRUE(QTest::qWaitFor([&] { return shown->isFullScreen(); }, kEventTimeoutMs));
  const QSize screen = QGuiApplication::primaryScreen()->size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown->size() == screen; }, kEventTimeoutMs))
      << shown->width() << "x" << shown->height();
  EXPECT_FALSE(hidden->isVisible());
  // What the X server shows: the window over the whole screen.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QImage image = test::grabScreen();
        return test::colorNear(image, QPoint(5, 5), QColor(0, 128, 255)) &&
               test::colorNear(image, QPoint(screen.width() - 5, screen.height() - 5), QColor(0, 128, 255));
      },
      kEventTimeoutMs));
  EXPECT_TRUE(shown->isActiveWindow());

  // A second call toggles it out again.
  enterFullScreenOnFirstVisibleWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown->isFullScreen(); }, kEventTimeoutMs));
}

TEST_F(FullScreenTest, AWindowDeletedBeforeTheToggleIsLeftAlone) {
  auto shown = window(Qt::green);
  shown->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get(), kEventTimeoutMs));
  enterFullScreenOnFirstVisibleWindow();
  shown.reset();
  turn();
  turn();
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
              std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return w->isFullScreen(); }));
}

}  // namespace
}  // namespace qel::ui::full_screen_test
