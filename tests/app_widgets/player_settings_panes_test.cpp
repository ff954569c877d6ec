// The inspector's settings panes over snapshots, with their requests
// recorded: the audio section's meter choice, delay, speaker monitoring and
// review note; the colour pickers and viewer switches; the look-up-table
// section with a scripted file chooser; the stream information panel; each
// pane's golden in the angular look; and, through the bridge, a real view
// model on a manual loop taking the delay, the source override and the
// input levels.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_road/player_audio_state.hpp"
#include "app/base/guarded.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/file_chooser.hpp"
#include "app/widgets/menu_picker.hpp"
#include "app/widgets/plain_content_button.hpp"
#include "app/widgets/player_audio_pane.hpp"
#include "app/widgets/player_colour_settings.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_lut_settings.hpp"
#include "app/widgets/player_settings_panes.hpp"
#include "app/widgets/player_stage.hpp"
#include "app/widgets/player_stream_info_panel.hpp"
#include "app/window/player_content_state.hpp"
#include "app/binding/player_intents.hpp"
#include "core/diagnostic_report.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/qel_slider.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/meters/qel_native_audio_meters_overlay.hpp"
#include "ui/meters/speaker_audition_controls.hpp"
#include "ui/meters/speaker_channel_strip.hpp"
#include "ui/meters/speaker_channel_toggle.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using Notes = std::vector<std::string>;

// Every settings intent, written down as a short text.
class PaneRecorder {
 public:
  // Every callback carries a copy of `note`, which points to this object. The recorder therefore
  // mustn't be copied or moved once built: the copy's intents would still write to the notes of
  // the first.
  PaneRecorder() {
    auto note = [this](std::string what) { notes.push_back(std::move(what)); };
    intents.setShowAudioMeters = [note](bool shown) { note(shown ? "show meters" : "hide meters"); };
    // The cast drops any fraction of a millisecond, so 300.0 is noted as "delay 300".
    intents.setRequestedAudioDelay = [note](double delay) { note("delay " + std::to_string(static_cast<int>(delay))); };
    // Notes only that a route was sent, not which one; setInputDataLevels below is just as brief.
    // Tests that care about the value have to look elsewhere.
    intents.setSpeakerRoute = [note](const audio::AudioChannelRoute&) { note("speaker route"); };
    intents.setProgrammeAudioMuted = [note](bool muted) { note(muted ? "mute true" : "mute false"); };
    intents.setColorSourceOverride = [note](media::PlayerColorSourceOverride value) {
      note("source " + std::string(media::rawValue(value)));
    };
    intents.setInputDataLevels = [note](color::InputDataLevels) { note("levels"); };
    intents.setViewerColorProfile = [note](media::ViewerColorProfile profile) {
      note("profile " + std::string(media::rawValue(profile)));
    };
    intents.setOutputColorTarget = [note](PlayerOutputColorTarget target) {
      note("target " + std::string(rawValue(target)));
    };
    // The path is noted without quoting, so a test can see that it arrives unchanged.
    intents.loadLUT = [note](const std::filesystem::path& path) { note("load " + path.string()); };
    intents.setLUTEnabled = [note](bool enabled) { note(enabled ? "LUT on" : "LUT off"); };
    intents.setLUTScope = [note](PlayerLUTScope scope) { note("scope " + std::string(rawValue(scope))); };
    intents.clearLUT = [note] { note("clear LUT"); };
  }

  // Intents the constructor doesn't assign keep their defaults and leave no note.
  PlayerContentIntents intents;
  Notes notes;
};

