// The session window on a real frameless window under openbox: adoption
// through the reader, the aspect kept in programmatic and outside resizes,
// expanded mode, full screen, the size hints read back from the server and
// the window buttons following the pointer.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/session/native_session_window_reader.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::session_window_test {
namespace {

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;
const NativeVideoWindowGeometry hd(16.0 / 9, 0, 0, true);

xcb_connection_t* connection() { return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection(); }

class SessionWindowTest : public test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    window_ = std::make_unique<QWidget>();
    window_->setStyleSheet("background: black");
    window_->setGeometry(200, 150, 1280, 600);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), kEventTimeoutMs));
    reader_ = NativeSessionWindowReader::make(window_.get(), state_, hd);
    timers_.advance(platform::Duration::zero());  // the reader's pass
    ASSERT_NE(state_.window(), nullptr);
  }

  void TearDown() override {
    state_.detach(false);
    window_.reset();
    UiTest::TearDown();
  }

  bool waitForSize(QSize size) {
    return QTest::qWaitFor([&] { return window_->size() == size; }, kEventTimeoutMs);
  }
  // Moves the server's pointer out of the window and back in (a warp to where
  // it already is would send no crossing event), then waits for the buttons.
  bool pointerInside() {
    auto port = QtSessionWindow::forWidget(window_.get());
    QCursor::setPos(window_->geometry().bottomRight() + QPoint(100, 100));
    // A late configure event from the window manager opens a live resize,
    // which hides the buttons until 200 ms of quiet: let virtual time pass
    // while waiting.
    const auto quiet = [&] { timers_.advance(QtSessionWindow::liveResizeQuiet); };
    if (!QTest::qWaitFor(
            [&] {
              quiet();
              return port->button(WindowButton::close)->isHidden();
            },
            kEventTimeoutMs)) {
      ADD_FAILURE() << "the buttons never hid with the pointer at " << QCursor::pos().x() << "," << QCursor::pos().y();
      return false;
    }
    // The window asks the server where the pointer is, so it moves there too.
    // A hand on a mouse sends a stream of motion; one warp sends one event,
    // which a loaded server may deliver before the pointer query sees the
    // new place: keep moving by a pixel until the window has noticed. The
    // window itself listens only for the pointer crossing its edge, so now
    // and then the pointer leaves and comes back, as a hand does.
    int step = 0;
    const bool shown = QTest::qWaitFor(
        [&] {
          quiet();
          if (port->button(WindowButton::close)->isVisible()) return true;
          const QPoint inside(400 + step % 2, 300);
          if (++step % 100 == 0) {
            QCursor::setPos(window_->geometry().bottomRight() + QPoint(100, 100));
            QTest::qWait(50);
          }
          QCursor::setPos(window_->mapToGlobal(inside));
          QTest::mouseMove(window_.get(), inside);
          return false;
        },
        kEventTimeoutMs);
    if (!shown) {
      const QPoint at = QCursor::pos();
      const QRect frame = window_->frameGeometry();
      ADD_FAILURE() << "the buttons never showed with the pointer at " << at.x() << "," << at.y() << "; frame "
                    << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                    << "; topmost there: " << (QGuiApplication::topLevelAt(at) == window_->windowHandle());
    }
    return shown;
  }
  std::string sizeText() const { return std::to_string(window_->width()) + "x" + std::to_string(window_->height()); }

  // The client window's size as the server has it: what the window manager
  // made of the last request.
  QSize serverSize() const {
    xcb_connection_t* c = connection();
    auto cookie = xcb_get_geometry(c, static_cast<xcb_window_t>(window_->winId()));
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> reply(xcb_get_geometry_reply(c, cookie, nullptr), &free);
    return reply ? QSize(reply->width, reply->height) : QSize();
  }

  // Waits until the manager has given the window `size` and the window has
  // seen it, letting the quiet time of a live resize pass at every poll: a
  // size the manager changed would open one and end expanded mode.
  bool settlesAt(QSize size) {
    const bool settled = QTest::qWaitFor(
        [&] {
          timers_.advance(QtSessionWindow::liveResizeQuiet);
          return serverSize() == size && window_->size() == size;
        },
        kEventTimeoutMs);
    if (!settled) {
      ADD_FAILURE() << "asked " << size.width() << "x" << size.height() << "; the server has " << serverSize().width()
                    << "x" << serverSize().height() << ", the window " << sizeText();
    }
    timers_.advance(QtSessionWindow::liveResizeQuiet);
    return settled;
  }

  QELNativeWindowState state_{timers_};
  std::unique_ptr<QWidget> window_;
  NativeSessionWindowReader::WindowView* reader_ = nullptr;
};

