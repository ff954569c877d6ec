// Connection failure, the one teardown, disconnect and the room disconnects
// chained behind each other, and the receiver and call-room handlers that end
// a session (or only the call). The teardown keeps one fixed order: the
// admission, the outputs and the pipeline identity, the presenter, the
// tasks, the decoder side, the room services and the audio, then the
// receivers, the room and the service client. Objects are taken out under
// the video state lock and stopped after it, the decoder included.
#include <string>
#include <string_view>
#include <utility>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/video_road/player_video_state.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/review/session_review_controller.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/player_video_decoder.hpp"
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

// tearDownPlayback matches this prefix with starts_with, letter for letter, so an audio error
// worded any other way stays on show after the teardown.
constexpr std::string_view kTeardownAudioUnavailablePrefix = "Audio output unavailable:";
// Stands in when the relay reports a failure without a message of its own, so that the user never
// gets an empty error.
constexpr std::string_view kTeardownRelayFailedText = "Media relay connection failed.";
constexpr std::string_view kCallEndedTitle = "Call ended";
constexpr std::string_view kCallEndedMessage =
    "The call connection was lost. The programme keeps playing; disconnect and join again to rejoin the call.";

// An empty handle is allowed, and the handle is empty afterwards, so a second teardown finds
// nothing to cancel. The task is not awaited here, which lets the teardown run as a plain
// function.
void cancelTeardownTask(PlayerSessionState::TaskHandle& task) {
  if (task) task->cancel();
  task.reset();
}

}  // namespace

// Logs the message as an error and keeps it as the lastError of the playback statistics. The
// statistics are published as one value, so they are copied, changed and set again; the other
// figures stay as they were. The log line has to come first, because the message is moved out
// afterwards.
void PlayerSession::updatePublishedStringField(std::string message) {
  platform::logger("qel.app.playback")->error("{}", message);
  auto& published = host_.published();
  auto stats = published.playbackStats.value();
  stats.lastError = std::move(message);
  published.playbackStats.set(std::move(stats));
}

// Ends playback for one attempt and leaves the reason on show. Both checks come before any change,
// so a report for a replaced pipeline or attempt touches nothing, nor does one that the lifecycle
// declines to finish.
void PlayerSession::failConnection(std::uint64_t generation, const platform::Uuid& attempt, std::string message) {
  if (!host_.isCurrentPipelineAttempt(generation, attempt)) return;
  if (!state().connectionAttemptLifecycle.finishIfFailed(attempt, transport::QUICRelayReceiverState::failed)) return;
  auto& state = host_.published();
  state.isConnectingToStream.set(false);
  state.isPlaying.set(false);
  // Passes a copy, since the message is still needed for the error, the connection state and the
  // bench trace below.
  updatePublishedStringField(message);
  cancelTeardownTask(this->state().connectionTask);
  tearDownPlayback();
  // Has to follow the teardown, which clears an error that starts with the audio prefix. A message
  // such as "Audio output unavailable: no device" would be lost if it were set before.
  state.errorMessage.set(message);
  state.connectionState.set(core::ConnectionState::failed(message));
  if (const auto& sink = host_.benchTraceSink()) sink->record("connection_failed", {{"error", message}});
}

