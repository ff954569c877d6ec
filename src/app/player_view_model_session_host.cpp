#include "app/player_view_model_session_host.hpp"

#include <utility>

#include "app/call/player_call.hpp"
#include "media/display_link_provider.hpp"

namespace qel::app {

// The window's intents, automation and the tests reach the join and the
// disconnect through the view model.
void PlayerViewModel::connect() { session_->connect(); }
void PlayerViewModel::disconnect() { session_->disconnect(); }

PlayerPublishedState& PlayerViewModel::SessionHost::published() { return model_.published(); }

const std::shared_ptr<core::QELBenchTraceSink>& PlayerViewModel::SessionHost::benchTraceSink() const {
  return model_.mainState().benchTraceSink;
}

std::string PlayerViewModel::SessionHost::persistentInstallID() { return model_.persistentInstallID(); }

bool PlayerViewModel::SessionHost::isCurrentPipelineAttempt(std::uint64_t generation,
                                                            const std::optional<platform::Uuid>& attempt) {
  return model_.isCurrentPipelineAttempt(generation, attempt);
}

PlayerSessionHost::CodecCapabilitiesPublisher PlayerViewModel::SessionHost::codecCapabilitiesPublisher() const {
  return model_.publishCodecCapabilities;
}

void PlayerViewModel::SessionHost::setRelayPlace(std::optional<std::string> place) {
  model_.mainState().relayPlace = std::move(place);
}

std::uint64_t PlayerViewModel::SessionHost::startPlaybackPipeline(platform::Uuid attempt) {
  return model_.startPlaybackPipeline(attempt);
}

void PlayerViewModel::SessionHost::applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy) {
  model_.applyWatermarkPolicy(policy);
}

void PlayerViewModel::SessionHost::startStatsTask(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  model_.startStatsTask(generation, attempt);
}

std::function<void(const transport::StreamMetadata&)> PlayerViewModel::SessionHost::makeStreamDescriptionHandler(
    std::shared_ptr<platform::room::Room> room, std::string topic, std::uint64_t generation,
    std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
    std::function<void(std::string)> requestKeyframe) {
  return qel::app::makeStreamDescriptionHandler(model_.weak_from_this(), std::move(room), std::move(topic), generation,
                                                attempt, path, std::move(requestKeyframe));
}

asio::awaitable<void> PlayerViewModel::SessionHost::publishNativeKeyframeRequest(
    std::shared_ptr<platform::room::Room> room, std::string topic) {
  return model_.publishNativeKeyframeRequest(std::move(room), std::move(topic));
}

void PlayerViewModel::SessionHost::handleRelayConnectionState(transport::QUICRelayReceiverState state,
                                                              std::uint64_t generation,
                                                              std::optional<platform::Uuid> attempt,
                                                              std::int64_t reconnects) {
  model_.handleRelayConnectionState(state, generation, attempt, reconnects);
}

void PlayerViewModel::SessionHost::setDecodeRecoveryKeyframeRequest(std::function<void()> request) {
  model_.mainState().requestKeyframeForDecodeRecovery = std::move(request);
}

void PlayerViewModel::SessionHost::handleReceiverTimecode(const color::TimecodeMessage& message,
                                                          std::uint64_t generation,
                                                          const std::optional<platform::Uuid>& attempt) {
  model_.handleReceiverTimecode(message, generation, attempt);
}

void PlayerViewModel::SessionHost::handleAttemptTimecode(const color::TimecodeMessage& message,
                                                         const std::optional<platform::Uuid>& attempt) {
  model_.handleAttemptTimecode(message, attempt);
}

void PlayerViewModel::SessionHost::enableConferencingIfAvailable() { model_.call().enableConferencingIfAvailable(); }

void PlayerViewModel::SessionHost::refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room,
                                                                const platform::Uuid& attempt) {
  model_.refreshDataPublishPermission(room, attempt);
}

void PlayerViewModel::SessionHost::handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                                           std::weak_ptr<platform::room::Room> room,
                                                           std::uint64_t generation, platform::Uuid attempt) {
  model_.call().handleRemoteMuteRequest(std::move(requesterIdentity), std::move(requesterName), std::move(room),
                                        generation, attempt);
}

void PlayerViewModel::SessionHost::configureCallAudio(
    const std::shared_ptr<platform::room::Room>& room, bool joined,
    std::function<void(const std::shared_ptr<platform::room::Room>&)> lost) {
  model_.callAudioGate().configure(room, joined, std::move(lost));
}

void PlayerViewModel::SessionHost::setCallAudioJoined(bool joined) { model_.callAudioGate().setJoined(joined); }

void PlayerViewModel::SessionHost::detachCallAudio() { model_.callAudioGate().detach(); }

void PlayerViewModel::SessionHost::showCallNotice(std::string title, std::string message, bool opensSettings) {
  model_.call().showCallNotice(std::move(title), std::move(message), opensSettings);
}

void PlayerViewModel::SessionHost::stopDeckLinkOutput() { model_.stopDeckLinkOutput(); }

void PlayerViewModel::SessionHost::invalidatePipelineGeneration() { model_.invalidatePipelineGeneration(); }

void PlayerViewModel::SessionHost::resetPresentation() {
  if (model_.renderer_) model_.renderer_->resetPresentation(false);
}

void PlayerViewModel::SessionHost::refreshTimecodeExpiry() { model_.refreshTimecodeExpiry(); }

void PlayerViewModel::SessionHost::releasePlaybackClock() { model_.mainState().externalPlaybackClock.reset(); }

void PlayerViewModel::SessionHost::cancelStatsTask() {
  auto& task = model_.mainState().statsTask;
  if (task) task->cancel();
  task.reset();
}

void PlayerViewModel::SessionHost::stopDisplayLink() {
  if (auto displayLink = std::exchange(model_.mainState().displayLink, nullptr)) displayLink->stop();
}

void PlayerViewModel::SessionHost::tearDownAudioPipeline() { model_.tearDownAudioPipeline(); }

void PlayerViewModel::SessionHost::setRequestedAudioDelay(double milliseconds) {
  model_.setRequestedAudioDelay(milliseconds);
}

void PlayerViewModel::SessionHost::clearDiagnosticsDecodedFormat() {
  model_.mainState().diagnosticsDecodedFormat = core::QELJSONValue::null();
}

void PlayerViewModel::SessionHost::clearDiagnosticReportTime() { model_.mainState().diagnosticReportAt.reset(); }

void PlayerViewModel::SessionHost::resetScopeSignal() { model_.scopeSignal().resetScopeSignal(); }

}  // namespace qel::app
