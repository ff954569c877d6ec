// The main window's people side, shortcuts and stage overlays on a real
// window, with its requests recorded: key presses through the application's
// event delivery (text fields keep every key, each press is judged once,
// the window's own state changes at once), the rail group, the participant
// column's two shapes, the chat's place in a filling window, and a loopback
// room's screen share fitted on black.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/chat_view.hpp"
#include "app/widgets/conference/drawing_canvas_view.hpp"
#include "app/widgets/conference/drawing_toolbar.hpp"
#include "app/widgets/conference/session_review_status_bar_view.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_participant_panel.hpp"
#include "app/widgets/player_rail_group.hpp"
#include "app/widgets/player_session_toolbar.hpp"
#include "app/widgets/player_stage.hpp"
#include "app/widgets/conference/frame_notes_parts.hpp"
#include "app/widgets/conference/session_review_drawing_editor_view.hpp"
#include "app/widgets/conference/session_review_frame_notes_panel_view.hpp"
#include "app/widgets/player_inspector_sections.hpp"
#include "app/widgets/player_stage_overlays.hpp"
#include "app/window/player_content_rules.hpp"
#include "codecs/gpu_frame_processor.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/overlays/participant_video_tile.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"
#include "ui/video/room_video_view.hpp"

namespace qel::app::people_test {
namespace {

using core::ConnectionState;
using namespace std::chrono_literals;

// An upper limit, not a delay: the waits below end as soon as their condition holds, so a slow
// machine costs time and a fast one does not.
constexpr int kEventTimeoutMs = 20000;

// The id and the identity are the same short text, such as "p0" for index 0, so a recorded request
// names the person in a form that a test can spell out.
conference::TrackedParticipant person(int index) {
  conference::TrackedParticipant p;
  p.id = "p" + std::to_string(index);
  p.identity = p.id;
  p.name = "Person " + std::to_string(index);
  return p;
}

// The common starting point: connected, playing and in a call with the given number of people, p0
// upwards. A test changes the one or two fields it is about and feeds the result.
PlayerUiState editorial(std::size_t people = 0) {
  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.isPlaying = true;
  state.roomType = core::SessionType::editorial;
  state.isConferencingAvailable = true;
  state.isConferencingEnabled = true;
  for (std::size_t i = 0; i < people; ++i) state.participants.push_back(person(static_cast<int>(i)));
  return state;
}

// Runs the real content view in a window. Snapshots go in through feed() and the bridge, keys
// through press(); what comes out is either the view's own state, read with content(), or a
// request in intents_. Requests change no snapshot, so a test has to feed the answer itself.
class PeopleAndShortcutsTest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    windowState_ = std::make_unique<ui::QELNativeWindowState>(timers_);
    PlayerContentEnvironment environment{defaults_, nullptr};
    // The view asks for the time through this lambda, which reads now_ at each call, so a test
    // ages a timecode by moving the field instead of sleeping.
    environment.now = [this] { return now_; };
    view_ = new PlayerContentView(bridge_, recordingIntents(), environment, *windowState_, &backdrop());
    backdrop().resize(1280, 772);
    view_->resize(1280, 772);
    // The session layout finds its window one turn later (and makes it
    // frameless, which a shown window would answer by showing again).
    timers_.advance(platform::Duration::zero());
    // A fatal failure in SetUp makes googletest skip the test's body, so the tests can use the
    // window state without checking it again.
    ASSERT_NE(windowState_->window(), nullptr);
    backdrop().show();
    // QApplication::focusWidget() names a widget of the active window. Without this wait the focus
    // checks, and the choice of target in press(), would depend on timing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&backdrop()));
  }
  void TearDown() override {
    // The view was built on *windowState_, so it goes first. The state then lets go of the window
    // before the base class clears up.
    delete view_;
    windowState_->detach(false);
    windowState_.reset();
    UiTest::TearDown();
  }

