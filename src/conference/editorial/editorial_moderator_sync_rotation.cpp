/*
 * Keeps a short queue of moderators and hands them out one by one. reset empties both lists and
 * fills the queue through merge, which appends behind what is already there. next walks the queue
 * from the front and returns the first identity not yet in attempted, so a merge during a campaign
 * never repeats or reorders an earlier question.
 */
#include "conference/editorial/editorial_moderator_sync_rotation.hpp"

#include <algorithm>

namespace qel::conference {

namespace {

std::vector<std::string> ascendingModerators(std::span<const std::string> moderators) {
  std::vector<std::string> sorted(moderators.begin(), moderators.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

bool containsModerator(const std::vector<std::string>& list, const std::string& identity) {
  return std::find(list.begin(), list.end(), identity) != list.end();
}

}  // namespace

void EditorialModeratorSyncRotation::reset(std::span<const std::string> moderators) {
  candidates.clear();
  attempted.clear();
  merge(moderators);
}

void EditorialModeratorSyncRotation::merge(std::span<const std::string> moderators) {
  // Sorting covers one call only: b and d in the queue, then a merge of c and a, give b, d, a, c.
  for (auto& identity : ascendingModerators(moderators)) {
    if (candidates.size() >= kMaximumCandidates) break;
    if (!containsModerator(candidates, identity)) candidates.push_back(std::move(identity));
  }
}

std::optional<std::string> EditorialModeratorSyncRotation::next() {
  if (attempted.size() >= kMaximumCandidates) return std::nullopt;
  for (const auto& candidate : candidates) {
    if (containsModerator(attempted, candidate)) continue;
    attempted.push_back(candidate);
    return candidate;
  }
  return std::nullopt;
}

}  // namespace qel::conference