// Answers each request with the next scripted answer (none: cancelled).
class ScriptedFileChooser final : public FileChooser {
 public:
  std::optional<std::filesystem::path> chooseFile(QWidget&, const char*) override {
    // Counted before the answer is looked up, so cancelled requests and those beyond the script
    // count too.
    ++asked;
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // An empty entry is a scripted cancel. Running out of entries has the same result, so `asked` is
  // what tells how many requests came.
  std::deque<std::optional<std::filesystem::path>> answers;
  int asked = 0;
};

// Each test applies its own snapshots to a pane and reads the notes. The two aren't connected:
// after a click the pane sees a new state only if the test applies one, except in the last test,
// which has a real model behind it.
class SettingsPanesTest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Set on the backdrop before any pane is made, so that panes placed in it are built under the
    // angular look.
    ui::setLookValue<ui::AngularControlsKey>(backdrop(), true);
    column_ = new QVBoxLayout(&backdrop());
    backdrop().resize(320, 420);
  }

  // `pane` in the backdrop, shown.
  template <class Pane>
  Pane* place(Pane* pane) {
    column_->addWidget(pane);
    // The stretch takes the spare height, so the pane isn't pulled out to the full 420.
    column_->addStretch(1);
    // isVisible() is true only when every ancestor is shown as well, so the visibility checks in
    // these tests depend on this.
    backdrop().show();
    QCoreApplication::processEvents();
    return pane;
  }

  PaneRecorder recorder_;
  // Backed by an empty store in memory that is new for each test, so every setting starts out
  // absent.
  PlayerContentState content_{std::make_shared<platform::MemoryKeyValueStore>()};
  QVBoxLayout* column_ = nullptr;
};

TEST_F(SettingsPanesTest, AChosenMeterContentIsStoredAndShowsTheMetersEvenWhenAlreadyChosen) {
  int viewChanges = 0;
  auto* pane = place(new PlayerAudioPane(recorder_.intents, content_, [&] { ++viewChanges; }));
  pane->apply(PlayerUiState{});
  const auto& buttons = pane->meterButtons();
  EXPECT_EQ(buttons[0]->label(), "Levels");
  EXPECT_TRUE(buttons[0]->isSelected()) << "the setting is absent";
  EXPECT_EQ(pane->meterPicker().accessibility().name, "Meters");
  EXPECT_EQ(pane->meterPicker().toolTip(), "Measures the received audio before local volume and speaker routing.");

  buttons[1]->click();
  EXPECT_EQ(content_.meterContent(), ui::AudioMeterContent::loudness);
  EXPECT_TRUE(buttons[1]->isSelected());
  EXPECT_FALSE(buttons[0]->isSelected());
  // A second click on the chosen button changes no setting but must still ask for the meters,
  // because they may have been hidden since. Hence two equal notes and two view changes.
  buttons[1]->click();
  EXPECT_EQ(recorder_.notes, (Notes{"show meters", "show meters"}));
  EXPECT_EQ(viewChanges, 2);
}

TEST_F(SettingsPanesTest, TheDelayReadsTheSnapshotAndAMoveSendsIt) {
  auto* pane = place(new PlayerAudioPane(recorder_.intents, content_, nullptr));
  PlayerUiState state;
  for (const auto& [delay, readout] : std::vector<std::pair<double, QString>>{{0, "0ms"}, {500, "500ms"}}) {
    state.requestedAudioDelayMs = delay;
    pane->apply(state);
    EXPECT_EQ(pane->delaySlider().readout(), readout);
  }
  // Set elsewhere (automation): the control follows.
  state.requestedAudioDelayMs = 250;
  pane->apply(state);
  EXPECT_EQ(pane->delaySlider().readout(), "250ms");
  // One slider step is 10 ms: 250 ms stands at 25, and the step to 30 below is sent as 300.
  EXPECT_EQ(pane->delaySlider().legacySlider().value(), 25);
  // Three snapshots have moved the slider by now. If applying one sent an intent, the model's own
  // answer would come back to it as a new request.
  EXPECT_TRUE(recorder_.notes.empty());
  pane->delaySlider().legacySlider().setValue(30);
  EXPECT_EQ(recorder_.notes, (Notes{"delay 300"}));
}

