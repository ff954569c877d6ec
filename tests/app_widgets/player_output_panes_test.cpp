// The DeckLink and NDI output panes over snapshots, with their requests
// recorded: the device picker with none and one card, both format pickers
// on "Automatic" and a fixed choice's intent, the HDR switch's states, the
// notes, the test signal's restart on a changed choice, "Check again" and
// the switch after it, the source name locked while sending; goldens of
// both panes in their main states; and, through the bridge, a real view
// model taking a test choice and the NDI levels.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/menu_picker.hpp"
#include "app/widgets/output_status_views.hpp"
#include "app/widgets/player_colour_settings.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_decklink_output_pane.hpp"
#include "app/widgets/player_ndi_output_pane.hpp"
#include "app/widgets/player_settings_panes.hpp"
#include "app/widgets/tagged_menu.hpp"
#include "app/window/player_content_state.hpp"
#include "app/binding/player_intents.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using capture::DeckLinkPixelFormat;
using Notes = std::vector<std::string>;

// Every output intent, written down as a short text.
class OutputRecorder {
 public:
  // The lambdas here capture this recorder's address through note, so the recorder has to stay
  // where it is for as long as its intents, or a copy of them, can be called. A copied recorder
  // would still write into the first one's notes.
  OutputRecorder() {
    auto note = [this](std::string what) { notes.push_back(std::move(what)); };
    intents.selectDeckLinkDevice = [note](std::int64_t index) { note("device " + std::to_string(index)); };
    intents.enableDeckLinkOutput = [note] { note("enable card"); };
    intents.stopDeckLinkOutput = [note] { note("stop card"); };
    intents.selectDisplayMode = [note](std::int64_t index) { note("mode " + std::to_string(index)); };
    intents.selectPixelFormat = [note](std::int32_t format) { note("pixel format " + std::to_string(format)); };
    intents.selectVideoConnection = [note](std::int64_t value) { note("connection " + std::to_string(value)); };
    intents.enableDeckLinkAutoConfig = [note] { note("automatic"); };
    intents.setDeckLinkHDREnabled = [note](bool on) { note(on ? "HDR on" : "HDR off"); };
    intents.refreshDeckLinkDevices = [note] { note("refresh cards"); };
    intents.setOutputTestPattern = [note](capture::OutputTestPattern pattern) {
      note("pattern " + std::string(capture::title(pattern)));
    };
    intents.setOutputTestAudio = [note](capture::OutputTestAudio audio) {
      note("test audio " + std::to_string(static_cast<int>(audio)));
    };
    // The chosen HDR value is dropped: the note tells that a choice was sent, not which one. A
    // test that needs the value has to read it from a model instead.
    intents.setOutputTestHDR = [note](capture::OutputTestHDR) { note("test HDR"); };
    intents.startOutputTest = [note] { note("start test"); };
    intents.stopOutputTest = [note] { note("stop test"); };
    intents.applyNDIOutputEnabled = [note] { note("start NDI"); };
    intents.stopNDIOutput = [note] { note("stop NDI"); };
    intents.refreshNDIRuntime = [note] { note("check runtime"); };
    // The edit number goes into the note, so two edits stay apart even when their texts are alike,
    // and a test can check that the numbers rise by one with each edit.
    intents.setNdiOutputName = [note](ui::EditedText text) {
      note("name " + text.text + " #" + std::to_string(text.edit));
    };
    intents.setNdiOutputDataLevels = [note](PlayerOutputDataLevels levels) {
      note("levels " + std::string(rawValue(levels)));
    };
    intents.setOutputColorTarget = [note](PlayerOutputColorTarget target) {
      note("target " + std::string(rawValue(target)));
    };
  }

  PlayerContentIntents intents;
  // The notes stand in the order of the calls and are compared as a whole list, so an extra
  // request fails a test as surely as a missing one. Tests with several steps clear the list in
  // between or expect the sum.
  Notes notes;
};

