// What the frame-notes panel shows, as plain values of one review
// snapshot: which sections appear and in which order, the header's count
// and subtitle, the error row, the selected note, the note editor (its
// notices, the byte-limit warning and the save button) and the note rows.
// The square panel and the touch card show the same facts under the same
// rules and differ in wording, order and two details, all decided here:
// the touch card masks author names and shows the selected note's stroke
// count; the square panel shows names as stored.
//
// Every text here may come from another participant or from the service;
// the views show them as plain text only.
//
// Threads: any (plain values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/review/session_review_controller.hpp"
#include "conference/review/session_review_note.hpp"

namespace qel::app {

enum class SessionReviewPanelStyle : std::uint8_t { square, touch };

// The controller state the panel reads.
struct SessionReviewNotesPanelState {
  conference::SessionReviewAvailability availability = conference::SessionReviewAvailability::idle;
  std::optional<std::string> errorMessage;
  std::optional<conference::SessionReviewNoteSummary> selectedNote;
  // As typed, untrimmed.
  std::string noteDraft;
  // A save that failed other than by a conflict waits to be retried.
  bool hasNoteAttempt = false;
  bool isCommandPending = false;
  bool isHoldingSharedFrame = false;
  std::vector<conference::SessionReviewNoteSummary> visibleNotes;
  bool isNoteDraftStale = false;
  bool canDrawOnSharedFrame = false;
  bool canSaveNote = false;

  bool operator==(const SessionReviewNotesPanelState&) const = default;
};

enum class FrameNotesSection : std::uint8_t { header, selectedNote, error, editor, list };

struct FrameNotesHeaderContent {
  // Square: "1 saved note" or "<n> saved notes"; touch: the badge's number.
  std::string count;
  std::string subtitle;
  bool showsReturnToSession = false;
  bool operator==(const FrameNotesHeaderContent&) const = default;
};

struct FrameNotesErrorContent {
  // Any text, even an empty one, shows the row.
  std::string message;
  int maxLines = 3;
  bool operator==(const FrameNotesErrorContent&) const = default;
};

struct FrameNotesSelectedNoteContent {
  std::string stillLabel;
  std::string title;
  // As stored, when it is more than white space.
  std::optional<std::string> body;
  // Touch only: the masked author, and "<n> stroke(s)".
  std::optional<std::string> author;
  std::optional<std::string> strokeCount;
  bool operator==(const FrameNotesSelectedNoteContent&) const = default;
};

struct FrameNotesEditorContent {
  std::string label;
  bool enabled = true;
  std::optional<std::string> staleNotice;
  bool offersUseDraft = false;
  std::optional<std::string> byteLimitWarning;
  // The touch card puts the warning after the save row.
  bool warningBelowSaveRow = false;
  std::string saveRowNote;
  std::string saveTitle;
  bool saveEnabled = false;
  bool operator==(const FrameNotesEditorContent&) const = default;
};

struct FrameNotesRowContent {
  std::string noteId;
  bool selected = false;
  std::string mediaTime;
  // Square: "1 stroke" or "<n> strokes"; touch: "<n>"; none without drawings.
  std::optional<std::string> strokeCount;
  std::string title;
  // The trimmed body, when not empty and not the title again.
  std::optional<std::string> body;
  // Square: as stored; touch: masked. None when absent or empty.
  std::optional<std::string> author;
  // Touch: "Viewing locally" on the selected row.
  bool viewingLocally = false;
  bool operator==(const FrameNotesRowContent&) const = default;
};

struct SessionReviewFrameNotesContent {
  std::vector<FrameNotesSection> sections;
  FrameNotesHeaderContent header;
  std::optional<FrameNotesErrorContent> error;
  std::optional<FrameNotesSelectedNoteContent> selectedNote;
  std::optional<FrameNotesEditorContent> editor;
  std::vector<FrameNotesRowContent> rows;
  // Shown instead of the rows when there are none.
  std::optional<std::string> emptyListText;

  static SessionReviewFrameNotesContent make(const SessionReviewNotesPanelState& state, SessionReviewPanelStyle style);
  bool operator==(const SessionReviewFrameNotesContent&) const = default;
};

// The largest note the service keeps, in UTF-8 bytes.
inline constexpr std::size_t kFrameNoteByteLimit = 16000;

// The side panel's width: the touch card follows its container (less 32,
// within 240 to 332); the square panel is always 332.
double sessionReviewPanelWidth(bool touch, double containerWidth);

inline constexpr std::string_view kFrameNotesPanelTitle = "Frame notes";
inline constexpr std::string_view kFrameNotesDoneTitle = "Done";
inline constexpr std::string_view kFrameNotesRefreshTitle = "Refresh";
inline constexpr std::string_view kFrameNotesReturnTitle = "Return to session";
inline constexpr std::string_view kFrameNotesOnlyYouTitle = "Only you see this frame";
inline constexpr std::string_view kFrameNotesUseDraftTitle = "Use draft on this frame";
inline constexpr std::string_view kFrameNotesStillTag = "SDR review still";
inline constexpr std::string_view kFrameNotesViewingLocally = "Viewing locally";
inline constexpr std::string_view kFrameNotesCloseLabel = "Close frame notes";
inline constexpr std::string_view kFrameNotesEditorAccessibleName = "Frame note";

}  // namespace qel::app