TEST_F(SettingsPanesTest, SpeakerMonitoringSendsTheOppositeAsTheMuteAndTheReviewNoteFollowsItsFlagAlone) {
  auto* pane = place(new PlayerAudioPane(recorder_.intents, content_, nullptr));
  PlayerUiState state;
  pane->apply(state);
  EXPECT_TRUE(pane->monitoringToggle().shownOn());
  pane->monitoringToggle().click();
  // Plays the model's part: the click above only sent a request, and the switch turns off once the
  // snapshot says so.
  state.isProgrammeAudioMuted = true;
  pane->apply(state);
  EXPECT_FALSE(pane->monitoringToggle().shownOn());
  pane->monitoringToggle().click();
  EXPECT_EQ(recorder_.notes, (Notes{"mute true", "mute false"}));

  // Shown, hidden and shown again, with isProgrammeAudioMuted left at true throughout. The note
  // must follow the flag both ways without moving the switch.
  for (bool held : {true, false, true}) {
    state.isProgrammeAudioMutedForReview = held;
    pane->apply(state);
    EXPECT_EQ(pane->reviewNote().isVisible(), held);
    EXPECT_FALSE(pane->monitoringToggle().shownOn()) << "the switch keeps its own position";
  }
  EXPECT_TRUE(pane->closingNote().isVisible());
}

TEST_F(SettingsPanesTest, ARouteChosenInTheSectionOrOverThePictureGoesToTheSpeakerRoute) {
  auto* pane = place(new PlayerAudioPane(recorder_.intents, content_, nullptr));
  PlayerUiState state;
  state.audioChannelCount = 2;
  state.audioProgrammeChannelCount = 2;
  state.showAudioMeters = true;
  pane->apply(state);
  // Asserted rather than expected because the next line takes element 0.
  ASSERT_EQ(pane->speakerControls().channelStrip().toggles().size(), 4u);
  pane->speakerControls().channelStrip().toggles()[0]->click();

  // The meters over the picture offer the same controls once given a route action.
  auto* stage = new PlayerStage(&backdrop());
  // Given before apply(), since the overlay has speaker controls only when there is a route action
  // for them to call.
  stage->setSpeakerRouteHandler(recorder_.intents.setSpeakerRoute);
  stage->setGeometry(0, 0, 640, 360);
  stage->show();
  stage->apply(state, content_);
  QCoreApplication::processEvents();
  // An unchecked cast: it holds only as long as the stage's overlay is this native type.
  auto& overlay = static_cast<ui::QELNativeAudioMetersOverlay&>(stage->metersOverlay());
  ASSERT_NE(overlay.speakerControls(), nullptr);
  overlay.speakerControls()->channelStrip().toggles()[1]->click();
  EXPECT_EQ(recorder_.notes, (Notes{"speaker route", "speaker route"}));
}

TEST_F(SettingsPanesTest, ChoosingAnOverrideOrATargetSendsExactlyOneIntent) {
  auto* source = place(new PlayerSourceColorSettings(recorder_.intents));
  // Placed directly on the backdrop, outside the column, so it needs its own show().
  auto* target = new OutputColorTargetPicker(recorder_.intents, &backdrop());
  target->show();
  PlayerUiState state;
  source->apply(state);
  target->apply(state);
  EXPECT_EQ(source->sourcePicker().count(), 5);
  EXPECT_EQ(target->picker().count(), 4);
  EXPECT_EQ(source->sourcePicker().width(), 140);

  source->sourcePicker().choose(0);  // already shown
  source->sourcePicker().choose(3);
  target->picker().choose(2);
  // Three choices, two notes: choosing the entry already shown sends nothing.
  EXPECT_EQ(recorder_.notes, (Notes{"source Rec.2020 PQ", "target Rec.2020 PQ"}));
  // Until the snapshot answers, the pickers show what it holds.
  EXPECT_EQ(source->sourcePicker().shownLabel(), "Auto");
  // Supplies the answer the picker was waiting for; only now does its label change.
  state.colorSourceOverride = media::PlayerColorSourceOverride::rec2020PQ;
  source->apply(state);
  EXPECT_EQ(source->sourcePicker().shownLabel(), "Rec.2020 PQ");
}

