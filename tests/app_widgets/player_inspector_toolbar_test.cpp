// The main window's toolbar, inspector and guides menu over snapshots fed
// to its bridge, with its requests recorded: the guides menu's opening,
// choosing and closing, the connection form's Return, focus and error
// lines, the output disclosures' headers, the Scopes button's order of
// work on a real scope store, and goldens of the inspector and toolbar.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <memory>
#include <string>
#include <vector>

#include "app/scopes/player_scope_store.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/output_status_views.hpp"
#include "app/widgets/player_connection_form.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_guides_menu.hpp"
#include "app/widgets/player_inspector_sections.hpp"
#include "app/widgets/player_session_toolbar.hpp"
#include "app/window/inspector_sections.hpp"
#include "app/binding/player_intents.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/look.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/inspector_selection.hpp"
#include "ui/session/qel_native_control_section.hpp"
#include "ui/session/qel_native_session_layout.hpp"
#include "ui/session/session_inspector_panel.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using core::ConnectionState;
using services::ConnectionError;

// Two fixtures share one Recorder, which turns chosen requests into text that tests compare in
// order. PlayerContentToolsTest runs the whole content view on a shown window and reaches it by
// feeding numbered snapshots through the bridge. ConnectionFormTest calls apply() on a lone
// connection form, and lends its recorder and window to tests of the disclosures, the inspector
// sections and the toolbar. One test replaces the recorder with a real player model on a hand-run
// loop, to see the order of writes in the store. The timeout is a ceiling for waits that normally
// end much sooner.
constexpr int kEventTimeoutMs = 20000;

// The callbacks it hands out keep a pointer to it, so it must stay in place and outlive the
// widgets that use them.
class Recorder {
 public:
  // The first group is set to do nothing, so such calls leave no trace in notes and cannot upset
  // the exact comparisons. Closing a window is recorded while opening one is not.
  PlayerContentIntents intents() {
    auto note = [this](std::string what) { notes.push_back(std::move(what)); };
    PlayerContentIntents intents;
    intents.beginPopOut = [](platform::Uuid) {};
    intents.attachGpuLayer = [](std::shared_ptr<platform::PresentationLayer>) {};
    intents.presentationDisplayChanged = [](std::uint32_t) {};
    intents.setScopeFeedShowingStill = [](bool) {};
    intents.cancelRefreshSleep = [] {};
    intents.openWindow = [](const std::string&) {};
    intents.connect = [note] { note("connect"); };
    intents.disconnect = [note] { note("disconnect"); };
    intents.endPopOut = [note](bool remember) { note(remember ? "end pop-out remembered" : "end pop-out"); };
    intents.closeWindow = [note](const std::string& id) { note("close " + id); };
    // Notes only that an edit happened; the text itself is dropped.
    intents.setRoomPassword = [note](ui::EditedText) { note("password edited"); };
    intents.toggleScopes = [note] { note("toggle scopes"); };
    // Both values get words of their own, so a test sees which way the flag was asked to go.
    intents.setShowFrameNotes = [note](bool shown) { note(shown ? "show frame notes" : "hide frame notes"); };
    intents.refreshDeckLinkDevices = [note] { note("refresh DeckLink"); };
    intents.refreshNDIRuntime = [note] { note("refresh NDI"); };
    return intents;
  }
  std::vector<std::string> notes;
};

