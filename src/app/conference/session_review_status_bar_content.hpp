// What the review status bar shows, as plain values of one review snapshot:
// the frame row (what the stage shows, the frame's media time, who holds
// it or which note it is, progress, the commands) and the error row. The
// two presentations (square, touch) show the same facts in the same order
// and differ only in wording, which is decided here too.
//
// Threads: any (plain values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/conference/session_review_view_state.hpp"

namespace qel::app {

enum class SessionReviewBarStyle : std::uint8_t { square, touch };

struct ReviewBarButtonContent {
  std::string title;
  bool selected = false;
  bool enabled = true;
  // A tooltip; empty: none.
  std::string help;
  bool operator==(const ReviewBarButtonContent&) const = default;
};

struct SessionReviewFrameRowContent {
  bool noteSelected = false;
  // "Shared frame", or the saved frame's label.
  std::string statusLabel;
  std::string mediaTime;
  // "SDR review still", never translated.
  std::string stillLabel;
  // "Held by <name>" for a held frame whose holder is named, or the selected
  // note's title; one line.
  std::optional<std::string> detail;
  bool showsProgress = false;
  // Either return (a note selected), or draw and resume as allowed.
  std::optional<ReviewBarButtonContent> returnButton;
  std::optional<ReviewBarButtonContent> drawButton;
  std::optional<ReviewBarButtonContent> resumeButton;
  // Always present: "Frame notes", and for the square bar the count after
  // a space when there is at least one note; the touch bar shows the count
  // as a badge of its own.
  ReviewBarButtonContent frameNotesButton;
  std::optional<std::string> frameNotesBadge;
  bool operator==(const SessionReviewFrameRowContent&) const = default;
};

struct SessionReviewErrorRowContent {
  std::string message;
  bool operator==(const SessionReviewErrorRowContent&) const = default;
};

struct SessionReviewStatusBarContent {
  std::optional<SessionReviewFrameRowContent> frameRow;
  std::optional<SessionReviewErrorRowContent> errorRow;

  static SessionReviewStatusBarContent make(const SessionReviewViewState& review, bool showFrameNotes,
                                            SessionReviewBarStyle style);
  bool operator==(const SessionReviewStatusBarContent&) const = default;
};

inline constexpr std::string_view kReviewSharedFrameLabel = "Shared frame";
inline constexpr std::string_view kReviewSavedFrameSquareLabel = "Saved frame \u00B7 only you";
inline constexpr std::string_view kReviewSavedFrameTouchLabel = "Saved frame \u00B7 Only you";
inline constexpr std::string_view kReviewHeldByPrefix = "Held by ";
inline constexpr std::string_view kReviewReturnTitle = "Return to session";
inline constexpr std::string_view kReviewDrawTitle = "Draw";
inline constexpr std::string_view kReviewDoneDrawingTitle = "Done drawing";
inline constexpr std::string_view kReviewDrawSquareHelp = "Draw on the shared frame";
inline constexpr std::string_view kReviewDrawTouchHelp = "Draw on shared frame";
inline constexpr std::string_view kReviewResumeTitle = "Resume live";
inline constexpr std::string_view kReviewResumeHelp = "Resume live video for everyone";
inline constexpr std::string_view kReviewFrameNotesTitle = "Frame notes";
inline constexpr std::string_view kReviewRefreshTitle = "Refresh";

}  // namespace qel::app
