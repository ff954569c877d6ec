// When the session chrome shows, on a scripted window and virtual time: the
// visibility table (normal and filling window × live × idle × each pin), the
// footer's auto-hide, the edge bands, the idle header, Tab in a filling
// window, the resets, the header pushed to the window state, and the panel
// and window geometry from odd caller sizes.
#include "ui/core/session/session_chrome_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "ui/core/manual_ui_timers.hpp"
#include "ui/core/session/fake_session_window.hpp"
#include "ui/core/session/qel_native_window_state.hpp"

namespace qel::ui::session_chrome_rules_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr WindowRect screen{0, 0, 1920, 1080};
constexpr double layoutHeight = 600;
constexpr double middle = 300;

enum class Pin { none, presented, keepFooterVisible, nearEdge, keyboard };

const char* name(Pin pin) {
  switch (pin) {
    case Pin::none: return "none";
    case Pin::presented: return "presented";
    case Pin::keepFooterVisible: return "keepFooterVisible";
    case Pin::nearEdge: return "near the edge";
    case Pin::keyboard: return "keyboard";
  }
  return "?";
}

class SessionChromeRulesTest : public testing::Test {
 protected:
  SessionChromeRulesTest() {
    state_.attach(window_, NativeVideoWindowGeometry(16.0 / 9, 0, 0, true));
    values_.app = "QEL Player";
    values_.status = "Connected";
    values_.windowState = &state_;
    values_.videoAccessories = {40, 30};
    values_.presented = Binding<bool>::to(presented_);
    values_.selection = Binding<std::string>::to(selection_);
    rules_.apply(values_);
    rules_.heightChanged(layoutHeight);
    rules_.appear();
  }

  void live(bool on) {
    values_.isLive = on;
    rules_.apply(values_);
  }
  void expand() {
    state_.toggleExpanded();
    ASSERT_TRUE(rules_.fillsScreen());
  }
  void move() { rules_.handleEvent(window_.get(), SessionInputEvent::mouseMoved); }
  void tab() { rules_.handleEvent(window_.get(), SessionInputEvent::tabKeyDown); }

  ManualUiTimers timers_;
  std::shared_ptr<FakeSessionWindow> window_ =
      std::make_shared<FakeSessionWindow>(WindowRect{100, 200, 1000, 600}, screen);
  QELNativeWindowState state_{timers_};
  bool presented_ = false;
  std::string selection_;
  SessionLayoutValues values_;
  SessionChromeRules rules_{timers_};
};

TEST_F(SessionChromeRulesTest, VisibilityTable) {
  for (bool fills : {false, true})
    for (bool isLive : {false, true})
      for (bool idle : {false, true})
        for (Pin pin : {Pin::none, Pin::presented, Pin::keepFooterVisible, Pin::nearEdge, Pin::keyboard}) {
          SCOPED_TRACE(testing::Message()
                       << "fills " << fills << " live " << isLive << " idle " << idle << " pin " << name(pin));
          ManualUiTimers timers;
          auto window = std::make_shared<FakeSessionWindow>(WindowRect{100, 200, 1000, 600}, screen);
          QELNativeWindowState state(timers);
          state.attach(window, NativeVideoWindowGeometry());
          bool presented = pin == Pin::presented;
          std::string selection;
          SessionLayoutValues values = values_;
          values.windowState = &state;
          values.isLive = isLive;
          values.keepFooterVisible = pin == Pin::keepFooterVisible;
          values.presented = Binding<bool>::to(presented);
          values.selection = Binding<std::string>::to(selection);
          SessionChromeRules rules(timers);
          rules.apply(values);
          rules.heightChanged(layoutHeight);
          rules.appear();
          if (fills) state.toggleExpanded();
          ASSERT_EQ(rules.fillsScreen(), fills);

          if (pin == Pin::nearEdge) rules.hover(layoutHeight - 10);
          if (pin == Pin::keyboard) rules.handleEvent(window.get(), SessionInputEvent::tabKeyDown);
          timers.advance(seconds(3));
          // A hover in the band keeps its pin; one in the middle ends no other.
          if (!idle) rules.hover(pin == Pin::nearEdge ? layoutHeight - 10 : middle);
          ASSERT_EQ(rules.pointer().isIdle(), idle);

          // Tab pins only a filling window.
          const bool pinned = pin != Pin::none && (pin != Pin::keyboard || fills);
          EXPECT_EQ(rules.chromePinned(), pinned);
          const bool header = !(isLive && idle && !pinned);
          EXPECT_EQ(rules.liveSignal().showsHeader, header);
          EXPECT_EQ(rules.liveSignal().showsTimecodeDot, !header);
          EXPECT_EQ(state.headerVisible(), header);
          EXPECT_EQ(rules.showsMenuBarBelow(), !fills);
          // The footer was revealed and hid 3 s later unless something pins it.
          EXPECT_EQ(rules.showsOverlayFooter(), fills && pinned);
          EXPECT_EQ(rules.windowGeometry().bottomHeight(), fills ? 30 : 30 + 56);
          const PanelInsets insets = rules.panelInsets();
          EXPECT_EQ(insets.top, header ? 48 : 0);
          EXPECT_EQ(insets.trailing, 40);
          EXPECT_EQ(insets.bottom, fills && pinned ? 56 : 30);
        }
}

