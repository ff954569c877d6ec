// The review's intents (status bar, notes panel, drawing editor): each runs on the view model's loop
// against its review controller, holding the view model weakly like every
// other intent.
#include <algorithm>

#include "app/player_view_model.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "app/base/task_launch.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/review/session_review_controller.hpp"

namespace qel::app {

SessionReviewIntents PlayerIntents::sessionReview() const {
  const PlayerIntents self = *this;
  const auto onReview = [self](std::function<void(conference::SessionReviewController&)> operation) {
    self.perform([operation = std::move(operation)](PlayerViewModel& model) { operation(model.sessionReview()); });
  };
  // A command the view neither keeps nor waits for: its outcome shows only
  // through the controller's state.
  const auto detached =
      [onReview, loop = loop_](
          std::function<asio::awaitable<void>(std::shared_ptr<conference::SessionReviewController>)> command) {
        onReview([loop, command = std::move(command)](conference::SessionReviewController& review) {
          (void)launchIsolatedTask(*loop, [command, controller = review.shared_from_this()]() -> asio::awaitable<void> {
            // Made before the co_await: GCC 12 frees temporaries of a co_await
            // expression twice.
            auto operation = command(controller);
            co_await std::move(operation);
          });
        });
      };
  SessionReviewIntents intents;
  intents.toggleDrawing = [onReview] {
    onReview([](conference::SessionReviewController& review) {
      review.isDrawingEnabled.set(!review.isDrawingEnabled.value());
    });
  };
  intents.resumeLiveVideo = [detached] {
    detached([](auto controller) -> asio::awaitable<void> {
      auto operation = controller->resumeLiveVideo();
      (void)co_await std::move(operation);
    });
  };
  intents.returnToSession = [self] { self.clearSelectedNote(); };
  intents.toggleFrameNotes = [self] { self.toggle(&PlayerPublishedState::showFrameNotes); };
  intents.retry = [onReview] { onReview([](conference::SessionReviewController& review) { review.retry(); }); };
  intents.editNoteDraft = [self](std::string text, std::uint64_t edit) {
    self.perform([edits = self.edits_, publisher = self.publisher_, text = std::move(text),
                  edit](PlayerViewModel& model) mutable {
      // Recorded first: the build the change announces must carry it.
      edits->noteDraft = std::max(edits->noteDraft, edit);
      model.sessionReview().noteDraft.set(std::move(text));
      // A text equal to the controller's announces nothing, yet the editor
      // must see its edit number come back.
      if (const auto owner = publisher.lock()) owner->schedule();
    });
  };
  intents.saveNote = [detached] {
    detached([](auto controller) -> asio::awaitable<void> {
      auto operation = controller->saveNote();
      (void)co_await std::move(operation);
    });
  };
  intents.retrySave = intents.saveNote;
  intents.useDraftOnThisFrame = [onReview] {
    onReview([](conference::SessionReviewController& review) { review.moveNoteDraftToCurrentFrame(); });
  };
  intents.selectNote = [detached](std::string noteId) {
    detached([noteId = std::move(noteId)](auto controller) -> asio::awaitable<void> {
      auto operation = controller->selectNote(noteId);
      co_await std::move(operation);
    });
  };
  intents.publishDrawingProgress = [onReview](const conference::SessionReviewStroke& stroke) {
    onReview([stroke](conference::SessionReviewController& review) { review.publishDrawingProgress(stroke); });
  };
  intents.commitDrawing = [detached](conference::SessionReviewStroke stroke) {
    detached([stroke = std::move(stroke)](auto controller) -> asio::awaitable<void> {
      auto operation = controller->commitDrawing(stroke);
      (void)co_await std::move(operation);
    });
  };
  intents.undoDrawing = [detached] {
    detached([](auto controller) -> asio::awaitable<void> {
      auto operation = controller->undoLastDrawing();
      co_await std::move(operation);
    });
  };
  intents.clearDrawings = [detached] {
    detached([](auto controller) -> asio::awaitable<void> {
      auto operation = controller->clearDrawings();
      co_await std::move(operation);
    });
  };
  intents.finishDrawing = [onReview] {
    onReview([](conference::SessionReviewController& review) { review.isDrawingEnabled.set(false); });
  };
  return intents;
}

}  // namespace qel::app