// Shared by failConnection and disconnect, and usable on a session that is only partly built:
// objects are tested for null and task handles may be empty. It leaves connectionState alone, so
// each caller sets the final one itself, failed or disconnected.
void PlayerSession::tearDownPlayback() {
  auto& state = host_.published();
  auto& session = this->state();
  auto& videoState = links_.video.state();
  links_.room.admission.cancel();
  state.waitingForStreamerRoom.set(std::nullopt);
  // The exchange empties the member before the activity is ended, so a repeated teardown cannot
  // end the same activity twice.
  if (auto activity = std::exchange(session.mediaSessionActivity, nullptr))
    platform::audio::ProcessActivity::end(activity);
  links_.outputs.stopOutputTest();
  links_.outputs.stopDeckLinkOutput();
  links_.outputs.stopNDIOutput();
  // Work queued on the main loop carries the generation it was made for, and failConnection and
  // handleColourModeChange check it before acting. The change comes ahead of stopping the decoder
  // and the receivers, so that a late callback from them is judged against the new state.
  invalidatePipelineGeneration();
  // A tick that passed its check before the presenter's end has submitted
  // once it returns; the reset below then clears it.
  links_.video.presenter().end();
  host_.resetPresentation();
  state.undecodableStreamMessage.set(std::nullopt);
  state.currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
  host_.refreshTimecodeExpiry();
  host_.releasePlaybackClock();
  videoState.with([](PlayerVideoState& video) { video.receivedColorConfig.reset(); });
  cancelTeardownTask(session.statsTask);
  cancelTeardownTask(session.quickConnectTokenRefreshTask);
  cancelTeardownTask(session.quickConnectRefreshSleep);
  // Only the handle is taken under the video state lock; the cancel runs on the local copy once
  // the lock is released.
  auto retryTask = videoState.with(
      [](PlayerVideoState& video) { return std::exchange(video.decodeRecoveryRetryTask, std::nullopt); });
  cancelTeardownTask(retryTask);
  links_.video.decodeQueue()->flush(false);
  host_.setDecodeRecoveryKeyframeRequest({});
  host_.stopDisplayLink();
  // Both pointers leave in one locked step, so no other holder of the lock sees a buffer without
  // its decoder or the reverse. The locals own the objects from here until the function returns,
  // and the calls below need no lock to reach them.
  auto [playoutBuffer, decoder] = videoState.with([](PlayerVideoState& video) {
    return std::pair{std::exchange(video.playoutBuffer, nullptr), std::exchange(video.decoder, nullptr)};
  });
  assertNoViewModelLockHeld();
  if (playoutBuffer) playoutBuffer->flush(false);
  if (decoder) decoder->reset();
  links_.video.releasePictureMemory();
  {
    // With decodedVideo empty, benchDiagnosticFields reports the decoder as "Waiting" again
    // instead of describing the one just dropped.
    auto stats = state.playbackStats.value();
    stats.decodedVideo.reset();
    state.playbackStats.set(std::move(stats));
  }
  session.cancellables.clear();
  auto& services = links_.room;
  services.conferenceManager.detach();
  host_.detachCallAudio();
  state.roomType.set(std::nullopt);
  state.isConferencingAvailable.set(false);
  state.canPublishEditorialData.set(false);
  state.isConferencingEnabled.set(false);
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
  services.participantTracker.detach();
  services.chatService.detach();
  services.drawingSyncService.detach();
  services.sessionControlService.detach();
  // The handler is emptied as well as the service detached, so a handler set for this session does
  // not stay behind for the next one.
  services.sessionControlService.onMuteRequest = {};
  services.sessionReview.detach();
  state.showFrameNotes.set(false);
  // Lifts the mute that a review may have placed on the programme audio. The review controller is
  // already detached here.
  links_.audio.setProgrammeAudioMutedForReview(false);
  host_.tearDownAudioPipeline();
  // Only the audio output error goes, as its pipeline no longer exists. Another error, such as
  // "Media relay connection failed.", stays for the user to read.
  if (const auto& message = state.errorMessage.value();
      message && message->starts_with(kTeardownAudioUnavailablePrefix))
    state.errorMessage.set(std::nullopt);
  cancelTeardownTask(session.metadataRequestTask);
  // The member is already null while disconnect runs, so code that looks at the session during the
  // call finds no receiver. The colour receiver, the room and the service client below are taken
  // out the same way.
  if (auto receiver = std::exchange(session.quicRelayReceiver, nullptr)) receiver->disconnect();
  if (auto colour = std::exchange(session.colourStreamReceiver, nullptr)) colour->stop();
  // The player itself never sets a transport service; one set from outside
  // stops when its last owner lets go.
  session.transportService.reset();
  // The room is the one part that is ended asynchronously: the teardown returns while the room's
  // disconnect may still be running in its own task.
  if (auto room = std::exchange(session.room, nullptr)) startRoomDisconnect(std::move(room));
  if (auto service = std::exchange(session.connectionService, nullptr)) service->disconnect();
  state.apiConnectionState.set(core::ConnectionState::disconnected());
}

