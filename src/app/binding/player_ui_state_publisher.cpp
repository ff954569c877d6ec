/*
 * Turns the view model's state into numbered snapshots and hands them to a sink. Change signals
 * subscribed in create() lead to schedule(), which posts a build to the model's main loop unless
 * one is already waiting. build() has snapshotOf() copy the published fields, the derived values
 * and the edit numbers, then adds the drawing state and the number. The model and the edit record
 * are held weakly, so a build that finds either one gone ends without a snapshot.
 */
#include "app/binding/player_ui_state_publisher.hpp"

#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/call/player_call.hpp"
#include "app/conference/chat_view_state.hpp"
#include "app/conference/drawing_view_state.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model.hpp"
#include "app/player_view_model_state.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/binding/player_edit_record.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

// Copies the published fields and what the main loop derives. Main loop only.
PlayerUiState snapshotOf(const PlayerViewModel& model, const PlayerEditRecord& edits) {
  const auto& p = model.published();
  PlayerUiState s;
  // Read when the build runs, not when it was asked for, so one build answers several merged
  // requests with the ticket the record holds by then.
  s.snapshotRequest = edits.snapshotRequest;
  // A text field travels with its edit number. Both are read in the same turn of the loop, so the
  // number belongs to the text beside it and not to a later edit.
  s.roomKey = {p.roomKey.value(), edits.roomKey};
  s.streamCode = {p.streamCode.value(), edits.streamCode};
  s.roomPassword = {p.roomPassword.value(), edits.roomPassword};
  s.roomPasswordChallenge = p.roomPasswordChallenge.value();
  s.connectionState = p.connectionState.value();
  s.apiConnectionState = p.apiConnectionState.value();
  s.isConnectingToStream = p.isConnectingToStream.value();
  s.waitingForStreamerRoom = p.waitingForStreamerRoom.value();
  s.isPlaying = p.isPlaying.value();
  s.roomType = p.roomType.value();
  s.viewerWatermarkPolicy = p.viewerWatermarkPolicy.value();
  s.errorMessage = p.errorMessage.value();
  s.showDiagnostics = p.showDiagnostics.value();
  s.showTimecode = p.showTimecode.value();
  s.showAudioMeters = p.showAudioMeters.value();
  s.showChat = p.showChat.value();
  s.diagnosticReport = p.diagnosticReport.value();
  s.playbackStats = p.playbackStats.value();
  s.requestedAudioDelayMs = p.requestedAudioDelayMs.value();
  s.transportTierLabel = p.transportTierLabel.value();
  s.streamResolution = p.streamResolution.value();
  s.streamFPS = p.streamFPS.value();
  s.streamCodecName = p.streamCodecName.value();
  s.streamBitDepth = p.streamBitDepth.value();
  s.streamChroma = p.streamChroma.value();
  s.streamColorPrimaries = p.streamColorPrimaries.value();
  s.streamTransferFunction = p.streamTransferFunction.value();
  s.streamColorMatrix = p.streamColorMatrix.value();
  s.streamSignalRange = p.streamSignalRange.value();
  s.streamHDRMode = p.streamHDRMode.value();
  s.streamAudioCodecName = p.streamAudioCodecName.value();
  s.streamAudioChannels = p.streamAudioChannels.value();
  s.streamAudioSampleRate = p.streamAudioSampleRate.value();
  s.videoAspectRatio = p.videoAspectRatio.value();
  s.isConferencingAvailable = p.isConferencingAvailable.value();
  s.isConferencingEnabled = p.isConferencingEnabled.value();
  s.lutEnabled = p.lutEnabled.value();
  s.lutName = p.lutName.value();
  s.lutScope = p.lutScope.value();
  s.colorSourceOverride = p.colorSourceOverride.value();
  s.inputDataLevels = p.inputDataLevels.value();
  s.detectedInputDataRange = p.detectedInputDataRange.value();
  s.outputColorTarget = p.outputColorTarget.value();
  s.ndiOutputDataLevels = p.ndiOutputDataLevels.value();
  s.viewerColorProfile = p.viewerColorProfile.value();
  s.audioChannelCount = p.audioChannelCount.value();
  s.audioProgrammeChannelCount = p.audioProgrammeChannelCount.value();
  s.audioLevels = p.audioLevels.value();
  s.audioTruePeaks = p.audioTruePeaks.value();
  s.lufsM = p.lufsM.value();
  s.lufsS = p.lufsS.value();
  s.phaseCorrelation = p.phaseCorrelation.value();
  s.speakerAuditionRoute = p.speakerAuditionRoute.value();
  s.isProgrammeAudioMuted = p.isProgrammeAudioMuted.value();
  s.programmeAudioVolume = p.programmeAudioVolume.value();
  s.isProgrammeAudioMutedForReview = p.isProgrammeAudioMutedForReview.value();
  s.currentTimecodeDisplay = p.currentTimecodeDisplay.value();
  s.isDeckLinkOutputEnabled = p.isDeckLinkOutputEnabled.value();
  s.deckLinkOutputDevices = p.deckLinkOutputDevices.value();
  s.selectedDeckLinkDeviceIndex = p.selectedDeckLinkDeviceIndex.value();
  s.deckLinkDisplayModes = p.deckLinkDisplayModes.value();
  s.selectedDisplayModeIndex = p.selectedDisplayModeIndex.value();
  s.selectedPixelFormat = p.selectedPixelFormat.value();
  s.deckLinkHDREnabled = p.deckLinkHDREnabled.value();
  s.deckLinkSupportsHDRMetadata = p.deckLinkSupportsHDRMetadata.value();
  s.deckLinkOutputStats = p.deckLinkOutputStats.value();
  s.deckLinkAutoConfig = p.deckLinkAutoConfig.value();
  s.deckLinkSignalSummary = p.deckLinkSignalSummary.value();
  s.deckLinkConnections = p.deckLinkConnections.value();
  s.selectedVideoConnection = p.selectedVideoConnection.value();
  s.isOutputTestActive = p.isOutputTestActive.value();
  s.outputTestPattern = p.outputTestPattern.value();
  s.outputTestAudio = p.outputTestAudio.value();
  s.outputTestHDR = p.outputTestHDR.value();
  s.outputTestStats = p.outputTestStats.value();
  s.isNDIOutputEnabled = p.isNDIOutputEnabled.value();
  // An editable text field like the room key, so it too needs its edit number, unlike the plain
  // output values around it.
  s.ndiOutputName = {p.ndiOutputName.value(), edits.ndiOutputName};
  s.ndiConnectionCount = p.ndiConnectionCount.value();
  s.ndiRuntimeAvailable = p.ndiRuntimeAvailable.value();
  s.ndiRuntimeError = p.ndiRuntimeError.value();
  s.showFrameNotes = p.showFrameNotes.value();
  s.canPublishEditorialData = p.canPublishEditorialData.value();
  s.isAdmin = p.isAdmin.value();
  s.pinnedIds = p.pinnedIds.value();
  s.layoutMode = p.layoutMode.value();
  s.isScreenSharingLocal = p.isScreenSharingLocal.value();
  s.lastMuteRequestBy = p.lastMuteRequestBy.value();
  s.isHDRActive = p.isHDRActive.value();
  s.undecodableStreamMessage = p.undecodableStreamMessage.value();
  s.isCameraOn = p.isCameraOn.value();
  s.isMicOn = p.isMicOn.value();
  s.callNotice = p.callNotice.value();

  // From here on the values come from the model's functions and the objects it owns, not from the
  // published fields.
  s.isShowingLiveProgramme = model.isShowingLiveProgramme();
  s.roomPasswordErrorText = model.roomPasswordErrorText();
  s.outputIsSDR = model.outputIsSDR();
  s.deckLinkOutputIsSDROnly = model.outputs().deckLinkOutputIsSDROnly();
  s.activeScreenShare = model.call().activeScreenShare();
  s.participants = model.participantTracker().participants.value();
  // Walks the list already copied into the snapshot, so the tracks match the participants sent
  // with them. A participant without a camera track gets no entry: with three participants and one
  // camera on, the map holds one track, and a reader must take a missing id as no picture.
  for (const auto& participant : s.participants) {
    if (auto track = model.call().cameraTrack(participant)) s.cameraTracks.emplace(participant.id, std::move(track));
  }
  s.localUserId = model.localUserId();
  s.localUserName = model.localUserName();
  // The draft's edit number goes into the chat state here. The chat intent keeps the greater of
  // the recorded and the new number, so after edit 7 a late edit 5 still reports 7.
  s.chat = ChatViewState::build(model.chatService(), edits.chatDraft);
  s.review = SessionReviewViewState::build(model.sessionReview(), model.runtime().mainLoop->clocks(), edits.noteDraft);
  s.scopes = model.scopes().snapshot();
  s.scopeFeed = model.scopes().feed().snapshot();
  // Without a renderer the snapshot's source keeps its default value.
  if (const auto& renderer = model.renderer()) s.renderer = renderer->videoViewSource();
  s.timecodeExpiry = model.timecodeExpiry();
  return s;
}

}  // namespace

