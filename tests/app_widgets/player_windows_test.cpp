// The player's windows over a view model on a ManualExecutor: the main
// window and its menu, and the scopes window following the scope store
// (its size rules, closing itself without an owner, "Return to player",
// visibility through minimise and restore, its saved frame).
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/scopes/player_scope_store.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/player_application_menu.hpp"
#include "app/widgets/player_main_window.hpp"
#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scopes_window.hpp"
#include "app/widgets/scopes/scope_window_events.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/binding/player_intents.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app::windows_test {
namespace {

// Generous: only a hang trips it.
constexpr int kEventTimeoutMs = 20000;

// Fixture for the window tests: a real view model, its manual loop and an in-memory settings store
// live for the whole test, while the menu and windows start empty and each test builds the ones it
// needs. Loop work runs when a test pumps it, so a test decides how far the view model has got
// when a window sees its state.
class PlayerWindowsTest : public ui::test::UiTest {
 protected:
  // The windows go before the menu, since the main window is built with a reference to it, and all
  // three go before the base class tears down. Left to the member destructors, they would still be
  // alive during UiTest::TearDown().
  void TearDown() override {
    scopesWindow_.reset();
    mainWindow_.reset();
    menu_.reset();
    UiTest::TearDown();
  }

  // Runs the view model's loop and the GUI's events until both are idle.
  void settle() {
    // A round counts as idle when the loop had nothing to run before the GUI events and nothing
    // after them. If the second run did find work, another round follows, so that the GUI sees its
    // results. The bound of ten keeps work that keeps reposting itself from hanging the test;
    // reaching it is not reported, so callers still have to check the state they need.
    for (int i = 0; i < 10; ++i) {
      const auto ran = loop_->runUntilIdle();
      QCoreApplication::processEvents();
      if (ran == 0 && loop_->runUntilIdle() == 0) return;
    }
  }
  bool waitFor(const std::function<bool()>& done) {
    // qWaitFor spins Qt's events but knows nothing of the manual loop, so each poll settles both
    // before asking. The result is false when the time runs out, hence the callers' ASSERT or
    // EXPECT.
    return QTest::qWaitFor(
        [&] {
          settle();
          return done();
        },
        kEventTimeoutMs);
  }

  PlayerScopeStore& store() { return player_.scopes(); }
  void popOut(int tiles) {
    // The store is changed from a task on the view model's loop, in one go: enabled, then the tile
    // count, then the owner. Settling afterwards brings the snapshot with the owner to the bridge,
    // so a scopes window opened next finds an owner and does not close itself.
    loop_->post([this, tiles] {
      store().setEnabled(true);
      store().setDesktopCount(tiles);
      store().beginPopOut(owner_);
    });
    settle();
  }
  PlayerScopesWindow& openScopes() {
    // The new window is built before the assignment destroys the previous one. References from an
    // earlier openScopes() call are dead from here on.
    scopesWindow_ = std::make_unique<PlayerScopesWindow>(bridge_, intents_, defaults_);
    scopesWindow_->show();
    settle();
    return *scopesWindow_;
  }