TEST_F(SessionChromeRulesTest, ExpandingRevealsTheOverlayBarAndHidesIt3sLater) {
  EXPECT_FALSE(rules_.showsOverlayFooter());
  EXPECT_TRUE(rules_.showsMenuBarBelow());
  expand();
  EXPECT_FALSE(rules_.showsMenuBarBelow());
  EXPECT_TRUE(rules_.showsOverlayFooter());
  timers_.advance(milliseconds(2999));
  EXPECT_TRUE(rules_.showsOverlayFooter());
  timers_.advance(milliseconds(1));
  EXPECT_FALSE(rules_.showsOverlayFooter());

  // Moves over the middle of the picture do not bring it back.
  rules_.hover(middle);
  move();
  EXPECT_FALSE(rules_.showsOverlayFooter());

  // Near the bottom (within 56 + 12) or the top (within 60) they do, for as long as the pointer stays.
  for (double y : {layoutHeight - 68, layoutHeight - 1, 60.0, 0.0}) {
    SCOPED_TRACE(y);
    rules_.hover(y);
    EXPECT_TRUE(rules_.pointerNearChrome());
    EXPECT_TRUE(rules_.showsOverlayFooter());
    timers_.advance(seconds(10));
    EXPECT_TRUE(rules_.showsOverlayFooter());
    // Leaving the band hides it 3 s later.
    rules_.hover(middle);
    EXPECT_TRUE(rules_.showsOverlayFooter());
    timers_.advance(milliseconds(2999));
    EXPECT_TRUE(rules_.showsOverlayFooter());
    timers_.advance(milliseconds(1));
    EXPECT_FALSE(rules_.showsOverlayFooter());
  }
  rules_.hover(layoutHeight - 69);
  rules_.hover(61);
  EXPECT_FALSE(rules_.pointerNearChrome());

  // Back to a normal window: the bar sits below at once.
  state_.toggleExpanded();
  EXPECT_TRUE(rules_.showsMenuBarBelow());
  EXPECT_FALSE(rules_.showsOverlayFooter());
}