  PlayerContentIntents recordingIntents() {
    auto note = [this](std::string what) { intents_.push_back(std::move(what)); };
    PlayerContentIntents intents;
    // These first calls are accepted without a note, so that the lists the tests compare hold the
    // requests made by keys and buttons and not the view's own housekeeping.
    intents.attachGpuLayer = [](std::shared_ptr<platform::PresentationLayer>) {};
    intents.presentationDisplayChanged = [](std::uint32_t) {};
    intents.setScopeFeedShowingStill = [](bool) {};
    intents.cancelRefreshSleep = [] {};
    intents.openWindow = [](const std::string&) {};
    intents.closeWindow = [](const std::string&) {};
    intents.endPopOut = [](bool) {};
    intents.toggleDiagnostics = [note] { note("toggle statistics"); };
    intents.toggleScopes = [note] { note("toggle scopes"); };
    intents.toggleAudioMeters = [note] { note("toggle meters"); };
    intents.setShowChat = [note](bool shown) { note(shown ? "show chat" : "hide chat"); };
    intents.markAllChatRead = [note] { note("mark all read"); };
    intents.advanceLayoutMode = [note] { note("next layout"); };
    intents.togglePin = [note](std::string id) { note("pin " + id); };
    intents.requestMute = [note](std::string identity) { note("mute " + identity); };
    intents.toggleMicrophone = [note] { note("toggle microphone"); };
    // Kept twice: sent_ has the full request for checks of its fields, and intents_ has a short
    // text that keeps its place in the order among the other requests.
    intents.sendChatMessage = [this](ChatSendRequest request) {
      sent_.push_back(request);
      intents_.push_back("send " + request.text);
    };
    return intents;
  }

  // Each snapshot gets a new number, and the wait is for exactly that number: the third feed
  // cannot be satisfied by the second snapshot still being the latest. The ASSERT leaves feed()
  // alone, so after a timeout the test goes on with the failure recorded.
  void feed(const PlayerUiState& state) {
    auto copy = std::make_shared<PlayerUiState>(state);
    copy->number = ++snapshots_;
    bridge_.sink()(std::move(copy));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_.latest() && bridge_.latest()->number == snapshots_; },
                                kEventTimeoutMs));
    // The snapshot may leave layout work posted behind it; running the events here lets callers
    // read geometry straight away.
    QCoreApplication::processEvents();
  }

  // A press as the window system delivers it: to the focus widget, else to
  // the window.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &backdrop();
    QTest::keyClick(target, key, modifiers);
    QCoreApplication::processEvents();
  }

  // The live state of the view, not a copy. Tests read it to see what a key changed at once, and
  // write it to open a panel before they feed.
  PlayerContentState& content() { return view_->contentState(); }

  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge_;
  std::unique_ptr<ui::QELNativeWindowState> windowState_;
  PlayerContentView* view_ = nullptr;
  // Holds the requests since the start or the last clear(). A key that changes just the window's
  // own state leaves no entry here, and several tests rely on that difference.
  std::vector<std::string> intents_;
  std::vector<ChatSendRequest> sent_;
  std::uint64_t snapshots_ = 0;
  // Stands still unless a test moves it, so a timecode expires exactly when the test says so,
  // however long the machine takes.
  platform::ContinuousClock::time_point now_ = platform::ContinuousClock::time_point{} + 100s;
};

TEST_F(PeopleAndShortcutsTest, AFocusedTextFieldGetsEveryKeyEscapeIncluded) {
  feed(editorial());
  // The inspector has to be open first: Escape would close it, and that gives the test something
  // to lose if the key slips past the text field.
  press(Qt::Key_H);
  ASSERT_TRUE(content().showSettings) << "H opens the inspector";
  // Any text field of the main window.
  auto* field = new QLineEdit(view_);
  field->setGeometry(10, 10, 200, 24);
  field->show();
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }, kEventTimeoutMs));
  // Starts the list anew after the preparation, so that it stays empty below only if none of the
  // typed letters was also taken as a shortcut.
  intents_.clear();
  // Each of these letters would do something outside a field; S, for one, toggles the statistics.
  // Here they have to arrive as text, in order and in lower case, since no modifier is held.
  for (Qt::Key key : {Qt::Key_S, Qt::Key_W, Qt::Key_A, Qt::Key_C}) press(key);
  press(Qt::Key_Escape);
  EXPECT_EQ(field->text(), "swac");
  EXPECT_TRUE(intents_.empty());
  EXPECT_TRUE(content().showSettings) << "Escape stayed with the field";

  // Without the field's focus the same keys are shortcuts again.
  field->clearFocus();
  press(Qt::Key_Escape);
  EXPECT_FALSE(content().showSettings);
}

