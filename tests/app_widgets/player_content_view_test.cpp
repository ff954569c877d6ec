// The main window's content over snapshots fed to its bridge, with its
// requests recorded: the header's failure text, the inspector opening on
// "Connection", the close steps, the scopes pop-out's ending, the key
// monitor, and the stage's layers.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "app/widgets/conference/session_review_still_overlay_view.hpp"
#include "app/widgets/player_connection_status_text.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_stage.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/overlays/stats_overlay_view.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/qel_native_session_layout.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using core::ConnectionState;

// Checks run at three depths. The text functions are called directly; the fixture's view gets its
// state through feed(), which numbers a snapshot, sends it into the bridge and waits until the
// bridge holds it; and some tests hand a bare PlayerStage its state through apply(). What the view
// asks for lands as text in intents_, so a test compares the whole list and thereby also proves
// what was not asked. The recorded requests change no state, so each test plays the model's part
// and feeds the answer itself.
TEST(PlayerConnectionStatusText, FailureMessagesAreCutAfterTwentyCharactersAtGraphemeBoundaries) {
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  // Three emoji and two joiners: 5 code points, 8 UTF-16 units, 18 UTF-8 bytes. Twenty of them
  // make 160 units or 360 bytes, so a limit counted in any of these would cut far too early.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
  std::string twentyFamilies;
  for (int i = 0; i < 20; ++i) twentyFamilies += family;
  // The limit counts what a reader sees as characters, and no ellipsis is added. "The relay
  // refused th" is 3+1+5+1+7+1+2 = 20. In the flags case 19 dashes leave room for one more, and
  // the first pair of regional indicators is kept whole as the twentieth.
  for (const Case& c : std::vector<Case>{
           {"short ASCII", "timeout", "timeout"},
           {"exactly twenty", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
           {"long ASCII", "The relay refused the subscription", "The relay refused th"},
           {"composed accents", "\u00E9t\u00E9 d\u00E9j\u00E0 pass\u00E9, r\u00E9essayez",
            "\u00E9t\u00E9 d\u00E9j\u00E0 pass\u00E9, r\u00E9es"},
           {"combining marks stay with their letter", std::string(19, 'a') + "e\u0301\u0301xyz",
            std::string(19, 'a') + "e\u0301\u0301"},
           {"emoji sequences are one character", twentyFamilies + family + "!", twentyFamilies},
           {"flags", std::string(19, '-') + "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA",
            std::string(19, '-') + "\U0001F1EB\U0001F1F7"},
           {"empty", "", ""},
       }) {
    PlayerUiState state;
    state.connectionState = ConnectionState::failed(c.message);
    EXPECT_EQ(connectionStatusText(state), "Failed: " + c.shown) << c.name;
  }
  // Connected and playing has a wording of its own, without the "Failed: " prefix.
  PlayerUiState playing;
  playing.connectionState = ConnectionState::connected();
  playing.isPlaying = true;
  EXPECT_EQ(connectionStatusText(playing), "Live");
}

TEST(PlayerConnectionStatusText, BytesThatAreNotUtf8NeverSplitACharacter) {
  // 0xC3 opens a two-byte UTF-8 sequence, and here no continuation byte ever follows it, so the
  // input holds 25 broken sequences and not one valid character.
  const std::string cut = leadingGraphemes(std::string(25, '\xC3'), 20);
  EXPECT_EQ(QString::fromStdString(cut).size(), 20);
  // The size alone would also be 20 for twenty raw 0xC3 bytes, since Qt decodes each to one
  // replacement character. The round trip tells them apart: raw bytes would come back as
  // three-byte sequences and differ.
  EXPECT_TRUE(QString::fromStdString(cut).toStdString() == cut) << "whole UTF-8 sequences only";
}

// Builds one view inside the test's backdrop, with an in-memory store and recorded requests. The
// backdrop is not shown here, so a test that asks about visibility or the key monitor must show it
// first.
class PlayerContentViewTest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Made before the view, which is handed a reference to it.
    windowState_ = std::make_unique<ui::QELNativeWindowState>(timers_);
    view_ = new PlayerContentView(bridge_, recordingIntents(), {defaults_, nullptr}, *windowState_, &backdrop());
    backdrop().resize(1280, 772);
    view_->resize(1280, 772);
  }
  void TearDown() override {
    // The view goes while the window state it was given still exists, and the window state goes
    // before the base class tears down, because it was built on timers_.
    delete view_;
    windowState_->detach(false);
    windowState_.reset();
    UiTest::TearDown();
  }

  // Each request becomes one line of text; arguments are dropped except the window's id and
  // whether the pop-out is remembered. The scope feed and refresh sleep requests do nothing, so
  // they cannot disturb the exact list comparisons. The callbacks hold this fixture's pointer and
  // must not be called after it is gone.
  PlayerContentIntents recordingIntents() {
    auto note = [this](std::string what) { intents_.push_back(std::move(what)); };
    return {
        .connect = [note] { note("connect"); },
        .disconnect = [note] { note("disconnect"); },
        .beginPopOut = [note](platform::Uuid) { note("begin pop-out"); },
        .endPopOut = [note](bool remember) { note(remember ? "end pop-out remembered" : "end pop-out"); },
        .attachGpuLayer = [note](std::shared_ptr<platform::PresentationLayer>) { note("attach layer"); },
        .presentationDisplayChanged = [note](std::uint32_t) { note("display"); },
        .setScopeFeedShowingStill = [](bool) {},
        .cancelRefreshSleep = [] {},
        .openWindow = [note](const std::string& id) { note("open " + id); },
        .closeWindow = [note](const std::string& id) { note("close " + id); },
    };
  }

  // Copies the state, so a test can go on editing its own and feed it again. The wait runs the
  // event loop until the bridge's latest number matches; 20000 ms is only the ceiling. A failed
  // ASSERT here leaves feed() alone, not the calling test.
  void feed(const PlayerUiState& state) {
    auto copy = std::make_shared<PlayerUiState>(state);
    copy->number = ++snapshots_;
    bridge_.sink()(std::move(copy));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_.latest() && bridge_.latest()->number == snapshots_; }, 20000));
  }

  PlayerContentState& content() { return view_->contentState(); }

  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge_;
  std::unique_ptr<ui::QELNativeWindowState> windowState_;
  PlayerContentView* view_ = nullptr;
  std::vector<std::string> intents_;
  // Raised before use, so the first snapshot is number 1. The numbers must keep differing, or the
  // wait in feed() could end on an older snapshot.
  std::uint64_t snapshots_ = 0;
};