TEST_F(SettingsPanesTest, TheDetectedLineShowsOnlyWithADetectedRangeWhateverTheLevels) {
  auto* source = place(new PlayerSourceColorSettings(recorder_.intents));
  PlayerUiState state;
  state.inputDataLevels = color::InputDataLevels::video;
  source->apply(state);
  EXPECT_FALSE(source->detectedRange().isVisible());
  // The detected range is set to differ from the chosen levels, so a line that took its text from
  // the levels would read Video and fail.
  state.detectedInputDataRange = core::SignalRange::full;
  source->apply(state);
  EXPECT_TRUE(source->detectedRange().isVisible());
  EXPECT_EQ(source->detectedRange().text(), "Detected Full");
  EXPECT_EQ(source->levelsPicker().shownLabel(), "Video");
}

TEST_F(SettingsPanesTest, ViewerSwitchesSetTheProfileOfTheirTable) {
  auto* viewer = place(new PlayerViewerColorSettings(recorder_.intents));
  PlayerUiState state;
  // This profile turns both switches on, while displayNative turns the first off and disables the
  // second.
  state.viewerColorProfile = media::ViewerColorProfile::sRGBPreview;
  viewer->apply(state);
  EXPECT_TRUE(viewer->displayProfileToggle().shownOn());
  EXPECT_TRUE(viewer->sRGBPreviewToggle().shownOn());
  viewer->displayProfileToggle().click();
  // No snapshot is applied between these two clicks, so both start from the sRGB preview. Turning
  // the first off asks for displayNative; turning the second off asks for displayProfile.
  viewer->sRGBPreviewToggle().click();

  state.viewerColorProfile = media::ViewerColorProfile::displayNative;
  viewer->apply(state);
  EXPECT_FALSE(viewer->displayProfileToggle().shownOn());
  EXPECT_FALSE(viewer->sRGBPreviewToggle().isEnabled());
  viewer->sRGBPreviewToggle().click();  // disabled: nothing
  viewer->displayProfileToggle().click();
  // Four clicks, three notes: the one on the disabled switch is missing.
  EXPECT_EQ(recorder_.notes, (Notes{"profile displayNative", "profile displayProfile", "profile displayProfile"}));
}

TEST_F(SettingsPanesTest, LookUpTableControlsFollowTheNameAndTheChooser) {
  auto chooser = std::make_shared<ScriptedFileChooser>();
  auto* lut = place(new PlayerLUTSettings(recorder_.intents, chooser));
  PlayerUiState state;
  lut->apply(state);
  EXPECT_FALSE(lut->lutToggle().isEnabled());
  // The toggle is disabled while no table has a name. That this click sends nothing is covered by
  // the check for empty notes further down.
  lut->lutToggle().click();
  EXPECT_FALSE(lut->activeRow().isVisible());
  EXPECT_FALSE(lut->scopeRow().isVisible());
  EXPECT_FALSE(lut->clearButton().isVisible());
  EXPECT_TRUE(lut->loadButton().isVisible());

  // Cancelled, then a file whose name a shell would read otherwise.
  const std::filesystem::path chosen = "/tmp/looks/a b;$(x).cube";
  // The first request is cancelled and the second gets the path.
  chooser->answers = {std::nullopt, chosen};
  lut->loadButton().click();
  EXPECT_TRUE(recorder_.notes.empty()) << "a cancelled chooser sends nothing";
  lut->loadButton().click();
  EXPECT_EQ(chooser->asked, 2);
  EXPECT_EQ(recorder_.notes, (Notes{"load " + chosen.string()}));

  // Loading only sends a request. The rows appear when a snapshot carries a name, which the test
  // supplies here.
  state.lutName = "Film.cube";
  state.lutEnabled = true;
  state.lutScope = PlayerLUTScope::previewAndOutput;
  lut->apply(state);
  EXPECT_TRUE(lut->lutToggle().isEnabled());
  EXPECT_TRUE(lut->activeRow().isVisible());
  EXPECT_EQ(lut->activeName().text(), "Film.cube");
  EXPECT_EQ(lut->scopePicker().shownLabel(), "Preview + Output");
  EXPECT_TRUE(lut->clearButton().isVisible());
  // The name changes while the row is already visible, so the row has to update its text and not
  // just appear with it.
  state.lutName = "Night.cube";
  lut->apply(state);
  EXPECT_EQ(lut->activeName().text(), "Night.cube");

  recorder_.notes.clear();
  lut->lutToggle().click();
  lut->scopePicker().choose(0);
  lut->clearButton().click();
  EXPECT_EQ(recorder_.notes, (Notes{"LUT off", "scope Preview Only", "clear LUT"}));

  // Taking the name away must bring back the first state, with the row and the clear button hidden
  // again.
  state.lutName.reset();
  state.lutEnabled = false;
  lut->apply(state);
  EXPECT_FALSE(lut->activeRow().isVisible());
  EXPECT_FALSE(lut->clearButton().isVisible());
}

