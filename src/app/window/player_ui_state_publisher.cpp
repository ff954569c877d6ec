/*
 * Turns change signals from the view model and its services into whole snapshots for the sink.
 * Each signal calls schedule, which keeps at most one build waiting on the main loop; build then
 * copies the state, adds the drawing and a number, and hands the result over. The model and the
 * edit record are held weakly, so the publisher keeps neither alive and publishes nothing once
 * either is gone.
 */
#include "app/window/player_ui_state_publisher.hpp"

#include "app/base/player_runtime.hpp"
#include "app/conference/drawing_view_state.hpp"
#include "app/player_view_model.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/window/player_edit_record.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

std::shared_ptr<PlayerUiStatePublisher> PlayerUiStatePublisher::create(const std::shared_ptr<PlayerViewModel>& model,
                                                                       std::shared_ptr<const PlayerEditRecord> edits,
                                                                       Sink sink) {
  auto publisher = std::make_shared<PlayerUiStatePublisher>(Token{}, model, std::move(edits), std::move(sink));
  const std::weak_ptr<PlayerUiStatePublisher> weak = publisher;
  // Holds the publisher weakly, because a strong capture could keep it alive through its own
  // subscriptions.
  const auto request = [weak] {
    if (const auto self = weak.lock()) self->schedule();
  };
  publisher->subscriptions_.push_back(model->objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->scopes().changed().subscribe(request));
  publisher->subscriptions_.push_back(model->scopes().feed().changed().subscribe(request));
  publisher->subscriptions_.push_back(model->participantTracker().participants.subscribeWillChange(request));
  publisher->subscriptions_.push_back(model->chatService().objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->drawingSyncService().objectWillChange().subscribe(request));
  publisher->subscriptions_.push_back(model->hiddenSenders().didChange().subscribe(request));
  // build dereferences drawing_ without a check, so it has to be in place before the first build
  // runs.
  publisher->drawing_ = std::make_unique<DrawingViewStateSource>(
      model->drawingSyncService(), model->hiddenSenders(), model->runtime().mainLoop->clocks());
  // Asks for a first snapshot now, so the sink need not wait for a change.
  publisher->schedule();
  return publisher;
}

PlayerUiStatePublisher::PlayerUiStatePublisher(Token, const std::shared_ptr<PlayerViewModel>& model,
                                               std::shared_ptr<const PlayerEditRecord> edits, Sink sink)
    : model_(model), edits_(std::move(edits)), sink_(std::move(sink)) {}

void PlayerUiStatePublisher::schedule() {
  if (buildPending_) return;
  const auto model = model_.lock();
  if (!model) return;
  // Set only once the model is found: with no build posted, nothing would clear the flag and later
  // signals would be ignored.
  buildPending_ = true;
  // Posted rather than built inside the signal, since a will-change signal can come before its
  // value is set. Three signals before the post runs give one snapshot.
  model->runtime().mainLoop->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->build();
  });
}

void PlayerUiStatePublisher::build() {
  // Cleared before the copy, so a signal raised during the build or by the sink schedules another
  // build instead of being lost.
  buildPending_ = false;
  const auto model = model_.lock();
  const auto edits = edits_.lock();
  if (!model || !edits) return;
  auto state = std::make_shared<PlayerUiState>(PlayerUiState::build(*model, *edits));
  // Follows the copy because it needs the isAdmin value just built.
  state->drawing = drawing_->snapshot(state->isAdmin);
  // Counted only past the check above, so an abandoned build leaves no gap in the numbers.
  state->number = ++lastNumber_;
  if (sink_) sink_(std::move(state));
}

}  // namespace qel::app