TEST_F(SessionWindowTest, AttachedFramelessAtTheVideoWidthAndProgrammaticResizesKeepTheAspect) {
  EXPECT_TRUE(window_->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(state_.isHostWindow(QtSessionWindow::forWidget(window_.get()).get()));
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();  // 720 of video and the footer

  state_.attach(state_.window(), NativeVideoWindowGeometry(16.0 / 9, 200, 40, true));
  ASSERT_TRUE(waitForSize({1480, 816})) << sizeText();
  reader_->update(state_, NativeVideoWindowGeometry(4.0 / 3, 200, 40, true));
  timers_.advance(platform::Duration::zero());
  ASSERT_TRUE(waitForSize({1480, 1056})) << sizeText();
}

TEST_F(SessionWindowTest, ExpandedFillsTheAvailableGeometryCentredAndComesBack) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  const QPoint before = window_->pos();
  state_.toggleExpanded();
  const QRect available = window_->screen()->availableGeometry();
  const int width = static_cast<int>(std::lround(16.0 / 9 * (available.height() - 56)));
  ASSERT_TRUE(waitForSize({std::min(width, available.width()), available.height()})) << sizeText();
  EXPECT_NEAR(window_->geometry().center().x(), available.center().x(), 1);
  EXPECT_TRUE(state_.fillsScreen());

  state_.toggleExpanded();
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->pos() == before; }, kEventTimeoutMs));
}

// As a person sees it: the window manager's answers included, the expanded
// window is exact and centred, stays expanded, and a second toggle brings
// the window back to where and how large it was. (A manager holding an
// exact aspect trimmed every size by a pixel, which read as the user's
// resize and ended expanded mode for good.)
TEST_F(SessionWindowTest, ExpandedModeSurvivesTheManagersAnswersBothWays) {
  ASSERT_TRUE(settlesAt({1280, 776}));
  auto port = QtSessionWindow::forWidget(window_.get());
  const QRect before = window_->geometry();
  const QRect available = window_->screen()->availableGeometry();
  const int height = available.height();
  const int width = std::min(static_cast<int>(std::lround(16.0 / 9 * (height - 56))), available.width());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    state_.toggleExpanded();
    ASSERT_TRUE(settlesAt({width, height}));
    EXPECT_TRUE(state_.isExpanded());
    EXPECT_FALSE(port->inLiveResize());
    EXPECT_NEAR(window_->geometry().center().x(), available.center().x(), 1);
    EXPECT_EQ(window_->geometry().top(), available.top());

    state_.toggleExpanded();
    ASSERT_TRUE(settlesAt(before.size()));
    EXPECT_FALSE(state_.isExpanded());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->geometry() == before; }, kEventTimeoutMs))
        << window_->x() << "," << window_->y();
  }
}

TEST_F(SessionWindowTest, FullScreenEntersAndLeaves) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  state_.toggleNativeFullScreen();
  EXPECT_TRUE(state_.isNativeFullScreen()) << "from the start of the transition";
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() == window_->screen()->size(); }, kEventTimeoutMs))
      << sizeText();
  EXPECT_EQ(window_->minimumSize(), QSize(0, 0)) << "the window's own limits while full screen";

  state_.toggleNativeFullScreen();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state_.isNativeFullScreen(); }, kEventTimeoutMs));
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
}

TEST_F(SessionWindowTest, SizeHintsHoldTheAspectAndBase) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  xcb_connection_t* c = connection();
  auto cookie = xcb_get_property(c, 0, static_cast<xcb_window_t>(window_->winId()), XCB_ATOM_WM_NORMAL_HINTS,
                                 XCB_ATOM_WM_SIZE_HINTS, 0, 18);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(xcb_get_property_reply(c, cookie, nullptr), &free);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(xcb_get_property_value_length(reply.get()), 18 * 4);
  const auto* hints = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  EXPECT_TRUE(hints[0] & (1u << 7)) << "aspect";
  EXPECT_TRUE(hints[0] & (1u << 8)) << "base size";
  // A range just wider than the pixels our own sizes round to: the manager
  // keeps a drag near the aspect and leaves every size we ask for alone.
  const double minimumAspect = static_cast<double>(hints[11]) / hints[12];
  const double maximumAspect = static_cast<double>(hints[13]) / hints[14];
  EXPECT_NEAR(minimumAspect, 16.0 / 9, 0.03);
  EXPECT_NEAR(maximumAspect, 16.0 / 9, 0.03);
  for (const auto& [video, name] : std::vector<std::pair<QSize, const char*>>{
           {{320, 180}, "smallest"}, {{1820, 1024}, "1820 wide, 1023.75 high"}, {{321, 180}, "a pixel wide"},
           {{320, 181}, "a pixel high"}, {{1280, 720}, "exact"}}) {
    const double aspect = static_cast<double>(video.width()) / video.height();
    EXPECT_TRUE(minimumAspect <= aspect && aspect <= maximumAspect) << name << " " << aspect;
  }
  EXPECT_EQ(hints[15], 0u);
  EXPECT_EQ(hints[16], 56u);
  EXPECT_EQ(hints[5], 320u);
  EXPECT_EQ(hints[6], 236u);
}