  // Declaration order matters from here: the harness's initialiser uses the loop, the store and
  // the bridge's sink, so these come first and are destroyed after it. The intents reference
  // points into the harness and must follow it.
  std::shared_ptr<platform::ManualExecutor> loop_ = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge_;
  test::PlayerModelHarness player_{test::manualPlayerRuntime(loop_, defaults_), "https://service.test", defaults_,
                                   bridge_.sink()};
  const PlayerIntents& intents_ = player_.intents();
  // One id for the whole test, so a second popOut() names the same owner as the first.
  const platform::Uuid owner_ = platform::Uuid::generate();
  std::unique_ptr<PlayerApplicationMenu> menu_;
  std::unique_ptr<PlayerMainWindow> mainWindow_;
  std::unique_ptr<PlayerScopesWindow> scopesWindow_;
};

TEST_F(PlayerWindowsTest, MainWindowOpensAt1280By772WithTheMenuAfterTheZoomButton) {
  int quits = 0;
  menu_ = std::make_unique<PlayerApplicationMenu>([&] { ++quits; });
  mainWindow_ = std::make_unique<PlayerMainWindow>(bridge_, intents_, *menu_);
  mainWindow_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow_.get(), kEventTimeoutMs));
  EXPECT_EQ(mainWindow_->size(), QSize(1280, 772));
  // The content's reader hands the window to the session state, whose size
  // rules then hold it: 16:9 video with the footer below.
  timers_.advance(platform::Duration::zero());
  // The window state and forWidget() must lead to the same session window object, not to two that
  // each hold part of the state.
  ASSERT_EQ(mainWindow_->windowState().window().get(), ui::QtSessionWindow::forWidget(mainWindow_.get()).get());
  // At a width of 1280, 16:9 video takes 1280 * 9 / 16 = 720, which leaves 56 of the 776 for the
  // footer. The window opened at 772, so the wait is for the rules to add the missing 4.
  EXPECT_TRUE(QTest::qWaitFor([&] { return mainWindow_->size() == QSize(1280, 776); }, kEventTimeoutMs))
      << mainWindow_->width() << "x" << mainWindow_->height();
  settle();

  std::vector<QString> items;
  // Separators are skipped, so the comparison fixes the texts and their order but not the
  // grouping.
  for (QAction* action : menu_->menu().actions()) {
    if (!action->isSeparator()) items.push_back(action->text());
  }
  EXPECT_EQ(items, (std::vector<QString>{"About QEL Player", QString::fromUtf8("Check for Updates\u2026"),
                                         QString::fromUtf8("Session Controls\u2026"), "Quit"}));
  // The content is the focused window's session: the command opens its
  // inspector.
  ASSERT_TRUE(waitFor([&] { return menu_->sessionControlsAction().isEnabled(); }));
  menu_->sessionControlsAction().trigger();
  EXPECT_TRUE(mainWindow_->contentView().contentState().showSettings);
  menu_->quitAction().trigger();
  EXPECT_EQ(quits, 1);

  const auto port = ui::QtSessionWindow::forWidget(mainWindow_.get());
  const QRect zoom = port->button(ui::WindowButton::zoom)->geometry();
  const QRect button = mainWindow_->menuButton().geometry();
  EXPECT_GT(button.left(), zoom.right());
  EXPECT_EQ(button.center().y(), zoom.center().y());
  // The edge is x() + width() because QRect::right() is one less: a button at x 80 with width 20
  // has right() 99 but ends at 100. Both the port and the window state must count the menu button
  // as the last of the window buttons.
  EXPECT_EQ(port->windowButtonsMaxX(), button.x() + button.width());
  EXPECT_EQ(mainWindow_->windowState().windowButtonsMaxX(), button.x() + button.width());
  port->setButtonHidden(ui::WindowButton::zoom, true);
  EXPECT_TRUE(mainWindow_->menuButton().isHidden()) << "shown with the window buttons only";
}

