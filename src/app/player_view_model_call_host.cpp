/*
 * Answers the call's questions from the view model's present state and keeps nothing, so an answer
 * taken before a wait must be asked for again after it.
 */
#include "app/player_view_model_call_host.hpp"

namespace qel::app {

PlayerPublishedState& PlayerViewModel::CallHost::published() { return model_.published(); }

std::shared_ptr<platform::room::Room> PlayerViewModel::CallHost::sessionRoom() const {
  return model_.session().state().room;
}

bool PlayerViewModel::CallHost::isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const {
  return model_.session().isActiveConnectionAttempt(attempt);
}

std::uint64_t PlayerViewModel::CallHost::pipelineGeneration() {
  // Read under the video state's lock.
  return model_.videoRoad().state().with([](const PlayerVideoState& video) { return video.pipelineGeneration; });
}

void PlayerViewModel::CallHost::setCallAudioJoined(bool joined) { model_.callAudioGate().setJoined(joined); }

}  // namespace qel::app