// Builds a pane in a narrow window, feeds it snapshots by hand and reads the requests back from
// the recorder. Nothing answers a request here: the pane sees a change when the test edits its
// snapshot and applies it again.
class OutputPanesTest : public ui::test::UiTest {
 protected:
  // The angular look is set on the backdrop before a test makes its pane. The column layout is the
  // backdrop's own, so Qt frees it with that widget.
  void SetUp() override {
    UiTest::SetUp();
    ui::setLookValue<ui::AngularControlsKey>(backdrop(), true);
    column_ = new QVBoxLayout(&backdrop());
    backdrop().resize(320, 760);
  }

  // The layout makes the pane a child of the backdrop, which from then on owns it, so the test
  // must not delete it. The stretch takes the spare height below, and the events are run so that
  // isVisible() gives real answers afterwards.
  template <class Pane>
  Pane* place(Pane* pane) {
    column_->addWidget(pane);
    column_->addStretch(1);
    backdrop().show();
    QCoreApplication::processEvents();
    return pane;
  }

  // Each call adds new simulated cards, even for a name used before, so a second list shares no
  // device with the first. An index in a snapshot counts within the returned list, not among all
  // the cards added so far.
  std::vector<capture::QELDeckLinkDevice> cardsNamed(const std::vector<std::string>& names) {
    std::vector<capture::QELDeckLinkDevice> devices;
    for (const auto& name : names) {
      platform::decklink::SimulatedDeviceDescription description;
      description.displayName = name;
      devices.emplace_back(cards_.device(cards_.addDevice(description)));
    }
    return devices;
  }

  // One card chosen, two modes and two connectors known, automatic.
  PlayerUiState cardChosen() {
    // Leaves deckLinkAutoConfig at its default, which the format test relies on to see
    // "Automatic". Connection 2 is the HDMI entry of the list below, and this decides which pixel
    // formats are offered.
    PlayerUiState state;
    state.deckLinkOutputDevices = cardsNamed({"DeckLink Mini Monitor 4K"});
    state.selectedDeckLinkDeviceIndex = 0;
    state.deckLinkDisplayModes.resize(2);
    state.deckLinkDisplayModes[0].name = "1080p25";
    state.deckLinkDisplayModes[1].name = "2160p25";
    state.deckLinkConnections = {{"SDI", 1}, {"HDMI", 2}};
    state.selectedVideoConnection = 2;
    return state;
  }

  PlayerUiState ndiAvailable() {
    PlayerUiState state;
    state.ndiRuntimeAvailable = true;
    return state;
  }

  platform::decklink::SimulatedDeckLink cards_;
  OutputRecorder recorder_;
  // The store lives in memory and googletest builds a new fixture for each test, so a section
  // opened in one test is closed again in the next.
  PlayerContentState content_{std::make_shared<platform::MemoryKeyValueStore>()};
  QVBoxLayout* column_ = nullptr;
};