// The menu's shortcuts are the window's own: they work while the menu
// button is hidden with the window buttons (the pointer outside the window),
// the only other host of the menu being a menu bar without a window.
TEST_F(PlayerWindowsTest, TheMenusShortcutsWorkWhileItsButtonIsHidden) {
  int quits = 0;
  menu_ = std::make_unique<PlayerApplicationMenu>([&] { ++quits; });
  mainWindow_ = std::make_unique<PlayerMainWindow>(bridge_, intents_, *menu_);
  mainWindow_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow_.get(), kEventTimeoutMs));
  timers_.advance(platform::Duration::zero());
  // The pointer is put 100 pixels beyond the bottom right corner, so that hovering does not keep
  // the buttons shown.
  QCursor::setPos(mainWindow_->geometry().bottomRight() + QPoint(100, 100));
  mainWindow_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow_.get(), kEventTimeoutMs));
  ASSERT_TRUE(waitFor([&] { return menu_->sessionControlsAction().isEnabled(); }));
  ASSERT_TRUE(waitFor([&] { return mainWindow_->menuButton().isHidden(); }));

  // The keys go to the main window itself, not to the button or the menu, so the shortcut has to
  // be found from the window.
  QTest::keyClick(mainWindow_.get(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_TRUE(waitFor([&] { return mainWindow_->contentView().contentState().showSettings; }));
  QTest::keyClick(mainWindow_.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(waitFor([&] { return quits == 1; }));
  // Checked again at the end: had the button come back meanwhile, the shortcuts would have proved
  // nothing about the hidden case.
  EXPECT_TRUE(mainWindow_->menuButton().isHidden());
}

TEST_F(PlayerWindowsTest, CheckForUpdatesWaitsForTheUpdateLayer) {
  menu_ = std::make_unique<PlayerApplicationMenu>(nullptr);
  QAction& check = menu_->checkForUpdatesAction();
  EXPECT_FALSE(check.isEnabled());
  int checks = 0;
  // Installing the handler alone does not enable the action; the separate permission does, and
  // withdrawing it disables the action again with the handler still in place.
  menu_->setCheckForUpdates([&] { ++checks; });
  EXPECT_FALSE(check.isEnabled()) << "until the layer says a check may start";
  menu_->setCanCheckForUpdates(true);
  ASSERT_TRUE(check.isEnabled());
  check.trigger();
  EXPECT_EQ(checks, 1);
  menu_->setCanCheckForUpdates(false);
  EXPECT_FALSE(check.isEnabled());
}

TEST_F(PlayerWindowsTest, ClosingTheMainWindowRunsItsCloseStepsThenEnds) {
  menu_ = std::make_unique<PlayerApplicationMenu>(nullptr);
  mainWindow_ = std::make_unique<PlayerMainWindow>(bridge_, intents_, *menu_);
  std::vector<std::string> steps;
  mainWindow_->closeSteps = [&] { steps.push_back("close steps"); };
  QObject::connect(mainWindow_.get(), &PlayerMainWindow::ended, [&] { steps.push_back("ended"); });
  mainWindow_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow_.get(), kEventTimeoutMs));
  mainWindow_->close();
  // The second close must add nothing: the exact comparison below fails on a repeated step as well
  // as on a wrong order.
  mainWindow_->close();
  settle();
  EXPECT_EQ(steps, (std::vector<std::string>{"close steps", "ended"}));
}

TEST_F(PlayerWindowsTest, ScopesPanelsLeastSizeFollowsTheTileCount) {
  // Each further tile adds 118 to the height: 267, 385, 503, 621. The width stays at 290 whatever
  // the count.
  const std::vector<std::pair<int, int>> heights{{1, 267}, {2, 385}, {3, 503}, {4, 621}};
  popOut(1);
  auto& window = openScopes();
  for (const auto& [tiles, height] : heights) {
    loop_->post([this, tiles] { store().setDesktopCount(tiles); });
    settle();
    SCOPED_TRACE(tiles);
    EXPECT_EQ(window.panel().minimumSize(), QSize(290, height));
    EXPECT_EQ(window.panel().tileCount(), tiles);
    // The padding counts twice, once for each side. The window may ask for more than panel and
    // padding, so this is a lower bound, while the panel's own size is exact.
    EXPECT_GE(window.minimumSizeHint().height(), height + 2 * PlayerScopesWindow::kPadding);
    EXPECT_GE(window.minimumSizeHint().width(), 290 + 2 * PlayerScopesWindow::kPadding);
  }
  EXPECT_TRUE(window.isVisible());
}

TEST_F(PlayerWindowsTest, ScopesWindowOpenedRightAfterThePopOutWasAskedForStays) {
  loop_->post([this] { store().setEnabled(true); });
  settle();
  // A snapshot without the owner is still on its way when the window opens.
  loop_->post([this] { store().setDesktopCount(2); });
  // Only the loop runs here, not Qt's events, so the ownerless snapshot stays queued in the
  // bridge. settle() would deliver it before the window exists and the case would be lost.
  loop_->runUntilIdle();
  intents_.beginPopOut(owner_);
  scopesWindow_ = std::make_unique<PlayerScopesWindow>(bridge_, intents_, defaults_);
  scopesWindow_->show();
  // Events come before the loop on purpose. settle() runs the loop first, and a newer snapshot
  // could then replace the ownerless one in the bridge before the window had seen it.
  QCoreApplication::processEvents();  // the snapshot without the owner arrives
  settle();
  EXPECT_TRUE(scopesWindow_->isVisible());
  EXPECT_TRUE(scopesWindow_->returnButton().isVisible());
}

