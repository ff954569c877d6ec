// The frame-notes panel's content without a window: which sections show,
// the header, the editor and its warnings, the rows, for the square panel
// and the touch card; and the side panel's width rule.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/conference/session_review_frame_notes_content.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"

namespace qel::app::session_review_frame_notes_test {
namespace {

using conference::SessionReviewAvailability;
using conference::SessionReviewNoteSummary;
using Content = SessionReviewFrameNotesContent;
using Section = FrameNotesSection;
using State = SessionReviewNotesPanelState;

// Builds a note with the fixed media time 3723456000 microseconds, which the panel shows as
// 01:02:03.456. Leaving out the author gives no name at all, while an empty string gives a name
// that is present but blank.
SessionReviewNoteSummary note(std::string id, std::string title, std::string body, std::int64_t drawings = 0,
                              std::optional<std::string> author = std::nullopt) {
  SessionReviewNoteSummary summary;
  summary.noteId = std::move(id);
  summary.frame.frameId = "F-" + summary.noteId;
  summary.frame.mediaTimeUs = "3723456000";
  summary.title = std::move(title);
  summary.body = std::move(body);
  summary.drawingCount = drawings;
  summary.createdByDisplayName = std::move(author);
  return summary;
}

// The plainest usable state: no notes, no held frame, no draft and no error.
State ready() {
  State state;
  state.availability = SessionReviewAvailability::ready;
  return state;
}

// Leaves canSaveNote at its default, so the editor appears with its save button disabled until a
// case allows saving.
State holding() {
  State state = ready();
  state.isHoldingSharedFrame = true;
  state.canDrawOnSharedFrame = true;
  return state;
}

// Repeats pieces, not bytes. A two-byte character repeated 8,001 times gives 16,002 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Each case owns its finished state, so later cases cannot be affected by it.
struct PanelCase {
  const char* name;
  State state;
  std::function<void(const Content&)> check;
};

// Makes the content once for each case and hands it to that case's check. The style applies to the
// whole table, which is why the square panel and the touch card have separate ones.
void runCases(const std::vector<PanelCase>& cases, SessionReviewPanelStyle style) {
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Content::make(c.state, style));
  }
}