TEST_F(OutputPanesTest, NoCardShowsNoneConnectedAndOneCardIsShownChosen) {
  auto* pane = place(new PlayerDeckLinkOutputPane(recorder_.intents, content_));
  pane->apply(PlayerUiState{});
  EXPECT_TRUE(pane->noDeviceText().isVisible());
  EXPECT_EQ(pane->noDeviceText().text(), "None connected");
  EXPECT_FALSE(pane->deckLinkDevicePicker().isVisible());
  EXPECT_FALSE(pane->outputToggle().isVisible());
  EXPECT_EQ(pane->statusLine().text(), "Connect a Blackmagic device, then Refresh devices under Advanced.");
  // Asked relative to the advanced section, because isVisible() would also be false when that
  // section is merely closed and would then prove nothing about the test settings themselves.
  EXPECT_FALSE(pane->outputTestSettings().isVisibleTo(&pane->deckLinkAdvancedSettings()));

  PlayerUiState one;
  one.deckLinkOutputDevices = cardsNamed({"DeckLink Duo 2"});
  one.selectedDeckLinkDeviceIndex = 0;
  pane->apply(one);
  EXPECT_FALSE(pane->noDeviceText().isVisible());
  ASSERT_TRUE(pane->deckLinkDevicePicker().isVisible());
  EXPECT_EQ(pane->deckLinkDevicePicker().currentIndex(), 0);
  EXPECT_EQ(pane->deckLinkDevicePicker().shownLabel(), "DeckLink Duo 2");
  EXPECT_TRUE(pane->outputToggle().isVisible());
  EXPECT_TRUE(pane->outputTestSettings().isVisibleTo(&pane->deckLinkAdvancedSettings()));
  // Applying a snapshot moves the picker from code. The empty list shows that this does not count
  // as a choice; otherwise each snapshot would send its own selection back as "device 0".
  EXPECT_TRUE(recorder_.notes.empty());

  // A second card arrives; choosing it asks for it by index, and the picker
  // stays on the snapshot's choice until the answer comes.
  one.deckLinkOutputDevices = cardsNamed({"DeckLink Duo 2", "DeckLink Duo 2 (2)"});
  pane->apply(one);
  pane->deckLinkDevicePicker().choose(1);
  EXPECT_EQ(recorder_.notes, (Notes{"device 1"}));
  EXPECT_EQ(pane->deckLinkDevicePicker().currentIndex(), 0);

  // A chosen index the list no longer holds shows no device.
  one.selectedDeckLinkDeviceIndex = 5;
  pane->apply(one);
  EXPECT_EQ(pane->deckLinkDevicePicker().currentIndex(), -1);
}

// The switch shows the snapshot's state, not the click's. The first click asks for "enable card"
// and the switch stays off; after the snapshot turns on, the same click asks for "stop card".
TEST_F(OutputPanesTest, TheOutputSwitchOnlyAsks) {
  auto* pane = place(new PlayerDeckLinkOutputPane(recorder_.intents, content_));
  PlayerUiState state = cardChosen();
  pane->apply(state);
  pane->outputToggle().click();
  EXPECT_FALSE(pane->outputToggle().shownOn());
  state.isDeckLinkOutputEnabled = true;
  pane->apply(state);
  EXPECT_TRUE(pane->outputToggle().shownOn());
  pane->outputToggle().click();
  EXPECT_EQ(recorder_.notes, (Notes{"enable card", "stop card"}));
}