TEST_F(PlayerWindowsTest, ScopesWindowClosesAtOnceWithoutAnOwner) {
  // No popOut() came first, so the store has no owner. The window may already have closed within
  // openScopes(); it is only hidden then, as the fixture still owns it, and the reference stays
  // valid.
  auto& window = openScopes();
  EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }));
}

TEST_F(PlayerWindowsTest, ReturnToPlayerEndsThePopOutUnrememberedAndCloses) {
  popOut(2);
  auto& window = openScopes();
  ASSERT_TRUE(window.isVisible());
  // Shows that the pop-out was remembered beforehand, so that the false at the end is a change
  // made by the button.
  ASSERT_TRUE(store().shouldRestorePopOut());
  QTest::mouseClick(&window.returnButton(), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }));
  EXPECT_FALSE(store().popOutOwner().value());
  EXPECT_FALSE(store().shouldRestorePopOut());
}

TEST_F(PlayerWindowsTest, ClosingTheScopesWindowEndsThePopOutUnremembered) {
  popOut(1);
  // Same outcome as the return button, reached through the window's own close.
  openScopes().close();
  settle();
  EXPECT_FALSE(store().popOutOwner().value());
  EXPECT_FALSE(store().shouldRestorePopOut());
}

TEST_F(PlayerWindowsTest, MinimisingReportsNotVisibleAndRestoringVisible) {
  popOut(1);
  auto& window = openScopes();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kEventTimeoutMs));
  ASSERT_TRUE(waitFor([&] { return store().popOutVisible(); }));
  window.showMinimized();
  EXPECT_TRUE(waitFor([&] { return !store().popOutVisible(); }));
  // Restored only once the window manager has taken the window away: a
  // restore asked for before that would race the minimise.
  ASSERT_TRUE(waitFor([&] { return !window.windowHandle()->isExposed(); }));
  window.showNormal();
  EXPECT_TRUE(waitFor([&] { return store().popOutVisible(); }));
}

TEST_F(PlayerWindowsTest, TheScopesWindowsFrameComesBackAndAFrameOffEveryScreenIsDropped) {
  popOut(1);
  auto& first = openScopes();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first, kEventTimeoutMs));
  const QRect moved(140, 110, 520, 640);
  first.setGeometry(moved);
  // The window manager may apply a geometry later than it was asked for; closing before that could
  // save the old frame.
  ASSERT_TRUE(waitFor([&] { return first.geometry() == moved; }));
  first.close();
  settle();
  ASSERT_EQ(ScopeWindowEvents::WindowView::savedFrame(*defaults_), moved);

  // Closing the first window ended the pop-out, so it has to begin again or the second window
  // would close for want of an owner. The settings store is shared, which is how the frame reaches
  // the new window.
  popOut(1);
  auto& second = openScopes();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&second, kEventTimeoutMs));
  EXPECT_TRUE(waitFor([&] { return second.geometry() == moved; }))
      << second.geometry().x() << "," << second.geometry().y();
  second.close();
  settle();

  // Written after the second window has closed, so that its own saved frame cannot overwrite this
  // one. The text is x, y, width and height; the position is far off, the size is the one used
  // before.
  ASSERT_TRUE(defaults_->setText(kScopesWindowFrameKey, "-9000 -9000 520 640"));
  popOut(1);
  auto& third = openScopes();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&third, kEventTimeoutMs));
  // The size falls back to the default together with the position: the saved frame is dropped
  // whole, not moved back onto a screen.
  EXPECT_EQ(third.size(), QSize(PlayerScopesWindow::kDefaultWidth, PlayerScopesWindow::kDefaultHeight));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->virtualGeometry().intersects(third.geometry()));
}

}  // namespace
}  // namespace qel::app::windows_test