// Ends the session at the user's level: besides the teardown it clears what failConnection leaves
// in place, such as the room password, the pinned participants and the stream labels.
void PlayerSession::disconnect() {
  auto& state = host_.published();
  host_.clearDiagnosticsDecodedFormat();
  links_.audio.setRequestedAudioDelay(0);
  // The attempt ends before the teardown, so that failure reports already queued on the main loop
  // no longer match the active attempt and are dropped.
  setActiveConnectionAttempt(std::nullopt);
  state.isConnectingToStream.set(false);
  cancelTeardownTask(this->state().connectionTask);
  state.roomPassword.set("");
  state.roomPasswordChallenge.set(std::nullopt);
  tearDownPlayback();
  state.isPlaying.set(false);
  state.isHDRActive.set(false);
  // Back to the starting value under the lock, so the next stream is not compared with the
  // transfer function of this one.
  links_.video.state().with(
      [](PlayerVideoState& video) { video.lastDetectedTransfer = color::TransferFunction::srgb; });
  state.viewerWatermarkPolicy.set(core::ViewerWatermarkPolicy::disabled());
  state.isConferencingEnabled.set(false);
  state.isAdmin.set(false);
  state.pinnedIds.set({});
  state.isScreenSharingLocal.set(false);
  state.lastMuteRequestBy.set(std::nullopt);
  // Set after the teardown, which does not touch this field.
  state.connectionState.set(core::ConnectionState::disconnected());
  state.apiConnectionState.set(core::ConnectionState::disconnected());
  state.diagnosticReport.set(nullptr);
  host_.clearDiagnosticReportTime();
  state.transportTierLabel.set(std::nullopt);
  host_.setRelayPlace(std::nullopt);
  // The list holds pointers of one type, so these nine fields must share it. A label of another
  // type needs its own line, as those below have.
  for (auto* field : {&state.streamResolution, &state.streamFPS, &state.streamCodecName, &state.streamChroma,
                      &state.streamColorPrimaries, &state.streamTransferFunction, &state.streamColorMatrix,
                      &state.streamSignalRange, &state.streamHDRMode})
    field->set(std::nullopt);
  state.streamBitDepth.set(std::nullopt);
  host_.resetScopeSignal();
  state.streamAudioCodecName.set(std::nullopt);
  state.streamAudioChannels.set(std::nullopt);
  state.streamAudioSampleRate.set(std::nullopt);
  state.videoAspectRatio.set(kDefaultVideoAspectRatio);
}

// Queues one room's disconnect behind the one before it, so that two rooms never disconnect at the
// same time. With rooms A and B, B's task first waits for A's task and only then starts its own
// disconnect.
void PlayerSession::startRoomDisconnect(std::shared_ptr<platform::room::Room> room) {
  auto& session = state();
  // Numbers the newest task. If A is 1 and B is 2, A finishes, sees 2 and leaves the handle alone,
  // as it belongs to B by then; B sees its own number and clears it.
  const auto generation = ++session.roomDisconnectGeneration;
  auto previous = std::exchange(session.roomDisconnectTask, std::nullopt);
  // The task owns the room until its disconnect completed; a cancelled
  // predecessor's join throws, which must not skip this room's disconnect.
  auto operation = [weakSelf = self_, previous = std::move(previous), room = std::move(room),
                    generation]() mutable -> asio::awaitable<void> {
    if (previous) {
      try {
        auto joined = previous->joined();
        co_await std::move(joined);
      } catch (...) {}
    }
    // A failed disconnect is swallowed, so the room is still released and the handle still
    // cleared. The session is held weakly, and the room is disconnected even if the session is
    // gone by then.
    try {
      auto disconnecting = room->disconnect();
      co_await std::move(disconnecting);
    } catch (...) {}
    room.reset();
    if (const auto self = weakSelf.lock())
      if (self->state().roomDisconnectGeneration == generation) self->state().roomDisconnectTask.reset();
  };
  session.roomDisconnectTask = launchIsolatedTask(*links_.runtime.mainLoop, std::move(operation));
}

// Translates the relay's state into the published one. Unlike the handlers below it acts within
// the call and launches no task, and a report for another attempt is ignored.
void PlayerSession::handleRelayFailure(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                       const platform::Uuid& attempt, std::optional<std::string> latestFailureMessage) {
  using State = transport::QUICRelayReceiverState;
  if (this->state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  auto& published = host_.published();
  switch (state) {
    case State::failed:
      failConnection(generation, attempt,
                     latestFailureMessage ? std::move(*latestFailureMessage) : std::string(kTeardownRelayFailedText));
      return;
    case State::connected: published.connectionState.set(core::ConnectionState::connected()); return;
    case State::reconnecting: published.connectionState.set(core::ConnectionState::reconnecting(1)); return;
    // Both steps occur in a first connection and in a later one. While isConnectingToStream is set
    // they show as connecting, afterwards as reconnecting.
    case State::connecting:
    case State::authenticating:
      published.connectionState.set(published.isConnectingToStream.value() ? core::ConnectionState::connecting()
                                                                           : core::ConnectionState::reconnecting(1));
      return;
    case State::disconnected: return;
  }
}

// Records the error and nothing more: playback and the connection state stay as they are. The
// attempt is compared inside the task, because it may have changed between the call and the task's
// run.
void PlayerSession::recordTransportFailure(std::string message, platform::Uuid attempt) {
  launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, message = std::move(message), attempt] {
    const auto self = weakSelf.lock();
    if (!self || self->state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
    self->updatePublishedStringField(message);
  });
}