// Finishes the set-up that the constructor cannot do. Until make_shared returns, weak_from_this()
// is empty, so a schedule() in the constructor would post a build that finds no publisher and
// leave buildPending_ set, which blocks every later request.
std::shared_ptr<PlayerUiStatePublisher> PlayerUiStatePublisher::create(const std::shared_ptr<PlayerViewModel>& model,
                                                                       std::shared_ptr<const PlayerEditRecord> edits,
                                                                       Sink sink) {
  auto publisher = std::make_shared<PlayerUiStatePublisher>(Token{}, model, std::move(edits), std::move(sink));
  const std::weak_ptr<PlayerUiStatePublisher> weak = publisher;
  // Held weakly, so the signals do not keep the publisher alive and a late signal does nothing.
  const auto request = [weak] {
    if (const auto self = weak.lock()) self->schedule();
  };
  // These sources decide when a snapshot is rebuilt. A value added to snapshotOf() needs one of
  // these signals or a direct schedule() call when it changes; otherwise it shows only at the next
  // build that something else asks for.
  publisher->subscriptions_.push_back(model->objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->scopes().changed().subscribe(request));
  publisher->subscriptions_.push_back(model->scopes().feed().changed().subscribe(request));
  publisher->subscriptions_.push_back(model->participantTracker().participants.subscribeWillChange(request));
  publisher->subscriptions_.push_back(model->chatService().objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->drawingSyncService().objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->hiddenSenders().didChange().subscribe(request));
  // Must exist before the first build runs, because build() uses it without a null check.
  publisher->drawing_ = std::make_unique<DrawingViewStateSource>(
      model->drawingSyncService(), model->hiddenSenders(), model->runtime().mainLoop->clocks());
  // The sink gets a first snapshot without waiting for a change.
  publisher->schedule();
  return publisher;
}