// Shows the window already in SetUp, since these tests click real buttons and ask isVisible(),
// which needs every ancestor shown.
class PlayerContentToolsTest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    windowState_ = std::make_unique<ui::QELNativeWindowState>(timers_);
    view_ = new PlayerContentView(bridge_, recorder_.intents(), {defaults_, nullptr, {}}, *windowState_, &backdrop());
    backdrop().resize(1280, 772);
    view_->resize(1280, 772);
    backdrop().show();
    // A failure here skips the test's body, but TearDown still runs; by then the view and the
    // window state both exist.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop()));
  }
  void TearDown() override {
    // The view is deleted first, while the window state and the recorder it was given are still
    // there.
    delete view_;
    windowState_->detach(false);
    windowState_.reset();
    UiTest::TearDown();
  }

  // Returns once the bridge's latest snapshot carries the number given here. The caller's state is
  // copied and keeps its own number, so it can be edited and fed again.
  void feed(const PlayerUiState& state) {
    auto copy = std::make_shared<PlayerUiState>(state);
    copy->number = ++snapshots_;
    bridge_.sink()(std::move(copy));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return bridge_.latest() && bridge_.latest()->number == snapshots_; }, kEventTimeoutMs));
  }

  PlayerContentState& content() { return view_->contentState(); }
  PlayerGuidesMenu& menu() { return view_->guidesMenu(); }
  // Clicks only while the flag is clear, so calling it with the menu open leaves the menu open. It
  // then waits, because callers go on to measure and click the panel.
  void openGuides() {
    if (!content().showGuides) view_->toolbar().guidesButton().click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu().isVisible(); }, kEventTimeoutMs));
  }

  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge_;
  Recorder recorder_;
  std::unique_ptr<ui::QELNativeWindowState> windowState_;
  PlayerContentView* view_ = nullptr;
  std::uint64_t snapshots_ = 0;
};

TEST_F(PlayerContentToolsTest, TheGuidesMenuOpensBesideItsButtonAndClosesOutsideOnEscAndWithTheInspector) {
  feed(PlayerUiState{});
  openGuides();
  // The button sits deeper in the tree than the panel, so its rectangle is mapped into the view's
  // coordinates before the two are compared.
  const QRect button(view_->toolbar().guidesButton().mapTo(view_, QPoint(0, 0)),
                     view_->toolbar().guidesButton().size());
  const QRect panel = menu().panel().geometry();
  // The panel starts 16 left of the button but never closer than 16 to the view's edge: a button
  // at 200 gives 184, one at 20 gives 16 and not 4.
  EXPECT_EQ(panel.left(), std::max(button.left() - 16, 16));
  // QRect::bottom() is the last row inside, hence the + 1; the gap to the button is 14. With the
  // button's top at 700 the panel ends at 686.
  EXPECT_EQ(panel.bottom() + 1, button.top() - 14);
  EXPECT_EQ(panel.width(), 200);
  EXPECT_EQ(menu().heading().text(), "Guides");

  // Choosing keeps it open and selects the choice.
  menu().presetButtons()[1]->click();
  // The choice is stored in the content state, where the toolbar's label below also gets its
  // "Safe".
  EXPECT_EQ(content().reviewGuidePreset, ui::ReviewGuidePreset::safeAreas);
  EXPECT_TRUE(menu().isVisible());
  EXPECT_TRUE(menu().presetButtons()[1]->selected());
  EXPECT_FALSE(menu().presetButtons()[0]->selected());
  EXPECT_EQ(menu().presetButtons()[0]->label(), "Off");

  // A click beside the panel closes it.
  QTest::mouseClick(&menu(), Qt::LeftButton, {}, QPoint(panel.right() + 40, panel.top() + 10));
  EXPECT_FALSE(content().showGuides);
  EXPECT_FALSE(menu().isVisible());
  // With a guide chosen the button stays selected while the menu is closed.
  EXPECT_EQ(view_->toolbar().guidesButton().label(), "Guides Safe");
  EXPECT_TRUE(view_->toolbar().guidesButton().selected());

  // Each way of closing starts from a freshly opened menu, and each must clear both the flag and
  // the widget.
  openGuides();
  // The key is sent straight to the menu, so this does not depend on where the keyboard focus is.
  QTest::keyClick(&menu(), Qt::Key_Escape);
  EXPECT_FALSE(content().showGuides);
  EXPECT_FALSE(menu().isVisible());

  openGuides();
  view_->performConnectAction();  // an empty form: opens the inspector on "Connection"
  EXPECT_TRUE(content().showSettings);
  EXPECT_FALSE(content().showGuides);
  EXPECT_FALSE(menu().isVisible());
}