TEST_F(PeopleAndShortcutsTest, EachKeyPressIsJudgedOnceAndActsOnce) {
  feed(editorial());
  // A label takes no keys: Qt offers the press to every parent up to the
  // window.
  auto* label = view_->stage().findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // The counter runs for the life of the view and may have moved already, so the test compares
  // differences instead of fixed numbers.
  const int before = view_->keyPressesJudged();
  // X has no shortcut, yet the press still has to be counted once. The list at the end shows that
  // it asked for nothing.
  QTest::keyClick(label, Qt::Key_X);
  EXPECT_EQ(view_->keyPressesJudged(), before + 1);
  // Were the press judged again at each parent on its way up, S would toggle the statistics
  // several times. The counter must rise by one and the list hold one entry.
  QTest::keyClick(label, Qt::Key_S);
  EXPECT_EQ(view_->keyPressesJudged(), before + 2);
  EXPECT_EQ(intents_, (std::vector<std::string>{"toggle statistics"}));
}

TEST_F(PeopleAndShortcutsTest, ShortcutsActOnTheWindowAtOnceAndAskThePlayerForTheRest) {
  feed(editorial(2));
  press(Qt::Key_S, Qt::ShiftModifier);
  press(Qt::Key_S, Qt::ControlModifier);
  press(Qt::Key_W, Qt::AltModifier);
  press(Qt::Key_A, Qt::MetaModifier);
  EXPECT_EQ(intents_, (std::vector<std::string>{"toggle statistics"})) << "Shift-S toggles, the others pass";
  ASSERT_FALSE(motion_.requests().empty());
  // Read before any further key is pressed, so the last motion is still the one that belongs to
  // toggling the statistics.
  EXPECT_EQ(motion_.requests().back().durationSeconds, 0.15);
  EXPECT_EQ(motion_.requests().back().curve, ui::MotionCurve::easeOut);

  intents_.clear();
  press(Qt::Key_P);
  // Holds without a new snapshot: showing the participants is the window's own state, so P leaves
  // no entry in the list compared further down. The same goes for the comma.
  EXPECT_TRUE(content().showParticipants);
  EXPECT_TRUE(view_->participantColumn().isVisible());
  press(Qt::Key_L);
  // With Shift this is the microphone; the plain M sends a marker instead, as the next test shows.
  // The modifier must be looked at before the letter decides.
  press(Qt::Key_M, Qt::ShiftModifier);
  // A counter, not a flag: each request to focus the comment field raises it by one, so asking
  // twice is still seen as two requests. The value is kept to compare with after C.
  const int focus = content().commentFocus;
  press(Qt::Key_Comma);
  ASSERT_TRUE(content().showSettings);
  // Searched from the end by name, because opening the inspector may record other motions after
  // the shortcut's own. The last one with this name belongs to the comma.
  const auto shortcut = std::find_if(motion_.requests().rbegin(), motion_.requests().rend(),
                                     [](const ui::MotionRequest& r) { return r.name == "shortcut"; });
  ASSERT_NE(shortcut, motion_.requests().rend());
  EXPECT_EQ(shortcut->durationSeconds, 0.2);
  press(Qt::Key_C);
  EXPECT_FALSE(content().showSettings) << "C closes the inspector";
  EXPECT_EQ(content().commentFocus, focus + 1);
  // C alone accounts for the last two entries: it asks for the chat and marks the messages read.
  // Closing the inspector and raising the focus counter happen in the window and are not listed.
  EXPECT_EQ(intents_, (std::vector<std::string>{"next layout", "toggle microphone", "show chat", "mark all read"}));
  // The chat opens with the snapshot, its comment field focused.
  PlayerUiState chatOn = editorial(2);
  chatOn.showChat = true;
  feed(chatOn);
  ChatView* chat = view_->stageOverlays().chat();
  ASSERT_NE(chat, nullptr);
  // The focus was asked for by C before the chat existed, so the request has to survive until the
  // snapshot builds the chat, and must then be carried out.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &chat->commentField(); }, kEventTimeoutMs));
  // Without this the next H would be typed into the comment field and the inspector would stay
  // closed.
  chat->commentField().clearFocus();

  // Escape: the inspector first, then a filling window, then nothing.
  press(Qt::Key_H);
  ASSERT_TRUE(content().showSettings);
  press(Qt::Key_Escape);
  EXPECT_FALSE(content().showSettings);
}