TEST_F(PlayerContentViewTest, AFailureOrAPasswordChallengeOpensTheInspectorOnConnection) {
  struct Case {
    const char* name;
    ConnectionState connection;
    bool challenge;
    bool opens;
  };
  // A password challenge opens the inspector together with a disconnect, but not while the
  // connection is still retrying.
  for (const Case& c : std::vector<Case>{
           {"failure", ConnectionState::failed("refused"), false, true},
           {"disconnect with a challenge", ConnectionState::disconnected(), true, true},
           {"reconnecting", ConnectionState::reconnecting(1), true, false},
       }) {
    // Each round starts from a connected snapshot, so the one that follows is a real change and
    // not a carry-over from the round before.
    PlayerUiState connected;
    connected.connectionState = ConnectionState::connected();
    feed(connected);
    // Set after the connected snapshot has arrived. "Audio" and closed both differ from the
    // expected outcome, so the reconnecting case can also prove that nothing was touched.
    content().inspectorPane = "Audio";
    content().showSettings = false;
    PlayerUiState next;
    next.connectionState = c.connection;
    if (c.challenge)
      next.roomPasswordChallenge = services::ConnectionError::of(services::ConnectionError::Kind::passwordRequired);
    feed(next);
    EXPECT_EQ(content().showSettings, c.opens) << c.name;
    EXPECT_EQ(content().inspectorPane, c.opens ? "Connection" : "Audio") << c.name;
  }
}