TEST_F(PlayerContentToolsTest, FrameNotesAndSettingsNeverShareTheInspector) {
  PlayerUiState state;
  feed(state);
  // The form is empty, so this opens the settings instead of connecting.
  view_->performConnectAction();
  ASSERT_TRUE(content().showSettings);
  EXPECT_TRUE(recorder_.notes.empty()) << "frame notes were not open";
  // Settings and guides are now both open, so the single snapshot that follows has to close them
  // both.
  openGuides();
  state.showFrameNotes = true;
  feed(state);
  EXPECT_FALSE(content().showSettings) << "frame notes replace the settings";
  EXPECT_FALSE(content().showGuides);
  // The inspector panel stays in use for the notes; it is the settings' sections that disappear.
  EXPECT_FALSE(view_->sections().isVisible());

  // The layout closes the panel ("Done"): both flags clear.
  recorder_.notes.clear();
  // The button is clicked only once the panel is on screen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view_->layout().panel().isVisible(); }, kEventTimeoutMs));
  view_->layout().panel().doneButton().click();
  // The view asks for the notes to be hidden and does not decide it alone: showFrameNotes belongs
  // to the snapshot.
  EXPECT_EQ(recorder_.notes, (std::vector<std::string>{"hide frame notes"}));
  EXPECT_FALSE(content().showSettings);
}

TEST_F(PlayerContentToolsTest, ScopesPressSendsOneIntent) {
  feed(PlayerUiState{});
  view_->toolbar().scopesButton().click();
  // Ending a pop-out and closing a window would be noted as well, so this list proves that the
  // press leaves those steps to whoever handles the toggle.
  EXPECT_EQ(recorder_.notes, (std::vector<std::string>{"toggle scopes"}));
}

// The form hangs under the backdrop and needs no bridge: tests hand it states directly, and focus
// changes come back through content_.
class ConnectionFormTest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    intents_ = recorder_.intents();
    form_ = new PlayerConnectionForm(intents_, content_, &backdrop());
    ui::setLookValue<ui::AngularControlsKey>(backdrop(), true);
    form_->setGeometry(0, 0, 300, 240);
    backdrop().resize(300, 240);
    backdrop().show();
    // Waits for an active window, not just an exposed one, because QApplication::focusWidget()
    // names a widget only in the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&backdrop()));
  }

  // A room that asks for its password. The stream code stays empty, so the form is still
  // incomplete even when a password is given.
  static PlayerUiState challenged(std::string password) {
    PlayerUiState state;
    state.roomKey.text = "dev-locked";
    state.roomPasswordChallenge = ConnectionError::of(ConnectionError::Kind::passwordRequired);
    state.roomPassword.text = std::move(password);
    return state;
  }
  // Runs the pending events first, so that a focus change still in the queue counts.
  bool passwordFocused() const {
    QCoreApplication::processEvents();
    return QApplication::focusWidget() == &form_->passwordField();
  }

  Recorder recorder_;
  PlayerContentIntents intents_;
  PlayerContentState content_{nullptr};
  PlayerConnectionForm* form_ = nullptr;
};

TEST_F(ConnectionFormTest, ReturnConnectsOnlyWithACompleteForm) {
  PlayerUiState state = challenged("secret");
  form_->apply(state);
  QTest::keyClick(&form_->passwordField(), Qt::Key_Return);
  EXPECT_TRUE(recorder_.notes.empty()) << "empty stream code";
  // The stream code is the one thing that was missing; the same key press now sends exactly one
  // connect.
  state.streamCode.text = "1234";
  form_->apply(state);
  QTest::keyClick(&form_->passwordField(), Qt::Key_Return);
  EXPECT_EQ(recorder_.notes, (std::vector<std::string>{"connect"}));
}

