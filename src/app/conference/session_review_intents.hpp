// What the review's views ask of the review controller. The window's bridge
// binds each to a call posted to the main loop (PlayerIntents::
// sessionReview); a view relies on no result, the change comes back in the
// next snapshot. An absent function does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "conference/review/session_review_stroke.hpp"

namespace qel::app {

struct SessionReviewIntents {
  // Inverts the controller's drawing switch (as it is on the loop).
  std::function<void()> toggleDrawing;
  // Asks the service to resume live video for everyone; the outcome shows
  // only through the snapshot (a refused resume shows nothing).
  std::function<void()> resumeLiveVideo;
  // Leaves a saved frame note for the shared session.
  std::function<void()> returnToSession;
  // The frame-notes panel's flag, inverted on the loop.
  std::function<void()> toggleFrameNotes;
  // Fetches the review again after a failure.
  std::function<void()> retry;

  // The note editor's text with its edit number (the draft's own handling
  // runs once per edit on the loop).
  std::function<void(std::string text, std::uint64_t edit)> editNoteDraft;
  // Saves the draft as a note, or sends the failed save again: the
  // controller keeps the attempt and repeats it unchanged.
  std::function<void()> saveNote;
  std::function<void()> retrySave;
  // Binds a stale draft to the frame held now.
  std::function<void()> useDraftOnThisFrame;
  // Opens a saved note privately, by its id.
  std::function<void(std::string noteId)> selectNote;

  // The drawing editor: the stroke in progress to everyone, the finished
  // one to be committed (neither kept nor cancelled), undo of the local
  // participant's last stroke, clearing the frame (a presenter's), and
  // leaving the editor.
  std::function<void(const conference::SessionReviewStroke&)> publishDrawingProgress;
  std::function<void(conference::SessionReviewStroke)> commitDrawing;
  std::function<void()> undoDrawing;
  std::function<void()> clearDrawings;
  std::function<void()> finishDrawing;

  template <class F, class... Args>
  static void call(const F& intent, Args&&... args) {
    if (intent) intent(std::forward<Args>(args)...);
  }
};

}  // namespace qel::app