TEST_F(SessionChromeRulesTest, LiveHeaderHidesWhenIdleAndComesBackOnAnyMove) {
  live(true);
  timers_.advance(milliseconds(2999));
  EXPECT_TRUE(rules_.liveSignal().showsHeader);
  timers_.advance(milliseconds(1));
  EXPECT_FALSE(rules_.liveSignal().showsHeader);
  EXPECT_TRUE(rules_.liveSignal().showsTimecodeDot);
  EXPECT_FALSE(state_.headerVisible());

  // Moves of another window, or of none, change nothing.
  FakeSessionWindow other({0, 0, 300, 300}, screen);
  rules_.handleEvent(&other, SessionInputEvent::mouseMoved);
  rules_.handleEvent(nullptr, SessionInputEvent::mouseMoved);
  EXPECT_FALSE(rules_.liveSignal().showsHeader);

  move();
  EXPECT_TRUE(rules_.liveSignal().showsHeader);
  EXPECT_TRUE(state_.headerVisible());

  // The pointer leaving the layout makes it idle at once.
  rules_.hover(middle);
  rules_.hoverEnded();
  EXPECT_FALSE(rules_.liveSignal().showsHeader);
  // Hover at a place where the pointer already rested (the chrome changed
  // under it) is no movement: it stays idle, and the edge band still pins.
  rules_.hover(middle, false);
  EXPECT_TRUE(rules_.pointer().isIdle());
  EXPECT_FALSE(rules_.liveSignal().showsHeader);
  rules_.hover(5, false);
  EXPECT_TRUE(rules_.pointer().isIdle());
  EXPECT_TRUE(rules_.liveSignal().showsHeader);
  rules_.hoverEnded();
  // Unless something pins the chrome.
  values_.keepFooterVisible = true;
  rules_.apply(values_);
  EXPECT_TRUE(rules_.liveSignal().showsHeader);

  // A session that is not live never hides it.
  values_.keepFooterVisible = false;
  values_.isLive = false;
  rules_.apply(values_);
  timers_.advance(seconds(30));
  EXPECT_TRUE(rules_.liveSignal().showsHeader);
}

TEST_F(SessionChromeRulesTest, TabPinsAFillingWindowUntilTheFirstMove) {
  // A normal window: Tab changes nothing.
  tab();
  EXPECT_FALSE(rules_.navigatingFooterWithKeyboard());

  expand();
  timers_.advance(seconds(3));
  ASSERT_FALSE(rules_.showsOverlayFooter());
  rules_.handleEvent(window_.get(), SessionInputEvent::otherKeyDown);
  EXPECT_FALSE(rules_.showsOverlayFooter());
  FakeSessionWindow other({0, 0, 300, 300}, screen);
  rules_.handleEvent(&other, SessionInputEvent::tabKeyDown);
  EXPECT_FALSE(rules_.navigatingFooterWithKeyboard());

  tab();
  EXPECT_TRUE(rules_.navigatingFooterWithKeyboard());
  EXPECT_TRUE(rules_.showsOverlayFooter());
  timers_.advance(seconds(10));
  tab();
  EXPECT_TRUE(rules_.showsOverlayFooter());

  move();
  EXPECT_FALSE(rules_.navigatingFooterWithKeyboard());
  EXPECT_TRUE(rules_.showsOverlayFooter());
  timers_.advance(seconds(3));
  EXPECT_FALSE(rules_.showsOverlayFooter());
}

TEST_F(SessionChromeRulesTest, PinsClearedByHeightFillingAndFullScreenChanges) {
  expand();
  rules_.hover(5);
  ASSERT_TRUE(rules_.pointerNearChrome());
  rules_.heightChanged(layoutHeight + 1);
  EXPECT_FALSE(rules_.pointerNearChrome());

  // Leaving the filling window drops both pins.
  rules_.hover(5);
  tab();
  ASSERT_TRUE(rules_.navigatingFooterWithKeyboard());
  state_.toggleExpanded();
  EXPECT_FALSE(rules_.pointerNearChrome());
  EXPECT_FALSE(rules_.navigatingFooterWithKeyboard());

  // Native full screen starting drops the edge pin.
  rules_.hover(5);
  window_->postEvent(SessionWindowEvent::willEnterFullScreen);
  ASSERT_TRUE(rules_.isNativeFullScreen());
  EXPECT_FALSE(rules_.pointerNearChrome());
}

TEST_F(SessionChromeRulesTest, HiddenLayoutRunsNoCountdown) {
  expand();
  rules_.disappear();
  timers_.advance(seconds(5));
  EXPECT_TRUE(rules_.footerVisible()) << "the countdown went with the view";
  EXPECT_EQ(timers_.pending(), 0u);
  rules_.appear();
  timers_.advance(seconds(3));
  EXPECT_FALSE(rules_.footerVisible());
}