TEST_F(ConnectionFormTest, ThePasswordTakesTheFocusWhenItAppearsEmptyAndWhenTheWrongPasswordTextComes) {
  struct Case {
    const char* name;
    std::string password;
    bool focused;
  };
  // An empty field asks to be typed into; one that already has text leaves the focus where the
  // user put it.
  for (const Case& c : std::vector<Case>{{"empty", "", true}, {"typed", "typed", false}}) {
    form_->roomField().setFocus();
    QCoreApplication::processEvents();
    // A plain state takes the challenge away first, so the next apply() makes the block appear
    // anew in both rounds.
    form_->apply(PlayerUiState{});
    form_->apply(challenged(c.password));
    EXPECT_TRUE(form_->passwordBlock().isVisible()) << c.name;
    EXPECT_EQ(passwordFocused(), c.focused) << c.name;
    // The content state must agree with the real keyboard focus.
    EXPECT_EQ(content_.roomPasswordFocused, c.focused) << c.name;
  }

  // Shown and typed into; the focus elsewhere; then a wrong password.
  form_->roomField().setFocus();
  ASSERT_FALSE(passwordFocused());
  PlayerUiState wrong = challenged("typed");
  wrong.roomPasswordChallenge = ConnectionError::of(ConnectionError::Kind::invalidPassword);
  // The password is not empty and the block is already shown, so only the arrival of this text can
  // move the focus.
  wrong.roomPasswordErrorText = "Wrong password. Try again.";
  form_->apply(wrong);
  EXPECT_TRUE(passwordFocused());
  EXPECT_EQ(form_->passwordError().text(), "Wrong password. Try again.");
  EXPECT_TRUE(form_->passwordError().isVisible());

  // The text going away leaves the focus where it is.
  form_->roomField().setFocus();
  // The same challenge without the error text: the error line goes, and the focus must not jump
  // back.
  form_->apply(challenged("typed"));
  EXPECT_FALSE(passwordFocused());
  EXPECT_FALSE(form_->passwordError().isVisible());
}

TEST_F(ConnectionFormTest, FieldsLockWhileConnectingAndAnErrorShowsAtMostThreeLines) {
  // The challenge brings up the password field, so all three fields can be checked for locking.
  PlayerUiState state = challenged("");
  state.isConnectingToStream = true;
  form_->apply(state);
  EXPECT_FALSE(form_->roomField().isEnabled());
  EXPECT_FALSE(form_->codeField().isEnabled());
  EXPECT_FALSE(form_->passwordField().isEnabled());

  state.isConnectingToStream = false;
  // Long enough to need more than three lines at the form's width of 300.
  state.errorMessage = std::string(
      "The service could not admit this viewer to the room because the streamer has not yet started the session "
      "and the room asks every viewer to wait until a programme is published before it lets anyone in at all");
  form_->apply(state);
  EXPECT_TRUE(form_->errorText().isVisible());
  const QStringList lines = form_->errorText().shownLines();
  ASSERT_EQ(lines.size(), 3) << lines.join("|").toStdString();
  // U+2026 is the ellipsis that marks the cut on the last line shown.
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
  // Applies the pending layout at once, so the height read next belongs to the new text.
  form_->layout()->activate();
  // The cap also holds for the space taken: with a line spacing of 15, for example, the height is
  // 45.
  EXPECT_EQ(form_->errorText().height(), 3 * form_->errorText().fontMetrics().lineSpacing());

  state.errorMessage = "Enter a room key";
  form_->apply(state);
  // A short message after a long one gives a single line, with no ellipsis left over.
  EXPECT_EQ(form_->errorText().shownLines(), QStringList{"Enter a room key"});
}

