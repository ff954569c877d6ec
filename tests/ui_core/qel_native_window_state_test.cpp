// The session window's state on a scripted window: adoption and letting go,
// refits, live resize, full screen, expanded mode, placement on the screen,
// the window buttons and the reader's one pass per turn.
#include "ui/core/session/qel_native_window_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/core/manual_ui_timers.hpp"
#include "ui/core/session/fake_session_window.hpp"
#include "ui/core/session/native_session_window_reader_pass.hpp"

namespace qel::ui {
namespace {

using Axis = NativeVideoWindowGeometry::ResizeAxis;
namespace wc = window_collection;

// Drives QELNativeWindowState through a fake window whose frame, screen, pointer and events the
// tests set by hand. Attaching takes over the window's size limits, collection behaviour and
// delegate; from then on events and frame changes pass through the state, which may write a
// corrected frame back. Detaching returns what was taken. Deferred work runs only when a test
// advances the manual timers, so the turn-by-turn order is fixed.
constexpr WindowRect screen{0, 0, 1920, 1080};
// With this geometry the window height is width × 9/16 + 56, the rule behind most expected frames
// below.
const NativeVideoWindowGeometry hd(16.0 / 9, 0, 0, true);

// The tolerance of 0.01 absorbs the rounding of the 16/9 divisions.
void expectRect(WindowRect actual, WindowRect expected) {
  EXPECT_NEAR(actual.x, expected.x, 0.01);
  EXPECT_NEAR(actual.y, expected.y, 0.01);
  EXPECT_NEAR(actual.width, expected.width, 0.01);
  EXPECT_NEAR(actual.height, expected.height, 0.01);
}

// Records the events that reach it; the window's delegate before adoption.
struct RecordingDelegate : SessionWindowDelegate {
  void windowEvent(SessionWindowPort&, SessionWindowEvent event) override { events.push_back(event); }
  void didFailToEnterFullScreen(SessionWindowPort&) override { ++failures; }
  std::vector<SessionWindowEvent> events;
  int failures = 0;
};

class QELNativeWindowStateTest : public testing::Test {
 protected:
  // Gives the window limits, flags and a delegate of its own before any attach, all different from
  // what the state sets, so the tests can tell restored values from adopted ones.
  QELNativeWindowStateTest() {
    window_->setContentMinSize({100, 100});
    window_->setContentMaxSize({5000, 5000});
    window_->setCollectionBehavior(wc::fullScreenAuxiliary | wc::fullScreenAllowsTiling);
    window_->setDelegate(&original_);
  }

  void attach(NativeVideoWindowGeometry geometry = hd) { state_.attach(window_, geometry); }