TEST(SessionReviewFrameNotesContentTest, SquarePanelFollowsTheReview) {
  // This helper and the two after it take a state by value and return it changed, so they can be
  // nested to combine a draft, saved notes and a selection in one expression.
  const auto withNotes = [](State state, std::vector<SessionReviewNoteSummary> notes) {
    state.visibleNotes = std::move(notes);
    return state;
  };
  const auto selected = [](State state, const SessionReviewNoteSummary& chosen) {
    state.selectedNote = chosen;
    return state;
  };
  // Whether saving is allowed is given separately from the text, because the panel takes that
  // decision from the state and does not work it out from the draft.
  const auto draft = [](State state, std::string text, bool canSave = true) {
    state.noteDraft = std::move(text);
    state.canSaveNote = canSave;
    return state;
  };
  const SessionReviewNoteSummary first = note("n1", "Grade", "Warmer skin", 0, "Ana");
  // Exactly as many one-byte characters as the limit allows; anything appended goes over it.
  const std::string limit(kFrameNoteByteLimit, 'a');
  State attempt = ready();
  attempt.hasNoteAttempt = true;
  // Both a running command and an earlier attempt are set, so the title for saving has to win over
  // the one for retrying.
  State pending = draft(holding(), "Lift shadows", false);
  pending.isCommandPending = true;
  pending.hasNoteAttempt = true;
  State stale = draft(holding(), "old frame's note");
  stale.isNoteDraftStale = true;
  // The same stale draft with no held frame: the notice stays, but there is no frame to move the
  // draft to.
  State staleUnheld = draft(ready(), "old frame's note");
  staleUnheld.isNoteDraftStale = true;
  // An error that is set but empty is different from no error, and it must still produce its row.
  State emptyError = ready();
  emptyError.errorMessage = "";
  State unavailable = ready();
  unavailable.availability = SessionReviewAvailability::unavailable;

  // The editor shows for a held frame, any draft or an earlier attempt, and a draft of two blanks
  // counts. The byte limit is inclusive: 8,000 two-byte characters make 16,000 bytes and pass,
  // while 8,001 make 16,002 and bring the warning.
  const std::vector<PanelCase> cases = {
      {"one note", withNotes(ready(), {first}),
       [](const Content& content) {
         EXPECT_EQ(content.header.count, "1 saved note");
         EXPECT_EQ(content.header.subtitle, "Select a note to view its frame");
         EXPECT_FALSE(content.header.showsReturnToSession);
         EXPECT_EQ(content.sections, (std::vector{Section::header, Section::list}));
         EXPECT_FALSE(content.emptyListText);
       }},
      {"no notes", ready(),
       [](const Content& content) {
         // Zero takes the plural; only a count of one drops the "s".
         EXPECT_EQ(content.header.count, "0 saved notes");
         EXPECT_EQ(content.emptyListText, "No saved frame notes yet.");
         EXPECT_TRUE(content.rows.empty());
       }},
      {"unavailable room", unavailable,
       [](const Content& content) {
         EXPECT_EQ(content.header.subtitle, "Session review is unavailable in this room");
         EXPECT_EQ(content.emptyListText, "Frame notes are unavailable in this room.");
       }},
      {"held frame", holding(),
       [](const Content& content) {
         EXPECT_EQ(content.header.subtitle, "The room is paused on a shared frame");
         ASSERT_TRUE(content.editor);
         EXPECT_EQ(content.editor->label, "Note on the shared frame");
         EXPECT_EQ(content.editor->saveTitle, "Save note");
         EXPECT_EQ(content.editor->saveRowNote, "Saves the picture and drawings");
         EXPECT_TRUE(content.editor->enabled);
         // Nothing in this state allows saving, so the editor can be typed in while its button
         // stays disabled.
         EXPECT_FALSE(content.editor->saveEnabled);
         EXPECT_FALSE(content.editor->byteLimitWarning);
         EXPECT_FALSE(content.editor->staleNotice);
         EXPECT_EQ(content.sections, (std::vector{Section::header, Section::editor, Section::list}));
       }},
      {"a note selected while a frame is held", selected(withNotes(draft(holding(), "kept"), {first}), first),
       [](const Content& content) {
         // Selecting a note takes precedence over the held frame in the subtitle and hides the
         // editor, although the draft is kept in the state.
         EXPECT_EQ(content.header.subtitle, "Saved frame \u00B7 only you see it");
         EXPECT_TRUE(content.header.showsReturnToSession);
         EXPECT_FALSE(content.editor);
         ASSERT_TRUE(content.selectedNote);
         EXPECT_EQ(content.selectedNote->stillLabel, "01:02:03.456 \u00B7 SDR review still");
         EXPECT_EQ(content.selectedNote->title, "Grade");
         EXPECT_EQ(content.selectedNote->body, "Warmer skin");
         EXPECT_FALSE(content.selectedNote->author) << "the square section shows no author";
         // The square section leaves out a count of zero, where the touch card writes "0 strokes".
         EXPECT_FALSE(content.selectedNote->strokeCount);
         EXPECT_EQ(content.sections, (std::vector{Section::header, Section::selectedNote, Section::list}));
         ASSERT_EQ(content.rows.size(), 1U);
         EXPECT_TRUE(content.rows[0].selected);
       }},
      {"nothing held, no draft, no attempt", ready(), [](const Content& content) { EXPECT_FALSE(content.editor); }},
      {"a restored draft brings the editor back", draft(ready(), "  "),
       [](const Content& content) { EXPECT_TRUE(content.editor); }},
      {"a failed save brings the editor back", attempt,
       [](const Content& content) {
         // There is no held frame and no draft here; the earlier attempt alone brings the editor
         // back.
         ASSERT_TRUE(content.editor);
         EXPECT_EQ(content.editor->saveTitle, "Retry save");
       }},
      {"a pending command", pending,
       [](const Content& content) {
         ASSERT_TRUE(content.editor);
         EXPECT_EQ(content.editor->saveTitle, "Saving\u2026");
         EXPECT_FALSE(content.editor->enabled);
         EXPECT_FALSE(content.editor->saveEnabled);
       }},
      {"16,000 bytes and trailing blanks warn while saving stays allowed", draft(holding(), limit + "  \n"),
       [](const Content& content) {
         ASSERT_TRUE(content.editor);
         // The draft is the limit plus three bytes of blanks, so the count is taken before
         // trimming. The warning is only advice: the save button still follows the state's own
         // permission.
         EXPECT_EQ(content.editor->byteLimitWarning, "Shorten this note to 16,000 bytes or less.");
         EXPECT_FALSE(content.editor->warningBelowSaveRow);
         EXPECT_TRUE(content.editor->saveEnabled);
       }},
      {"exactly 16,000 bytes", draft(holding(), limit),
       [](const Content& content) { EXPECT_FALSE(content.editor->byteLimitWarning); }},
      {"8,001 two-byte characters are over", draft(holding(), repeated("\u00E9", 8001)),
       [](const Content& content) { EXPECT_TRUE(content.editor->byteLimitWarning); }},
      {"8,000 two-byte characters are not", draft(holding(), repeated("\u00E9", 8000)),
       [](const Content& content) { EXPECT_FALSE(content.editor->byteLimitWarning); }},
      {"a stale draft on a held frame", stale,
       [](const Content& content) {
         EXPECT_EQ(content.editor->staleNotice, "The shared frame changed. Your draft is still here.");
         EXPECT_TRUE(content.editor->offersUseDraft);
       }},
      {"a stale draft without a frame to move it to", staleUnheld,
       [](const Content& content) {
         // The draft is what keeps the editor visible here, since no frame is held.
         ASSERT_TRUE(content.editor);
         EXPECT_TRUE(content.editor->staleNotice);
         EXPECT_FALSE(content.editor->offersUseDraft);
       }},
      {"an empty error text still shows the row", emptyError,
       [](const Content& content) {
         ASSERT_TRUE(content.error);
         EXPECT_EQ(content.error->message, "");
         EXPECT_EQ(content.error->maxLines, 3);
         // The error row sits between the header and the list.
         EXPECT_EQ(content.sections, (std::vector{Section::header, Section::error, Section::list}));
       }},
  };
  runCases(cases, SessionReviewPanelStyle::square);
}

