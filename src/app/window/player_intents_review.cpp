// The review status bar's intents: each runs on the view model's loop
// against its review controller, holding the view model weakly like every
// other intent.
#include "app/player_view_model.hpp"
#include "app/task_launch.hpp"
#include "app/window/player_intents.hpp"
#include "conference/review/session_review_controller.hpp"

namespace qel::app {

SessionReviewIntents PlayerIntents::sessionReview() const {
  const PlayerIntents self = *this;
  const auto onReview = [self](std::function<void(conference::SessionReviewController&)> operation) {
    self.perform([operation = std::move(operation)](PlayerViewModel& model) { operation(model.sessionReview()); });
  };
  SessionReviewIntents intents;
  intents.toggleDrawing = [onReview] {
    onReview([](conference::SessionReviewController& review) {
      review.isDrawingEnabled.set(!review.isDrawingEnabled.value());
    });
  };
  intents.resumeLiveVideo = [onReview, loop = loop_] {
    onReview([loop](conference::SessionReviewController& review) {
      // The bar neither keeps nor waits for the task; its result shows only
      // through the controller's state.
      (void)launchIsolatedTask(*loop, [controller = review.shared_from_this()]() -> asio::awaitable<void> {
        auto resume = controller->resumeLiveVideo();
        (void)co_await std::move(resume);
      });
    });
  };
  intents.returnToSession = [self] { self.clearSelectedNote(); };
  intents.toggleFrameNotes = [self] { self.toggle(&PlayerPublishedState::showFrameNotes); };
  intents.retry = [onReview] { onReview([](conference::SessionReviewController& review) { review.retry(); }); };
  return intents;
}

}  // namespace qel::app