TEST_F(SessionWindowTest, AnOutsideResizeIsRefittedWhenItGoesQuiet) {
  // Settled first: a manager may fold a request that races ours into one
  // answer, which is then ours.
  ASSERT_TRUE(settlesAt({1280, 776}));
  timers_.advance(QtSessionWindow::managerAnswerWait);
  const std::uint32_t size[] = {1000, 1000};
  xcb_configure_window(connection(), static_cast<xcb_window_t>(window_->winId()),
                       XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(connection());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() != QSize(1280, 776); }, kEventTimeoutMs));
  auto port = QtSessionWindow::forWidget(window_.get());
  EXPECT_TRUE(port->inLiveResize()) << "a size this window did not ask for";
  timers_.advance(std::chrono::milliseconds(199));
  EXPECT_TRUE(port->inLiveResize());
  // Each poll lets the sizes go quiet for 200 ms of virtual time: late
  // configure events from the window manager only reopen the live resize.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        timers_.advance(QtSessionWindow::liveResizeQuiet);
        return std::abs(window_->height() - (window_->width() * 9.0 / 16 + 56)) <= 1;
      },
      kEventTimeoutMs))
      << sizeText();
  EXPECT_FALSE(port->inLiveResize());
}

TEST_F(SessionWindowTest, WindowButtonsShowWhileThePointerIsInside) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  auto port = QtSessionWindow::forWidget(window_.get());
  QAbstractButton* close = port->button(WindowButton::close);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(state_.windowButtonsMaxX(), 12 + 2 * 20 + 12);

  ASSERT_TRUE(pointerInside());
  const QPoint centre = close->mapToGlobal(close->rect().center());
  EXPECT_EQ(close->geometry().top() + close->height() / 2, 24) << "centred 24 below the top";
  // A configure event the window manager sends late still opens a live
  // resize, which hides the buttons until its quiet time has passed.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        timers_.advance(QtSessionWindow::liveResizeQuiet);
        return test::colorNear(test::grabScreen(), centre, QColor(0xff, 0x5f, 0x57), 8);
      },
      kEventTimeoutMs))
      << "the close button is " << (close->isVisible() ? "shown" : "hidden");

  state_.setHeaderVisible(false);
  EXPECT_TRUE(close->isHidden());
  state_.setHeaderVisible(true);
  EXPECT_FALSE(close->isHidden());

  QCursor::setPos(window_->geometry().bottomRight() + QPoint(100, 100));
  QTest::mouseMove(window_.get(), QPoint(window_->width() + 100, window_->height() + 100));
  ASSERT_TRUE(QTest::qWaitFor([&] { return close->isHidden(); }, kEventTimeoutMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !test::colorNear(test::grabScreen(), centre, QColor(0xff, 0x5f, 0x57), 8); },
                              kEventTimeoutMs));
}

TEST_F(SessionWindowTest, EdgeGripsAndButtonsStayAboveContentAddedLater) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  auto* content = new QWidget(window_.get());
  content->setGeometry(window_->rect());
  content->show();
  const QPoint bottom(window_->width() / 2, window_->height() - 2);
  const QPoint right(window_->width() - 2, window_->height() / 2);
  ASSERT_NE(window_->childAt(bottom), content);
  EXPECT_EQ(window_->childAt(bottom)->cursor().shape(), Qt::SizeVerCursor);
  EXPECT_EQ(window_->childAt(right)->cursor().shape(), Qt::SizeHorCursor);
  auto port = QtSessionWindow::forWidget(window_.get());
  ASSERT_TRUE(pointerInside());
  EXPECT_EQ(window_->childAt(QPoint(18, 24)), port->button(WindowButton::close));
  EXPECT_EQ(window_->childAt(QPoint(200, 200)), content);
}

TEST_F(SessionWindowTest, TheZoomButtonAndADoubleClickOnTheDragAreaToggleExpandedMode) {
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
  auto port = QtSessionWindow::forWidget(window_.get());
  ASSERT_TRUE(pointerInside());
  QAbstractButton* zoom = port->button(WindowButton::zoom);
  zoom->click();
  EXPECT_TRUE(state_.isExpanded());
  EXPECT_FALSE(window_->isMaximized()) << "the window's own zoom never runs";

  SessionWindowDragTarget target(state_);
  auto* drag = NativeWindowDragArea::make(window_.get());
  drag->setGeometry(100, 0, 400, 48);
  drag->show();
  drag->setTarget(&target);
  QTest::mouseDClick(drag, Qt::LeftButton);
  EXPECT_FALSE(state_.isExpanded());
  ASSERT_TRUE(waitForSize({1280, 776})) << sizeText();
}

}  // namespace
}  // namespace qel::ui::session_window_test