TEST(SessionReviewFrameNotesContentTest, SquareRowsShowCountsBodiesAndNamesAsStored) {
  // Taken from the filter's own list, so the test needs no blocked word written out and keeps
  // working if the list changes, provided it is not empty.
  const std::string word(conference::ObjectionableContentFilter::blockedWords().front());
  State state = ready();
  // The three notes cover the title rules: one with no title, one whose body repeats its title
  // once trimmed, and one whose body says something else. Their drawing counts of 0, 1 and 2 cover
  // no label, singular and plural.
  state.visibleNotes = {note("a", "", "One line", 0, ""), note("b", "Sky", "  Sky \n", 1, word),
                        note("c", "Hair", "  Too bright\nat the edge ", 2, "Ana")};
  // The untitled note is selected so that its row and its section can be compared: the row drops
  // the repeated body, the section keeps it.
  state.selectedNote = state.visibleNotes[0];
  const Content content = Content::make(state, SessionReviewPanelStyle::square);
  // The rows are indexed below, so the count has to be certain first.
  ASSERT_EQ(content.rows.size(), 3U);
  const FrameNotesRowContent& untitled = content.rows[0];
  EXPECT_EQ(untitled.noteId, "a");
  EXPECT_TRUE(untitled.selected);
  EXPECT_EQ(untitled.mediaTime, "01:02:03.456");
  EXPECT_FALSE(untitled.strokeCount);
  EXPECT_EQ(untitled.title, "One line");
  EXPECT_FALSE(untitled.body) << "the line that is its title is shown once";
  EXPECT_FALSE(untitled.author) << "an empty name shows nothing";
  // The square panel marks this row as selected only; the viewing mark belongs to the touch card.
  EXPECT_FALSE(untitled.viewingLocally);
  EXPECT_EQ(content.selectedNote->body, "One line") << "the section shows the body under the title";

  EXPECT_EQ(content.rows[1].strokeCount, "1 stroke");
  // "  Sky \n" trims to "Sky", the same as the title, so it is not repeated.
  EXPECT_FALSE(content.rows[1].body);
  EXPECT_EQ(content.rows[1].author, word) << "the square panel shows names as stored";
  EXPECT_FALSE(content.rows[1].selected);

  EXPECT_EQ(content.rows[2].strokeCount, "2 strokes");
  // Only the outer blanks are removed; the line break inside the body stays.
  EXPECT_EQ(content.rows[2].body, "Too bright\nat the edge");
  EXPECT_EQ(content.rows[2].author, "Ana");
}

