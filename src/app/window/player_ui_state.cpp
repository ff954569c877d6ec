#include "app/window/player_ui_state.hpp"

#include <ostream>

#include "app/gpu_player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/player_view_model_state.hpp"
#include "app/window/player_edit_record.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/chat/chat_service.hpp"

namespace qel::app {

namespace {

// A secret is shown as present or absent, never by its text or length.
const char* masked(const std::string& secret) { return secret.empty() ? "\"\"" : "<hidden>"; }

template <class T>
void printOptional(std::ostream& stream, const std::optional<T>& value) {
  if (value) {
    stream << '"' << *value << '"';
  } else {
    stream << "none";
  }
}

}  // namespace

std::optional<std::string> PlayerUiState::liveTimecodeText(platform::ContinuousClock::time_point now) const {
  if (!timecodeExpiry || now >= *timecodeExpiry) return std::nullopt;
  return currentTimecodeDisplay;
}

PlayerUiState PlayerUiState::build(const PlayerViewModel& model, const PlayerEditRecord& edits) {
  const auto& p = model.published();
  PlayerUiState s;
  s.snapshotRequest = edits.snapshotRequest;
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

  s.isShowingLiveProgramme = model.isShowingLiveProgramme();
  s.roomPasswordErrorText = model.roomPasswordErrorText();
  s.outputIsSDR = model.outputIsSDR();
  s.deckLinkOutputIsSDROnly = model.deckLinkOutputIsSDROnly();
  s.activeScreenShare = model.activeScreenShare();
  s.participants = model.participantTracker().participants.value();
  for (const auto& participant : s.participants) {
    if (auto track = model.cameraTrack(participant)) s.cameraTracks.emplace(participant.id, std::move(track));
  }
  s.localUserId = model.mainState().localUserId;
  s.localUserName = model.mainState().localUserName;
  s.chat = ChatViewState::build(model.chatService(), edits.chatDraft);
  s.review = SessionReviewViewState::build(model.sessionReview(), model.runtime().mainLoop->clocks(), edits.noteDraft);
  s.scopes = model.scopes().snapshot();
  s.scopeFeed = model.scopes().feed().snapshot();
  if (const auto gpu = std::dynamic_pointer_cast<GpuPlayerRenderer>(model.renderer())) s.renderer = gpu->renderer();
  s.timecodeExpiry = model.mainState().timecodeExpiry;
  return s;
}

std::ostream& operator<<(std::ostream& stream, const PlayerUiState& state) {
  stream << "PlayerUiState #" << state.number << " {roomKey: " << masked(state.roomKey.text) << " (edit "
         << state.roomKey.edit << "), streamCode: \"" << state.streamCode.text << "\" (edit " << state.streamCode.edit
         << "), roomPassword: " << masked(state.roomPassword.text) << " (edit " << state.roomPassword.edit
         << "), connectionState: " << state.connectionState.description()
         << ", isPlaying: " << (state.isPlaying ? "true" : "false") << ", errorMessage: ";
  printOptional(stream, state.errorMessage);
  stream << ", roomPasswordErrorText: ";
  printOptional(stream, state.roomPasswordErrorText);
  stream << ", timecode: \"" << state.currentTimecodeDisplay << "\", ndiOutputName: \"" << state.ndiOutputName.text
         << "\", scopes: " << (state.scopes.enabled ? "on" : "off") << (state.scopes.popOutOwner ? " popped out" : "")
         << ", participants: " << state.participants.size() << "}";
  return stream;
}

void PrintTo(const PlayerUiState& state, std::ostream* stream) { *stream << state; }

}  // namespace qel::app