TEST_F(SettingsPanesTest, StreamInfoShowsThePlaceholderOrTheEightRows) {
  auto* panel = place(new PlayerStreamInfoPanel);
  panel->apply(PlayerUiState{});
  EXPECT_TRUE(panel->placeholder().isVisible());
  EXPECT_EQ(panel->placeholder().text(), "No active stream");
  for (auto* row : panel->rows()) EXPECT_FALSE(row->isVisible());

  PlayerUiState state;
  // A report full of defaults is enough: its presence decides between the placeholder and the
  // rows, not its values. Zero is shown as a reading, "0.0 Mbps".
  state.diagnosticReport = std::make_shared<core::DiagnosticReport>();
  panel->apply(state);
  EXPECT_FALSE(panel->placeholder().isVisible());
  for (auto* row : panel->rows()) EXPECT_TRUE(row->isVisible());
  EXPECT_EQ(panel->values()[0]->text(), "0.0 Mbps");
}

TEST_F(SettingsPanesTest, PaneGoldensInTheAngularLook) {
  // One state feeds all five panes, chosen so that the optional parts, such as the table's name
  // and the detected range, are on show in the images.
  PlayerUiState state;
  state.requestedAudioDelayMs = 120;
  state.audioChannelCount = 2;
  state.audioProgrammeChannelCount = 2;
  state.isProgrammeAudioMutedForReview = true;
  state.detectedInputDataRange = core::SignalRange::video;
  state.colorSourceOverride = media::PlayerColorSourceOverride::rec2020HLG;
  state.viewerColorProfile = media::ViewerColorProfile::sRGBPreview;
  state.lutName = "Film Emulation.cube";
  state.lutEnabled = true;
  auto report = std::make_shared<core::DiagnosticReport>();
  report->currentBitrateKbps = 24'680;
  report->rttMs = 18;
  report->framesDecoded = 4512;
  report->framesRendered = 4508;
  report->decodeErrors = 1;
  report->packetLossPct = 12;
  // Just over an hour, 1 h 2 min 5.4 s, so the duration has hours, minutes and seconds to show.
  report->sessionDurationSeconds = 3725.4;
  state.diagnosticReport = report;

  auto* audio = new PlayerAudioPane(recorder_.intents, content_, nullptr);
  auto* source = new PlayerSourceColorSettings(recorder_.intents);
  auto* viewer = new PlayerViewerColorSettings(recorder_.intents);
  // No chooser is needed, as nothing clicks the load button here.
  auto* lut = new PlayerLUTSettings(recorder_.intents, nullptr);
  auto* info = new PlayerStreamInfoPanel;
  const std::vector<std::pair<QWidget*, std::string>> panes{{audio, "player_pane_audio"},
                                                            {source, "player_pane_source_colour"},
                                                            {viewer, "player_pane_viewer_colour"},
                                                            {lut, "player_pane_lut"},
                                                            {info, "player_pane_stream_info"}};
  // Each alone at the inspector's content width and its own natural height.
  constexpr int kWidth = 320;
  backdrop().resize(kWidth, 600);
  backdrop().show();
  for (const auto& [pane, name] : panes) {
    pane->setParent(&backdrop());
    pane->hide();
  }
  // The state goes in before any height is taken, because it decides which rows are visible and so
  // how tall a pane is.
  audio->apply(state);
  source->apply(state);
  viewer->apply(state);
  lut->apply(state);
  info->apply(state);
  for (const auto& [pane, name] : panes) {
    // Leaves a single pane visible, so the others can't draw into its picture or take part in it.
    for (const auto& [other, unused] : panes) other->setVisible(other == pane);
    QCoreApplication::processEvents();
    // Brings the layout up to date first; the height asked for next would otherwise come from its
    // older contents.
    pane->layout()->activate();
    // Wrapped text makes the height depend on the width, so such a pane is asked for its height at
    // 320. The others give their natural height.
    const int height = pane->hasHeightForWidth() ? pane->heightForWidth(kWidth) : pane->sizeHint().height();
    pane->setGeometry(0, 0, kWidth, height);
    QCoreApplication::processEvents();
    ui::test::expectNearGolden(ui::test::grabWidget(*pane), name);
  }
}