TEST_F(ConnectionFormTest, OutputDisclosureHeadersShowWhatTheirStateAndNestingAllow) {
  // The disclosure keeps its open state here through the binding, so this variable must outlive
  // the widget; both disclosures are deleted before the test ends.
  bool topOpen = false;
  auto* top = new OutputDisclosure(
      "Blackmagic", ui::Binding<bool>::to(topOpen), "", OutputStatusState::off, false,
      [] { return QList<QWidget*>{new QLabel("pane")}; }, &backdrop());
  top->show();
  EXPECT_TRUE(top->titleLabel().isVisible());
  EXPECT_TRUE(top->chevron().isVisible());
  // At the top level the header shows only its title and chevron; the dot and the summary belong
  // to nested ones.
  EXPECT_FALSE(top->dot().isVisible());
  EXPECT_FALSE(top->summaryLabel().isVisible());
  EXPECT_FALSE(top->contentBlock().isVisible());
  EXPECT_EQ(top->header().accessibility().value, "Collapsed");
  top->header().click();
  // The click writes through the binding, and the chevron, the content and the accessible value
  // follow.
  EXPECT_TRUE(topOpen);
  EXPECT_EQ(top->chevron().angle(), 90);
  EXPECT_TRUE(top->contentBlock().isVisible());
  EXPECT_EQ(top->header().accessibility().value, "Expanded");
  // The latest motion request is compared whole: opening runs from 0 to 1 in 0.15 with an ease-out
  // curve.
  EXPECT_EQ(motion_.requests().back(), (ui::MotionRequest{"output disclosure", 0.15, ui::MotionCurve::easeOut, 0, 1}));

  bool nestedOpen = false;
  // Nested, with an error and a summary, and without content of its own.
  auto* nested = new OutputDisclosure("Advanced", ui::Binding<bool>::to(nestedOpen), "1080p50",
                                      OutputStatusState::error, true, {}, &backdrop());
  nested->show();
  EXPECT_TRUE(nested->dot().isVisible());
  EXPECT_EQ(nested->dot().accessibility().name, "Error");
  EXPECT_TRUE(nested->summaryLabel().isVisible());
  nested->header().click();
  // Dot and summary stand for the content while it is closed, so they go as soon as it opens.
  EXPECT_FALSE(nested->dot().isVisible());
  EXPECT_FALSE(nested->summaryLabel().isVisible());
  delete nested;
  delete top;

  OutputStatusLine line("Playing 1080p50 to the card", OutputStatusState::off, &backdrop());
  // Taken from the off state as the reference; the checks compare colours with it and so do not
  // depend on the palette's values.
  const QColor quiet = line.color();
  line.apply("Playing", OutputStatusState::live);
  EXPECT_EQ(line.color(), quiet) << "live reads as off";
  line.apply("No card", OutputStatusState::error);
  EXPECT_NE(line.color(), quiet);
  EXPECT_TRUE(line.wordWrap());
  EXPECT_EQ(line.font().pixelSize(), 11);
}

TEST_F(ConnectionFormTest, OutputDisclosuresAskForARefreshEachTimeTheyComeIntoView) {
  UiStateBridge bridge;
  // The outputs section must be the selected one, or its disclosures would not come into view.
  std::string selection{InspectorSection::outputs};
  auto* sections = new PlayerInspectorSections(intents_, content_, bridge, ui::Binding<std::string>::to(selection),
                                               nullptr, {}, &backdrop());
  sections->resize(360, 700);
  sections->show();
  QCoreApplication::processEvents();
  // The first showing asks once for each output, DeckLink before NDI.
  EXPECT_EQ(recorder_.notes, (std::vector<std::string>{"refresh DeckLink", "refresh NDI"}));
  sections->hide();
  sections->show();
  // Two more from the second showing; the hide itself asks for nothing.
  EXPECT_EQ(recorder_.notes.size(), 4u);
  // Deleted here, before the bridge and the selection string it was given go out of scope.
  delete sections;
}

// A store that writes down which scope keys are written and removed, in order.
class RecordingStore final : public platform::KeyValueStore {
 public:
  // The note is made before the write and whatever its result, so the list gives the order of
  // attempts.
  platform::KeyValueResult<void> set(std::string_view key, const platform::KeyValue& value) override {
    note("set", key);
    return inner_.set(key, value);
  }
  // Reads go straight through and are not listed.
  std::optional<platform::KeyValue> get(std::string_view key) const override { return inner_.get(key); }
  platform::KeyValueResult<void> remove(std::string_view key) override {
    note("remove", key);
    return inner_.remove(key);
  }
  bool contains(std::string_view key) const override { return inner_.contains(key); }
  std::vector<std::string> keys(std::string_view prefix) const override { return inner_.keys(prefix); }

  std::vector<std::string> writes;

 private:
  void note(const char* what, std::string_view key) {
    // Other keys are stored but not listed, so unrelated settings cannot disturb the comparison. A
    // write of the enabled flag appears as "set player.scopes.enabled".
    if (key == "player.scopes.poppedOut" || key == "player.scopes.enabled")
      writes.push_back(std::string(what) + " " + std::string(key));
  }
  platform::MemoryKeyValueStore inner_;
};