TEST_F(PeopleAndShortcutsTest, TheMarkerKeepsTheTimecodeOfItsPress) {
  PlayerUiState state = editorial();
  state.currentTimecodeDisplay = "01:02:03:04";
  // Valid for two more seconds on the test's clock. The first press falls inside that time; after
  // the jump of five seconds the second one is three seconds too late.
  state.timecodeExpiry = now_ + 2s;
  feed(state);
  press(Qt::Key_M);
  now_ += 5s;  // expired by the time anything else looks
  press(Qt::Key_M);
  ASSERT_EQ(sent_.size(), 2u);
  // The request carries the timecode read at the press itself. Looking it up later would give both
  // markers the same answer, none, as no new snapshot arrives in between.
  EXPECT_EQ(sent_[0], markerRequest("01:02:03:04"));
  EXPECT_EQ(sent_[1], markerRequest(std::nullopt));
  EXPECT_EQ(sent_[0].markerColor, "yellow");
}

// Takes the two counts on either side of the change: six people give one column of full tiles,
// seven give two columns of compact ones. The header's number must follow in both.
TEST_F(PeopleAndShortcutsTest, SixPeopleMakeOneColumnOfFullTilesSevenTwoOfCompactOnes) {
  content().showParticipants = true;
  for (const std::size_t n : {6u, 7u}) {
    SCOPED_TRACE(n);
    feed(editorial(n));
    PlayerParticipantPanel& panel = view_->participantColumn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible() && panel.tiles().size() == n; }, kEventTimeoutMs));
    QCoreApplication::processEvents();
    std::set<int> lefts;
    for (auto* tile : panel.tiles()) {
      // Compares two truths, so it works both ways: with seven people each tile must be narrower
      // than half the panel, with six none may be.
      EXPECT_EQ(tile->width() < panel.width() / 2, n > 6) << "compact tiles share the width";
      // The set keeps each left edge once, so its size is the number of columns, whatever the
      // number of rows.
      lefts.insert(tile->mapTo(&panel, QPoint(0, 0)).x());
    }
    EXPECT_EQ(lefts.size(), n > 6 ? 2u : 1u);
    EXPECT_EQ(panel.count()->text(), QString::number(n));
  }
  // Pin and mute from a tile; the close button hides the panel.
  auto* first = view_->participantColumn().tiles().front();
  ASSERT_NE(first->pinButton(), nullptr);
  first->pinButton()->click();
  // The first tile belongs to the first person fed, whose id is p0. Pinning is asked of the
  // player, while the close button below changes the window's own state at once.
  EXPECT_EQ(intents_.back(), "pin p0");
  view_->participantColumn().closeButton().click();
  EXPECT_FALSE(content().showParticipants);
  EXPECT_EQ(view_->participantColumn().closeButton().accessibleName(), "Close participants");
  ASSERT_FALSE(motion_.requests().empty());
  EXPECT_EQ(motion_.requests().back().durationSeconds, 0.15);
}

