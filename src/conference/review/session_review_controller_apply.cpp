// Showing an accepted snapshot, and the still, note and drawing-progress
// operations the refresh relies on. Applying stores the snapshot and shows
// it; loading stills and notes and expiring live drawing build on these.
#include <utility>

#include "conference/review/session_review_controller.hpp"

namespace qel::conference {

asio::awaitable<void> SessionReviewController::applySnapshot(SessionReviewSnapshot applied, SessionScope scope,
                                                             std::string token) {
  // The refresh holds no reference to the controller while awaiting this:
  // anything awaited here must re-lock it afterwards.
  static_cast<void>(scope);
  static_cast<void>(token);
  snapshot.set(std::move(applied));
  if (availability.value() != SessionReviewAvailability::ready) availability.set(SessionReviewAvailability::ready);
  publishPresentationIfChanged();
  co_return;
}

void SessionReviewController::loadVerifiedImage(const SessionReviewFrame&, const SessionScope&, const std::string&) {}

void SessionReviewController::pruneImageCache() {}

void SessionReviewController::selectNote(const std::string&) {}

void SessionReviewController::resetDrawingProgress() {
  // A session's live drawing ends with it.
  for (const auto& [strokeId, expiry] : drawingProgressExpiryTasks_) expiry.cancel();
  drawingProgressExpiryTasks_.clear();
  if (!transientStrokes.value().empty()) transientStrokes.set({});
}

}  // namespace qel::conference
