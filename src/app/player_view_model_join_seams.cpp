// Least forms of the session event handlers the join calls: the attempt
// check, the timecode handlers, the call switch, the data permission
// refresh, the remote mute request and the statistics task. Each keeps the
// identity checks its callers rely on; the full handlers replace this file.
#include "app/player_view_model.hpp"
#include "color/timecode_message.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

bool PlayerViewModel::isCurrentConnectionAttempt(const platform::Uuid& attempt) const {
  const auto& main = mainState();
  if (main.connectionAttemptLifecycle.activeAttemptID != attempt) return false;
  return !(main.connectionTask && main.connectionTask->isCancelled());
}

void PlayerViewModel::enableConferencingIfAvailable() {
  // The call stays off until the viewer switches it on.
}

void PlayerViewModel::startStatsTask(std::uint64_t /*generation*/, platform::Uuid /*attempt*/) {}

void PlayerViewModel::handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                                             std::optional<platform::Uuid> attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  handleTimecode(message.displayText());
}

void PlayerViewModel::handleAttemptTimecode(const color::TimecodeMessage& message,
                                            std::optional<platform::Uuid> attempt) {
  if (!attempt || mainState().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  handleTimecode(message.displayText());
}

void PlayerViewModel::refreshDataPublishPermission(const std::shared_ptr<platform::room::Room>& room,
                                                   platform::Uuid attempt) {
  if (mainState().connectionAttemptLifecycle.activeAttemptID != attempt || mainState().room != room) return;
  const auto local = room->localParticipant();
  published().canPublishEditorialData.set(local && local->permissions().canPublishData);
}

void PlayerViewModel::handleRemoteMuteRequest(std::string requester, const std::shared_ptr<platform::room::Room>& room,
                                              std::uint64_t generation, platform::Uuid attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt) || mainState().room != room) return;
  published().lastMuteRequestBy.set(std::move(requester));
}

}  // namespace qel::app