TEST_F(PeopleAndShortcutsTest, TheSpotlightBoxesAtMostNineTilesAtTheStagesBottomTrailingCorner) {
  content().showParticipants = true;
  // (people, tiles shown, columns)
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cases{{1, 1, 1}, {2, 2, 2}, {12, 9, 3}};
  for (const auto& [people, shown, columns] : cases) {
    SCOPED_TRACE(people);
    PlayerUiState state = editorial(people);
    state.layoutMode = PlayerLayoutMode::spotlight;
    feed(state);
    PlayerParticipantPanel& box = view_->participantSpotlight();
    // The shown number is capped: twelve people make nine tiles. The two smaller cases keep one
    // tile for each person.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.isVisible() && box.tiles().size() == shown; }, kEventTimeoutMs));
    EXPECT_FALSE(view_->participantColumn().isVisible());
    EXPECT_FALSE(view_->participantGrid().isVisible());
    PlayerStage& stage = view_->stage();
    EXPECT_EQ(box.parentWidget(), &stage) << "over the picture";
    // The expected frame comes from the same rule function the window uses, and it is given all
    // the people, twelve in the last case, not the nine that are shown.
    const ui::PlaneRect frame =
        spotlightOverlayFrame(people, {static_cast<double>(stage.width()), static_cast<double>(stage.height())});
    // The rule works in fractions and widgets in whole pixels. toAlignedRect() gives the smallest
    // whole rectangle that contains the frame, so the box is never cut short by rounding.
    EXPECT_EQ(box.geometry(), QRectF(frame.x, frame.y, frame.width, frame.height).toAlignedRect());
    QCoreApplication::processEvents();
    std::set<int> lefts;
    for (auto* tile : box.tiles()) {
      EXPECT_TRUE(tile->isVisible());
      EXPECT_EQ(tile->width(), 120);
      // A tile's geometry is relative to its own parent, which need not be the box, so it is moved
      // by the parent's offset within the box before the two are compared.
      EXPECT_TRUE(box.rect().contains(tile->geometry().translated(tile->parentWidget()->mapTo(&box, QPoint(0, 0)))))
          << "every tile inside the box";
      lefts.insert(tile->mapTo(&box, QPoint(0, 0)).x());
    }
    EXPECT_EQ(lefts.size(), columns);
  }
  // Another layout takes the box away; the picture is the stage's again.
  PlayerUiState state = editorial(2);
  state.layoutMode = PlayerLayoutMode::grid;
  feed(state);
  EXPECT_FALSE(view_->participantSpotlight().isVisible());
  // Hiding the box is not enough: its tiles must be gone too, so that people are not kept in a
  // panel nobody sees.
  EXPECT_TRUE(view_->participantSpotlight().tiles().empty());
}

TEST_F(PeopleAndShortcutsTest, TheRailShowsSignalAndSettingsAlwaysCommentsAndPeopleInTheCall) {
  PlayerUiState state = editorial(3);
  // Three people are in the snapshot, but the call is switched off. The two call buttons have to
  // follow the switch and not the number of people.
  state.isConferencingEnabled = false;
  feed(state);
  PlayerRailGroup& rail = view_->railGroup();
  EXPECT_FALSE(rail.commentsButton().isVisible());
  EXPECT_FALSE(rail.peopleButton().isVisible());
  EXPECT_TRUE(rail.signalButton().isVisible());
  EXPECT_TRUE(rail.settingsButton().isVisible());

  state.isConferencingEnabled = true;
  feed(state);
  EXPECT_TRUE(rail.commentsButton().isVisible());
  EXPECT_EQ(rail.peopleButton().label(), "People 3");
  rail.commentsButton().click();
  // The recorder does not open the chat, so the snapshot has to say it is open before the second
  // click. The button then asks to hide it, and marks nothing as read.
  state.showChat = true;
  feed(state);
  rail.commentsButton().click();
  EXPECT_EQ(intents_, (std::vector<std::string>{"show chat", "mark all read", "hide chat"}));
}