  ManualUiTimers timers_;
  RecordingDelegate original_;
  std::shared_ptr<FakeSessionWindow> window_ =
      std::make_shared<FakeSessionWindow>(WindowRect{100, 200, 1000, 600}, screen);
  // Declared last, so it is destroyed first, while the timers, the original delegate and the
  // window it works with still exist.
  QELNativeWindowState state_{timers_};
};

TEST_F(QELNativeWindowStateTest, FirstAttachKeepsTheVideoWidthAndTheTopLeftCorner) {
  // Rectangles measure y upward, so the top edge is y + height: 200 + 600 = 800. Keeping it there
  // with the new height gives y = 800 − 618.5 = 181.5.
  attach();
  // Video 1000 wide: 562.5 high plus the 56 footer, top edge still at 800.
  expectRect(window_->frame(), {100, 181.5, 1000, 618.5});
  // Adoption replaces the window's two opposite flags instead of adding to them.
  EXPECT_EQ(window_->collectionBehavior(), wc::fullScreenPrimary | wc::fullScreenDisallowsTiling);
  EXPECT_EQ(window_->contentMinSize(), hd.minimumContentSize(screen.size()));
  EXPECT_EQ(window_->contentMaxSize(), hd.maximumContentSize(screen.size()));
  // The state puts a delegate of its own in place and keeps the one it found, which the forwarding
  // check at the end relies on.
  EXPECT_NE(window_->delegate(), &original_);
  EXPECT_TRUE(state_.isHostWindow(window_.get()));
  EXPECT_FALSE(state_.isHostWindow(nullptr));

  // Counting writes catches a refit that would write the same frame again, which comparing frames
  // could not show.
  const int writes = window_->frameWrites();
  attach();  // same window, equal geometry: nothing
  EXPECT_EQ(window_->frameWrites(), writes);

  // A new side width keeps the video width.
  attach(NativeVideoWindowGeometry(16.0 / 9, 200, 0, true));
  // The side width is added to the window: 1000 + 200 = 1200. The height stays at 618.5 because
  // the video is still 1000 wide.
  expectRect(window_->frame(), {100, 181.5, 1200, 618.5});

  // Events the state does not handle still reach the delegate it found.
  window_->postEvent(SessionWindowEvent::becameActive);
  ASSERT_FALSE(original_.events.empty());
  EXPECT_EQ(original_.events.back(), SessionWindowEvent::becameActive);
}

TEST_F(QELNativeWindowStateTest, DetachRestoresLimitsFlagsAndTheDelegateButLeavesAForeignOne) {
  attach();
  state_.detach(false);
  EXPECT_EQ(window_->delegate(), &original_);
  EXPECT_EQ(window_->collectionBehavior(), wc::fullScreenAuxiliary | wc::fullScreenAllowsTiling);
  EXPECT_EQ(window_->contentMinSize(), (WindowSize{100, 100}));
  EXPECT_EQ(window_->contentMaxSize(), (WindowSize{5000, 5000}));
  EXPECT_EQ(state_.window(), nullptr);

  // Attaching again after a detach adopts the window afresh, which sets up the second case.
  attach();
  RecordingDelegate foreign;
  // Another owner has replaced the state's delegate. Letting go must not overwrite it with the
  // original, though the collection flags still go back.
  window_->setDelegate(&foreign);
  // Attaching a null window is the other way of letting go.
  state_.attach(nullptr, hd);
  EXPECT_EQ(window_->delegate(), &foreign);
  EXPECT_EQ(window_->collectionBehavior(), wc::fullScreenAuxiliary | wc::fullScreenAllowsTiling);
  // The foreign delegate is a local that dies before the fixture's window, so the window must not
  // keep pointing at it.
  window_->setDelegate(nullptr);
}

TEST_F(QELNativeWindowStateTest, ResizesOutsideTheStateAreRefittedToTheAspect) {
  attach();
  // The width leads the refit: 1400 × 9/16 + 56 = 843.5. Hanging that from 800 would put the
  // bottom at -43.5, hence y = 0.
  window_->setFrame({100, 181.5, 1400, 618.5});  // someone else made it wider
  // 843.5 high from the old top edge at 800 would leave the screen: it is
  // pushed up onto the visible frame.
  expectRect(window_->frame(), {100, 0, 1400, 843.5});
  // Suppressed while the window reports a live resize.
  window_->setInLiveResize(true);
  window_->setFrame({0, 0, 700, 700});
  expectRect(window_->frame(), {0, 0, 700, 700});
}

TEST_F(QELNativeWindowStateTest, LiveResizeDecidesItsAxisOnceAtTheFirstProposalThatMoves) {
  attach();
  // The frame at this event is the baseline that later proposals are measured against.
  window_->postEvent(SessionWindowEvent::willStartLiveResize);
  const WindowRect start = window_->frame();

  window_->proposeFrameSize(start.size());  // the start size decides nothing
  EXPECT_FALSE(state_.liveResizeAxis());
  // Mostly vertical: 16/9 × 80 > 10.
  window_->proposeFrameSize({start.width + 10, start.height + 80});
  // The vertical change is scaled by the aspect before comparing, so both count as widths: 80 is
  // worth about 142 against 10.
  EXPECT_EQ(state_.liveResizeAxis(), Axis::height);
  // Later proposals that move more sideways are still led by the height.
  const WindowSize answer = window_->proposeFrameSize({start.width + 600, start.height + 90});
  // The proposed width of 1600 is overruled: the height becomes 708.5, and the width follows as
  // 16/9 × 652.5 = 1160.
  EXPECT_NEAR(answer.height, start.height + 90, 0.01);
  EXPECT_NEAR(answer.width, 16.0 / 9 * (answer.height - 56), 0.01);
  // The end forgets the axis; the frame already keeps the rule.
  const int writes = window_->frameWrites();
  window_->postEvent(SessionWindowEvent::didEndLiveResize);
  EXPECT_FALSE(state_.liveResizeAxis());
  EXPECT_EQ(window_->frameWrites(), writes);

  // A user's resize leaves expanded mode and drops the saved frame.
  state_.toggleExpanded();
  // Starting the live resize is enough to leave expanded mode; no proposal is needed.
  window_->postEvent(SessionWindowEvent::willStartLiveResize);
  EXPECT_FALSE(state_.isExpanded());
  window_->postEvent(SessionWindowEvent::didEndLiveResize);
  state_.toggleExpanded();
  EXPECT_TRUE(state_.isExpanded()) << "nothing saved to go back to: it expands again";
}

TEST_F(QELNativeWindowStateTest, FullScreenPutsTheWindowsLimitsBackAndRefitsOnlyAfterLeaving) {
  attach();
  const WindowRect windowed = window_->frame();
  // The toggle only asks the window. The state's own flag follows from the window's events.
  state_.toggleNativeFullScreen();
  EXPECT_EQ(window_->fullScreenToggles(), 1);
  // The flag turns on at the "will" event, so the state already counts as full screen during the
  // transition.
  window_->postEvent(SessionWindowEvent::willEnterFullScreen);
  EXPECT_TRUE(state_.isNativeFullScreen());
  EXPECT_TRUE(state_.fillsScreen());
  // These are the limits the window had before adoption, not those of the geometry.
  EXPECT_EQ(window_->contentMinSize(), (WindowSize{100, 100}));
  EXPECT_EQ(window_->contentMaxSize(), (WindowSize{5000, 5000}));
  state_.toggleNativeFullScreen();  // ignored during the transition
  EXPECT_EQ(window_->fullScreenToggles(), 1);

  window_->setFullScreenStyle(true);
  // A frame 1920 wide would normally be refitted to a height of 1136. It stays at 1080 because
  // nothing is refitted in full screen.
  window_->setFrame(screen);
  window_->postEvent(SessionWindowEvent::didEnterFullScreen);
  expectRect(window_->frame(), screen);
  EXPECT_EQ(window_->proposeFrameSize({1000, 1000}), (WindowSize{1000, 1000})) << "proposals pass unchanged";

  // The zoom button leaves full screen instead of expanding.
  EXPECT_FALSE(window_->pressZoom());
  EXPECT_EQ(window_->fullScreenToggles(), 2);
  EXPECT_FALSE(state_.isExpanded());

  window_->postEvent(SessionWindowEvent::willExitFullScreen);
  window_->setFullScreenStyle(false);
  window_->setFrame(windowed);
  // By the rule this frame would be 899.75 high. It is left alone because the exit has begun but
  // not finished.
  window_->setFrame({100, 100, 1500, 500});
  expectRect(window_->frame(), {100, 100, 1500, 500});
  // The refit waits for this event and then works from whatever frame the window has by now.
  window_->postEvent(SessionWindowEvent::didExitFullScreen);
  EXPECT_FALSE(state_.isNativeFullScreen());
  EXPECT_NEAR(window_->frame().height, 1500 * 9.0 / 16 + 56, 0.01);
}

TEST_F(QELNativeWindowStateTest, AFailedEnterTakesFullScreenFromTheWindowsStyle) {
  attach();
  window_->postEvent(SessionWindowEvent::willEnterFullScreen);
  // The style was never set to full screen, so reading it after the failure clears the flag that
  // the "will" event had turned on.
  window_->failFullScreen(true);
  EXPECT_FALSE(state_.isNativeFullScreen());
  EXPECT_EQ(original_.failures, 1) << "the failure is passed on";
  EXPECT_EQ(window_->contentMaxSize(), hd.maximumContentSize(screen.size())) << "refitted";
  // The failure also ends the transition. If it did not, this toggle would be ignored, as it is
  // during an enter, and the count would stay at zero.
  state_.toggleNativeFullScreen();
  EXPECT_EQ(window_->fullScreenToggles(), 1);
}

TEST_F(QELNativeWindowStateTest, ZoomExpandsCentredAndRestoresToTheSavedTopLeftCorner) {
  attach();
  // The frame to come back to, since expanding saves the one the window has at that moment.
  const WindowRect before = window_->frame();
  EXPECT_FALSE(window_->pressZoom()) << "the window's own zoom never runs";
  EXPECT_TRUE(state_.isExpanded());
  // Largest: 16/9 × (1080 − 56) = 1820.44 wide, centred.
  expectRect(window_->frame(), {960 - 1820.444 / 2, 0, 1820.444, 1080});

  window_->setScreen(WindowRect{0, 0, 1280, 800});
  // On the smaller screen the width is the limit: 1280 × 9/16 + 56 = 776, centred with (800 − 776)
  // / 2 = 12 below. An expanded window is laid out again on this event.
  window_->postEvent(SessionWindowEvent::didChangeScreen);
  expectRect(window_->frame(), {0, 12, 1280, 776});

  // The large screen is put back first, so that the saved frame fits it and can be restored
  // unchanged.
  window_->setScreen(screen);
  state_.toggleExpanded();
  EXPECT_FALSE(state_.isExpanded());
  expectRect(window_->frame(), before);
}

TEST_F(QELNativeWindowStateTest, AFrameLargerThanTheScreenIsFlushWithItsRightAndTopEdges) {
  window_->setScreen(WindowRect{50, 20, 300, 80});
  // The side width of 500 alone is more than the screen's 300, so no fitting frame exists. The
  // right edge then goes to 50 + 300 = 350 and the top to 20 + 80 = 100, leaving the excess at the
  // left and bottom.
  attach(NativeVideoWindowGeometry(16.0 / 9, 500, 100, false));
  EXPECT_NEAR(window_->frame().maxX(), 350, 0.01);
  EXPECT_NEAR(window_->frame().maxY(), 100, 0.01);
  EXPECT_GT(window_->frame().width, 300);
}

TEST_F(QELNativeWindowStateTest, WithoutAnyScreenTheVisibleFrameIs1280By800) {
  window_->setScreen(std::nullopt);
  attach();
  // Expanding makes the assumed screen visible in the result: the frame is centred in 1280 by 800.
  state_.toggleExpanded();
  expectRect(window_->frame(), {0, 12, 1280, 776});
  // Then the primary screen's.
  window_->setPrimaryScreen(WindowRect{0, 0, 1000, 700});
  // The window is still expanded, so the event lays it out on the primary screen: 1000 wide, 618.5
  // high and (700 − 618.5) / 2 = 40.75 from the bottom.
  window_->postEvent(SessionWindowEvent::screenParametersChanged);
  expectRect(window_->frame(), {0, 40.75, 1000, 618.5});
}

TEST_F(QELNativeWindowStateTest, WindowButtonsShowOnlyWithThePointerOverTheWindowAndTheHeaderVisible) {
  window_->setButtonHidden(WindowButton::minimise, true);  // hidden before tracking: stays hidden
  attach();
  ASSERT_TRUE(window_->tracking());
  // The centre of the close button lies 24 below the window's top edge.
  EXPECT_NEAR(window_->buttonFrame(WindowButton::close).midY(), window_->frame().height - 24, 0.01);
  EXPECT_DOUBLE_EQ(state_.windowButtonsMaxX(), window_->buttonFrame(WindowButton::zoom).maxX());
  // Adoption hides the buttons straight away, as the pointer is not over the window yet.
  EXPECT_TRUE(window_->buttonHidden(WindowButton::close));

  window_->setPointer(true);
  EXPECT_FALSE(window_->buttonHidden(WindowButton::close));
  EXPECT_FALSE(window_->buttonHidden(WindowButton::zoom));
  // The state leaves alone a button that was hidden before it started tracking, even when it shows
  // the others.
  EXPECT_TRUE(window_->buttonHidden(WindowButton::minimise));
  const int writes = window_->buttonHiddenWrites();
  window_->setPointer(true);
  EXPECT_EQ(window_->buttonHiddenWrites(), writes) << "written only on a change";

  // The pointer has not moved, so this checks that the header alone can hide the buttons.
  state_.setHeaderVisible(false);
  EXPECT_TRUE(window_->buttonHidden(WindowButton::close));
  state_.setHeaderVisible(true);
  EXPECT_FALSE(window_->buttonHidden(WindowButton::close));
  // The pointer is within the window's area, but another window lies on top, and that counts as
  // being outside.
  window_->setPointer(true, /*coveredByOther=*/true);
  EXPECT_TRUE(window_->buttonHidden(WindowButton::close));
  window_->setPointer(true);

  // Detaching ends the tracking and gives each button its earlier visibility: close is shown,
  // minimise stays hidden.
  state_.detach(false);
  EXPECT_FALSE(window_->tracking());
  EXPECT_FALSE(window_->buttonHidden(WindowButton::close));
  EXPECT_TRUE(window_->buttonHidden(WindowButton::minimise));
}

TEST_F(QELNativeWindowStateTest, WillCloseIsToldForTheManagedWindowOnly) {
  auto other = std::make_shared<FakeSessionWindow>(WindowRect{0, 0, 400, 300}, screen);
  attach();
  int closes = 0;
  auto subscription = state_.subscribeWillClose([&] { ++closes; });
  // This window was never attached, so its closing must not reach the subscriber.
  other->postEvent(SessionWindowEvent::willClose);
  EXPECT_EQ(closes, 0);
  window_->postEvent(SessionWindowEvent::willClose);
  EXPECT_EQ(closes, 1);
}

TEST_F(QELNativeWindowStateTest, TheReaderAttachesOncePerTurnWithTheLatestGeometry) {
  std::shared_ptr<SessionWindowPort> hosting = window_;
  // The lambda reads the hosting window when it is called, so a test can change what the reader
  // finds by assigning to the variable.
  NativeSessionWindowReaderPass reader(timers_, [&] { return hosting; });
  // The fixture has already written the behaviour, so only the difference from here counts.
  const int writesBefore = window_->behaviorWrites();
  reader.update(state_, NativeVideoWindowGeometry(16.0 / 9, 100, 0, true));
  reader.movedToWindow();
  reader.update(state_, NativeVideoWindowGeometry(16.0 / 9, 200, 0, true));
  // Two updates and a move share one pending timer, and nothing is attached before it fires.
  EXPECT_EQ(timers_.pending(), 1u);
  EXPECT_EQ(state_.window(), nullptr);
  timers_.advance(platform::Duration::zero());
  EXPECT_EQ(window_->behaviorWrites() - writesBefore, 2) << "adopted once";
  // The second update's width of 200 wins over the first one's 100, since the geometry is read
  // when the pass runs.
  EXPECT_EQ(state_.geometry().sideWidth(), 200);
  EXPECT_FALSE(reader.scheduled());

  // Puts the state in full screen, so that there is a flag for the later reset to clear.
  window_->postEvent(SessionWindowEvent::willEnterFullScreen);
  window_->setFullScreenStyle(true);
  window_->postEvent(SessionWindowEvent::didEnterFullScreen);
  ASSERT_TRUE(state_.isNativeFullScreen());

  // Dismantled while a new reader is already there: the deferred reset is
  // dropped once the window is attached again.
  NativeSessionWindowReaderPass replacement(timers_, [&] { return hosting; });
  // The new reader's attach is requested before the old one is dismantled, so both are waiting for
  // the same turn.
  replacement.update(state_, state_.geometry());
  reader.dismantle();
  // The window is let go at once; only the flags are held back for a turn.
  EXPECT_EQ(state_.window(), nullptr);
  EXPECT_TRUE(state_.isNativeFullScreen()) << "the reset waits a turn";
  timers_.advance(platform::Duration::zero());
  EXPECT_EQ(state_.window(), window_);
  EXPECT_TRUE(state_.isNativeFullScreen());

  // Dismantled for good: the flags reset one turn later.
  replacement.dismantle();
  EXPECT_TRUE(state_.isNativeFullScreen());
  timers_.advance(platform::Duration::zero());
  EXPECT_FALSE(state_.isNativeFullScreen());

  // A reader whose view left its window lets the window go.
  hosting = nullptr;
  NativeSessionWindowReaderPass leaving(timers_, [&] { return hosting; });
  // Attached directly, so there is a window to let go when the reader finds none.
  state_.attach(window_, hd);
  leaving.update(state_, hd);
  timers_.advance(platform::Duration::zero());
  EXPECT_EQ(state_.window(), nullptr);
}

}  // namespace
}  // namespace qel::ui
