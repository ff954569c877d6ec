/*
 * Copies what the review controller presents into one snapshot value and answers questions about
 * it. build() is the only place here that reads the controller; the other methods work from the
 * stored fields, so they keep giving the state as it was at that moment. notesPanel() and
 * editorReview() hand on narrower parts of the same snapshot.
 */
#include "app/conference/session_review_view_state.hpp"

#include <algorithm>

namespace qel::app {

namespace {

// Moves the list into a shared constant one, so copying a snapshot copies a pointer and not the
// strokes. Each call makes a new list, so snapshots from two builds compare unequal even when
// their strokes are the same.
SessionReviewViewState::Strokes share(std::vector<conference::SessionReviewStroke> strokes) {
  return std::make_shared<const std::vector<conference::SessionReviewStroke>>(std::move(strokes));
}

}  // namespace

// An empty name counts as no name, so callers need only test for presence.
std::optional<std::string> SessionReviewViewState::holderName() const {
  if (!presentation || !presentation->capturedByDisplayName || presentation->capturedByDisplayName->empty()) {
    return std::nullopt;
  }
  return presentation->capturedByDisplayName;
}

bool SessionReviewViewState::hasTransientMark() const {
  // Dereferenced without a check: this relies on the list pointer never being null, which the
  // field's default and share() both provide.
  return std::ranges::any_of(*transientStrokes, [](const conference::SessionReviewStroke& stroke) {
    return conference::isTransient(stroke.drawingTool());
  });
}

platform::WallClock::time_point SessionReviewViewState::now() const {
  // Only a snapshot that was not made by build() can have no clocks; it then falls back to the
  // system's.
  return (clocks ? *clocks : platform::SystemClocks::instance()).wallNow();
}

// Fields are copied one by one, so a field added to the panel state keeps its default until it is
// also copied here.
SessionReviewNotesPanelState SessionReviewViewState::notesPanel() const {
  SessionReviewNotesPanelState panel;
  panel.availability = availability;
  panel.errorMessage = errorMessage;
  panel.selectedNote = selectedNote;
  panel.noteDraft = noteDraft;
  panel.hasNoteAttempt = hasNoteAttempt;
  panel.isCommandPending = isCommandPending;
  panel.isHoldingSharedFrame = isHoldingSharedFrame;
  panel.visibleNotes = visibleNotes;
  panel.isNoteDraftStale = isNoteDraftStale;
  panel.canDrawOnSharedFrame = canDrawOnSharedFrame;
  panel.canSaveNote = canSaveNote;
  return panel;
}

SessionReviewDrawingEditorState::Review SessionReviewViewState::editorReview() const {
  return {
      .canDrawOnSharedFrame = canDrawOnSharedFrame, .isCommandPending = isCommandPending, .heldFrameId = heldFrameId};
}

SessionReviewViewState SessionReviewViewState::build(const conference::SessionReviewController& controller,
                                                     const platform::Clocks& clocks, std::uint64_t noteDraftEdit) {
  SessionReviewViewState state;
  state.availability = controller.availability.value();
  state.errorMessage = controller.errorMessage.value();
  state.presentation = controller.presentation();
  state.isPresentingStill = controller.isPresentingStill();
  // The controller's pointer is used only within this block; the handle takes its own copies of
  // the id and size and a share in the image.
  if (const conference::VerifiedSessionReviewImage* still = controller.presentedStill()) {
    state.presentedStill = SessionReviewStillHandle{still->frameId, still->width, still->height, still->image};
  }
  state.completedStrokes = share(controller.visibleCompletedStrokes());
  state.transientStrokes = share(controller.visibleTransientStrokes());
  state.isHoldingSharedFrame = controller.isHoldingSharedFrame();
  state.selectedNote = controller.selectedNote.value();
  state.isLoadingSelectedNote = controller.isLoadingSelectedNote.value();
  state.visibleNotes = controller.visibleNotes();
  // Counted from the list just copied, so the number and the list agree within a snapshot.
  state.visibleNoteCount = state.visibleNotes.size();
  state.isCommandPending = controller.isCommandPending.value();
  state.isDrawingEnabled = controller.isDrawingEnabled.value();
  state.canDrawOnSharedFrame = controller.canDrawOnSharedFrame();
  state.canControlPresentation = controller.canControlPresentation();
  // The flag is tested first because this line goes straight through the controller's snapshot to
  // its current frame. When nothing is held, heldFrameId stays empty.
  if (state.isHoldingSharedFrame) state.heldFrameId = controller.snapshot.value()->currentFrame->frameId;
  state.noteDraft = controller.noteDraft.value();
  state.noteDraftEdit = noteDraftEdit;
  state.hasNoteAttempt = controller.noteAttempt().has_value();
  state.isNoteDraftStale = controller.isNoteDraftStale();
  state.canSaveNote = controller.canSaveNote();
  // Only the address is kept, so the clocks must outlive every copy of the snapshot.
  state.clocks = &clocks;
  return state;
}

}  // namespace qel::app