TEST_F(PeopleAndShortcutsTest, TheChatSits56HigherInAFillingWindow) {
  PlayerUiState state = editorial();
  state.showChat = true;
  feed(state);
  // Centred, but at least 12 above the stage's bottom, then raised by the lift and never above the
  // top edge. A stage 700 high gives min(150, 288) = 150, and 94 with a lift of 56. The lower
  // limit takes over below a height of 424.
  auto expectedTop = [](const QWidget& stage, int lift) {
    const int centred = (stage.height() - 400) / 2;
    const int lowest = stage.height() - 12 - 400;
    return std::max(0, std::min(centred, lowest) - lift);
  };
  PlayerStage& stage = view_->stage();
  ChatView* chat = view_->stageOverlays().chat();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->size(), QSize(280, 400));
  // Looks for the complete request anywhere in the list, since other motions may have been
  // recorded after it.
  EXPECT_NE(std::find(motion_.requests().begin(), motion_.requests().end(),
                      ui::MotionRequest{"chat panel entry", 0.15, ui::MotionCurve::easeOut, 0, 1}),
            motion_.requests().end())
      << "it moves in from the trailing edge";
  // QRect::right() is the last column inside the rectangle, one less than left plus width, hence
  // the added 1.
  EXPECT_EQ(chat->geometry().right() + 1, stage.width() - 12);
  EXPECT_EQ(chat->y(), expectedTop(stage, 0));

  // Read at once: the window manager's answer to the new frame comes later.
  windowState_->toggleExpanded();
  ASSERT_TRUE(windowState_->fillsScreen());
  view_->stageOverlays().apply(*bridge_.latest());
  // Fetched again after the apply, because the overlays may have replaced the chat and the old
  // pointer could then be stale.
  chat = view_->stageOverlays().chat();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->y(), expectedTop(stage, 56));
  QTest::keyClick(&backdrop(), Qt::Key_Escape);
  EXPECT_FALSE(windowState_->fillsScreen()) << "Escape leaves the filling window";
}

TEST_F(PeopleAndShortcutsTest, TheDrawingToolbarComesOnlyWhenEditableAndItsFrameStays) {
  PlayerUiState state = editorial();
  state.isShowingLiveProgramme = true;
  state.canPublishEditorialData = false;
  // Set before the feed, so that the overlays find drawing switched on when they handle the
  // snapshot. The canvas comes even for someone who may not publish, but it is read-only and has
  // no toolbar.
  content().showDrawing = true;
  feed(state);
  PlayerStageOverlays& overlays = view_->stageOverlays();
  ASSERT_NE(overlays.drawingCanvas(), nullptr);
  EXPECT_FALSE(overlays.drawingCanvas()->isEditable());
  EXPECT_EQ(overlays.drawingToolbar(), nullptr);

  state.canPublishEditorialData = true;
  state.isAdmin = false;
  feed(state);
  ASSERT_NE(overlays.drawingToolbar(), nullptr);
  EXPECT_TRUE(overlays.drawingCanvas()->isEditable());
  // Asked relative to the toolbar, so the answer is about this button alone. Someone who may draw
  // but is no admin gets the toolbar without it.
  EXPECT_FALSE(overlays.drawingToolbar()->clearButton().isVisibleTo(overlays.drawingToolbar()));
  QCoreApplication::processEvents();
  // 12 below the header while it shows, 12 from the top when it hides.
  EXPECT_EQ(content().toolbarFrame.y, 48 + 12);
  windowState_->setHeaderVisible(false);
  QCoreApplication::processEvents();
  // Copied while the toolbar still exists, to compare with after it is dismissed. The sum below
  // shows that the frame reaches exactly to the stage's right edge.
  const ui::PlaneRect frame = content().toolbarFrame;
  EXPECT_GT(frame.width, 0);
  EXPECT_EQ(frame.y, 12);
  EXPECT_EQ(frame.x + frame.width, view_->stage().width());

  // The click removes the toolbar without a new snapshot, so pointers to it or to its buttons must
  // not be used after this line.
  overlays.drawingToolbar()->dismissButton()->click();
  EXPECT_FALSE(content().showDrawing);
  EXPECT_EQ(overlays.drawingToolbar(), nullptr);
  EXPECT_EQ(content().toolbarFrame, frame) << "the last frame stays";
}

// The window's header is laid over the top of the picture: the review's
// status bar sits below it while it shows, so its text is never under the
// header's.
TEST_F(PeopleAndShortcutsTest, TheReviewStatusBarSitsBelowTheHeaderWhileItShows) {
  PlayerUiState state = editorial();
  state.review.errorMessage = "Session review is unavailable";
  feed(state);
  PlayerStageOverlays& overlays = view_->stageOverlays();
  ASSERT_NE(overlays.reviewStatusBar(), nullptr);
  EXPECT_TRUE(windowState_->headerVisible());
  EXPECT_EQ(overlays.reviewStatusBar()->y(), 48 + 12);
  EXPECT_EQ(overlays.reviewStatusBar()->x(), 16);
  windowState_->setHeaderVisible(false);
  // Holds straight after the header is hidden, with no feed and no events run in between: the bar
  // has to listen to the window state itself, moving from 60 to 12.
  EXPECT_EQ(overlays.reviewStatusBar()->y(), 12);
}