TEST_F(ConnectionFormTest, ScopesOffWhilePoppedOutEndsThePopOutUnrememberedThenSaves) {
  // Work posted to this loop waits until runUntilIdle(), so the test decides when the model acts.
  auto loop = std::make_shared<platform::ManualExecutor>();
  auto defaults = std::make_shared<RecordingStore>();
  UiStateBridge bridge;
  test::PlayerModelHarness player{test::manualPlayerRuntime(loop, defaults), "https://service.test", defaults,
                                  bridge.sink()};
  const PlayerContentIntents contentIntents = PlayerContentIntents::of(player.intents(), nullptr, nullptr);
  auto toolbar = std::make_unique<PlayerSessionToolbar>(contentIntents, content_, std::make_shared<GuidesAnchorKey>(),
                                                        backdrop(), &backdrop());
  // The store is touched from within the loop, as the model's own work is. Afterwards the scopes
  // are on and popped out.
  loop->post([&] {
    player.scopes().setEnabled(true);
    player.scopes().beginPopOut(platform::Uuid::generate());
  });
  loop->runUntilIdle();
  // The setup has written these keys too; only the writes caused by the press should remain.
  defaults->writes.clear();

  toolbar->scopesButton().click();
  // The checks come after this run, because the press has its effect through work done on the
  // loop.
  loop->runUntilIdle();
  EXPECT_FALSE(player.scopes().enabled().value());
  EXPECT_FALSE(player.scopes().popOutOwner().value().has_value());
  // The order matters as much as the content: the popped-out mark is removed first, then the
  // switched-off state is saved.
  EXPECT_EQ(defaults->writes,
            (std::vector<std::string>{"remove player.scopes.poppedOut", "set player.scopes.enabled"}));
  // The toolbar goes first, as its requests lead into the player. The player is then released, and
  // the last run lets the loop finish what that leaves queued.
  toolbar.reset();
  player.release();
  loop->runUntilIdle();
}

TEST_F(PlayerContentToolsTest, InspectorAndToolbarGoldens) {
  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.isPlaying = true;
  state.roomType = core::SessionType::editorial;
  state.isConferencingAvailable = true;
  state.isConferencingEnabled = true;
  state.isMicOn = true;
  state.canPublishEditorialData = true;
  state.isShowingLiveProgramme = true;
  state.audioChannelCount = 2;
  state.requestedAudioDelayMs = 40.6;
  state.isNDIOutputEnabled = true;
  state.participants.resize(3);
  state.review.visibleNoteCount = 3;
  state.roomKey.text = "dev";
  state.streamCode.text = "1234";
  state.scopes.enabled = true;
  // Set before the feed, so the toolbar is already up to date with the chosen guide when it is
  // grabbed.
  content().reviewGuidePreset = ui::ReviewGuidePreset::center;
  feed(state);
  ui::test::expectNearGolden(ui::test::grabWidget(view_->toolbar()), "player_toolbar_editorial");

  // A failure opens the inspector on "Connection"; each section is then
  // selected in turn and scrolled to the top.
  state.connectionState = ConnectionState::failed("The relay refused the viewer");
  state.isPlaying = false;
  feed(state);
  ASSERT_TRUE(content().showSettings);
  // The panel itself is grabbed below, so it has to be on screen first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view_->layout().panel().isVisible(); }, kEventTimeoutMs));
  for (std::string_view title :
       {InspectorSection::connection, InspectorSection::colour, InspectorSection::audio, InspectorSection::scopes,
        InspectorSection::advanced, InspectorSection::people, InspectorSection::outputs, InspectorSection::updates}) {
    content().inspectorPane = std::string(title);
    // The pane was written straight into the content state, so the widgets that follow the
    // selection are told by hand. Running the events then lets the new section settle before it is
    // grabbed.
    ui::notifySelectionFollowers(*view_);
    QCoreApplication::processEvents();
    std::string name = "player_inspector_" + std::string(title);
    // Picture names are lower case: the title "Connection" gives "player_inspector_connection".
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ui::test::expectNearGolden(ui::test::grabWidget(view_->layout().panel()), name);
  }
}

}  // namespace
}  // namespace qel::app