// The snapshot holds mode 1 and yuv10 from the start, yet both pickers read "Automatic" while
// automatic configuration is on. The same stored choices come into view once it is turned off, so
// the stored values must not be lost meanwhile.
TEST_F(OutputPanesTest, BothFormatPickersShowAutomaticAndAFixedChoiceSendsItsIntent) {
  auto* pane = place(new PlayerDeckLinkOutputPane(recorder_.intents, content_));
  PlayerUiState state = cardChosen();
  state.selectedDisplayModeIndex = 1;
  state.selectedPixelFormat = DeckLinkPixelFormat::yuv10;
  pane->apply(state);
  MenuPicker& format = pane->deckLinkFormatPicker();
  MenuPicker& pixels = pane->deckLinkPixelFormatPicker();
  EXPECT_EQ(format.shownLabel(), "Automatic");
  EXPECT_EQ(pixels.shownLabel(), "Automatic");
  EXPECT_EQ(format.count(), 4);  // Automatic, divider, two modes
  // A result of -1 means that no row carries the value. The list depends on the connector:
  // connection 2 is HDMI here, and the same lookup finds a row further down when the snapshot
  // names connection 1, SDI.
  EXPECT_EQ(taggedRow(pixels, DeckLinkPixelFormat::rgb10), -1) << "HDMI carries no 10-bit RGB";

  // "Automatic" again, or the divider, asks for nothing.
  format.choose(0);
  format.choose(1);
  EXPECT_TRUE(recorder_.notes.empty());
  // Rows and values differ: row 0 is "Automatic" and row 1 the divider, so mode 1 sits in row 3.
  // taggedRow finds the row by its value, and the note must read "mode 1", not "mode 3".
  format.choose(taggedRow(format, 1));
  pixels.choose(taggedRow(pixels, DeckLinkPixelFormat::yuv8));
  pane->connectionRow().isVisibleTo(pane);
  // Value 1 is the SDI entry. The snapshot still says HDMI, so this is a real change and has to
  // send a request.
  pane->deckLinkConnectionPicker().choose(taggedRow(pane->deckLinkConnectionPicker(), 1));
  EXPECT_EQ(recorder_.notes,
            (Notes{"mode 1", "pixel format " + std::to_string(DeckLinkPixelFormat::yuv8), "connection 1"}));

  // Fixed: the pickers show the snapshot's choices and "Automatic" asks
  // for automatic configuration.
  recorder_.notes.clear();
  state.deckLinkAutoConfig = false;
  state.selectedVideoConnection = 1;
  pane->apply(state);
  EXPECT_EQ(format.shownLabel(), "2160p25");
  EXPECT_EQ(pixels.shownLabel(), "10-bit YUV 4:2:2 (v210)");
  EXPECT_NE(taggedRow(pixels, DeckLinkPixelFormat::rgb10), -1) << "SDI carries 10-bit RGB";
  // Both format pickers share one automatic flag, so row 0 of the pixel format picker sends the
  // same request that covers the display mode too. There is no separate "automatic" for each
  // picker.
  pixels.choose(0);
  EXPECT_EQ(recorder_.notes, (Notes{"automatic"}));
}

TEST_F(OutputPanesTest, HDRSwitchNotesAndCountersFollowTheSnapshot) {
  // Opened before the pane is built, since isVisible() needs the widget's parents to be shown as
  // well. In a closed section the checks for a visible note or row below would fail.
  content_.setBlackmagicAdvancedExpanded(true);
  auto* pane = place(new PlayerDeckLinkOutputPane(recorder_.intents, content_));
  // The last two fields are the expected result: the switch is enabled when HDR is supported and
  // shows on when it is both supported and wanted. So "unsupported, wanted" gives off and
  // disabled, although the wish is still stored.
  struct Case {
    const char* name;
    bool supports;
    bool wanted;
    bool on;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"supported, off", true, false, false, true},
                                         {"supported, on", true, true, true, true},
                                         {"unsupported, wanted", false, true, false, false},
                                         {"unsupported, not wanted", false, false, false, false}}) {
    PlayerUiState state = cardChosen();
    state.deckLinkSupportsHDRMetadata = c.supports;
    state.deckLinkHDREnabled = c.wanted;
    pane->apply(state);
    EXPECT_EQ(pane->hdrToggle().shownOn(), c.on) << c.name;
    EXPECT_EQ(pane->hdrToggle().isEnabled(), c.enabled) << c.name;
  }
  // Depends on the order of the table: its last case leaves the switch disabled. With a supported
  // case at the end, this click would send a request.
  pane->hdrToggle().click();
  EXPECT_TRUE(recorder_.notes.empty()) << "a disabled switch sends nothing";

  PlayerUiState state = cardChosen();
  pane->apply(state);
  EXPECT_FALSE(pane->sdrOnlyNote().isVisible());
  EXPECT_FALSE(pane->rgbNote().isVisible());
  EXPECT_FALSE(pane->framesRow().isVisible());
  state.deckLinkOutputIsSDROnly = true;
  state.deckLinkAutoConfig = false;
  // The 10-bit RGB format is in the SDI list and not in the HDMI one, so the connector has to
  // change along with the format for the picker to show the choice by its name.
  state.selectedVideoConnection = 1;
  state.selectedPixelFormat = DeckLinkPixelFormat::rgb10;
  pane->apply(state);
  EXPECT_TRUE(pane->sdrOnlyNote().isVisible());
  EXPECT_EQ(pane->sdrOnlyNote().text(), "This output is SDR only. HDR sources are converted to Rec.709.");
  EXPECT_TRUE(pane->rgbNote().isVisible());
  EXPECT_EQ(pane->rgbNote().text(), "RGB needs 10-bit 4:4:4 SDR video and the LUT set to Preview only.");
  EXPECT_EQ(pane->deckLinkPixelFormatPicker().shownLabel(), "10-bit RGB 4:4:4 (SDI, SDR)");

  state.isDeckLinkOutputEnabled = true;
  // The first number is 2^64 - 1, the largest a 64-bit unsigned counter holds; a detour through a
  // signed type would print it as -1. The other three differ from each other, so swapped fields
  // would show: 2 dropped, 1 late, 3 queued.
  state.deckLinkOutputStats = {18446744073709551615ULL, 2, 1, 3};
  pane->apply(state);
  EXPECT_TRUE(pane->framesRow().isVisible());
  EXPECT_EQ(pane->deckLinkFrameCounters().text(),
            QString::fromUtf8("18446744073709551615 sent \u00b7 2 dropped \u00b7 1 late \u00b7 3 queued"));
  pane->refreshButton().click();
  EXPECT_EQ(recorder_.notes, (Notes{"refresh cards"}));
}

