/*
 * Checks what a new player view model holds and what happens when its fields are assigned or its
 * session changes. A rig supplies a loop with controllable time, a renderer that records calls and
 * two separate settings stores; stored settings must be written before makeModel, because the
 * model reads them as it is built. Tests then assign published fields or call session methods, and
 * read the outcome from the published state, from the state blocks reached through with(), and
 * from the renderer's records. Assigning a field can also send a notice, write a setting, update a
 * callback copy or clear related fields. Review captures run as coroutines, so their results
 * appear only after the loop has run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/automation/player_automation.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_timecode_display.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app/video_road/color_configuration_snapshot.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app_test_support.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/chat/chat_service.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "conference/review/session_review_controller.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/video_presenter.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/presentation_layer.hpp"

namespace qel::app::test {
namespace {

using namespace std::chrono_literals;

// Builds a new model for every test. The rig is declared first because it makes the model. The
// model already exists when a test body starts, so tests that must seed a settings store or remove
// the renderer beforehand build their own rig instead.
class PlayerViewModelTest : public ::testing::Test {
 protected:
  ViewModelRig rig;
  std::shared_ptr<PlayerViewModel> model = rig.makeModel();
  PlayerPublishedState& state() { return model->published(); }
};

// Pairs a name with a check for each field or group. The lambdas capture the locals by reference
// and run only in the loop at the end, so one run reports each failing group by name and does not
// stop at the first.
TEST_F(PlayerViewModelTest, StartsWithTheInitialValueOfEveryField) {
  auto& s = state();
  auto& m = test::PlayerModelParts(model).mainState();
  auto& session = model->session().state();
  const std::vector<std::pair<const char*, std::function<bool()>>> checks{
      {"roomKey", [&] { return s.roomKey.value().empty(); }},
      {"streamCode", [&] { return s.streamCode.value().empty(); }},
      {"roomPassword", [&] { return s.roomPassword.value().empty(); }},
      {"roomPasswordChallenge", [&] { return !s.roomPasswordChallenge.value(); }},
      {"connectionState", [&] { return s.connectionState.value() == core::ConnectionState::disconnected(); }},
      {"apiConnectionState", [&] { return s.apiConnectionState.value() == core::ConnectionState::disconnected(); }},
      {"isConnectingToStream", [&] { return !s.isConnectingToStream.value(); }},
      {"waitingForStreamerRoom", [&] { return !s.waitingForStreamerRoom.value(); }},
      {"isPlaying", [&] { return !s.isPlaying.value(); }},
      {"roomType", [&] { return !s.roomType.value(); }},
      {"viewerWatermarkPolicy",
       [&] { return s.viewerWatermarkPolicy.value() == core::ViewerWatermarkPolicy::disabled(); }},
      {"errorMessage", [&] { return !s.errorMessage.value(); }},
      {"overlays",
       [&] {
         return !s.showDiagnostics.value() && !s.showTimecode.value() && !s.showAudioMeters.value() &&
                !s.showChat.value() && !s.showFrameNotes.value();
       }},
      {"diagnosticReport", [&] { return !s.diagnosticReport.value() && !m.diagnosticReportAt; }},
      {"playbackStats", [&] { return s.playbackStats.value() == PlayerPlaybackDiagnostics{}; }},
      {"requestedAudioDelayMs", [&] { return s.requestedAudioDelayMs.value() == 0; }},
      {"stream labels",
       [&] {
         return !s.transportTierLabel.value() && !s.streamResolution.value() && !s.streamFPS.value() &&
                !s.streamCodecName.value() && !s.streamBitDepth.value() && !s.streamChroma.value() &&
                !s.streamColorPrimaries.value() && !s.streamTransferFunction.value() && !s.streamColorMatrix.value() &&
                !s.streamSignalRange.value() && !s.streamHDRMode.value() && !s.streamAudioCodecName.value() &&
                !s.streamAudioChannels.value() && !s.streamAudioSampleRate.value();
       }},
      {"videoAspectRatio", [&] { return s.videoAspectRatio.value() == 1.7777777777777777; }},
      {"conferencing", [&] { return !s.isConferencingAvailable.value() && !s.isConferencingEnabled.value(); }},
      {"lut",
       [&] {
         return !s.lutEnabled.value() && !s.lutName.value() && s.lutScope.value() == PlayerLUTScope::previewOnly;
       }},
      {"colorSourceOverride", [&] { return s.colorSourceOverride.value() == media::PlayerColorSourceOverride::auto_; }},
      {"inputDataLevels", [&] { return s.inputDataLevels.value() == color::InputDataLevels::auto_; }},
      {"detectedInputDataRange", [&] { return !s.detectedInputDataRange.value(); }},
      {"outputColorTarget", [&] { return s.outputColorTarget.value() == PlayerOutputColorTarget::matchSource; }},
      {"ndiOutputDataLevels", [&] { return s.ndiOutputDataLevels.value() == PlayerOutputDataLevels::automatic; }},
      {"viewerColorProfile", [&] { return s.viewerColorProfile.value() == media::ViewerColorProfile::displayProfile; }},
      {"audio meters",
       [&] {
         return s.audioChannelCount.value() == 0 && s.audioProgrammeChannelCount.value() == 0 &&
                s.audioLevels.value().empty() && s.audioTruePeaks.value().empty() && s.lufsM.value() == -120.0F &&
                s.lufsS.value() == -120.0F && s.phaseCorrelation.value() == 0;
       }},
      {"speaker",
       [&] {
         return s.speakerAuditionRoute.value() == audio::AudioChannelRoute() && !s.isProgrammeAudioMuted.value() &&
                s.programmeAudioVolume.value() == 1.0F && !s.isProgrammeAudioMutedForReview.value();
       }},
      {"currentTimecodeDisplay", [&] { return s.currentTimecodeDisplay.value() == "--:--:--:--"; }},
      {"DeckLink selection",
       [&] {
         // Both indexes start at -1, which cannot point into the lists, themselves empty at this
         // stage. The DeckLink test further down relies on -1 meaning no selection.
         return !s.isDeckLinkOutputEnabled.value() && s.deckLinkOutputDevices.value().empty() &&
                s.selectedDeckLinkDeviceIndex.value() == -1 && s.deckLinkDisplayModes.value().empty() &&
                s.selectedDisplayModeIndex.value() == -1 && s.selectedPixelFormat.value() == 0x32767579;
       }},
      {"deckLinkHDREnabled (absent key)", [&] { return s.deckLinkHDREnabled.value(); }},
      {"DeckLink state",
       [&] {
         return !s.deckLinkSupportsHDRMetadata.value() && s.deckLinkOutputStats.value() == OutputCounters{} &&
                s.deckLinkAutoConfig.value() && s.deckLinkSignalSummary.value().empty() &&
                s.deckLinkConnections.value().empty() && s.selectedVideoConnection.value() == 0;
       }},
      {"output test",
       [&] {
         return !s.isOutputTestActive.value() && s.outputTestPattern.value() == capture::OutputTestPattern::rp219 &&
                s.outputTestAudio.value() == capture::OutputTestAudio::tone1k &&
                s.outputTestHDR.value() == capture::OutputTestHDR::sdr && s.outputTestStats.value() == OutputCounters{};
       }},
      {"NDI",
       [&] {
         return !s.isNDIOutputEnabled.value() && s.ndiOutputName.value() == "QEL Player" &&
                s.ndiConnectionCount.value() == 0 && !s.ndiRuntimeAvailable.value() && !s.ndiRuntimeError.value();
       }},
      {"call",
       [&] {
         return !s.canPublishEditorialData.value() && !s.isAdmin.value() && s.pinnedIds.value().empty() &&
                s.layoutMode.value() == PlayerLayoutMode::verticalPanel && !s.isScreenSharingLocal.value() &&
                !s.lastMuteRequestBy.value() && !s.isCameraOn.value() && !s.isMicOn.value() && !s.callNotice.value();
       }},
      {"isHDRActive, undecodable", [&] { return !s.isHDRActive.value() && !s.undecodableStreamMessage.value(); }},
      {"local user",
       [&] {
         // Parsing the id and writing it out again must give the same text, so it is a valid
         // identifier in exactly the form uuidString produces. The length of 36 is 32 hex digits
         // plus 4 hyphens.
         return m.localUserName == "Player" && m.localUserId.size() == 36 &&
                platform::Uuid::parse(m.localUserId)->uuidString() == m.localUserId;
       }},
      {"session fields",
       [&] {
         // A new session owns no service, room, receiver or task, and has no attempt. Its room
         // disconnect count starts at 0, so the first disconnect is number 1.
         return !session.connectionService && !session.transportService && !session.room && !session.connectionTask &&
                !session.connectionAttemptLifecycle.activeAttemptID && !session.roomDisconnectTask &&
                session.roomDisconnectGeneration == 0 && !session.quickConnectTokenRefreshTask &&
                !session.quickConnectRefreshSleep && !session.mediaSessionActivity && !session.quicRelayReceiver &&
                !session.colourStreamReceiver && !session.statsTask && !session.metadataRequestTask &&
                session.cancellables.empty();
       }},
      {"diagnostics fields",
       [&] {
         return m.queueDropsAtJoin == QueueDrops{} && m.diagnosticsDecodedFormat == core::QELJSONValue::null() &&
                !model->automation().localAutomation() && !m.benchTraceSink && !m.relayPlace && !m.timecodeExpiry &&
                m.lastTimecodeAt == 0 && !m.timecodeExpiryTask;
       }},
      {"video pipeline (main)",
       [&] {
         return !m.displayLink && !m.presentationDisplayID && !m.externalPlaybackClock && !m.gpuLayer &&
                !model->outputs().isWatchingDeckLinkRemoval() && !model->outputs().outputTestGenerator() &&
                !m.requestKeyframeForDecodeRecovery && !model->outputs().deckLinkVideoFailureReportedForTesting();
       }},
      {"video state",
       [&] {
         // The whole comparison is made inside with(), and only the resulting bool leaves it, so
         // no reference to the guarded state escapes. Unlike the flags around it,
         // waitingForKeyframe must start as true: decoding begins by waiting for a keyframe. The
         // override and level copies must agree with the published defaults checked above.
         return model->videoRoad().state().with([](PlayerVideoState& v) {
           return !v.decoder && !v.reviewSourceReference && !v.advertisedVideoBitDepth && v.pipelineGeneration == 0 &&
                  !v.pipelineAttemptID && v.streamMetadataRevision == 0 && v.colorMetadataReceiptRevision == 0 &&
                  !v.playoutBuffer &&
                  v.lastDetectedTransfer == color::TransferFunction::srgb && !v.sourceAutoColorConfig &&
                  v.sourceColorOverrideForCallback == media::PlayerColorSourceOverride::auto_ &&
                  !v.inputRangeOverrideForCallback &&
                  v.outputColorTargetForCallback == PlayerOutputColorTarget::matchSource &&
                  v.ndiOutputLevelsForCallback == PlayerOutputDataLevels::automatic && !v.applyLUTToExternalOutputs &&
                  v.nextFrameNumber == 0 && v.decodeRecovery.waitingForKeyframe && !v.receivedColorConfig &&
                  !v.playbackVideoCodec.advertised && !v.playbackVideoCodec.inferred;
         });
       }},
      {"video presenter",
       [&] {
         const auto& presenter = model->videoRoad().presenter();
         return !presenter.tap(media::VideoPresenter::Tap::deckLink) && !presenter.tap(media::VideoPresenter::Tap::ndi);
       }},
      {"scope signal",
       [&] {
         return model->scopeSignal().state().with([](PlayerScopeSignal& sc) {
           return !sc.scopeTransfer && !sc.scopeRange && sc.scopeSample == color::ScopeSample::unavailable() &&
                  !sc.scopeInputRangeOverride;
         });
       }},
      {"outputs",
       [&] {
         // The DeckLink and NDI states are read one after the other, not nested, so this check
         // never holds both at once.
         const bool deckLink = model->outputs().deckLinkOutputState().with([](PlayerDeckLinkOutputState& d) {
           return !d.deckLinkOutput && !d.deckLinkHDRForCallback && d.sound.preroll().empty() && !d.sound.fenced();
         });
         const bool ndi = model->outputs().ndiOutputState().with(
             [](PlayerNdiOutputState& n) { return !n.ndiOutput && !n.ndiOutputGeneration && !n.ndiOutputAttemptID; });
         return deckLink && ndi;
       }},
      {"audio state",
       [&] {
         // The configured format has real values before any stream arrives: 2 channels, 48000 Hz
         // and 32 bits. The codec is none and there is no player yet. For
         // speakerRebuildFailedChannels the starting value is -1, which no channel count can
         // equal.
         return model->audioRoad().state().with([](PlayerAudioState& a) {
           return !a.audioPlayer && a.audioCodec == transport::SMAudioCodec::none && a.configuredAudioChannels == 2 &&
                  a.configuredAudioSampleRate == 48000 && a.configuredPCMBitsPerSample == 32 &&
                  a.speakerMasterVolume == 1.0F && a.speakerRebuildFailedChannels == -1 &&
                  a.audioPipelineGeneration == 0 && !a.audioPipelineAttemptID;
         });
       }},
      {"services",
       [&] {
         // The intervals are in nanoseconds: reconciliation every 10 s and a debounce of 100 ms.
         return model->apiBaseURL() == "https://service.test" && model->renderer() &&
                model->videoDecodeQueue().capacity() == 9 && model->diagnostics() &&
                model->sessionReview().reconcileIntervalNanoseconds() == 10'000'000'000ULL &&
                model->sessionReview().debounceNanoseconds() == 100'000'000ULL;
       }},
  };
  for (const auto& [name, check] : checks) EXPECT_TRUE(check()) << name;
  // runUntilIdle returns how many handlers it ran, so 0 shows that building the model queued
  // nothing on the loop.
  EXPECT_EQ(rig.loop->runUntilIdle(), 0U) << "creation starts no task";
}

// The two stores are given opposite values for the colour profile and the HDR switch, so the
// result reveals which store was read. NDI levels come from the injected store; the other two come
// from the standard one.
TEST(PlayerViewModelDefaultsTest, ReadsNdiLevelsFromTheInjectedStoreAndTheRestFromTheStandardOne) {
  struct Case {
    std::optional<std::string> stored;
    PlayerOutputDataLevels expected;
  };
  // Stored names are matched with their case: "Video" selects video, while "video" is treated like
  // garbage and falls back to automatic, as does an absent key.
  for (const auto& [stored, expected] : std::vector<Case>{{"Video", PlayerOutputDataLevels::video},
                                                          {"Full", PlayerOutputDataLevels::full},
                                                          {"video", PlayerOutputDataLevels::automatic},
                                                          {"garbage", PlayerOutputDataLevels::automatic},
                                                          {std::nullopt, PlayerOutputDataLevels::automatic}}) {
    ViewModelRig rig;
    if (stored) (void)rig.injectedDefaults->setText("player.ndiOutputDataLevels", *stored);
    // The standard store holds choices the injected one contradicts.
    (void)rig.standardDefaults->setText("player.viewerColorProfile", "sRGBPreview");
    (void)rig.standardDefaults->setBoolean("player.deckLinkHDREnabled", false);
    (void)rig.injectedDefaults->setText("player.viewerColorProfile", "displayNative");
    (void)rig.injectedDefaults->setBoolean("player.deckLinkHDREnabled", true);
    auto model = rig.makeModel();
    EXPECT_EQ(model->published().ndiOutputDataLevels.value(), expected) << stored.value_or("(absent)");
    // The video state keeps a copy of the levels for its callbacks. It must be filled at creation
    // too, not only when the setting is changed later.
    EXPECT_EQ(model->videoRoad().state().with([](PlayerVideoState& v) { return v.ndiOutputLevelsForCallback; }), expected);
    // Falling back does not repair the store. After "garbage" the model uses automatic, but the
    // stored text is still "garbage".
    EXPECT_EQ(rig.injectedDefaults->getText("player.ndiOutputDataLevels"), stored) << "creation writes nothing";
    EXPECT_EQ(model->published().viewerColorProfile.value(), media::ViewerColorProfile::sRGBPreview);
    EXPECT_FALSE(model->published().deckLinkHDREnabled.value());
  }
}

// Only a stored boolean false switches HDR off. An absent key and a value of another type, such as
// the text "false", both leave it on.
TEST(PlayerViewModelDefaultsTest, DeckLinkHDRIsOnUnlessTheStandardStoreHoldsFalse) {
  struct Case {
    std::optional<platform::KeyValue> stored;
    bool expected;
  };
  for (const auto& [stored, expected] : std::vector<Case>{{std::nullopt, true},
                                                          {platform::KeyValue{false}, false},
                                                          {platform::KeyValue{true}, true},
                                                          {platform::KeyValue{std::string("false")}, true}}) {
    ViewModelRig rig;
    if (stored) (void)rig.standardDefaults->set("player.deckLinkHDREnabled", *stored);
    EXPECT_EQ(rig.makeModel()->published().deckLinkHDREnabled.value(), expected);
  }
}

// A valid stored id is returned exactly as written, so the upper-case one is not folded to lower
// case. With nothing stored, or with text that does not parse, a new lower-case id takes its
// place.
TEST(PlayerViewModelDefaultsTest, KeepsOneInstallIdAndReplacesGarbage) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;  // none: a new lower-case identifier
  };
  const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  for (const auto& [stored, expected] :
       std::vector<Case>{{std::nullopt, std::nullopt}, {upper, upper}, {"not a uuid", std::nullopt}}) {
    ViewModelRig rig;
    if (stored) (void)rig.standardDefaults->setText("qel.player.installID", *stored);
    auto model = rig.makeModel();
    const auto first = model->persistentInstallID();
    // Asking again must give the same id. The next check shows why it does: the first call left
    // the id in the standard store, where a later model would find it as well.
    EXPECT_EQ(model->persistentInstallID(), first);
    EXPECT_EQ(rig.standardDefaults->getText("qel.player.installID"), first);
    EXPECT_FALSE(rig.injectedDefaults->contains("qel.player.installID"));
    if (expected) {
      EXPECT_EQ(first, *expected);
    } else {
      // The assertion ends the test here if the id does not parse, because the next line
      // dereferences the parsed result.
      ASSERT_TRUE(platform::Uuid::parse(first));
      EXPECT_EQ(first, platform::Uuid::parse(first)->lowercaseString());
    }
  }
}

// Setting a field to the value it already has still sends a notice, so observers must not take a
// notice as proof of a change.
TEST_F(PlayerViewModelTest, EveryAssignmentAnnouncesItselfEvenWhenEqual) {
  int notices = 0;
  std::vector<bool> seenBeforeStore;
  auto subscription = model->objectWillChange().subscribe([&] {
    ++notices;
    // Reading the field inside the notice gives the value before the assignment. The first call
    // goes from false to true and records false; the second goes from true to true and records
    // true.
    seenBeforeStore.push_back(state().showChat.value());
  });
  state().showChat.set(true);
  state().showChat.set(true);
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(seenBeforeStore, (std::vector<bool>{false, true})) << "the notice comes before the store";
}

// The chat, the participant tracker and the session review each have their own notice source, and
// the model passes them on. One send from each gives a count of 3, so none is lost or doubled.
TEST_F(PlayerViewModelTest, ConferenceNoticesReachObjectWillChange) {
  int notices = 0;
  auto subscription = model->objectWillChange().subscribe([&] { ++notices; });
  model->chatService().objectWillChange().send();
  model->participantTracker().objectWillChange().send();
  model->sessionReview().objectWillChange().send();
  EXPECT_EQ(notices, 3);
}

// The order of the assignments matters. Going from the empty key to "abc" is itself a change that
// clears the password, so the password and the challenge are set after it. Assigning "abc" again
// keeps both, and "abd" drops both, because a password belongs to the room it was typed for.
TEST_F(PlayerViewModelTest, RoomKeyChangeClearsThePasswordOnlyWhenTheKeyReallyChanged) {
  state().roomKey.set("abc");
  state().roomPassword.set("secret");
  state().roomPasswordChallenge.set(services::ConnectionError::of(services::ConnectionError::Kind::passwordRequired));
  state().roomKey.set("abc");
  EXPECT_EQ(state().roomPassword.value(), "secret");
  EXPECT_TRUE(state().roomPasswordChallenge.value());
  state().roomKey.set("abd");
  EXPECT_EQ(state().roomPassword.value(), "");
  EXPECT_FALSE(state().roomPasswordChallenge.value());
}

// A challenge that only asks for a password is not an error, so it has no text, just as when there
// is no challenge. Text appears only for a password that was tried and refused.
TEST_F(PlayerViewModelTest, OnlyAWrongPasswordHasAnErrorText) {
  using Kind = services::ConnectionError::Kind;
  EXPECT_FALSE(model->roomPasswordErrorText());
  state().roomPasswordChallenge.set(services::ConnectionError::of(Kind::passwordRequired));
  EXPECT_FALSE(model->roomPasswordErrorText());
  state().roomPasswordChallenge.set(services::ConnectionError::of(Kind::invalidPassword));
  EXPECT_EQ(model->roomPasswordErrorText(), "Wrong password. Try again.");
}

TEST_F(PlayerViewModelTest, DiagnosticReportStampsItsTime) {
  // The report's own type comes with the diagnostics work; any non-null
  // pointer stands for "a report" here and is never read.
  static const int reportStandIn = 0;
  // This constructor shares ownership with an empty pointer, so the result is non-null but owns
  // nothing. Nothing is deleted when the last copy goes, which matters because the target is a
  // static int and not a report.
  auto report = std::shared_ptr<const core::DiagnosticReport>(
      std::shared_ptr<const int>(), reinterpret_cast<const core::DiagnosticReport*>(&reportStandIn));
  state().diagnosticReport.set(report);
  const auto first = test::PlayerModelParts(model).mainState().diagnosticReportAt;
  ASSERT_TRUE(first);
  // The clock has to move between the two assignments, or both stamps would be equal. The same
  // pointer is assigned again, so the time belongs to the assignment and not to a new report.
  rig.loop->advance(1s);
  state().diagnosticReport.set(report);
  EXPECT_GT(*test::PlayerModelParts(model).mainState().diagnosticReportAt, *first);
  // Clearing the report clears its time as well, so a time is never left behind without a report.
  state().diagnosticReport.set(nullptr);
  EXPECT_FALSE(test::PlayerModelParts(model).mainState().diagnosticReportAt);
}

TEST_F(PlayerViewModelTest, NdiLevelsGoToTheInjectedStoreAndTheProfileToTheStandardOne) {
  // The flag is raised by hand so that the test can see the setter lower it. After a change of
  // levels, a new colour failure can be reported again.
  model->videoRoad().state().with([](PlayerVideoState& v) { v.ndiOutputColorFailureReported = true; });
  state().ndiOutputDataLevels.set(PlayerOutputDataLevels::full);
  EXPECT_EQ(rig.injectedDefaults->getText("player.ndiOutputDataLevels"), "Full");
  EXPECT_FALSE(rig.standardDefaults->contains("player.ndiOutputDataLevels"));
  model->videoRoad().state().with([](PlayerVideoState& v) {
    EXPECT_EQ(v.ndiOutputLevelsForCallback, PlayerOutputDataLevels::full);
    EXPECT_FALSE(v.ndiOutputColorFailureReported);
  });
  // Forgets the profile calls recorded up to here, so the comparison below sees only the call
  // caused by this assignment.
  rig.renderer->profileCalls.clear();
  state().viewerColorProfile.set(media::ViewerColorProfile::displayNative);
  EXPECT_EQ(rig.standardDefaults->getText("player.viewerColorProfile"), "displayNative");
  EXPECT_FALSE(rig.injectedDefaults->contains("player.viewerColorProfile"));
  EXPECT_EQ(rig.renderer->profileCalls, std::vector{media::ViewerColorProfile::displayNative});
}

// The limit is exact: at 1999 ms the text is still live, and one millisecond later, at 2000 ms, it
// is not. The age is checked when the text is asked for, with no need to run the loop in between.
TEST_F(PlayerViewModelTest, TimecodeCountsAsLiveForTwoSecondsOfContinuousTime) {
  state().currentTimecodeDisplay.set("01:00:00:00");
  EXPECT_EQ(PlayerTimecodeDisplay(*model).liveTimecodeText(), "01:00:00:00");
  rig.loop->advance(1999ms);
  EXPECT_EQ(PlayerTimecodeDisplay(*model).liveTimecodeText(), "01:00:00:00");
  rig.loop->advance(1ms);
  EXPECT_FALSE(PlayerTimecodeDisplay(*model).liveTimecodeText()) << "2 s after the last assignment";
  // Expiry affects only the live reading. The published text keeps the last timecode, and a new
  // assignment makes it live again.
  EXPECT_EQ(state().currentTimecodeDisplay.value(), "01:00:00:00");
  state().currentTimecodeDisplay.set("01:00:00:01");
  EXPECT_TRUE(PlayerTimecodeDisplay(*model).liveTimecodeText());
  // The placeholder is never live, however recent it is. Assigning it also removes the expiry left
  // by the previous timecode.
  state().currentTimecodeDisplay.set("--:--:--:--");
  EXPECT_FALSE(PlayerTimecodeDisplay(*model).liveTimecodeText());
  EXPECT_FALSE(test::PlayerModelParts(model).mainState().timecodeExpiry);
}

// A LUT that reaches the outputs makes them SDR even for a PQ target, while a LUT for the preview
// alone changes nothing. Without such a LUT, a fixed target decides by itself, and matchSource
// follows whether the programme is HDR.
TEST_F(PlayerViewModelTest, OutputIsSDRFollowsTargetLutAndProgramme) {
  struct Case {
    PlayerOutputColorTarget target;
    bool hdrActive;
    bool lutEnabled;
    PlayerLUTScope scope;
    bool expected;
  };
  using T = PlayerOutputColorTarget;
  using L = PlayerLUTScope;
  for (const auto& c : std::vector<Case>{{T::rec2020HLG, false, false, L::previewOnly, false},
                                         {T::rec2020PQ, false, false, L::previewOnly, false},
                                         {T::rec709SDR, true, false, L::previewOnly, true},
                                         {T::matchSource, false, false, L::previewOnly, true},
                                         {T::matchSource, true, false, L::previewOnly, false},
                                         {T::matchSource, true, true, L::previewOnly, false},
                                         {T::rec2020PQ, true, true, L::previewAndOutput, true}}) {
    // Each row assigns all four inputs, because the model is shared and a value left by the
    // previous row would otherwise carry over.
    state().outputColorTarget.set(c.target);
    state().isHDRActive.set(c.hdrActive);
    state().lutEnabled.set(c.lutEnabled);
    state().lutScope.set(c.scope);
    EXPECT_EQ(model->outputIsSDR(), c.expected) << rawValue(c.target) << " hdr " << c.hdrActive;
  }
}

// The first row meets every condition for the warning. The rows down to "LUT on outputs" each
// break one of them, and the rest vary the target. An HDR target counts even with an SDR
// programme, matchSource needs an HDR programme, and Rec.709 stays false even when the programme
// is HDR.
TEST_F(PlayerViewModelTest, DeckLinkIsSDROnlyForAnIdleDeviceWithoutHDRMetadataAndAnHDRTarget) {
  platform::decklink::SimulatedDeckLink cards;
  struct Case {
    const char* name;
    int devices;
    std::int64_t index;
    bool running;
    bool carriesHDR;
    bool lutOnOutputs;
    PlayerOutputColorTarget target;
    bool hdrActive;
    bool expected;
  };
  using T = PlayerOutputColorTarget;
  for (const auto& c : std::vector<Case>{{"idle, PQ target", 1, 0, false, false, false, T::rec2020PQ, false, true},
                                         {"no device", 0, 0, false, false, false, T::rec2020PQ, false, false},
                                         {"no selection", 1, -1, false, false, false, T::rec2020PQ, false, false},
                                         {"index past the list", 1, 1, false, false, false, T::rec2020PQ, false, false},
                                         {"running", 1, 0, true, false, false, T::rec2020PQ, false, false},
                                         {"carries HDR", 1, 0, false, true, false, T::rec2020PQ, false, false},
                                         {"LUT on outputs", 1, 0, false, false, true, T::rec2020PQ, false, false},
                                         {"Rec.709 target", 1, 0, false, false, false, T::rec709SDR, true, false},
                                         {"HLG target", 1, 0, false, false, false, T::rec2020HLG, false, true},
                                         {"match, HDR", 1, 0, false, false, false, T::matchSource, true, true},
                                         {"match, SDR", 1, 0, false, false, false, T::matchSource, false, false}}) {
    std::vector<capture::QELDeckLinkDevice> devices;
    // Each row adds new simulated cards, but the model sees only the list published next. With one
    // device, index 1 is the first position past the end and must count as no device.
    for (int i = 0; i < c.devices; ++i) devices.emplace_back(cards.device(cards.addDevice({})));
    state().deckLinkOutputDevices.set(devices);
    state().selectedDeckLinkDeviceIndex.set(c.index);
    state().isDeckLinkOutputEnabled.set(c.running);
    state().deckLinkSupportsHDRMetadata.set(c.carriesHDR);
    state().lutEnabled.set(c.lutOnOutputs);
    // The LUT reaches the outputs only when it is enabled and its scope includes them, so one
    // table column drives both fields.
    state().lutScope.set(c.lutOnOutputs ? PlayerLUTScope::previewAndOutput : PlayerLUTScope::previewOnly);
    state().outputColorTarget.set(c.target);
    state().isHDRActive.set(c.hdrActive);
    EXPECT_EQ(model->outputs().deckLinkOutputIsSDROnly(), c.expected) << c.name;
  }
}

// Work started for a pipeline carries its generation and attempt, and this guard lets it check
// that both still hold. A model without a pipeline is at generation 0 with no attempt, so that
// pair counts as current until the first pipeline begins.
TEST_F(PlayerViewModelTest, PipelineAttemptGuardComparesGenerationAndAttempt) {
  const auto attempt = platform::Uuid::generate();
  EXPECT_TRUE(model->isCurrentPipelineAttempt(0, std::nullopt));
  EXPECT_FALSE(model->isCurrentPipelineAttempt(0, attempt));
  EXPECT_FALSE(model->isCurrentPipelineAttempt(1, std::nullopt));
  // Starting a generation replaces both halves at once. From here the right number with no attempt
  // or another attempt fails, and so does the right attempt with another number.
  const auto generation = model->session().beginNewPipelineGeneration(attempt);
  EXPECT_EQ(generation, 1U);
  EXPECT_FALSE(model->isCurrentPipelineAttempt(1, std::nullopt)) << "an attempt is set now";
  EXPECT_TRUE(model->isCurrentPipelineAttempt(1, attempt));
  EXPECT_FALSE(model->isCurrentPipelineAttempt(1, platform::Uuid::generate()));
  EXPECT_FALSE(model->isCurrentPipelineAttempt(2, attempt));
}

// Builds a frame reference from the fields these tests compare. The source name has a default
// because matching ignores it; only the matching test sets it.
core::ReviewFrameReference reviewReference(std::string streamId, std::string start, std::string source = "cam") {
  core::ReviewFrameReference reference;
  reference.streamId = std::move(streamId);
  reference.streamStartTime = std::move(start);
  reference.sourceName = std::move(source);
  return reference;
}

// With no reference stored, nothing matches. Once stream "s" with start "t" is stored, a frame
// from source "b" matches although the stored source is "a". Another start time counts as another
// programme, even on the same stream.
TEST_F(PlayerViewModelTest, ReviewSourceMatchesByStreamAndStartTimeOnly) {
  EXPECT_FALSE(model->matchesReviewSource(reviewReference("s", "t")));
  model->videoRoad().state().with([](PlayerVideoState& v) { v.reviewSourceReference = reviewReference("s", "t", "a"); });
  EXPECT_TRUE(model->matchesReviewSource(reviewReference("s", "t", "b")));
  EXPECT_FALSE(model->matchesReviewSource(reviewReference("s", "u")));
  EXPECT_FALSE(model->matchesReviewSource(reviewReference("r", "t")));
}

// Adds the set-up for review captures, where the model compares the programme it identified with
// the frame the renderer returns.
class ReviewCaptureTest : public PlayerViewModelTest {
 protected:
  // Runs one capture to its end and returns the outcome. The coroutine writes into a local, so the
  // loop must finish it before this method returns. The final dereference relies on that: the
  // capture must complete within this one run, without waiting for time to advance.
  ReviewCaptureResult capture() {
    std::optional<ReviewCaptureResult> result;
    auto task = platform::spawn(
        *rig.loop, [&]() -> asio::awaitable<void> { result = co_await model->captureReviewFrameForHold(); });
    rig.loop->runUntilIdle();
    return *result;
  }
  // Sets up a capture that would succeed: a new pipeline attempt, a stored programme reference,
  // and a renderer whose frame carries the same stream and start time. It overwrites all of them,
  // so calling it again undoes an earlier change.
  void identifyProgramme() {
    attempt = platform::Uuid::generate();
    model->session().beginNewPipelineGeneration(attempt);
    model->videoRoad().state().with([](PlayerVideoState& v) { v.reviewSourceReference = reviewReference("s", "t"); });
    rig.renderer->captureResult = core::CapturedSessionReviewFrame{reviewReference("s", "t"), "aW1n"};
  }
  std::optional<platform::Uuid> attempt;
};

// The missing programme is found before the renderer is asked, so no capture is started that could
// not be matched to anything.
TEST_F(ReviewCaptureTest, WithoutAnIdentifiedProgrammeIsUnavailableWithoutAskingTheRenderer) {
  EXPECT_EQ(capture().error(), reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
  EXPECT_EQ(rig.renderer->captureCalls, 0);
}

TEST_F(ReviewCaptureTest, AcceptsAFrameOfTheSameProgramme) {
  identifyProgramme();
  const auto result = capture();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->imageBase64, "aW1n");
}

// The model must compare again once the renderer has answered. A check made only at the start
// would accept a frame although the viewer had since joined again or the stream had restarted.
TEST_F(ReviewCaptureTest, ChangesDuringTheCaptureTurnIntoSourceChanged) {
  const std::vector<std::pair<const char*, std::function<void(PlayerViewModel&)>>> changes{
      {"a new join attempt", [](PlayerViewModel& m) { m.session().beginNewPipelineGeneration(platform::Uuid::generate()); }},
      {"another stream start",
       [](PlayerViewModel& m) {
         m.videoRoad().state().with([](PlayerVideoState& v) { v.reviewSourceReference = reviewReference("s", "t2"); });
       }},
  };
  for (const auto& [name, change] : changes) {
    identifyProgramme();
    // The hook runs while the renderer's capture is in progress, so the change falls between the
    // model's first look at the programme and its use of the frame.
    rig.renderer->whileCapturing = [&, change] { change(*model); };
    EXPECT_EQ(capture().error(), reviewCaptureErrorCode(media::ReviewCaptureError::sourceChanged)) << name;
    // Removes the hook, so that the next capture is disturbed by its own change only.
    rig.renderer->whileCapturing = nullptr;
  }
  identifyProgramme();
  // Set after identifyProgramme, which would overwrite it. Here the programme stays the same and
  // the frame itself names another stream, which must give the same error.
  rig.renderer->captureResult = core::CapturedSessionReviewFrame{reviewReference("other", "t"), "x"};
  EXPECT_EQ(capture().error(), reviewCaptureErrorCode(media::ReviewCaptureError::sourceChanged)) << "another frame";
}

TEST(ReviewCaptureWithoutRendererTest, IsUnavailable) {
  ViewModelRig rig;
  // Must be set before makeModel, because the renderer is handed over when the model is built.
  // This is why the test does not use the fixture.
  rig.withRenderer = false;
  auto model = rig.makeModel();
  EXPECT_FALSE(model->renderer());
  std::optional<ReviewCaptureResult> result;
  auto task = platform::spawn(*rig.loop,
                              [&]() -> asio::awaitable<void> { result = co_await model->captureReviewFrameForHold(); });
  rig.loop->runUntilIdle();
  EXPECT_EQ(result->error(), reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
  model->applyRendererColorSettings();  // only takes the snapshot
  // Nothing is checked after these two calls. The test passes if both return normally with no
  // renderer present.
  model->attachGpuLayer(std::make_shared<platform::MemoryPresentationLayer>());
}

// Colour settings are sent once at creation. The HDR call waits for a layer, because it needs
// something to apply to.
TEST_F(PlayerViewModelTest, RendererColourSettingsFollowTheChoicesAndTheLayer) {
  EXPECT_EQ(rig.renderer->followsCalls.size(), 1U) << "applied once at creation";
  EXPECT_TRUE(rig.renderer->hdrCalls.empty()) << "no layer yet";
  // Stands in for what the decoder would have detected. Both fields say PQ while the override
  // chosen below is HLG, so the transfer recorded later shows which of them the layer uses.
  model->videoRoad().state().with([](PlayerVideoState& v) {
    v.sourceAutoColorConfig = color::ColorConfiguration(core::ColorPreset::hdrPQ);
    v.lastDetectedTransfer = color::TransferFunction::pq;
  });
  state().colorSourceOverride.set(media::PlayerColorSourceOverride::rec2020HLG);
  state().inputDataLevels.set(color::InputDataLevels::full);
  const auto layer = std::make_shared<platform::MemoryPresentationLayer>();
  model->attachGpuLayer(layer);
  model->attachGpuLayer(layer);
  // The first true comes from creation, when the source choice was automatic. The false comes from
  // choosing HLG by hand, after which the renderer no longer follows the source. Changing the
  // input levels and attaching the layer add no further entry.
  EXPECT_EQ(rig.renderer->followsCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.renderer->rangeCalls.back(), core::SignalRange::full);
  // Attaching the same layer twice gives one call, and its transfer is the detected PQ, not the
  // HLG override.
  EXPECT_EQ(rig.renderer->hdrCalls, std::vector{color::TransferFunction::pq}) << "the same layer applies once";
  // A different layer has none of the settings yet, so they must be applied again, which brings
  // the count to 2.
  model->attachGpuLayer(std::make_shared<platform::MemoryPresentationLayer>());
  EXPECT_EQ(rig.renderer->hdrCalls.size(), 2U);
}

// Metadata received with the stream only fills a gap. While the detected configuration has none,
// the snapshot takes the received hdr10Default. Once the detected configuration has its own
// hdr10Peak4000, that one wins although the received one is still there.
TEST(ColorSnapshotTest, TakesReceivedMetadataWhenTheDetectedConfigurationHasNone) {
  PlayerVideoState video;
  video.sourceAutoColorConfig = color::ColorConfiguration();
  video.receivedColorConfig = color::ColorConfiguration(color::ColorPrimaries::rec2020, color::TransferFunction::pq,
                                                        color::MatrixCoefficients::bt2020nc, core::SignalRange::video,
                                                        color::HDRMetadata::hdr10Default);
  EXPECT_EQ(colorConfigurationSnapshot(video).hdrMetadata, color::HDRMetadata::hdr10Default);
  video.sourceAutoColorConfig->hdrMetadata = color::HDRMetadata::hdr10Peak4000;
  EXPECT_EQ(colorConfigurationSnapshot(video).hdrMetadata, color::HDRMetadata::hdr10Peak4000);
}

// A plain assignment sends a notice even for an equal value, so the model has to compare before it
// stores the mute. The second call changes only the first argument and repeats the mute, which
// must leave the count at 1.
TEST_F(PlayerViewModelTest, ReviewMuteIsStoredAndPublishedOnlyWhenItChanges) {
  int notices = 0;
  auto subscription = model->objectWillChange().subscribe([&] { ++notices; });
  model->sessionReview().onReviewPresentationChanged(true, true);
  model->sessionReview().onReviewPresentationChanged(false, true);
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(state().isProgrammeAudioMutedForReview.value());
  // The audio state has its own copy of the mute, which must be set together with the published
  // field.
  EXPECT_TRUE(model->audioRoad().state().with([](PlayerAudioState& a) { return a.speakerMutedForReviewHold; }));
}

// An unknown room type counts as not live, just like a colour room, so the answer stays false
// until the type is known to be editorial.
TEST_F(PlayerViewModelTest, LiveProgrammeOnlyInAnEditorialRoom) {
  EXPECT_FALSE(model->isShowingLiveProgramme());
  state().roomType.set(core::SessionType::colour);
  EXPECT_FALSE(model->isShowingLiveProgramme());
  state().roomType.set(core::SessionType::editorial);
  EXPECT_TRUE(model->isShowingLiveProgramme());
}

// Building the model must install both scope handlers on the renderer and send the scope settings
// once. Each handler is asserted before it is called, so a missing one ends the test there.
TEST_F(PlayerViewModelTest, ScopesAreWiredToTheRendererAndItsPixelFormatHandlerIsSet) {
  EXPECT_EQ(rig.renderer->scopeSettingsCalls.size(), 1U);
  ASSERT_TRUE(rig.renderer->onScopePixelFormat);
  rig.renderer->onScopePixelFormat(0x34323066);
  ASSERT_TRUE(rig.renderer->onScopeFrame);
  model->scopes().setEnabled(true);  // frames reach the feed while some scope is visible
  rig.renderer->onScopeFrame(color::VideoScopeFrame{});
  // The frame is handed over through the loop, so the feed can be read only after the queued work
  // has run.
  rig.loop->runUntilIdle();
  EXPECT_TRUE(model->scopes().feed().frame().value());
}

// If a callback wired at creation held the model strongly, dropping the last outside reference
// would not free it. The weak pointer shows that it is freed at once, and the empty run shows that
// its destruction queues no work behind it.
TEST(PlayerViewModelLockTest, ReleaseLeavesNoTaskAndTakesNoLock) {
  ViewModelRig rig;
  auto model = rig.makeModel();
  std::weak_ptr<PlayerViewModel> weak = model;
  model.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rig.loop->runUntilIdle(), 0U);
}

#ifndef NDEBUG
// Published state belongs to the thread of the main loop, and even a read from elsewhere must
// abort. The model and the thread are both created inside the statement, so they exist only in the
// child process that is expected to die.
TEST(PlayerViewModelLockDeathTest, MainLoopStateFromAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        ViewModelRig rig;
        auto model = rig.makeModel();
        std::thread([&] { (void)model->published().roomKey.value(); }).join();
      },
      "main-loop state reached from another thread");
}

// Audio state comes before video state in the lock order. Code that needs both must take audio
// first; nesting them the other way round aborts at once, even on a single thread where no
// deadlock could occur.
TEST(PlayerViewModelLockDeathTest, TakingVideoStateBeforeAudioStateAborts) {
  EXPECT_DEATH(
      {
        ViewModelRig rig;
        auto model = rig.makeModel();
        model->videoRoad().state().with([&](PlayerVideoState&) { model->audioRoad().state().with([](PlayerAudioState&) {}); });
      },
      "");
}
#endif

}  // namespace
}  // namespace qel::app::test
