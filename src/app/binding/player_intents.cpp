/*
 * Carries the window's requests to the view model. A request is packed with its arguments into a
 * closure, posted to the main loop and run there, so the caller returns before anything has
 * happened and gets no result or error back. The model is held weakly and locked only when the
 * closure runs, which turns requests made after its release into no-ops. Text edits and snapshot
 * requests also leave their number in the record shared with the publisher, then ask it for a
 * snapshot. Call operations take a second path, as tasks, because they have to be awaited.
 */
#include "app/binding/player_intents.hpp"

#include <algorithm>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/player_runtime.hpp"
#include "app/call/player_call.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model.hpp"
#include "app/player_view_model_state.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/session/player_session.hpp"
#include "app/base/task_launch.hpp"
#include "app/window/key_shortcuts.hpp"
#include "app/window/participant_panels.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "conference/call/session_control_service.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

// The model must not be null: its loop is read here, once, so that posting later needs no live
// model.
PlayerIntents::PlayerIntents(const std::shared_ptr<PlayerViewModel>& model, std::shared_ptr<PlayerEditRecord> edits,
                             std::weak_ptr<PlayerUiStatePublisher> publisher)
    : model_(model), loop_(model->runtime().mainLoop), edits_(std::move(edits)), publisher_(std::move(publisher)) {}

PlayerPublishedState& PlayerIntents::publishedOf(PlayerViewModel& model) { return model.published(); }

// The lock is taken on the loop, not by the caller, and the strong reference lasts until the
// operation returns. A release from within the operation therefore cannot destroy the model under
// it. The reference passed in is good for that one call and must not be kept.
void PlayerIntents::perform(std::function<void(PlayerViewModel&)> operation) const {
  loop_->post([weak = model_, operation = std::move(operation)] {
    if (const auto model = weak.lock()) operation(*model);
  });
}

void PlayerIntents::performOnScopes(std::function<void(PlayerScopeStore&)> operation) const {
  perform([operation = std::move(operation)](PlayerViewModel& model) { operation(model.scopes()); });
}

// The current value is read when the closure runs, not when the button is pressed. Two quick
// presses on a false field thus give true and then false, instead of both writing true.
void PlayerIntents::toggle(Pub<bool> PlayerPublishedState::*field) const {
  perform([field](PlayerViewModel& model) {
    auto& value = model.published().*field;
    value.set(!value.value());
  });
}

void PlayerIntents::setText(Pub<std::string> PlayerPublishedState::*field, std::uint64_t PlayerEditRecord::*edit,
                            ui::EditedText value) const {
  // The maximum keeps the recorded number from going back: with 7 recorded, an edit numbered 5
  // leaves 7 in place.
  perform([field, edit, edits = edits_, publisher = publisher_, value = std::move(value)](PlayerViewModel& model) {
    // Recorded first: the build the change announces must carry it.
    edits.get()->*edit = std::max(edits.get()->*edit, value.edit);
    (model.published().*field).set(value.text);
    // Asked for explicitly, so that publishing the edit number does not hang on the text itself
    // having changed.
    if (const auto owner = publisher.lock()) owner->schedule();
  });
}

// In this and the next three setters both member pointers must name the same field. All the texts
// share one type and so do all the numbers, so a mixed pair would compile and credit the edit to
// another field.
void PlayerIntents::setRoomKey(ui::EditedText value) const {
  setText(&PlayerPublishedState::roomKey, &PlayerEditRecord::roomKey, std::move(value));
}
void PlayerIntents::setStreamCode(ui::EditedText value) const {
  setText(&PlayerPublishedState::streamCode, &PlayerEditRecord::streamCode, std::move(value));
}
void PlayerIntents::setRoomPassword(ui::EditedText value) const {
  setText(&PlayerPublishedState::roomPassword, &PlayerEditRecord::roomPassword, std::move(value));
}
void PlayerIntents::setNdiOutputName(ui::EditedText value) const {
  setText(&PlayerPublishedState::ndiOutputName, &PlayerEditRecord::ndiOutputName, std::move(value));
}

// The ticket is drawn before posting, so the caller knows at once which number to wait for. If the
// model is gone by the time the closure runs, that number is never recorded.
std::uint64_t PlayerIntents::requestSnapshot() const {
  const std::uint64_t ticket = ++*lastTicket_;
  perform([ticket, edits = edits_, publisher = publisher_](PlayerViewModel&) {
    // Requests from different threads may be posted out of ticket order: if 4 runs before 3, the
    // record stays at 4, which covers both.
    edits->snapshotRequest = std::max(edits->snapshotRequest, ticket);
    // Nothing published changes here, so this call is what brings the snapshot about.
    if (const auto owner = publisher.lock()) owner->schedule();
  });
  return ticket;
}