TEST_F(PlayerContentViewTest, ConnectWithAnIncompleteFormOpensTheFormAndLeaveDisconnects) {
  PlayerUiState state;
  // A space and a no-break space count as an empty room key. The stream code is filled in, so the
  // room key alone makes the form incomplete.
  state.roomKey.text = " \u00A0";
  state.streamCode.text = "1234";
  feed(state);
  view_->connectionButton().click();
  // The click is turned into opening the form; no connect request leaves the view.
  EXPECT_TRUE(intents_.empty());
  EXPECT_TRUE(content().showSettings);
  EXPECT_EQ(view_->connectionButton().label(), "Connect");

  state.roomKey.text = "dev";
  feed(state);
  view_->connectionButton().click();
  // The recorded connect changes nothing, so the test itself supplies the connected, playing state
  // that turns the button into "Leave".
  state.connectionState = ConnectionState::connected();
  state.isPlaying = true;
  feed(state);
  EXPECT_EQ(view_->connectionButton().label(), "Leave");
  EXPECT_EQ(view_->connectionButton().toolTip(), "Leave the session");
  view_->connectionButton().click();
  // Three clicks, two requests: the one on the incomplete form left no entry.
  EXPECT_EQ(intents_, (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(PlayerContentViewTest, ClosingDisconnectsOnlyAnAttemptUnderWayAndEndsItsOwnPopOutRemembered) {
  PlayerUiState playing;
  playing.connectionState = ConnectionState::connected();
  playing.isPlaying = true;
  playing.scopes.enabled = true;
  // The pop-out counts as this window's own because the owner in the snapshot is the id the view
  // keeps in its content state.
  playing.scopes.popOutOwner = content().scopeWindowOwner;
  feed(playing);
  view_->handleSessionWindowClose();
  // A second close adds nothing: the list below still holds one ending and one window close.
  view_->handleSessionWindowClose();
  EXPECT_EQ(intents_, (std::vector<std::string>{"end pop-out remembered", "close player-scopes"}))
      << "playing: the program's ending disconnects, not the close";

  intents_.clear();
  // The first view has already been closed, so the connecting case needs a fresh one. Both hang on
  // the same bridge and write to the same list.
  auto* second = new PlayerContentView(bridge_, recordingIntents(), {defaults_, nullptr}, *windowState_, &backdrop());
  PlayerUiState connecting;
  connecting.connectionState = ConnectionState::connecting();
  connecting.isConnectingToStream = true;
  feed(connecting);
  second->handleSessionWindowClose();
  // Deleted by hand, because TearDown deletes only view_.
  delete second;
  // The list was emptied before the snapshot was fed, so this also shows that neither view asked
  // for anything on receiving it.
  EXPECT_EQ(intents_, (std::vector<std::string>{"disconnect"}));
}

TEST_F(PlayerContentViewTest, AFailureEndsThisWindowsPopOutUnremembered) {
  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.scopes.enabled = true;
  feed(state);
  view_->popOutScopes();
  // The pop-out is begun before its window is opened.
  EXPECT_EQ(intents_, (std::vector<std::string>{"begin pop-out", "open player-scopes"}));
  intents_.clear();
  // Stands in for the model's answer to "begin pop-out": from here the snapshot names this window
  // as the owner.
  state.scopes.popOutOwner = content().scopeWindowOwner;
  feed(state);
  view_->popOutScopes();
  EXPECT_TRUE(intents_.empty()) << "already popped out";
  // The same two steps as on a close, but the ending is not marked as remembered.
  state.connectionState = ConnectionState::failed("gone");
  feed(state);
  EXPECT_EQ(intents_, (std::vector<std::string>{"end pop-out", "close player-scopes"}));
}

TEST_F(PlayerContentViewTest, ASecondAppearanceReplacesTheKeyMonitor) {
  EXPECT_EQ(view_->keyMonitor(), nullptr);
  // Showing the backdrop shows the view inside it, and that first appearance installs the monitor.
  backdrop().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop()));
  EXPECT_NE(view_->keyMonitor(), nullptr);
  // Hiding drops the monitor at once, so none is left when the view appears again.
  view_->hide();
  EXPECT_EQ(view_->keyMonitor(), nullptr);
  view_->show();
  EXPECT_NE(view_->keyMonitor(), nullptr);
  // One for the first appearance and one for the second; the hide between them installs none.
  EXPECT_EQ(view_->keyMonitorsInstalled(), 2);
  EXPECT_EQ(view_->keyMonitor()->children().size(), 0u);
}

TEST_F(PlayerContentViewTest, StageLayersFollowTheSnapshotAndTheInspector) {
  // isVisible() is true only when every ancestor is shown too, so the layer checks below need the
  // window on screen.
  backdrop().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop()));
  PlayerStage& stage = view_->stage();
  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.showDiagnostics = true;
  feed(state);
  EXPECT_EQ(stage.videoSurface(), nullptr) << "no renderer, no surface";
  EXPECT_TRUE(stage.waitingBadge().isVisible());
  EXPECT_FALSE(stage.undecodableNotice().isVisible());
  // Reads the effect anew at each call, so it gives the current value after every feed. The
  // overlay must carry an opacity effect for the cast to hold.
  const auto opacity = [&] {
    return static_cast<QGraphicsOpacityEffect*>(stage.statsOverlay().graphicsEffect())->opacity();
  };
  EXPECT_EQ(opacity(), 1.0);
  // Shown, it still lets the pointer through: a double-click on the picture
  // must reach the picture (it expands the window).
  EXPECT_TRUE(stage.statsOverlay().testAttribute(Qt::WA_TransparentForMouseEvents));
  // childAt() passes over widgets that are transparent for the mouse, so it names what a click in
  // the middle would reach.
  EXPECT_NE(stage.childAt(stage.rect().center()), &stage.statsOverlay());

  state.undecodableStreamMessage = "This computer cannot decode the stream";
  feed(state);
  EXPECT_TRUE(stage.undecodableNotice().isVisible());
  EXPECT_EQ(stage.undecodableNotice().objectName(), "player.undecodable-stream");
  // The width limit is for the text; the inset comes on top of it, once on each side.
  EXPECT_LE(stage.undecodableNotice().width(), PlayerStage::kNoticeMaxWidth + 2 * PlayerStage::kNoticeInset);
  EXPECT_FALSE(stage.waitingBadge().isVisible());

  content().showSettings = false;
  // The undecodable message is still set in this state, so the checks below prove that waiting for
  // the streamer takes precedence over it.
  state.waitingForStreamerRoom = "Grading suite";
  feed(state);
  EXPECT_TRUE(stage.waitingMessage().isVisible());
  EXPECT_TRUE(stage.waitingMessage().text().contains("Waiting for the stream to start"));
  EXPECT_FALSE(stage.undecodableNotice().isVisible());

  // The inspector opens: the statistics stay, transparent.
  state.waitingForStreamerRoom.reset();
  // The inspector is opened by the view's own reaction to a failure, not by setting the flag.
  state.connectionState = ConnectionState::failed("x");
  feed(state);
  ASSERT_TRUE(content().showSettings);
  // Hidden by opacity alone; the overlay must still let the pointer through while it cannot be
  // seen.
  EXPECT_EQ(opacity(), 0.0);
  EXPECT_TRUE(stage.statsOverlay().testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(PlayerContentViewTest, FloatingScopesLieInThePictureAndNeedMoreThanSixteenOfIt) {
  PlayerStage& stage = view_->stage();
  PlayerUiState state;
  state.scopes.enabled = true;
  state.scopes.floatingSlotIndices = {0, 2};
  state.videoAspectRatio = 2;
  struct Case {
    QSize stage;
    std::size_t scopes;
  };
  // With an aspect of 2 and a margin of 8 on each side, a 32x16 picture leaves a height of 16 - 16
  // = 0, so no scopes. A 34x16 stage is limited by its height to that same picture. At 34x17 one
  // row is left and both scopes appear.
  for (const Case& c : std::vector<Case>{{{400, 400}, 2}, {{32, 16}, 0}, {{34, 16}, 0}, {{34, 17}, 2}, {{36, 40}, 2}}) {
    stage.resize(c.stage);
    feed(state);
    ASSERT_EQ(stage.floatingScopes().size(), c.scopes) << c.stage.width() << "x" << c.stage.height();
    for (const auto& [slot, scope] : stage.floatingScopes()) {
      // The picture is width / 2 high, centred; the scopes stay 8 inside it,
      // slot 0 in its top-left corner, slot 2 in its bottom-left one.
      const int top = (c.stage.height() - c.stage.width() / 2) / 2;
      // For a 400x400 stage the picture is 200 high: top is 100, slot 0 starts at 108 and slot 2
      // ends at 292. At 36x40 the values are 11, 19 and 21. The formula assumes the width is the
      // limit; 34x16 is the exception, but has no scopes to check.
      const int bottom = top + c.stage.width() / 2 - 8;
      EXPECT_EQ(scope->geometry().left(), 8) << slot;
      // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge.
      EXPECT_EQ(slot == 0 ? scope->geometry().top() : scope->geometry().bottom() + 1, slot == 0 ? top + 8 : bottom)
          << slot;
      EXPECT_LE(scope->geometry().right(), c.stage.width() - 8);
    }
  }
  state.scopes.popOutOwner = content().scopeWindowOwner;
  // Back to the size that held two scopes above, so their absence comes from the pop-out and not
  // from lack of room.
  stage.resize(400, 400);
  feed(state);
  EXPECT_TRUE(stage.floatingScopes().empty()) << "popped out: the scopes window shows them";
}

TEST_F(PlayerContentViewTest, TheReviewsStillAndDrawingsLieRightAboveThePictureOnceVerified) {
  PlayerStage stage;
  stage.resize(480, 270);
  // This local hides the fixture's content(); the stage here is separate from the view and gets
  // its state only through apply().
  PlayerContentState content(nullptr);
  PlayerUiState state;
  state.roomType = core::SessionType::editorial;
  conference::SessionReviewFrame frame;
  frame.width = 1;
  frame.height = 1;
  // A frame is presented but presentedStill is unset, which is the state while the still loads.
  state.review.presentation = frame;
  stage.apply(state, content);
  // isHidden() is asked instead of isVisible(), because this stage is never shown and isVisible()
  // would be false for all its layers.
  EXPECT_FALSE(stage.stillPlaceholder().isHidden()) << "the live picture hidden while the still loads";
  EXPECT_EQ(stage.reviewStill(), nullptr);

  // A square still: black beside it, the still in the middle.
  auto pixels = platform::Rgba8Image::create(2, 2).value();
  // Red, green, blue, alpha: opaque blue, which the pixel check in the middle looks for.
  pixels.fill({0, 0, 255, 255});
  state.review.presentedStill = SessionReviewStillHandle{
      .frameId = "f", .width = 2, .height = 2, .image = std::make_shared<const platform::Rgba8Image>(pixels)};
  stage.apply(state, content);
  ASSERT_NE(stage.reviewStill(), nullptr);
  ASSERT_NE(stage.reviewDrawing(), nullptr);
  EXPECT_TRUE(stage.stillPlaceholder().isHidden());
  // The still's widget covers the whole stage, so it also paints the black at the sides.
  EXPECT_EQ(stage.reviewStill()->geometry(), stage.rect());
  EXPECT_EQ(stage.reviewDrawing()->videoAspectRatio(), 1.0);
  EXPECT_TRUE(stage.reviewStill()->testAttribute(Qt::WA_TransparentForMouseEvents));
  const QImage shot = ui::test::grabWidget(stage);
  // The square still is 270 wide in a 480 wide stage, from x = 105 to 375. So x = 40 falls in the
  // black and x = 240 in the still.
  EXPECT_EQ(shot.pixelColor(40, 135), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(240, 135), QColor(Qt::blue));

  // The review state stays as it was; only the room type changes.
  state.roomType = core::SessionType::colour;
  stage.apply(state, content);
  EXPECT_EQ(stage.reviewStill(), nullptr) << "editorial rooms only";
}

TEST_F(PlayerContentViewTest, StageGoldensWaitingAndUndecodable) {
  PlayerStage stage;
  stage.resize(480, 270);
  PlayerUiState state;
  state.waitingForStreamerRoom = "Grading suite";
  PlayerContentState content(nullptr);
  stage.apply(state, content);
  ui::test::expectNearGolden(ui::test::grabWidget(stage), "player_stage_waiting");

  // Cleared first, since the waiting message would otherwise win over the undecodable notice.
  state.waitingForStreamerRoom.reset();
  state.connectionState = ConnectionState::connected();
  state.undecodableStreamMessage =
      "This computer cannot decode the stream's video (HEVC 4:2:2 12-bit). Ask the sender for another format.";
  stage.apply(state, content);
  ui::test::expectNearGolden(ui::test::grabWidget(stage), "player_stage_undecodable");
}

}  // namespace
}  // namespace qel::app
