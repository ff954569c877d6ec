/*
 * Turns one panel state and a style into the texts, flags and section order of the frame-notes
 * panel. The content's make() fills the header, then the optional error, selected note and editor,
 * then the rows, and asks for the section order last because that depends on which optional parts
 * were filled. The helpers keep no state between calls and read only their arguments. Style picks
 * wording, order and masking, while the panel width is worked out separately from the content.
 */
#include "app/conference/session_review_frame_notes_content.hpp"

#include <algorithm>
#include <cmath>

#include "conference/editorial/objectionable_content_filter.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::app {

// Named apart from the other review content files built in the same unit.
namespace {
namespace frame_notes {

using conference::ObjectionableContentFilter;
using conference::SessionReviewAvailability;
using conference::SessionReviewNoteSummary;
using Style = SessionReviewPanelStyle;

// One subtitle per case, in the order subtitle() tests them. The two tables below fill the fields
// by position, so swapping fields here would swap the texts without a compile error. The views
// point at string literals, which live as long as the program.
struct Wording {
  std::string_view selected;
  std::string_view holding;
  std::string_view unavailable;
  std::string_view otherwise;
};

constexpr Wording kSquareSubtitles{"Saved frame \u00B7 only you see it", "The room is paused on a shared frame",
                                   "Session review is unavailable in this room", "Select a note to view its frame"};
constexpr Wording kTouchSubtitles{"Saved frame \u00B7 Only you", "Room paused on a shared frame",
                                  "Session review unavailable for this room", "Select a saved note to view its frame."};

constexpr std::string_view kStaleNotice = "The shared frame changed. Your draft is still here.";
// The number is written out by hand, not derived from kFrameNoteByteLimit, so the two must be
// changed together.
constexpr std::string_view kByteLimitWarning = "Shorten this note to 16,000 bytes or less.";

// Returns an owning copy, so the result does not depend on how long the argument lives.
std::string trimmed(std::string_view text) { return std::string(core::trimmingWhitespaceAndNewlines(text)); }

// The first match wins: with a note open while the room also holds a frame, the text is the one
// about the saved frame. Availability counts only when neither applies, and every value other than
// unavailable ends in the prompt to select a note.
std::string subtitle(const SessionReviewNotesPanelState& state, Style style) {
  const Wording& wording = style == Style::square ? kSquareSubtitles : kTouchSubtitles;
  if (state.selectedNote) return std::string(wording.selected);
  if (state.isHoldingSharedFrame) return std::string(wording.holding);
  if (state.availability == SessionReviewAvailability::unavailable) return std::string(wording.unavailable);
  return std::string(wording.otherwise);
}

FrameNotesHeaderContent makeHeader(const SessionReviewNotesPanelState& state, Style style) {
  const std::size_t count = state.visibleNotes.size();
  std::string countText = std::to_string(count);
  // Zero takes the plural, "0 saved notes"; the touch style keeps the bare number, so it gets "0".
  if (style == Style::square) countText = count == 1 ? "1 saved note" : countText + " saved notes";
  return {.count = std::move(countText),
          .subtitle = subtitle(state, style),
          .showsReturnToSession = state.selectedNote.has_value()};
}

// The author as the panel shows them: the square panel as stored, the touch
// card masked; an absent or empty name shows nothing.
std::optional<std::string> authorName(const SessionReviewNoteSummary& note, Style style) {
  if (!note.createdByDisplayName || note.createdByDisplayName->empty()) return std::nullopt;
  if (style == Style::square) return *note.createdByDisplayName;
  return ObjectionableContentFilter::mask(*note.createdByDisplayName);
}

// The author and stroke count stay unset for the square style. Unlike a row, the touch card states
// a count of zero, as "0 strokes".
FrameNotesSelectedNoteContent makeSelectedNote(const SessionReviewNoteSummary& note, Style style) {
  FrameNotesSelectedNoteContent content;
  content.stillLabel = note.frame.stillLabel();
  content.title = note.displayTitle();
  // Trimming only decides whether there is a body; the text itself is kept with its own blanks and
  // line breaks.
  if (!trimmed(note.body).empty()) content.body = note.body;
  if (style == Style::touch) {
    content.author = authorName(note, style);
    content.strokeCount = std::to_string(note.drawingCount) + (note.drawingCount == 1 ? " stroke" : " strokes");
  }
  return content;
}

// The editor shows for a held frame, and also without one while a draft or
// a failed save is still there to finish; never while a note is open.
bool showsEditor(const SessionReviewNotesPanelState& state) {
  if (state.selectedNote) return false;
  return state.isHoldingSharedFrame || !state.noteDraft.empty() || state.hasNoteAttempt;
}

std::string saveTitle(const SessionReviewNotesPanelState& state) {
  // Tested before the attempt, so a retry on its way reads as saving even if the failed attempt is
  // still recorded.
  if (state.isCommandPending) return "Saving\u2026";
  if (state.hasNoteAttempt) return "Retry save";
  return "Save note";
}

// The byte check uses size(), which counts bytes and not characters: 16000 bytes pass, 16001 bring
// the warning, and a two-byte letter counts twice. The warning does not touch the save button,
// whose state is canSaveNote passed on unchanged.
FrameNotesEditorContent makeEditor(const SessionReviewNotesPanelState& state, Style style) {
  FrameNotesEditorContent editor;
  editor.label = style == Style::square ? "Note on the shared frame" : "Note on shared frame";
  editor.enabled = !state.isCommandPending;
  // A stale draft always brings the notice, but the offer to reuse it also needs permission to
  // draw on the shared frame. Without a stale draft the offer keeps its default, false.
  if (state.isNoteDraftStale) {
    editor.staleNotice = std::string(kStaleNotice);
    editor.offersUseDraft = state.canDrawOnSharedFrame;
  }
  // The draft as typed: trailing blanks count here, though the controller
  // measures the trimmed text when it decides whether saving is allowed.
  if (state.noteDraft.size() > kFrameNoteByteLimit) editor.byteLimitWarning = std::string(kByteLimitWarning);
  editor.warningBelowSaveRow = style == Style::touch;
  editor.saveRowNote = style == Style::square ? "Saves the picture and drawings" : "Includes the picture and drawings";
  editor.saveTitle = saveTitle(state);
  editor.saveEnabled = state.canSaveNote;
  return editor;
}

std::optional<std::string> rowStrokeCount(std::int64_t count, Style style) {
  // The count is signed, so this drops negative values as well as zero.
  if (count < 1) return std::nullopt;
  if (style == Style::touch) return std::to_string(count);
  return count == 1 ? std::string("1 stroke") : std::to_string(count) + " strokes";
}

FrameNotesRowContent makeRow(const SessionReviewNoteSummary& note, const SessionReviewNotesPanelState& state,
                             Style style) {
  FrameNotesRowContent row;
  row.noteId = note.noteId;
  // Compared by id and not by the whole summary, so the row stays marked even when the listed copy
  // differs from the opened one in other fields.
  row.selected = state.selectedNote && state.selectedNote->noteId == note.noteId;
  row.mediaTime = note.frame.formattedMediaTime();
  row.strokeCount = rowStrokeCount(note.drawingCount, style);
  // Must be set before the body is handled, because the body is compared with it. With the title
  // "Check focus", a body of " Check focus " trims to the same text and is left out; a body with a
  // further line differs and is shown whole.
  row.title = note.displayTitle();
  // An untitled note's title is its first line: the body is not repeated.
  if (std::string body = trimmed(note.body); !body.empty() && body != row.title) row.body = std::move(body);
  row.author = authorName(note, style);
  // Reads row.selected, so it has to come after the id comparison above.
  row.viewingLocally = style == Style::touch && row.selected;
  return row;
}

// Header and list are always present; the others appear only if the content already holds them.
// With an error and a selected note, square gives header, error, selectedNote, list, and touch
// gives header, selectedNote, error, list.
std::vector<FrameNotesSection> sectionOrder(const SessionReviewFrameNotesContent& content, Style style) {
  std::vector<FrameNotesSection> sections = {FrameNotesSection::header};
  // The touch card puts the error after the selected note.
  const auto addSelected = [&] {
    if (content.selectedNote) sections.push_back(FrameNotesSection::selectedNote);
  };
  const auto addError = [&] {
    if (content.error) sections.push_back(FrameNotesSection::error);
  };
  if (style == Style::square) {
    addError();
    addSelected();
  } else {
    addSelected();
    addError();
  }
  if (content.editor) sections.push_back(FrameNotesSection::editor);
  sections.push_back(FrameNotesSection::list);
  return sections;
}

}  // namespace frame_notes
}  // namespace