// The loop keeps the order of posting, so text edits sent earlier from the same thread are already
// in the published fields when this runs.
void PlayerIntents::connect() const {
  perform([](PlayerViewModel& model) { model.connect(); });
}
void PlayerIntents::disconnect() const {
  perform([](PlayerViewModel& model) { model.disconnect(); });
}

namespace {

// One task that awaits a call operation; the button does not wait for it.
template <class Call>
void launchCall(platform::RunLoop& loop, std::weak_ptr<PlayerViewModel> weak, Call call) {
  (void)launchIsolatedTask(loop, [weak = std::move(weak), call]() -> asio::awaitable<void> {
    // Held in the coroutine frame, this reference keeps the model, and the call object reached
    // through it, alive across every suspension until the operation finishes.
    const auto model = weak.lock();
    if (!model) co_return;
    co_await (model->call().*call)();
  });
}

}  // namespace

// These three go through launchCall because perform would drop the awaitable they return, and an
// awaitable that nobody awaits never runs its body.
void PlayerIntents::toggleMicrophone() const { launchCall(*loop_, model_, &PlayerCall::toggleMicrophone); }
void PlayerIntents::toggleCamera() const { launchCall(*loop_, model_, &PlayerCall::toggleCamera); }
void PlayerIntents::toggleScreenShare() const { launchCall(*loop_, model_, &PlayerCall::toggleScreenShare); }

// The new state goes through the store's setter, not straight into the observable value as toggle
// does for published fields.
void PlayerIntents::toggleScopes() const {
  perform([](PlayerViewModel& model) {
    auto& scopes = model.scopes();
    scopes.setEnabled(!scopes.enabled().value());
  });
}

// The new set is worked out on the loop from the latest one, so two pins in quick succession build
// on each other and neither is lost.
void PlayerIntents::togglePin(std::string participantId) const {
  perform([id = std::move(participantId)](PlayerViewModel& model) {
    auto& pinned = model.published().pinnedIds;
    pinned.set(togglePinned(pinned.value(), id));
  });
}

// The step starts from the mode in force when the closure runs, so two fast presses advance two
// modes.
void PlayerIntents::advanceLayoutMode() const {
  perform([](PlayerViewModel& model) {
    auto& mode = model.published().layoutMode;
    mode.set(nextLayoutMode(mode.value()));
  });
}

void PlayerIntents::requestMute(std::string identity) const {
  perform([identity = std::move(identity)](PlayerViewModel& model) {
    model.sessionControlService().requestMute(identity);
  });
}

void PlayerIntents::clearSelectedNote() const {
  perform([](PlayerViewModel& model) { model.sessionReview().clearSelectedNote(); });
}

// From here on the settings travel as absolute values: sending one twice asks for the same state
// again, and of two sent from one thread the later is applied last.
void PlayerIntents::setRequestedAudioDelay(double milliseconds) const {
  perform([milliseconds](PlayerViewModel& model) { model.audioRoad().setRequestedAudioDelay(milliseconds); });
}
void PlayerIntents::setSpeakerRoute(audio::AudioChannelRoute route) const {
  perform([route = std::move(route)](PlayerViewModel& model) { model.audioRoad().setSpeakerRoute(route); });
}
void PlayerIntents::setProgrammeAudioMuted(bool muted) const {
  perform([muted](PlayerViewModel& model) { model.audioRoad().setProgrammeAudioMuted(muted); });
}
void PlayerIntents::setColorSourceOverride(media::PlayerColorSourceOverride sourceOverride) const {
  perform([sourceOverride](PlayerViewModel& model) { model.setColorSourceOverride(sourceOverride); });
}
void PlayerIntents::setInputDataLevels(color::InputDataLevels levels) const {
  perform([levels](PlayerViewModel& model) { model.setInputDataLevels(levels); });
}
void PlayerIntents::setOutputColorTarget(PlayerOutputColorTarget target) const {
  perform([target](PlayerViewModel& model) { model.setOutputColorTarget(target); });
}

// Loading begins on the main loop after this has returned, so the caller cannot learn from it
// whether the file could be read.
void PlayerIntents::loadLUT(std::filesystem::path path) const {
  perform([path = std::move(path)](PlayerViewModel& model) { model.outputs().loadLUT(path); });
}
void PlayerIntents::setLUTEnabled(bool enabled) const {
  perform([enabled](PlayerViewModel& model) { model.outputs().setLUTEnabled(enabled); });
}
void PlayerIntents::setLUTScope(PlayerLUTScope scope) const {
  perform([scope](PlayerViewModel& model) { model.outputs().setLUTScope(scope); });
}
void PlayerIntents::clearLUT() const {
  perform([](PlayerViewModel& model) { model.outputs().clearLUT(); });
}
void PlayerIntents::refreshNDIRuntime() const {
  perform([](PlayerViewModel& model) { model.outputs().refreshNDIRuntime(); });
}