TEST_F(SessionChromeRulesTest, HeaderTitleAndInset) {
  EXPECT_EQ(rules_.headerTitle(), "QEL Player");
  values_.title = "Reel 4";
  rules_.apply(values_);
  EXPECT_EQ(rules_.headerTitle(), "Reel 4");
  EXPECT_EQ(rules_.headerLeadingInset(), std::max(state_.windowButtonsMaxX() + 16, 20.0));
  EXPECT_GE(rules_.headerLeadingInset(), 20);
  // The window keeps its buttons in full screen: the status text still
  // starts after them.
  const double windowed = rules_.headerLeadingInset();
  window_->postEvent(SessionWindowEvent::willEnterFullScreen);
  EXPECT_EQ(rules_.headerLeadingInset(), windowed);
}

TEST_F(SessionChromeRulesTest, OnlyChangesOfWhatShowsAreTold) {
  values_.videoAccessories = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  rules_.apply(values_);
  int told = 0;
  rules_.setOnChange([&] { ++told; });
  for (int i = 0; i < 3; ++i) {
    rules_.hover(middle);
    move();
  }
  EXPECT_EQ(told, 0);
  expand();
  EXPECT_EQ(told, 1);
  timers_.advance(seconds(3));
  EXPECT_EQ(told, 2) << "the bar hid";
}

TEST(SessionChromeGeometry, OddCallerSizesTakeTheReplacementsAndNegativeInsetsLayOutAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double aspect, side, bottom;
    double wantAspect, wantSide, wantBottom;  // footer shown: +56
  };
  const Case cases[] = {
      {0, 10, 20, 16.0 / 9, 10, 76},   {-2, 10, 20, 16.0 / 9, 10, 76}, {nan, 10, 20, 16.0 / 9, 10, 76},
      {inf, 10, 20, 16.0 / 9, 10, 76}, {2, -10, -20, 2, 0, 56},        {2, nan, inf, 2, 0, 56},
  };
  for (const Case& c : cases) {
    ManualUiTimers timers;
    QELNativeWindowState state(timers);
    SessionLayoutValues values;
    values.windowState = &state;
    values.aspectRatio = c.aspect;
    values.videoAccessories = {c.side, c.bottom};
    SessionChromeRules rules(timers);
    rules.apply(values);
    const NativeVideoWindowGeometry geometry = rules.windowGeometry();
    EXPECT_DOUBLE_EQ(geometry.aspectRatio(), c.wantAspect) << c.aspect;
    EXPECT_DOUBLE_EQ(geometry.sideWidth(), c.wantSide) << c.side;
    EXPECT_DOUBLE_EQ(geometry.bottomHeight(), c.wantBottom) << c.bottom;
  }

  struct Frame {
    PlaneSize area;
    PanelInsets insets;
    PlaneRect want;
  };
  const Frame frames[] = {
      {{1000, 600}, {48, 0, 0}, {640, 48, 360, 552}},
      {{1000, 600}, {48, 40, 56}, {600, 48, 360, 496}},
      {{300, 600}, {0, 40, 30}, {0, 0, 260, 570}},
      // The caller's negative (or not-a-number) sizes are kept in the insets, laid out as 0.
      {{1000, 600}, {0, -40, -30}, {640, 0, 360, 600}},
      {{1000, 600}, {0, nan, nan}, {640, 0, 360, 600}},
      {{20, 30}, {48, 40, 56}, {0, 48, 0, 0}},
  };
  for (const Frame& f : frames) {
    EXPECT_EQ(SessionChromeRules::panelFrame(f.area, f.insets), f.want)
        << f.area.width << "x" << f.area.height << " insets " << f.insets.top << "/" << f.insets.trailing << "/"
        << f.insets.bottom;
  }

  // The insets take the caller's accessory sizes unchanged (the bottom is the larger of it and the bar).
  ManualUiTimers timers;
  QELNativeWindowState state(timers);
  SessionLayoutValues values;
  values.windowState = &state;
  values.videoAccessories = {-40, -30};
  SessionChromeRules rules(timers);
  rules.apply(values);
  EXPECT_EQ(rules.panelInsets(), (PanelInsets{48, -40, 0}));
}

}  // namespace
}  // namespace qel::ui::session_chrome_rules_test