// With no test running, a choice sends itself alone. With one running, it sends the choice, then
// stop, then start, in that order, so that the restarted test already has the new value.
TEST_F(OutputPanesTest, AChangedTestChoiceRestartsARunningTestOnce) {
  auto* pane = place(new PlayerDeckLinkOutputPane(recorder_.intents, content_));
  PlayerOutputTestSettings& test = pane->outputTestSettings();
  PlayerUiState state = cardChosen();
  pane->apply(state);
  EXPECT_EQ(test.audioPicker().shownLabel(), "1 kHz tone");
  test.audioPicker().choose(2);
  EXPECT_EQ(recorder_.notes, (Notes{"test audio 2"}));
  // The counters belong to a running test and stay hidden before it starts, even though a choice
  // was just made.
  EXPECT_FALSE(test.counters().isVisibleTo(&test));

  recorder_.notes.clear();
  state.isOutputTestActive = true;
  state.outputTestStats = {50, 0, 0, 3};
  pane->apply(state);
  EXPECT_TRUE(test.counters().isVisibleTo(&test));
  EXPECT_EQ(test.counters().text(), QString::fromUtf8("50 sent \u00b7 0 dropped \u00b7 0 late \u00b7 3 queued"));
  EXPECT_EQ(pane->statusLine().text(), "Sending the test signal.");
  // Choosing row 2 again is still a change: nobody answered the first request, so the snapshot and
  // the picker remain on the 1 kHz tone in row 1.
  test.audioPicker().choose(2);
  EXPECT_EQ(recorder_.notes, (Notes{"test audio 2", "stop test", "start test"}));
  recorder_.notes.clear();
  test.audioPicker().choose(1);  // the shown choice: nothing changes
  test.patternPicker().choose(3);
  // The list also proves the line before the last choice: had picking the shown tone counted as a
  // change, its own three notes would stand in front of these.
  EXPECT_EQ(recorder_.notes, (Notes{"pattern Luma Ramp", "stop test", "start test"}));
  recorder_.notes.clear();
  test.sendToggle().click();
  EXPECT_EQ(recorder_.notes, (Notes{"stop test"}));
}