void PlayerIntents::selectDeckLinkDevice(std::int64_t index) const {
  perform([index](PlayerViewModel& model) { model.outputs().selectDeckLinkDevice(index); });
}
void PlayerIntents::enableDeckLinkOutput() const {
  perform([](PlayerViewModel& model) { model.outputs().enableDeckLinkOutput(); });
}
void PlayerIntents::stopDeckLinkOutput() const {
  perform([](PlayerViewModel& model) { model.outputs().stopDeckLinkOutput(); });
}
void PlayerIntents::selectDisplayMode(std::int64_t index) const {
  perform([index](PlayerViewModel& model) { model.outputs().selectDisplayMode(index); });
}
void PlayerIntents::selectPixelFormat(std::int32_t format) const {
  perform([format](PlayerViewModel& model) { model.outputs().selectPixelFormat(format); });
}
void PlayerIntents::selectVideoConnection(std::int64_t connection) const {
  perform([connection](PlayerViewModel& model) { model.outputs().selectVideoConnection(connection); });
}
void PlayerIntents::enableDeckLinkAutoConfig() const {
  perform([](PlayerViewModel& model) { model.outputs().enableDeckLinkAutoConfig(); });
}
void PlayerIntents::setDeckLinkHDREnabled(bool enabled) const {
  perform([enabled](PlayerViewModel& model) { model.outputs().setDeckLinkHDREnabled(enabled); });
}
void PlayerIntents::refreshDeckLinkDevices() const {
  perform([](PlayerViewModel& model) { model.outputs().refreshDeckLinkDevices(); });
}
void PlayerIntents::startOutputTest() const {
  perform([](PlayerViewModel& model) { model.outputs().startOutputTest(); });
}
// All three choices travel in one closure, so no other work on the loop can come between a new
// pattern and the audio or HDR choice sent with it.
void PlayerIntents::configureOutputTest(std::optional<capture::OutputTestPattern> pattern,
                                        std::optional<capture::OutputTestAudio> audio,
                                        std::optional<capture::OutputTestHDR> hdr) const {
  perform([pattern, audio, hdr](PlayerViewModel& model) { model.outputs().configureOutputTest(pattern, audio, hdr); });
}
void PlayerIntents::stopOutputTest() const {
  perform([](PlayerViewModel& model) { model.outputs().stopOutputTest(); });
}
// Carries no value of its own. An output name sent before it from the same thread has been set by
// the time it runs.
void PlayerIntents::applyNDIOutputEnabled() const {
  perform([](PlayerViewModel& model) { model.outputs().applyNDIOutputEnabled(); });
}
void PlayerIntents::stopNDIOutput() const {
  perform([](PlayerViewModel& model) { model.outputs().stopNDIOutput(); });
}

// The closure is mutable so that the layer can be moved out of it; in a const closure the move
// would quietly become a copy. It is empty after one run, which suffices because perform runs it
// once.
void PlayerIntents::attachGpuLayer(std::shared_ptr<platform::PresentationLayer> layer) const {
  perform([layer = std::move(layer)](PlayerViewModel& model) mutable { model.attachGpuLayer(std::move(layer)); });
}
void PlayerIntents::presentationDisplayChanged(std::uint32_t displayID) const {
  perform([displayID](PlayerViewModel& model) { model.presentationDisplayChanged(displayID); });
}
void PlayerIntents::setScopeFeedShowingStill(bool showingStill) const {
  perform([showingStill](PlayerViewModel& model) { model.scopes().feed().setShowingStill(showingStill); });
}
// Does nothing when no sleep is stored. A stored one is cancelled but left in its place in the
// session state.
void PlayerIntents::cancelRefreshSleep() const {
  perform([](PlayerViewModel& model) {
    if (auto& sleep = model.session().state().quickConnectRefreshSleep) sleep->cancel();
  });
}

void PlayerIntents::beginPopOut(platform::Uuid owner) const {
  perform([owner](PlayerViewModel& model) { model.scopes().beginPopOut(owner); });
}
// Names no owner, unlike beginPopOut, so the order of posting matters: a begin sent after this
// from the same thread also takes effect after it.
void PlayerIntents::endPopOut(bool rememberPoppedOut) const {
  perform([rememberPoppedOut](PlayerViewModel& model) { model.scopes().endPopOut(rememberPoppedOut); });
}
void PlayerIntents::setPopOutVisible(bool visible) const {
  perform([visible](PlayerViewModel& model) { model.scopes().setPopOutVisible(visible); });
}

}  // namespace qel::app