// The panes on a real view model, through the bridge and the intents.
TEST_F(SettingsPanesTest, ThroughTheBridgeTheViewModelTakesTheDelayTheOverrideAndTheLevels) {
  // Work posted to this loop waits until runUntilIdle(), so the test decides when the model acts.
  auto loop = std::make_shared<platform::ManualExecutor>();
  auto defaults = std::make_shared<platform::MemoryKeyValueStore>();
  // Made before the model, which is given its sink.
  UiStateBridge bridge;
  test::PlayerModelHarness player{test::manualPlayerRuntime(loop, defaults), "https://service.test", defaults,
                                  bridge.sink()};
  const PlayerContentIntents intents = PlayerContentIntents::of(player.intents(), nullptr, nullptr);
  const PlayerInspectorPanes panes = playerSettingsPanes(nullptr);
  const PlayerPaneContext context{intents, content_, bridge, nullptr};
  // The factories return a general widget type. The unchecked cast relies on playerSettingsPanes()
  // building exactly these panes.
  auto* audio = static_cast<PlayerAudioPane*>(panes.audio(context));
  auto* source = static_cast<PlayerSourceColorSettings*>(panes.sourceColour(context));
  column_->addWidget(audio);
  column_->addWidget(source);
  backdrop().show();

  // Three requests are made before the loop runs: slider step 12 for 120 ms, entry 3 for Rec.2020
  // PQ and entry 2 for full levels. None may overwrite another.
  audio->delaySlider().legacySlider().setValue(12);
  source->sourcePicker().choose(3);
  source->levelsPicker().choose(2);
  loop->runUntilIdle();
  // Reads the value from the audio state itself, while the next line reads the one the model
  // published; the delay has to reach both.
  EXPECT_EQ(player.audioState().with([](PlayerAudioState& audio) { return audio.audioOutputDelayMs; }), 120);
  EXPECT_EQ(player.published().requestedAudioDelayMs.value(), 120);
  EXPECT_EQ(player.published().colorSourceOverride.value(), media::PlayerColorSourceOverride::rec2020PQ);
  EXPECT_EQ(player.published().inputDataLevels.value(), color::InputDataLevels::full);

  // The snapshot comes back to the panes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return audio->delaySlider().readout() == "120ms"; }, 20000));
  EXPECT_EQ(source->sourcePicker().shownLabel(), "Rec.2020 PQ");
  EXPECT_EQ(source->levelsPicker().shownLabel(), "Full");
  // The panes sit in the backdrop, which outlives this function, but were built on the local
  // bridge and intents. They have to go before those do.
  delete audio;
  delete source;
  player.release();
  // Runs what releasing the player left on the loop while the objects it may need still exist.
  loop->runUntilIdle();
}

}  // namespace
}  // namespace qel::app
