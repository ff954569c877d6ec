// Connection failure, the one teardown, disconnect and the stop helpers they
// are built from, and the receiver and call-room handlers that end a session
// (or only the call).
#include <cmath>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_video_decoder.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/base/task_launch.hpp"
#include "app/video_road/player_video_road.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/review/session_review_controller.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/session_diagnostics.hpp"
#include "media/audio_player.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"
#include "platform/audio/process_activity.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/log.hpp"
#include "services/connection_service.hpp"
#include "services/viewer_admission.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kTeardownAudioUnavailablePrefix = "Audio output unavailable:";
constexpr std::string_view kTeardownRelayFailedText = "Media relay connection failed.";
constexpr std::string_view kCallEndedTitle = "Call ended";
constexpr std::string_view kCallEndedMessage =
    "The call connection was lost. The programme keeps playing; disconnect and join again to rejoin the call.";

void cancelTeardownTask(TaskHandle& task) {
  if (task) task->cancel();
  task.reset();
}

}  // namespace

void PlayerViewModel::updatePublishedStringField(std::string message) {
  platform::logger("qel.app.playback")->error("{}", message);
  auto stats = published().playbackStats.value();
  stats.lastError = std::move(message);
  published().playbackStats.set(std::move(stats));
}

void PlayerViewModel::failConnection(std::uint64_t generation, const platform::Uuid& attempt, std::string message) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  if (!mainState().connectionAttemptLifecycle.finishIfFailed(attempt, transport::QUICRelayReceiverState::failed))
    return;
  auto& state = published();
  state.isConnectingToStream.set(false);
  state.isPlaying.set(false);
  updatePublishedStringField(message);
  cancelTeardownTask(mainState().connectionTask);
  tearDownPlayback();
  state.errorMessage.set(message);
  state.connectionState.set(core::ConnectionState::failed(message));
  if (const auto& sink = mainState().benchTraceSink) sink->record("connection_failed", {{"error", message}});
}

void PlayerViewModel::stopDeckLinkOutput() { outputs_->stopDeckLinkOutput(); }

void PlayerViewModel::invalidatePipelineGeneration() {
  auto video = videoState_.lock();
  auto ndi = outputs_->ndiOutputState().lock();
  ++video->pipelineGeneration;
  video->reviewSourceReference.reset();
  video->advertisedVideoBitDepth.reset();
  video->pipelineAttemptID.reset();
  ndi->ndiOutputGeneration.reset();
  ndi->ndiOutputAttemptID.reset();
  ndi->ndiOutputFrameMetadata.reset();
  video->lastPresentedFrameAtNs = 0;
  video->decodeRecovery = NativePlaybackDecodeRecoveryPolicy::State{};
  video->lastCleanStartKeyframeRequestNs = 0;
  video->playbackVideoCodec.advertised.reset();
  video->playbackVideoCodec.inferred.reset();
  video->sourceAutoColorConfig.reset();
  video->receivedColorConfig.reset();
  video->lastDetectedTransfer = color::TransferFunction::srgb;
}

void PlayerViewModel::tearDownAudioPipeline() {
  const auto revision = audioRoad_->tearDown();
  auto& main = mainState();
  main.audioConfigurationPublicationGate.admit(revision);
  if (!main.audioMeterPublicationGate.latest || main.audioMeterPublicationGate.latest->epoch < revision)
    main.audioMeterPublicationGate.latest = media::OrderedPublicationToken{revision, 0};
  main.audioErrorPublicationGate.admit(revision);
  clearPublishedAudio();
}

void PlayerViewModel::clearPublishedAudio() {
  auto& state = published();
  state.audioChannelCount.set(0);
  state.audioProgrammeChannelCount.set(0);
  state.audioLevels.set({});
  state.audioTruePeaks.set({});
  state.lufsM.set(-120.0F);
  state.lufsS.set(-120.0F);
  state.phaseCorrelation.set(0);
}