// Starts from a default snapshot, in which the runtime is not available. The notes are never
// cleared here, so the final list covers the whole path: the check, the start and the stop.
TEST_F(OutputPanesTest, CheckAgainWithoutARuntimeAndTheSwitchAfterASuccessfulCheck) {
  auto* pane = place(new PlayerNDIOutputPane(recorder_.intents, content_));
  PlayerUiState state;
  pane->apply(state);
  EXPECT_TRUE(pane->checkAgainButton().isVisible());
  EXPECT_FALSE(pane->outputToggle().isVisible());
  EXPECT_FALSE(pane->advancedDisclosure().isVisible());
  EXPECT_EQ(pane->statusLine().text(), "The NDI runtime is not installed.");
  // The line must have the palette's plain text colour. Comparing with the label's own palette
  // keeps the check independent of the theme in use.
  EXPECT_EQ(pane->statusLine().color(), pane->statusLine().palette().color(QPalette::WindowText))
      << "a missing runtime is no error";
  pane->checkAgainButton().click();
  EXPECT_EQ(recorder_.notes, (Notes{"check runtime"}));

  state = ndiAvailable();
  pane->apply(state);
  EXPECT_FALSE(pane->checkAgainButton().isVisible());
  EXPECT_TRUE(pane->outputToggle().isVisible());
  EXPECT_TRUE(pane->advancedDisclosure().isVisible());
  EXPECT_EQ(pane->statusLine().text(), QString::fromUtf8("Sends as \u201cQEL Player\u201d on the local network."));
  pane->outputToggle().click();
  EXPECT_FALSE(pane->outputToggle().shownOn()) << "the switch waits for the snapshot";
  state.isNDIOutputEnabled = true;
  pane->apply(state);
  pane->outputToggle().click();
  EXPECT_EQ(recorder_.notes, (Notes{"check runtime", "start NDI", "stop NDI"}));
}

TEST_F(OutputPanesTest, TheSourceNameLocksWhileSendingAndEachEditIsSent) {
  // Qt gives keyboard focus to visible widgets, so the advanced section is opened before the test
  // sets the focus on the name field and types into it.
  content_.setNdiAdvancedExpanded(true);
  auto* pane = place(new PlayerNDIOutputPane(recorder_.intents, content_));
  PlayerUiState state = ndiAvailable();
  pane->apply(state);
  ui::DesktopTextField& name = pane->ndiSourceNameField();
  EXPECT_TRUE(name.isEnabled());
  EXPECT_TRUE(name.toolTip().isEmpty());
  name.setFocus();
  // End puts the cursor behind the default name, so the typed keys are appended. Each key sends
  // the whole text: the space gives "QEL Player " as edit 1, the letter "QEL Player B" as edit 2.
  QTest::keyClick(&name, Qt::Key_End);
  QTest::keyClicks(&name, " B");
  EXPECT_EQ(recorder_.notes, (Notes{"name QEL Player  #1", "name QEL Player B #2"}));

  state.isNDIOutputEnabled = true;
  // The snapshot answers with the text and the number of the last edit sent, 2, so the field and
  // the snapshot agree when the field is locked.
  state.ndiOutputName = {"QEL Player B", 2};
  pane->apply(state);
  EXPECT_FALSE(name.isEnabled());
  EXPECT_EQ(name.toolTip(), "Turn NDI output off to rename the source.");
  EXPECT_EQ(name.text(), "QEL Player B");
}

// The stored choice and the offered rows are separate. When the output stops being SDR, "Full"
// loses its row and the picker falls back to "Automatic", while the snapshot still holds full.
TEST_F(OutputPanesTest, FullIsOfferedOnlyForSDROutputsAndAStoredFullShowsAsAutomatic) {
  auto* pane = place(new PlayerNDIOutputPane(recorder_.intents, content_));
  PlayerUiState state = ndiAvailable();
  state.ndiOutputDataLevels = PlayerOutputDataLevels::full;
  pane->apply(state);
  MenuPicker& levels = pane->ndiOutputDataLevelsPicker();
  EXPECT_EQ(levels.count(), 3);
  EXPECT_EQ(levels.shownLabel(), "Full");
  EXPECT_EQ(pane->dataLevelsRow().toolTip(),
            "Automatic uses video levels. Full requires an SDR receiver that reads the QEL range tag.");

  state.outputIsSDR = false;
  state.outputColorTarget = PlayerOutputColorTarget::rec2020PQ;
  pane->apply(state);
  EXPECT_EQ(levels.count(), 2);
  EXPECT_EQ(levels.shownLabel(), "Automatic");
  EXPECT_EQ(pane->colourTargetPicker().picker().shownLabel(), "Rec.2020 PQ");
  levels.choose(1);
  // The single note shows that the fallback to "Automatic" sent nothing. If it had, the stored
  // "Full" would be overwritten merely by showing the pane with an HDR target.
  EXPECT_EQ(recorder_.notes, (Notes{"levels Video"}));
}

