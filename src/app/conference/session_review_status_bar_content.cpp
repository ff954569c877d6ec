/*
 * Builds the status bar's two independent rows from one review snapshot. The frame row exists only
 * while a frame is presented, and it offers either the return button or the draw and resume
 * buttons, depending on whether a note is selected. Style changes wording and where the note count
 * goes, not which facts appear.
 */
#include "app/conference/session_review_status_bar_content.hpp"

#include "conference/review/session_review_protocol.hpp"

namespace qel::app {

namespace {

using Style = SessionReviewBarStyle;

// A selected note takes precedence, so its title hides the holder's name even while a frame is
// held. holderName() gives nothing for an empty name, which keeps a bare "Held by " from
// appearing.
std::optional<std::string> detailText(const SessionReviewViewState& review) {
  if (review.selectedNote) return review.selectedNote->displayTitle();
  if (const auto name = review.holderName()) return std::string(kReviewHeldByPrefix) + *name;
  return std::nullopt;
}

// A note being loaded shows progress even if a still or an error is there. Otherwise progress runs
// until one of the two arrives, so a failed load does not spin forever.
bool showsProgress(const SessionReviewViewState& review) {
  if (review.isLoadingSelectedNote) return true;
  return !review.presentedStill && !review.errorMessage;
}

SessionReviewFrameRowContent makeFrameRow(const SessionReviewViewState& review,
                                          const conference::SessionReviewFrame& frame, bool showFrameNotes,
                                          Style style) {
  SessionReviewFrameRowContent row;
  row.noteSelected = review.hasSelectedNote();
  if (!row.noteSelected) {
    row.statusLabel = kReviewSharedFrameLabel;
  } else {
    row.statusLabel = style == Style::square ? kReviewSavedFrameSquareLabel : kReviewSavedFrameTouchLabel;
  }
  row.mediaTime = frame.formattedMediaTime();
  row.stillLabel = conference::SessionReviewProtocol::stillLabelSuffix;
  row.detail = detailText(review);
  row.showsProgress = showsProgress(review);
  if (row.noteSelected) {
    row.returnButton = ReviewBarButtonContent{.title = std::string(kReviewReturnTitle), .selected = true, .help = {}};
  } else {
    // A pending command disables draw and resume but leaves them in place; whether they appear
    // depends only on the permissions.
    const bool idle = !review.isCommandPending;
    if (review.canDrawOnSharedFrame) {
      row.drawButton = ReviewBarButtonContent{
          .title = std::string(review.isDrawingEnabled ? kReviewDoneDrawingTitle : kReviewDrawTitle),
          .selected = review.isDrawingEnabled,
          .enabled = idle,
          .help = std::string(style == Style::square ? kReviewDrawSquareHelp : kReviewDrawTouchHelp)};
    }
    if (review.canControlPresentation) {
      row.resumeButton = ReviewBarButtonContent{.title = std::string(kReviewResumeTitle),
                                                .selected = false,
                                                .enabled = idle,
                                                .help = std::string(kReviewResumeHelp)};
    }
  }
  const std::size_t count = review.visibleNoteCount;
  row.frameNotesButton = {.title = std::string(kReviewFrameNotesTitle), .selected = showFrameNotes, .help = {}};
  // With three notes the square title becomes "Frame notes 3", while touch keeps the title and
  // sets the badge to "3". With none, neither shows a number.
  if (count >= 1) {
    const std::string number = std::to_string(count);
    if (style == Style::square) {
      row.frameNotesButton.title += " " + number;
    } else {
      row.frameNotesBadge = number;
    }
  }
  return row;
}

}  // namespace

SessionReviewStatusBarContent SessionReviewStatusBarContent::make(const SessionReviewViewState& review,
                                                                  bool showFrameNotes, SessionReviewBarStyle style) {
  SessionReviewStatusBarContent content;
  // Without a presentation there is no frame row, and so no frame-notes button in this content
  // either.
  if (review.presentation) content.frameRow = makeFrameRow(review, *review.presentation, showFrameNotes, style);
  // An unavailable room says so elsewhere: no error row there.
  if (review.errorMessage && review.availability != conference::SessionReviewAvailability::unavailable) {
    content.errorRow = SessionReviewErrorRowContent{*review.errorMessage};
  }
  return content;
}

}  // namespace qel::app
