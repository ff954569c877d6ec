// Session review as the window reads it: what the review controller
// presents (a held or saved frame, its verified still, the strokes over it),
// how far it got (availability, loading, the error text), what the local
// participant may do, the notes and the note editor's draft. The views hold none of it
// themselves: they draw the latest snapshot and ask through
// SessionReviewIntents.
//
// The still is the controller's decoded image, shared and never copied; the
// snapshot keeps it alive for as long as a view shows it. The two stroke
// lists are shared and immutable for the same reason.
//
// Threads: built on the main loop; the value is read on the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/session_review_drawing_editor_state.hpp"
#include "app/conference/session_review_frame_notes_content.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_note.hpp"
#include "conference/review/session_review_stroke.hpp"
#include "platform/media/rgba8_image.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

// The verified still of the presented frame: its pixel size as verified
// and the decoded picture.
struct SessionReviewStillHandle {
  std::string frameId;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::shared_ptr<const platform::Rgba8Image> image;

  friend bool operator==(const SessionReviewStillHandle&, const SessionReviewStillHandle&) = default;
};

struct SessionReviewViewState {
  using Strokes = std::shared_ptr<const std::vector<conference::SessionReviewStroke>>;

  conference::SessionReviewAvailability availability = conference::SessionReviewAvailability::idle;
  std::optional<std::string> errorMessage;
  // The selected note's frame, else the held frame; none: live video.
  std::optional<conference::SessionReviewFrame> presentation;
  // A frame is presented and its still shown or on its way.
  bool isPresentingStill = false;
  std::optional<SessionReviewStillHandle> presentedStill;
  // Without hidden authors; never null.
  Strokes completedStrokes = std::make_shared<const std::vector<conference::SessionReviewStroke>>();
  Strokes transientStrokes = std::make_shared<const std::vector<conference::SessionReviewStroke>>();
  bool isHoldingSharedFrame = false;
  std::optional<conference::SessionReviewNoteSummary> selectedNote;
  bool isLoadingSelectedNote = false;
  std::size_t visibleNoteCount = 0;
  bool isCommandPending = false;
  bool isDrawingEnabled = false;
  bool canDrawOnSharedFrame = false;
  bool canControlPresentation = false;
  // The frame the presenter holds, whatever is presented here.
  std::optional<std::string> heldFrameId;
  // The notes panel: the notes listed (without hidden creators) and the
  // editor's draft as typed, with the number of the window's last edit of
  // it that the draft includes.
  std::vector<conference::SessionReviewNoteSummary> visibleNotes;
  std::string noteDraft;
  std::uint64_t noteDraftEdit = 0;
  bool hasNoteAttempt = false;
  bool isNoteDraftStale = false;
  bool canSaveNote = false;
  // The clocks the controller stamps live strokes' `receivedAt` with (its
  // wall clock): pointer and laser marks fade against them. Outlives every
  // snapshot; none: the system's.
  const platform::Clocks* clocks = nullptr;

  bool hasSelectedNote() const { return selectedNote.has_value(); }
  // The presented frame's holder as the service named them, when named.
  std::optional<std::string> holderName() const;
  // A pointer or laser stroke is among the transient ones.
  bool hasTransientMark() const;
  // Now on the clock live strokes were stamped with.
  platform::WallClock::time_point now() const;
  // What the notes panel and the drawing editor read of this snapshot.
  SessionReviewNotesPanelState notesPanel() const;
  SessionReviewDrawingEditorState::Review editorReview() const;

  // Reads the controller; `noteDraftEdit` is the window's last edit of the
  // draft applied so far. Main loop only.
  static SessionReviewViewState build(const conference::SessionReviewController& controller,
                                      const platform::Clocks& clocks, std::uint64_t noteDraftEdit = 0);

  // Lists compared by identity: a new list is a change.
  friend bool operator==(const SessionReviewViewState&, const SessionReviewViewState&) = default;
};

}  // namespace qel::app
