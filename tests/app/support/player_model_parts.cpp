/*
 * Wraps one view model in a shared handle and passes each accessor on to it, holding no state
 * besides that pointer. The accessors are const yet give mutable references, because a const
 * handle does not make the view model const. Those references do not extend the view model's life,
 * so a caller keeps the handle, or another owner, for as long as it uses them.
 */
#include "app/support/player_model_parts.hpp"

#include <utility>

#include "app/player_view_model.hpp"

namespace qel::app::test {

// Two ownership layers result: callers share the handle, and the handle holds one share of the
// view model.
std::shared_ptr<PlayerModelParts> PlayerModelParts::create(PlayerRuntime runtime, std::string apiBaseURL,
                                                           std::shared_ptr<platform::KeyValueStore> defaults) {
  return std::make_shared<PlayerModelParts>(
      PlayerViewModel::create(std::move(runtime), std::move(apiBaseURL), std::move(defaults)));
}

std::shared_ptr<PlayerModelParts> PlayerModelParts::create(PlayerRuntime runtime) {
  return std::make_shared<PlayerModelParts>(PlayerViewModel::create(std::move(runtime)));
}

// The forwarding accessors dereference the pointer without a check, so the model given here must
// not be null.
PlayerModelParts::PlayerModelParts(std::shared_ptr<PlayerViewModel> model) : model_(std::move(model)) {}

// Gives up one share only. If a pending task holds a second, the count falls from 2 to 1 and
// watch() can still be locked.
PlayerModelParts::~PlayerModelParts() = default;

const PlayerRuntime& PlayerModelParts::runtime() const { return model_->runtime(); }
PlayerPublishedState& PlayerModelParts::published() const { return model_->published(); }
PlayerMainState& PlayerModelParts::mainState() const { return model_->mainState(); }
platform::Subject<void>& PlayerModelParts::objectWillChange() const { return model_->objectWillChange(); }
// Returns the stored function itself without calling it, so assigning through the reference
// replaces what the view model will call.
std::function<asio::awaitable<void>(std::optional<core::SessionType>, std::int64_t)>&
PlayerModelParts::publishCodecCapabilities() const {
  return model_->publishCodecCapabilities;
}
PlayerSession& PlayerModelParts::session() const { return model_->session(); }
// The pipeline fixture reads the playout buffer from this road's guarded state after start, and on
// stop clears it only if it is still the same one.
PlayerVideoRoad& PlayerModelParts::videoRoad() const { return model_->videoRoad(); }
PlayerAudioRoad& PlayerModelParts::audioRoad() const { return model_->audioRoad(); }
PlayerOutputs& PlayerModelParts::outputs() const { return model_->outputs(); }
PlayerCall& PlayerModelParts::call() const { return model_->call(); }
PlayerAutomation& PlayerModelParts::automation() const { return model_->automation(); }
RemoteCallAudioGate& PlayerModelParts::callAudioGate() const { return model_->callAudioGate(); }
PlayerScopeStore& PlayerModelParts::scopes() const { return model_->scopes(); }
PlayerScopeSignalSource& PlayerModelParts::scopeSignal() const { return model_->scopeSignal(); }
// A reference to the view model's own pointer: copy it to keep the renderer past the handle.
const std::shared_ptr<PlayerRenderer>& PlayerModelParts::renderer() const { return model_->renderer(); }
media::NativePlaybackOutputGrader& PlayerModelParts::outputGrader() const { return model_->outputGrader(); }
color::ColorProfileManager& PlayerModelParts::colorProfileManager() const { return model_->colorProfileManager(); }
media::BoundedAsyncFrameQueue& PlayerModelParts::videoDecodeQueue() const { return model_->videoDecodeQueue(); }
// Returned by value, so the caller's copy keeps the diagnostics alive on its own.
std::shared_ptr<core::SessionDiagnostics> PlayerModelParts::diagnostics() const { return model_->diagnostics(); }
services::ViewerAdmission& PlayerModelParts::viewerAdmission() const { return model_->viewerAdmission(); }
conference::ConferenceManager& PlayerModelParts::conferenceManager() const { return model_->conferenceManager(); }
conference::ParticipantTracker& PlayerModelParts::participantTracker() const {
  return model_->participantTracker();
}
conference::ChatService& PlayerModelParts::chatService() const { return model_->chatService(); }
conference::DrawingSyncService& PlayerModelParts::drawingSyncService() const {
  return model_->drawingSyncService();
}
conference::EditorialHiddenSenders& PlayerModelParts::hiddenSenders() const { return model_->hiddenSenders(); }
conference::SessionControlService& PlayerModelParts::sessionControlService() const {
  return model_->sessionControlService();
}
conference::SessionReviewController& PlayerModelParts::sessionReview() const { return model_->sessionReview(); }

}  // namespace qel::app::test