// The touch card differs from the square panel in masking blocked names, in short counts and in
// where the warning goes. The cases reuse similar states so that those differences stand out.
TEST(SessionReviewFrameNotesContentTest, TouchCardMasksNamesAndCountsStrokes) {
  const std::string word(conference::ObjectionableContentFilter::blockedWords().front());
  const std::string masked = conference::ObjectionableContentFilter::mask(word);
  // If masking left the word unchanged, the author checks below would pass without proving
  // anything.
  ASSERT_NE(masked, word);
  // The blocked word is the author and the body is empty, so the section is expected to show a
  // masked name and no body.
  const SessionReviewNoteSummary bare = note("a", "Grade", "", 0, word);
  const SessionReviewNoteSummary one = note("b", "Sky", "Sky", 1, "Ana");

  State selectedBare = ready();
  selectedBare.visibleNotes = {bare, one};
  selectedBare.selectedNote = bare;
  selectedBare.errorMessage = "The service said no";
  // Copied from the first state, then given the other note and no error, so the two share the same
  // list.
  State selectedOne = selectedBare;
  selectedOne.selectedNote = one;
  selectedOne.errorMessage.reset();
  State over = holding();
  // One byte over the limit is enough for the warning.
  over.noteDraft = std::string(kFrameNoteByteLimit + 1, 'a');
  State unavailable = ready();
  unavailable.availability = SessionReviewAvailability::unavailable;

  const std::vector<PanelCase> cases = {
      {"a selected note without drawings", selectedBare,
       [&](const Content& content) {
         // The card's header shows the bare number, without the words of the square panel.
         EXPECT_EQ(content.header.count, "2");
         EXPECT_EQ(content.header.subtitle, "Saved frame \u00B7 Only you");
         ASSERT_TRUE(content.selectedNote);
         // The section states a count of zero, while the row for the same note, checked below,
         // leaves it out.
         EXPECT_EQ(content.selectedNote->strokeCount, "0 strokes");
         EXPECT_EQ(content.selectedNote->author, masked);
         EXPECT_FALSE(content.selectedNote->body);
         ASSERT_EQ(content.rows.size(), 2U);
         EXPECT_FALSE(content.rows[0].strokeCount);
         EXPECT_EQ(content.rows[0].author, masked);
         // The selected note's row carries the viewing mark on the touch card; the other row does
         // not.
         EXPECT_TRUE(content.rows[0].viewingLocally);
         EXPECT_EQ(content.rows[1].strokeCount, "1");
         EXPECT_FALSE(content.rows[1].viewingLocally);
         // An error gets two lines on the card, against three in the square panel.
         EXPECT_EQ(content.error->maxLines, 2);
         // With a note selected, its section comes before the error, and the list stays last.
         EXPECT_EQ(content.sections,
                   (std::vector{Section::header, Section::selectedNote, Section::error, Section::list}));
       }},
      {"a selected note with one drawing", selectedOne,
       [](const Content& content) { EXPECT_EQ(content.selectedNote->strokeCount, "1 stroke"); }},
      {"no notes", ready(),
       [](const Content& content) {
         EXPECT_EQ(content.header.count, "0");
         EXPECT_EQ(content.header.subtitle, "Select a saved note to view its frame.");
         EXPECT_EQ(content.emptyListText, "No saved frame notes yet.");
       }},
      {"unavailable room", unavailable,
       [](const Content& content) {
         EXPECT_EQ(content.header.subtitle, "Session review unavailable for this room");
         EXPECT_EQ(content.emptyListText, "Frame notes are unavailable in this room.");
       }},
      {"a draft over the limit on a held frame", over,
       [](const Content& content) {
         EXPECT_EQ(content.header.subtitle, "Room paused on a shared frame");
         ASSERT_TRUE(content.editor);
         EXPECT_EQ(content.editor->label, "Note on shared frame");
         EXPECT_EQ(content.editor->saveRowNote, "Includes the picture and drawings");
         EXPECT_TRUE(content.editor->byteLimitWarning);
         // The card places the warning under the save row; the square panel does not.
         EXPECT_TRUE(content.editor->warningBelowSaveRow);
       }},
  };
  runCases(cases, SessionReviewPanelStyle::touch);
}

// On touch the width is the container less 32, held between 240 and 332. A container of 300 gives
// 268; 271 would give 239 and is raised to 240; 400 would give 368 and is cut to 332. Without
// touch the width is 332 even in a container of 200.
TEST(SessionReviewPanelWidthTest, TouchFollowsTheContainerSquareIsFixed) {
  struct Case {
    bool touch;
    double container;
    double expected;
  };
  // The pairs around 272 and 364 mark where each bound takes over. Zero and NaN must both give the
  // lower bound; NaN needs care because it passes unchanged through an ordinary clamp.
  const std::vector<Case> cases = {
      {true, 200, 240}, {true, 271, 240}, {true, 272, 240}, {true, 300, 268},  {true, 364, 332},
      {true, 400, 332}, {true, 0, 240},   {true, NAN, 240}, {false, 200, 332}, {false, 1000, 332},
  };
  for (const Case& c : cases) {
    // An exact comparison is enough for these whole numbers, and it also fails if NaN comes back,
    // since NaN equals nothing.
    EXPECT_EQ(sessionReviewPanelWidth(c.touch, c.container), c.expected) << c.touch << " " << c.container;
  }
}

}  // namespace
}  // namespace qel::app::session_review_frame_notes_test