void PlayerViewModel::tearDownPlayback() {
  auto& state = published();
  auto& main = mainState();
  viewerAdmission().cancel();
  state.waitingForStreamerRoom.set(std::nullopt);
  if (auto activity = std::exchange(main.mediaSessionActivity, nullptr))
    platform::audio::ProcessActivity::end(activity);
  outputs_->stopOutputTest();
  stopDeckLinkOutput();
  outputs_->stopNDIOutput();
  invalidatePipelineGeneration();
  // A tick that passed its check before the presenter's end has submitted
  // once it returns; the reset below then clears it.
  videoRoad().presenter().end();
  if (renderer_) renderer_->resetPresentation(false);
  state.undecodableStreamMessage.set(std::nullopt);
  state.currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
  refreshTimecodeExpiry();
  main.externalPlaybackClock.reset();
  videoState_.with([](PlayerVideoState& video) { video.receivedColorConfig.reset(); });
  cancelTeardownTask(main.statsTask);
  cancelTeardownTask(main.quickConnectTokenRefreshTask);
  cancelTeardownTask(main.quickConnectRefreshSleep);
  auto retryTask = videoState_.with(
      [](PlayerVideoState& video) { return std::exchange(video.decodeRecoveryRetryTask, std::nullopt); });
  cancelTeardownTask(retryTask);
  videoDecodeQueue().flush(false);
  main.requestKeyframeForDecodeRecovery = {};
  if (auto displayLink = std::exchange(main.displayLink, nullptr)) displayLink->stop();
  auto [playoutBuffer, decoder] = videoState_.with([](PlayerVideoState& video) {
    return std::pair{std::exchange(video.playoutBuffer, nullptr), std::exchange(video.decoder, nullptr)};
  });
  assertNoViewModelLockHeld();
  if (playoutBuffer) playoutBuffer->flush(false);
  if (decoder) decoder->reset();
  videoRoad_->releasePictureMemory();
  {
    auto stats = state.playbackStats.value();
    stats.decodedVideo.reset();
    state.playbackStats.set(std::move(stats));
  }
  main.cancellables.clear();
  conferenceManager().detach();
  callAudioGate().detach();
  state.roomType.set(std::nullopt);
  state.isConferencingAvailable.set(false);
  state.canPublishEditorialData.set(false);
  state.isConferencingEnabled.set(false);
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
  participantTracker().detach();
  chatService().detach();
  drawingSyncService().detach();
  sessionControlService().detach();
  sessionControlService().onMuteRequest = {};
  sessionReview().detach();
  state.showFrameNotes.set(false);
  audioRoad_->setMutedForReviewHold(false);
  if (state.isProgrammeAudioMutedForReview.value()) state.isProgrammeAudioMutedForReview.set(false);
  tearDownAudioPipeline();
  if (const auto& message = state.errorMessage.value();
      message && message->starts_with(kTeardownAudioUnavailablePrefix))
    state.errorMessage.set(std::nullopt);
  cancelTeardownTask(main.metadataRequestTask);
  if (auto receiver = std::exchange(main.quicRelayReceiver, nullptr)) receiver->disconnect();
  if (auto colour = std::exchange(main.colourStreamReceiver, nullptr)) colour->stop();
  // The player itself never sets a transport service; one set from outside
  // stops when its last owner lets go.
  main.transportService.reset();
  if (auto room = std::exchange(main.room, nullptr)) startRoomDisconnect(std::move(room));
  if (auto service = std::exchange(main.connectionService, nullptr)) service->disconnect();
  state.apiConnectionState.set(core::ConnectionState::disconnected());
}

void PlayerViewModel::disconnect() {
  auto& state = published();
  auto& main = mainState();
  main.diagnosticsDecodedFormat = core::QELJSONValue::null();
  setRequestedAudioDelay(0);
  setActiveConnectionAttempt(std::nullopt);
  state.isConnectingToStream.set(false);
  cancelTeardownTask(main.connectionTask);
  state.roomPassword.set("");
  state.roomPasswordChallenge.set(std::nullopt);
  tearDownPlayback();
  state.isPlaying.set(false);
  state.isHDRActive.set(false);
  videoState_.with([](PlayerVideoState& video) {
    video.lastDetectedTransfer = color::TransferFunction::srgb;
    video.hdrDetectionFrameCount = 0;
  });
  state.viewerWatermarkPolicy.set(core::ViewerWatermarkPolicy::disabled());
  state.isConferencingEnabled.set(false);
  state.isAdmin.set(false);
  state.pinnedIds.set({});
  state.isScreenSharingLocal.set(false);
  state.lastMuteRequestBy.set(std::nullopt);
  state.connectionState.set(core::ConnectionState::disconnected());
  state.apiConnectionState.set(core::ConnectionState::disconnected());
  state.diagnosticReport.set(nullptr);
  main.diagnosticReportAt.reset();
  state.transportTierLabel.set(std::nullopt);
  main.relayPlace.reset();
  for (auto* field : {&state.streamResolution, &state.streamFPS, &state.streamCodecName, &state.streamChroma,
                      &state.streamColorPrimaries, &state.streamTransferFunction, &state.streamColorMatrix,
                      &state.streamSignalRange, &state.streamHDRMode})
    field->set(std::nullopt);
  state.streamBitDepth.set(std::nullopt);
  scopeSignal_->resetScopeSignal();
  state.streamAudioCodecName.set(std::nullopt);
  state.streamAudioChannels.set(std::nullopt);
  state.streamAudioSampleRate.set(std::nullopt);
  state.videoAspectRatio.set(kDefaultVideoAspectRatio);
}

void PlayerViewModel::startRoomDisconnect(std::shared_ptr<platform::room::Room> room) {
  auto& main = mainState();
  const auto generation = ++main.roomDisconnectGeneration;
  auto previous = std::exchange(main.roomDisconnectTask, std::nullopt);
  // The task owns the room until its disconnect completed; a cancelled
  // predecessor's join throws, which must not skip this room's disconnect.
  auto operation = [weakSelf = weak_from_this(), previous = std::move(previous), room = std::move(room),
                    generation]() mutable -> asio::awaitable<void> {
    if (previous) {
      try {
        auto joined = previous->joined();
        co_await std::move(joined);
      } catch (...) {}
    }
    try {
      auto disconnecting = room->disconnect();
      co_await std::move(disconnecting);
    } catch (...) {}
    room.reset();
    if (const auto self = weakSelf.lock())
      if (self->mainState().roomDisconnectGeneration == generation) self->mainState().roomDisconnectTask.reset();
  };
  main.roomDisconnectTask = launchIsolatedTask(*runtime_.mainLoop, std::move(operation));
}

