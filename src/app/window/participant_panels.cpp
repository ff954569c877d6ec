/*
 * Derives the rail's buttons, the order of the participant tiles and the panel's shape from values
 * passed in. Nothing here changes the player state: commentsPress and togglePinned return the next
 * values, and the caller has to store them.
 */
#include "app/window/participant_panels.hpp"

#include <algorithm>
#include <string>
#include <tuple>

namespace qel::app {

RailGroupModel railGroup(const PlayerUiState& state, const PlayerContentState& content) {
  RailGroupModel group;
  // Without conferencing both optionals stay empty.
  if (state.isConferencingEnabled) {
    group.comments = ToolbarTextButton{"Comments", state.showChat, "Comments", std::nullopt};
    group.people = ToolbarTextButton{peopleButtonTitle(state.participants.size()), content.showParticipants,
                                     "Participants", std::nullopt};
  }
  group.signal = {"Signal", state.showDiagnostics, "Stream statistics (S)",
                  std::string(state.showDiagnostics ? "On" : "Off")};
  return group;
}

std::string peopleButtonTitle(std::size_t count) { return "People " + std::to_string(count); }

std::string participantStripTitle(std::size_t count) { return "Participants " + std::to_string(count); }

CommentsPress commentsPress(const PlayerUiState& state) {
  const bool opening = !state.showChat;
  return {.showChat = opening, .markAllRead = opening};
}

std::vector<conference::TrackedParticipant> participantTiles(std::vector<conference::TrackedParticipant> participants,
                                                             const std::set<std::string>& pinnedIds) {
  // Each key sorts "true" first, hence the negations.
  auto key = [&pinnedIds](const conference::TrackedParticipant& p) {
    // isLocal is not negated, so remote people come first. A pinned, silent, local person gives
    // (false, true, true) and precedes an unpinned, speaking, remote one with (true, false,
    // false). The references avoid copying strings for each comparison.
    return std::make_tuple(!pinnedIds.contains(p.id), !p.isSpeaking, p.isLocal, std::cref(p.name), std::cref(p.id));
  };
  std::ranges::sort(participants, [&key](const auto& a, const auto& b) { return key(a) < key(b); });
  return participants;
}

std::set<std::string> togglePinned(std::set<std::string> pinnedIds, const std::string& id) {
  // erase returns how many ids it removed, so the insert runs only when the id was absent.
  if (!pinnedIds.erase(id)) pinnedIds.insert(id);
  return pinnedIds;
}

VerticalPanelShape verticalPanelShape(std::size_t count) {
  // Six people still get one column of full tiles; the seventh switches to two compact columns.
  if (count > kVerticalPanelFullTiles) return {2, true};
  return {1, false};
}

}  // namespace qel::app