SessionReviewFrameNotesContent SessionReviewFrameNotesContent::make(const SessionReviewNotesPanelState& state,
                                                                    SessionReviewPanelStyle style) {
  using namespace frame_notes;
  SessionReviewFrameNotesContent content;
  content.header = makeHeader(state, style);
  if (state.errorMessage) {
    content.error = FrameNotesErrorContent{.message = *state.errorMessage, .maxLines = style == Style::square ? 3 : 2};
  }
  // The selected note and the editor exclude each other, since showsEditor() is false whenever a
  // note is selected.
  if (state.selectedNote) content.selectedNote = makeSelectedNote(*state.selectedNote, style);
  if (showsEditor(state)) content.editor = makeEditor(state, style);
  for (const SessionReviewNoteSummary& note : state.visibleNotes) content.rows.push_back(makeRow(note, state, style));
  // There is one row per visible note, in the given order, so this is true exactly when the state
  // lists no notes. An unavailable room that still has notes shows them and not the text.
  if (content.rows.empty()) {
    content.emptyListText = state.availability == SessionReviewAvailability::unavailable
                                ? "Frame notes are unavailable in this room."
                                : "No saved frame notes yet.";
  }
  // Must stay after the optional parts are filled: a part set later would have no entry in the
  // list.
  content.sections = sectionOrder(content, style);
  return content;
}

double sessionReviewPanelWidth(bool touch, double containerWidth) {
  constexpr double kSquareWidth = 332;
  if (!touch) return kSquareWidth;
  // A NaN container gives the least card rather than a NaN frame.
  if (std::isnan(containerWidth)) return 240;
  // A touch container of 300 gives 268, one of 390 gives 358 cut to 332, and one of 200 gives 168
  // raised to 240. NaN has to be caught before this line, because its comparisons are all false
  // and it would pass through both max and min.
  return std::min(std::max(containerWidth - 32, 240.0), kSquareWidth);
}

}  // namespace qel::app