PlayerUiStatePublisher::PlayerUiStatePublisher(Token, const std::shared_ptr<PlayerViewModel>& model,
                                               std::shared_ptr<const PlayerEditRecord> edits, Sink sink)
    : model_(model), edits_(std::move(edits)), sink_(std::move(sink)) {}

// Merges a burst of requests: three changes before the build runs give one post and one snapshot
// holding all three. The flag is tested and set in separate steps, so calls belong on the model's
// loop. Intents also call this directly when a text equal to the current one raises no signal but
// its edit number must still come back.
void PlayerUiStatePublisher::schedule() {
  if (buildPending_) return;
  const auto model = model_.lock();
  if (!model) return;
  // Set only after the model is found, so a request that posts nothing leaves no build marked as
  // waiting.
  buildPending_ = true;
  // Posted, not called, since a signal can come before the new value is stored and an immediate
  // build would copy the old one. The weak pointer lets the publisher go while the post is still
  // queued.
  model->runtime().mainLoop->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->build();
  });
}

void PlayerUiStatePublisher::build() {
  // Cleared before the early return and before any reading, so a change that arrives during the
  // build can ask for another one.
  buildPending_ = false;
  const auto model = model_.lock();
  const auto edits = edits_.lock();
  if (!model || !edits) return;
  auto state = std::make_shared<PlayerUiState>(snapshotOf(*model, *edits));
  // Added here because the drawing source belongs to the publisher, not the model. It takes the
  // isAdmin value just copied, so the drawing state and the rest of the snapshot agree on it.
  state->drawing = drawing_->snapshot(state->isAdmin);
  // Counts builds that reach this point, not requests: five merged changes use one number, and a
  // build that returned early uses none. A greater number therefore means a later snapshot.
  state->number = ++lastNumber_;
  // The sink runs within this build, on the loop. The publisher keeps no pointer to the state, so
  // it cannot alter a snapshot after handing it over.
  if (sink_) sink_(std::move(state));
}

}  // namespace qel::app