TEST_F(OutputPanesTest, PaneGoldensInTheAngularLook) {
  content_.setBlackmagicAdvancedExpanded(true);
  content_.setNdiAdvancedExpanded(true);
  PlayerUiState chosen = cardChosen();
  PlayerUiState running = chosen;
  running.isDeckLinkOutputEnabled = true;
  running.deckLinkSignalSummary = "1920x1080@25 fps";
  running.deckLinkOutputStats = {1250, 2, 1, 4};
  running.deckLinkSupportsHDRMetadata = true;
  PlayerUiState testing = chosen;
  testing.isOutputTestActive = true;
  testing.outputTestStats = {300, 0, 0, 3};
  PlayerUiState noRuntime;
  noRuntime.ndiRuntimeError = "libndi.so.6: cannot open shared object file";
  PlayerUiState ndiOff = ndiAvailable();
  PlayerUiState ndiOn = ndiAvailable();
  ndiOn.isNDIOutputEnabled = true;
  ndiOn.ndiConnectionCount = 2;

  // Each case builds its own pane, so no widget state passes from one picture to the next. The
  // lambdas capture by reference and must be called within this test, as the loop below does.
  struct Case {
    std::function<QWidget*()> make;
    PlayerUiState state;
    std::string name;
  };
  const std::vector<Case> cases{
      {[&] { return new PlayerDeckLinkOutputPane(recorder_.intents, content_); }, {}, "player_pane_decklink_none"},
      {[&] { return new PlayerDeckLinkOutputPane(recorder_.intents, content_); }, chosen, "player_pane_decklink_off"},
      {[&] { return new PlayerDeckLinkOutputPane(recorder_.intents, content_); }, running,
       "player_pane_decklink_running"},
      {[&] { return new PlayerDeckLinkOutputPane(recorder_.intents, content_); }, testing, "player_pane_decklink_test"},
      {[&] { return new PlayerNDIOutputPane(recorder_.intents, content_); }, noRuntime, "player_pane_ndi_unavailable"},
      {[&] { return new PlayerNDIOutputPane(recorder_.intents, content_); }, ndiOff, "player_pane_ndi_off"},
      {[&] { return new PlayerNDIOutputPane(recorder_.intents, content_); }, ndiOn, "player_pane_ndi_sending"},
  };
  constexpr int kWidth = 320;
  backdrop().show();
  for (const auto& c : cases) {
    // Two owners hold the pane, the pointer and the backdrop, which is allowed: a Qt child that is
    // deleted first takes itself off its parent. It goes at the end of each round, so the next
    // pane is drawn alone.
    std::unique_ptr<QWidget> pane(c.make());
    pane->setParent(&backdrop());
    // apply() is not part of QWidget, so the pane's real type is looked up; for each case one of
    // the two casts gives null and is skipped.
    if (auto* deckLink = dynamic_cast<PlayerDeckLinkOutputPane*>(pane.get())) deckLink->apply(c.state);
    if (auto* ndi = dynamic_cast<PlayerNDIOutputPane*>(pane.get())) ndi->apply(c.state);
    pane->show();
    QCoreApplication::processEvents();
    // Brings the layout up to date with the texts just applied; the height asked for next could
    // otherwise come from an older state. Wrapped notes make that height depend on the fixed width
    // of 320.
    pane->layout()->activate();
    const int height = pane->hasHeightForWidth() ? pane->heightForWidth(kWidth) : pane->sizeHint().height();
    // The pane was not put into the fixture's column, so no layout overrides this geometry. The
    // events after it let the new size reach the children before the picture is taken.
    pane->setGeometry(0, 0, kWidth, height);
    QCoreApplication::processEvents();
    ui::test::expectNearGolden(ui::test::grabWidget(*pane), c.name);
  }
}