void PlayerViewModel::setRequestedAudioDelay(double milliseconds) {
  if (!std::isfinite(milliseconds)) return;
  const auto delay = std::clamp(milliseconds, 0.0, 500.0);
  published().requestedAudioDelayMs.set(delay);
  audioRoad_->setOutputDelay(delay);
  if (auto ndi = videoRoad_->presenter().tap(media::VideoPresenter::Tap::ndi))
    ndi->setAudioDelay(delay);
}

void PlayerViewModel::handleRelayFailure(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                         const platform::Uuid& attempt,
                                         std::optional<std::string> latestFailureMessage) {
  using State = transport::QUICRelayReceiverState;
  if (mainState().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  auto& published = this->published();
  switch (state) {
    case State::failed:
      failConnection(generation, attempt,
                     latestFailureMessage ? std::move(*latestFailureMessage) : std::string(kTeardownRelayFailedText));
      return;
    case State::connected: published.connectionState.set(core::ConnectionState::connected()); return;
    case State::reconnecting: published.connectionState.set(core::ConnectionState::reconnecting(1)); return;
    case State::connecting:
    case State::authenticating:
      published.connectionState.set(published.isConnectingToStream.value() ? core::ConnectionState::connecting()
                                                                           : core::ConnectionState::reconnecting(1));
      return;
    case State::disconnected: return;
  }
}

void PlayerViewModel::recordTransportFailure(std::string message, platform::Uuid attempt) {
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), message = std::move(message), attempt] {
    const auto self = weakSelf.lock();
    if (!self || self->mainState().connectionAttemptLifecycle.activeAttemptID != attempt) return;
    self->updatePublishedStringField(message);
  });
}

void PlayerViewModel::handleColourModeChange(transport::HybridTransportMode mode,
                                             std::function<transport::ColourReceiverRoute()> route,
                                             std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  launchIsolatedTask(*runtime_.mainLoop,
                     [weakSelf = weak_from_this(), mode, route = std::move(route), generation, attempt] {
                       const auto self = weakSelf.lock();
                       if (!self || !self->isCurrentPipelineAttempt(generation, attempt)) return;
                       auto& state = self->published();
                       if (state.isConnectingToStream.value()) return;
                       using Mode = transport::HybridTransportMode;
                       if (mode == Mode::quicP2P || mode == Mode::quicRelay) {
                         state.connectionState.set(core::ConnectionState::connected());
                         return;
                       }
                       if (state.connectionState.value() == core::ConnectionState::connected()) {
                         const bool onRelay = route && route() == transport::ColourReceiverRoute::relay;
                         const auto* reason = onRelay ? "relay unavailable" : "direct unavailable";
                         auto stats = state.playbackStats.value();
                         ++stats.reconnectReasons[reason];
                         state.playbackStats.set(std::move(stats));
                         if (const auto diagnostics = self->diagnostics()) ++diagnostics->reconnectAttempts;
                         self->videoRoad_->resetDecodePipeline(generation, attempt);
                       }
                       state.connectionState.set(core::ConnectionState::reconnecting(1));
                     });
}

void PlayerViewModel::handleColourTerminalFailure(std::string message, std::uint64_t generation,
                                                  platform::Uuid attempt) {
  launchIsolatedTask(*runtime_.mainLoop,
                     [weakSelf = weak_from_this(), message = std::move(message), generation, attempt]() mutable {
                       if (const auto self = weakSelf.lock())
                         self->failConnection(generation, attempt, std::move(message));
                     });
}

void PlayerViewModel::handleCallConnectionLost(std::shared_ptr<platform::room::Room> room, platform::Uuid attempt) {
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), weakRoom = std::weak_ptr(room), attempt] {
    const auto self = weakSelf.lock();
    if (!self) return;
    auto& main = self->mainState();
    const auto room = weakRoom.lock();
    if (!main.room || main.room != room || main.connectionAttemptLifecycle.activeAttemptID != attempt) return;
    auto& state = self->published();
    const bool callInUse = state.isConferencingEnabled.value() || state.isCameraOn.value() || state.isMicOn.value();
    if (callInUse) self->conferenceManager().detach();
    self->callAudioGate().setJoined(false);
    state.isConferencingEnabled.set(false);
    state.isConferencingAvailable.set(false);
    state.canPublishEditorialData.set(false);
    state.isCameraOn.set(false);
    state.isMicOn.set(false);
    state.isScreenSharingLocal.set(false);
    if (callInUse) self->showCallNotice(std::string(kCallEndedTitle), std::string(kCallEndedMessage), false);
  });
}

}  // namespace qel::app