void PlayerSession::handleColourModeChange(transport::HybridTransportMode mode,
                                           std::function<transport::ColourReceiverRoute()> route,
                                           std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, mode, route = std::move(route), generation, attempt] {
    const auto self = weakSelf.lock();
    if (!self || !self->host_.isCurrentPipelineAttempt(generation, attempt)) return;
    auto& state = self->host_.published();
    // During the first connection the mode changes are ignored, so they neither count as
    // reconnects nor alter the shown state.
    if (state.isConnectingToStream.value()) return;
    using Mode = transport::HybridTransportMode;
    if (mode == Mode::quicP2P || mode == Mode::quicRelay) {
      state.connectionState.set(core::ConnectionState::connected());
      return;
    }
    // Only the step away from connected counts. Going from quicP2P through disconnected and
    // connecting to quicRelay adds one reconnect, because the state is already reconnecting at the
    // second change.
    if (state.connectionState.value() == core::ConnectionState::connected()) {
      // The route is asked for here, when the task runs. Without a route function the loss counts
      // as "direct unavailable".
      const bool onRelay = route && route() == transport::ColourReceiverRoute::relay;
      const auto* reason = onRelay ? "relay unavailable" : "direct unavailable";
      auto stats = state.playbackStats.value();
      ++stats.reconnectReasons[reason];
      state.playbackStats.set(std::move(stats));
      if (const auto diagnostics = self->links_.video.diagnostics()) ++diagnostics->reconnectAttempts;
      self->links_.video.resetDecodePipeline(generation, attempt);
    }
    state.connectionState.set(core::ConnectionState::reconnecting(1));
  });
}

// Only moves the failure to the main loop; failConnection itself checks there whether the
// generation and the attempt still hold.
void PlayerSession::handleColourTerminalFailure(std::string message, std::uint64_t generation, platform::Uuid attempt) {
  launchIsolatedTask(*links_.runtime.mainLoop,
                     [weakSelf = self_, message = std::move(message), generation, attempt]() mutable {
                       if (const auto self = weakSelf.lock())
                         self->failConnection(generation, attempt, std::move(message));
                     });
}

// Ends the call but not playback: receivers, decoder and room object are left in place. The room
// is captured weakly, so a waiting task does not prolong its life.
void PlayerSession::handleCallConnectionLost(std::shared_ptr<platform::room::Room> room, platform::Uuid attempt) {
  launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, weakRoom = std::weak_ptr(room), attempt] {
    const auto self = weakSelf.lock();
    if (!self) return;
    auto& session = self->state();
    const auto room = weakRoom.lock();
    // The null test is needed beside the comparison: once the room is gone, the expired weak
    // pointer and an empty session.room are both null and would compare equal.
    if (!session.room || session.room != room || session.connectionAttemptLifecycle.activeAttemptID != attempt) return;
    auto& state = self->host_.published();
    // Read before the flags are cleared below, since it also decides at the end whether the user
    // is told. Someone who only watched gets no notice.
    const bool callInUse = state.isConferencingEnabled.value() || state.isCameraOn.value() || state.isMicOn.value();
    if (callInUse) self->links_.room.conferenceManager.detach();
    self->host_.setCallAudioJoined(false);
    state.isConferencingEnabled.set(false);
    state.isConferencingAvailable.set(false);
    state.canPublishEditorialData.set(false);
    state.isCameraOn.set(false);
    state.isMicOn.set(false);
    state.isScreenSharingLocal.set(false);
    if (callInUse) self->host_.showCallNotice(std::string(kCallEndedTitle), std::string(kCallEndedMessage), false);
  });
}

}  // namespace qel::app