namespace qel::app::windows_test {
namespace {

// Tests of the bridge alone: each builds its own and feeds the sink by hand, without a view model
// or a window.
class UiStateBridgeTest : public ui::test::UiTest {};

TEST_F(UiStateBridgeTest, KeepsTheNewestAndQueuesOneDeliveryAtATime) {
  UiStateBridge bridge;
  int deliveries = 0;
  QObject::connect(&bridge, &UiStateBridge::changed, [&] { ++deliveries; });
  const auto sink = bridge.sink();
  std::thread loop([&] {
    for (std::uint64_t n = 1; n <= 200; ++n) {
      auto state = std::make_shared<PlayerUiState>();
      state->number = n;
      sink(std::move(state));
    }
  });
  // The writer has finished before any event is processed, so all 200 states are waiting when the
  // GUI thread first looks. They share one connection state, so a single delivery carrying number
  // 200 is enough.
  loop.join();
  QCoreApplication::processEvents();
  ASSERT_TRUE(bridge.latest());
  EXPECT_EQ(bridge.latest()->number, 200U);
  EXPECT_EQ(deliveries, 1);

  bridge.close();
  // The sink may still be called after close(); the state is neither kept nor announced.
  sink(std::make_shared<PlayerUiState>());
  QCoreApplication::processEvents();
  EXPECT_FALSE(bridge.latest()) << "nothing is kept once closed";
  EXPECT_EQ(deliveries, 1);
}

TEST_F(UiStateBridgeTest, AConnectionStateBetweenTwoDeliveriesIsStillDelivered) {
  // A join refused on loopback: connecting and back to disconnected before
  // the GUI thread takes anything. The window must see both changes.
  UiStateBridge bridge;
  std::vector<std::pair<std::uint64_t, bool>> seen;  // number, connecting
  QObject::connect(&bridge, &UiStateBridge::changed, [&] {
    // latest() is read inside the signal, where it must give the state being delivered rather than
    // the newest one put in.
    seen.emplace_back(bridge.latest()->number, bridge.latest()->connectionState == core::ConnectionState::connecting());
  });
  const auto sink = bridge.sink();
  const auto put = [&](std::uint64_t n, core::ConnectionState connection) {
    auto state = std::make_shared<PlayerUiState>();
    state->number = n;
    state->connectionState = std::move(connection);
    sink(std::move(state));
  };
  // States 2 and 3 are both connecting, so 3 replaces 2; 4 and 5 are both disconnected, so 5
  // replaces 4. State 1 stands alone before them, which leaves 1, 3 and 5.
  put(1, core::ConnectionState::disconnected());
  put(2, core::ConnectionState::connecting());
  put(3, core::ConnectionState::connecting());
  put(4, core::ConnectionState::disconnected());
  put(5, core::ConnectionState::disconnected());
  QCoreApplication::processEvents();
  const std::vector<std::pair<std::uint64_t, bool>> expected{{1, false}, {3, true}, {5, false}};
  EXPECT_EQ(seen, expected) << "the last of each connection state, in order";

  // A loop far ahead of the window: the held states stay bounded and the
  // newest is delivered last.
  seen.clear();
  // Even numbers are disconnected and odd ones connecting, so each of the 1000 states differs from
  // the one before and none can be merged as a repeat. The bound therefore has to come from
  // dropping held states; the last, 1009, must survive.
  for (std::uint64_t n = 10; n < 1010; ++n)
    put(n, n % 2 ? core::ConnectionState::connecting() : core::ConnectionState::disconnected());
  QCoreApplication::processEvents();
  EXPECT_LE(seen.size(), 16U);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 1009U);
}

TEST_F(UiStateBridgeTest, ASinkThatOutlivesItsBridgeDropsWhatItIsGiven) {
  PlayerUiStateSink sink;
  {
    UiStateBridge bridge;
    // The sink is declared outside this scope, so the bridge is destroyed first and the sink is
    // called without it.
    sink = bridge.sink();
  }
  const auto state = std::make_shared<PlayerUiState>();
  sink(state);
  // The test's own pointer is the one remaining owner, so the sink has not stored a copy anywhere.
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace qel::app::windows_test