TEST_F(PeopleAndShortcutsTest, TheReviewsEditorCoversTheStageAndItsNotesTakeTheInspector) {
  PlayerUiState state = editorial();
  // One of two conditions: drawing is switched on, but the right to draw on the shared frame is
  // still missing. The editor needs both and goes again when either is withdrawn, as the third
  // snapshot shows.
  state.review.isDrawingEnabled = true;
  feed(state);
  PlayerStageOverlays& overlays = view_->stageOverlays();
  EXPECT_EQ(overlays.reviewDrawingEditor(), nullptr) << "only while the participant may draw on the held frame";

  state.review.canDrawOnSharedFrame = true;
  feed(state);
  ASSERT_NE(overlays.reviewDrawingEditor(), nullptr);
  EXPECT_EQ(overlays.reviewDrawingEditor()->geometry(), view_->stage().rect());
  EXPECT_TRUE(overlays.reviewDrawingEditor()->isVisible());
  EXPECT_FALSE(overlays.reviewDrawingEditor()->isTouch());

  state.review.isDrawingEnabled = false;
  feed(state);
  EXPECT_EQ(overlays.reviewDrawingEditor(), nullptr);

  state.showFrameNotes = true;
  feed(state);
  // The notes and the ordinary sections share the inspector's place, so showing one has to hide
  // the other.
  EXPECT_TRUE(view_->frameNotesPanel().isVisible());
  EXPECT_FALSE(view_->sections().isVisible());
  EXPECT_FALSE(view_->frameNotesPanel().isTouch());
  EXPECT_EQ(view_->frameNotesPanel().panel().countLabel().text(), "0 saved notes");
}