// Through the bridge: the program's panes on a real view model.
TEST_F(OutputPanesTest, ThroughTheBridgeTheViewModelTakesATestChoiceAndTheLevels) {
  // The model's work runs when the test says so, in runUntilIdle(). Without that call neither the
  // published values nor the requests below would take effect.
  auto loop = std::make_shared<platform::ManualExecutor>();
  auto defaults = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge;
  test::PlayerModelHarness player{test::manualPlayerRuntime(loop, defaults), "https://service.test", defaults,
                                  bridge.sink()};
  player.published().ndiRuntimeAvailable.set(true);
  player.published().deckLinkOutputDevices.set(cardsNamed({"Card"}));
  player.published().selectedDeckLinkDeviceIndex.set(0);
  const PlayerContentIntents intents = PlayerContentIntents::of(player.intents(), nullptr, nullptr);
  const PlayerInspectorPanes panes = playerSettingsPanes(nullptr);
  const PlayerPaneContext context{intents, content_, bridge, nullptr};
  // The factories return a general widget pointer and the casts are unchecked, so they have to
  // name the pane types that playerSettingsPanes really builds.
  auto* deckLink = static_cast<PlayerDeckLinkOutputPane*>(panes.deckLinkOutput(context));
  auto* ndi = static_cast<PlayerNDIOutputPane*>(panes.ndiOutput(context));
  column_->addWidget(deckLink);
  column_->addWidget(ndi);
  backdrop().show();
  loop->runUntilIdle();
  // Two steps are needed: the manual loop runs the model's side, then Qt's event loop brings the
  // snapshot to the panes. The wait ends as soon as the name shows, and it also ensures that
  // bridge.latest() is set before it is dereferenced below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return deckLink->deckLinkDevicePicker().shownLabel() == "Card"; }, 20000));
  EXPECT_EQ(panes.deckLinkStatus(*bridge.latest()).summary, "Off");
  EXPECT_EQ(panes.ndiStatus(*bridge.latest()).summary, "Off");

  deckLink->outputTestSettings().hdrPicker().choose(2);
  ndi->ndiOutputDataLevelsPicker().choose(1);
  loop->runUntilIdle();
  // Read from the model without waiting for Qt, since the manual loop has already carried out both
  // requests. Row 2 of the HDR picker stands for HLG and row 1 of the levels picker for video.
  EXPECT_EQ(player.published().outputTestHDR.value(), capture::OutputTestHDR::hlg);
  EXPECT_EQ(player.published().ndiOutputDataLevels.value(), PlayerOutputDataLevels::video);
  EXPECT_EQ(defaults->getText(test::PlayerModelHarness::ndiOutputDataLevelsKey()), "Video");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return deckLink->outputTestSettings().hdrPicker().shownLabel() == "HDR HLG"; }, 20000));
  EXPECT_EQ(ndi->ndiOutputDataLevelsPicker().shownLabel(), "Video");
  // The panes were built on this test's local bridge and intents, but their parent, the backdrop,
  // outlives both. Deleting them here keeps them from outlasting what they use.
  delete deckLink;
  delete ndi;
  player.release();
  // Runs what release() may have queued while the bridge and the harness still exist.
  loop->runUntilIdle();
}

}  // namespace
}  // namespace qel::app
