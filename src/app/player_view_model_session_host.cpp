/*
 * Carries the playback session's requests to the parts of the view model that do the work: its
 * main state, renderer, call, call audio gate and scope signal, and small publisher objects built
 * around the model for a single call. The host keeps nothing itself, so whatever must last from
 * one call to the next is stored in the view model. Some calls form pairs around a pipeline's
 * life: the clock and display link stored at the start are let go by the matching release and
 * stop. The view model's own connect and disconnect go the other way, into the session.
 */
#include "app/player_view_model_session_host.hpp"

#include <string>
#include <utility>

#include "app/call/player_call.hpp"
#include "app/player_audio_publisher.hpp"
#include "app/player_colour_publications.hpp"
#include "app/player_statistics_step.hpp"
#include "app/player_timecode_display.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/display/display_tick_source.hpp"
#include "transport/description/color_config.hpp"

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

// An empty place overwrites the stored one, so passing nullopt is how the session clears it.
void PlayerViewModel::SessionHost::setRelayPlace(std::optional<std::string> place) {
  model_.mainState().relayPlace = std::move(place);
}

void PlayerViewModel::SessionHost::applyRendererColorSettings() { model_.applyRendererColorSettings(); }

void PlayerViewModel::SessionHost::notePipelineStart(std::shared_ptr<media::MediaPlaybackClock> clock) {
  auto& main = model_.mainState();
  // The drop counts are copied at pipeline start as a baseline, which lets later drops be told
  // from earlier ones. If the queue had already dropped 12 frames under pressure and stands at 15
  // later, 3 of them came after this call.
  const auto drops = model_.videoDecodeQueue().dropCounts();
  main.queueDropsAtJoin = QueueDrops{drops.pressure, drops.keyframeWait};
  // The main state shares ownership of the clock from here until releasePlaybackClock resets this
  // field or another start replaces it.
  main.externalPlaybackClock = std::move(clock);
}

void PlayerViewModel::SessionHost::admitAudioPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                      std::uint64_t audioRevision) {
  PlayerAudioPublisher(model_).admitPipeline(generation, std::move(attempt), audioRevision);
}

void PlayerViewModel::SessionHost::startDisplayLink(std::shared_ptr<media::DisplayLinkProvider> displayLink) {
  auto& main = model_.mainState();
  // A chosen display is set before the start, so the link does not begin on another one first.
  // With no display chosen, the provider keeps the display it already has.
  if (main.presentationDisplayID) displayLink->setDisplay(platform::DisplayId{*main.presentationDisplayID});
  displayLink->start();
  // The pointer is moved into the main state last because the lines above still call through it.
  // stopDisplayLink later finds the link in this field.
  main.displayLink = std::move(displayLink);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> PlayerViewModel::SessionHost::acceptStreamMetadataRevision(
    std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  return PlayerColourPublications(model_).acceptStreamMetadataRevision(generation, attempt);
}

void PlayerViewModel::SessionHost::updateScopeSignal(const transport::ColorConfig& color, std::int64_t bitDepth) {
  model_.scopeSignal().updateScopeSignal(color, bitDepth);
}

void PlayerViewModel::SessionHost::resetTimecodeDisplay(std::uint64_t generation,
                                                        std::optional<platform::Uuid> attempt) {
  PlayerTimecodeDisplay(model_).resetTimecodeDisplay(generation, std::move(attempt));
}

void PlayerViewModel::SessionHost::publishStreamLabels(std::uint64_t streamRevision, std::uint64_t generation,
                                                       std::optional<platform::Uuid> attempt,
                                                       std::uint64_t audioRevision, StreamVideoLabels video,
                                                       StreamAudioLabels audio) {
  // One publisher serves both calls, video labels first. The attempt is passed to both and so is
  // not moved into the first, which could leave the second with a moved-from value; each label set
  // is used once and can be moved.
  PlayerColourPublications publications(model_);
  publications.publishStreamDescription(streamRevision, generation, attempt, std::move(video));
  publications.publishStreamAudioLabels(streamRevision, generation, attempt, audioRevision, std::move(audio));
}

void PlayerViewModel::SessionHost::setDecodeRecoveryKeyframeRequest(std::function<void()> request) {
  model_.mainState().requestKeyframeForDecodeRecovery = std::move(request);
}

void PlayerViewModel::SessionHost::publishTimecodeDisplay(std::string text) {
  PlayerTimecodeDisplay(model_).handleTimecode(std::move(text));
}

std::uint64_t PlayerViewModel::SessionHost::presentedFrameTotal() const {
  // With no renderer there is nothing to count, so the total reads 0. A caller that subtracts two
  // readings has to allow for a total that is smaller than the one before.
  return model_.renderer_ ? model_.renderer_->presentedFrameTotal() : 0;
}

void PlayerViewModel::SessionHost::applyStatsStep(std::uint64_t generation,
                                                  const std::optional<platform::Uuid>& attempt,
                                                  const StatsStepResult& step) {
  // The qualified name is needed: inside this class a plain applyStatsStep would find this
  // three-argument method, which hides the free function that also takes the view model.
  qel::app::applyStatsStep(model_, generation, attempt, step);
}

void PlayerViewModel::SessionHost::enableConferencingIfAvailable() { model_.call().enableConferencingIfAvailable(); }

void PlayerViewModel::SessionHost::handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                                           std::weak_ptr<platform::room::Room> room,
                                                           std::uint64_t generation, platform::Uuid attempt) {
  // The room is passed on as a weak pointer, so this request does not keep it alive while it is
  // being handled.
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

void PlayerViewModel::SessionHost::resetPresentation() {
  // Does nothing when there is no renderer, so the session can call it without checking first.
  if (model_.renderer_) model_.renderer_->resetPresentation(false);
}

void PlayerViewModel::SessionHost::refreshTimecodeExpiry() { PlayerTimecodeDisplay(model_).refreshExpiry(); }

// Drops only the main state's share of the clock; the clock itself lives on while another owner
// holds it.
void PlayerViewModel::SessionHost::releasePlaybackClock() { model_.mainState().externalPlaybackClock.reset(); }

void PlayerViewModel::SessionHost::stopDisplayLink() {
  // The exchange empties the field before stop runs, so code that looks at the field during the
  // stop finds no link, and a second call finds null and does nothing. The local pointer keeps
  // this share of the link until stop has returned.
  if (auto displayLink = std::exchange(model_.mainState().displayLink, nullptr)) displayLink->stop();
}

void PlayerViewModel::SessionHost::tearDownAudioPipeline() { PlayerAudioPublisher(model_).tearDown(); }

void PlayerViewModel::SessionHost::clearDiagnosticsDecodedFormat() {
  // A JSON null is also the value this field starts with, so after the call it reads as it did
  // before any format was stored.
  model_.mainState().diagnosticsDecodedFormat = core::QELJSONValue::null();
}

void PlayerViewModel::SessionHost::clearDiagnosticReportTime() { model_.mainState().diagnosticReportAt.reset(); }

void PlayerViewModel::SessionHost::resetScopeSignal() { model_.scopeSignal().resetScopeSignal(); }

}  // namespace qel::app