TEST_F(PeopleAndShortcutsTest, ALoopbackScreenShareIsFittedOnBlack) {
  using namespace platform::room;
  auto service = std::make_shared<LoopbackRoom>();
  // Room events move when this executor is run. It is declared before the rooms, as is the link,
  // so both are still there when the rooms are destroyed at the end of the test.
  platform::ManualExecutor strand;
  auto link = std::make_unique<LoopbackRoomLink>(service);
  service->createRoom("call");
  service->registerGrant("alice-token", {.room = "call", .identity = "alice", .name = "Alice", .attributes = {}, .permissions = {}});
  service->registerGrant("bob-token", {.room = "call", .identity = "bob", .name = "Bob", .attributes = {}, .permissions = {}});
  // Each room is connected completely, by running the executor until idle, before the next one
  // starts. Bob therefore finds Alice in the room when he looks for her publication.
  auto join = [&](const std::string& token) {
    auto room = Room::create(*link, &strand);
    room->connect(LoopbackRoom::kUrl, token, {}, [](RoomResult<void>) {});
    strand.runUntilIdle();
    return room;
  };
  auto alice = join("alice-token");
  auto bob = join("bob-token");
  // A square magenta picture: in the wide stage it leaves bars either side.
  auto square = *platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 96, 96);
  for (int y = 0; y < 96; ++y) {
    auto row = square->row(0, y);
    for (int x = 0; x < 96; ++x) {
      // The bytes of a 32BGRA pixel lie in the order blue, green, red, alpha, so this is red 235,
      // green 16, blue 235, the colour looked for at the end.
      row[4 * x] = 235;
      row[4 * x + 1] = 16;
      row[4 * x + 2] = 235;
      row[4 * x + 3] = 255;
    }
  }
  const auto picture = codecs::GpuFrameProcessor::shared().convertRGBTo420v(square);
  // The callback hands out the same picture for each frame, so it does not matter which frame the
  // view is showing when it is grabbed.
  service->setVideoSource("call", "alice", TrackSource::screenShare, [picture](std::uint64_t) { return picture; });
  alice->localParticipant()->setScreenShareEnabled(true, [](auto) {});
  strand.runUntilIdle();
  // at(0) throws when nothing was published, so a failed share ends the test here and not at a
  // missing picture later on.
  auto publication = bob->remoteParticipant("alice")->remotePublications().at(0);
  // The owner subscribes; the view only listens.
  publication->setSubscribed(true, [](RoomResult<void>) {});
  strand.runUntilIdle();

  PlayerUiState state = editorial();
  conference::TrackedParticipant sharer = person(1);
  sharer.name = "Alice";
  state.activeScreenShare = ActiveScreenShare{sharer, publication};
  feed(state);
  PlayerStageOverlays& overlays = view_->stageOverlays();
  ASSERT_NE(overlays.screenShare(), nullptr);
  EXPECT_EQ(overlays.screenShareCaption()->text(), "Alice is sharing their screen");
  const QRect shareRect = overlays.screenShare()->geometry();
  EXPECT_EQ(shareRect.left(), 16);
  EXPECT_EQ(shareRect.top(), 16);
  // QRect::bottom() is the last row inside the rectangle, so one more is taken off to get the free
  // space below it: 76, against 16 at the top and the left.
  EXPECT_EQ(view_->stage().height() - shareRect.bottom() - 1, 76);

  ui::RoomVideoView& video = *overlays.screenShareVideo();
  EXPECT_EQ(video.layoutMode(), ui::RoomVideoLayout::fit);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Frames are due on the executor's clock, which stands still by itself. Each turn of the
        // wait moves it by 66 ms and then lets Qt deliver what came of it.
        strand.advance(66ms);
        QCoreApplication::processEvents();
        return video.pictureCount() > 0;
      },
      kEventTimeoutMs));
  // The layer as drawn, over green: the bars must be the layer's black.
  const QImage image = ui::test::grabWidget(*overlays.screenShare(), Qt::darkGreen);
  const QRect area = video.geometry();
  const int w = area.width();
  const int h = area.height();
  // With more than 40 to spare, each bar is wider than 20 pixels, so the points 3 and 4 pixels in
  // from the sides surely lie inside the bars.
  ASSERT_GT(w, h + 40) << "the stage is wider than the picture";
  auto at = [&](int x, int y) { return area.topLeft() + QPoint(x, y); };
  EXPECT_TRUE(ui::test::colorNear(image, at(3, h / 2), Qt::black, 4)) << "bar on the left";
  EXPECT_TRUE(ui::test::colorNear(image, at(w - 4, h / 2), Qt::black, 4)) << "bar on the right";
  EXPECT_TRUE(ui::test::colorNear(image, at(w / 2, h / 2), QColor(235, 16, 235), 16)) << "the picture in the middle";
  // A square fitted into the area is h wide and starts at w/2 - h/2. With 900 by 600 that is 150:
  // the point at 154 must be magenta and the one at 146 black. Filling or stretching the picture
  // would fail the second. The magenta has passed through 4:2:0 video, hence its wider tolerance.
  EXPECT_TRUE(ui::test::colorNear(image, at(w / 2 - h / 2 + 4, h / 2), QColor(235, 16, 235), 16)) << "fitted edge";
  EXPECT_TRUE(ui::test::colorNear(image, at(w / 2 - h / 2 - 4, h / 2), Qt::black, 4)) << "black beside it";

  // A peer's name is plain text cut to the bar.
  state.activeScreenShare->participant.name = "<b>" + std::string(400, 'W') + "</b>";
  feed(state);
  const QString shown = overlays.screenShareCaption()->text();
  EXPECT_TRUE(shown.startsWith("<b>WWW")) << "never read as markup";
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  EXPECT_LE(overlays.screenShareCaption()->fontMetrics().horizontalAdvance(shown),
            overlays.screenShareCaption()->width());

  // Taken off the stage once nobody shares.
  state.activeScreenShare.reset();
  feed(state);
  EXPECT_EQ(overlays.screenShare(), nullptr);
}

}  // namespace
}  // namespace qel::app::people_test
