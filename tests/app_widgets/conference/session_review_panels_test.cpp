// The frame-notes panels and the drawing editor on snapshots made here,
// their requests recorded: what each presentation shows of a state the
// service rarely produces on cue (pending commands, failed saves, stale
// drafts, long drafts, names the filter masks, errors), and the editor's
// toolbars.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/conference/frame_notes_parts.hpp"
#include "app/widgets/conference/session_review_drawing_editor_toolbar.hpp"
#include "app/widgets/conference/session_review_drawing_editor_view.hpp"
#include "app/widgets/conference/session_review_frame_notes_panel_view.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "app/widgets/conference/session_review_touch_frame_notes_panel_view.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app::session_review_panels_test {
namespace {

using conference::SessionReviewNoteSummary;

// The title is left unset, so a case that wants a row with both a title and a body has to add one.
// The media time is a string in microseconds: 3723456789 is 3723.456789 seconds, or 1 h 2 min
// 3.456789 s.
SessionReviewNoteSummary note(std::string id, std::string body, std::string author, std::int64_t strokes) {
  SessionReviewNoteSummary made;
  made.noteId = std::move(id);
  made.frame.frameId = "F-NOTE";
  made.frame.mediaTimeUs = "3723456789";
  made.body = std::move(body);
  made.createdByDisplayName = std::move(author);
  made.drawingCount = strokes;
  return made;
}

// A presenter's review holding a frame, nothing else going on.
SessionReviewViewState holding() {
  SessionReviewViewState state;
  state.availability = conference::SessionReviewAvailability::ready;
  state.isHoldingSharedFrame = true;
  // The held id and the presented frame's id must agree, as they would for a live shared frame. A
  // stroke committed on this state is expected to carry "F-HELD".
  state.heldFrameId = "F-HELD";
  conference::SessionReviewFrame frame;
  frame.frameId = "F-HELD";
  frame.mediaTimeUs = "1000000";
  frame.width = 1280;
  frame.height = 720;
  state.presentation = frame;
  state.canDrawOnSharedFrame = true;
  state.canControlPresentation = true;
  return state;
}

// Replaces the review by recorders: typed drafts go to edits with their edit number, strokes to
// commits, and the other requests to asked as short words. A case applies a state by hand, works
// the widgets and compares what was recorded, with no service or second thread involved.
class SessionReviewPanelsTest : public ui::test::UiTest {
 protected:
  SessionReviewPanelsTest() {
    intents.editNoteDraft = [this](std::string text, std::uint64_t edit) { edits.emplace_back(text, edit); };
    intents.saveNote = [this] { asked.push_back("save"); };
    intents.retrySave = [this] { asked.push_back("retry save"); };
    intents.useDraftOnThisFrame = [this] { asked.push_back("use draft"); };
    intents.retry = [this] { asked.push_back("refresh"); };
    intents.undoDrawing = [this] { asked.push_back("undo"); };
    intents.clearDrawings = [this] { asked.push_back("clear"); };
    intents.finishDrawing = [this] { asked.push_back("finish"); };
    intents.commitDrawing = [this](conference::SessionReviewStroke stroke) { commits.push_back(std::move(stroke)); };
  }

  // A panel in a host of `width`, shown.
  SessionReviewFrameNotesPanelView& panelIn(int width, bool touch, bool embedded = false) {
    auto& host = backdrop();
    host.setFixedSize(width, 600);
    // The property is only ever set here, not cleared. A case that goes from touch to square on
    // the same backdrop has to set it to false itself.
    if (touch) host.setProperty(SessionReviewTouchStyleKey::name, true);
    // Qt installs a layout only on a widget that has none. A case that calls panelIn a second time
    // must first delete the old panel and the backdrop's layout.
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(0, 0, 0, 0);
    auto* panel = new SessionReviewFrameNotesPanelView(intents, ui::Binding<bool>::to(presented), embedded, &host);
    column->addWidget(panel);
    panel->show();
    host.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    QCoreApplication::processEvents();
    return *panel;
  }

  SessionReviewIntents intents;
  std::vector<std::pair<std::string, std::uint64_t>> edits;
  std::vector<std::string> asked;
  std::vector<conference::SessionReviewStroke> commits;
  bool presented = true;
};

TEST_F(SessionReviewPanelsTest, TheSquareEditorFollowsPendingFailedStaleAndLongDrafts) {
  auto& view = panelIn(340, false, true);
  auto& panel = view.panel();
  // Each case changes a fresh holding() state and lists what the panel must show. The last field
  // is the requests that the clicks must cause, joined by commas, and empty when none may get
  // through.
  struct Case {
    const char* name;
    std::function<void(SessionReviewViewState&)> change;
    const char* saveTitle;
    bool saveEnabled;
    bool editorEnabled;
    bool stale;
    bool useDraft;
    bool warning;
    const char* asks;
  };
  const std::vector<Case> cases = {
      {"ready", [](auto& s) { s.canSaveNote = true; }, "Save note", true, true, false, false, false, "save"},
      {"pending",
       [](auto& s) {
         // While a command runs the editor is disabled too, so the draft cannot change under a
         // save that is on its way.
         s.isCommandPending = true;
         s.noteDraft = "a";
       },
       "Saving\u2026", false, false, false, false, false, ""},
      {"failed save",
       [](auto& s) {
         // An attempt that did not go through changes both the button's title and its request: the
         // same click now asks for "retry save" instead of "save".
         s.hasNoteAttempt = true;
         s.canSaveNote = true;
       },
       "Retry save", true, true, false, false, false, "retry save"},
      {"stale, may draw",
       [](auto& s) {
         // A stale draft stays editable but cannot be saved as it is. The click on the save button
         // asks for nothing, and the only way on is the button that moves the draft to this frame.
         s.noteDraft = "old";
         s.isNoteDraftStale = true;
       },
       "Save note", false, true, true, true, false, "use draft"},
      {"stale, nothing held",
       [](auto& s) {
         // With no frame to draw on there is nowhere to move the draft, so the notice stays and
         // its button goes.
         s.isHoldingSharedFrame = false;
         s.canDrawOnSharedFrame = false;
         s.noteDraft = "old";
         s.isNoteDraftStale = true;
       },
       "Save note", false, true, true, false, false, ""},
      {"16,000 bytes and a blank",
       [](auto& s) {
         // With the blank the draft is 16,001 bytes and the warning is up, yet saving stays
         // possible: the button follows canSaveNote, not the warning.
         s.noteDraft = std::string(16000, 'a') + " ";
         s.canSaveNote = true;
       },
       "Save note", true, true, false, false, true, "save"},
      {"8,001 two-byte characters",
       [](auto& s) {
         // Each of these characters takes two bytes in UTF-8, so 8,001 of them make 16,002 bytes.
         // The warning shows that bytes are counted and not characters.
         for (int i = 0; i < 8001; ++i) s.noteDraft += "\u00E9";
       },
       "Save note", false, true, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReviewViewState state = holding();
    c.change(state);
    view.apply(state);
    // Cleared before the clicks, so that the comparison at the end sees only this case's requests.
    asked.clear();
    ASSERT_TRUE(panel.editorSection().isVisible());
    EXPECT_EQ(panel.saveButton().text().toStdString(), c.saveTitle);
    EXPECT_EQ(panel.saveButton().isEnabled(), c.saveEnabled);
    EXPECT_EQ(panel.draftEditor().isEnabled(), c.editorEnabled);
    EXPECT_EQ(panel.staleNotice().isVisible(), c.stale);
    EXPECT_EQ(panel.useDraftButton().isVisible(), c.useDraft);
    EXPECT_EQ(panel.byteLimitWarning().isVisible(), c.warning);
    // Setting the draft from the snapshot is not an edit of the user's.
    EXPECT_TRUE(edits.empty());
    // Clicked in every case, even when disabled, as the empty expectation then proves that a
    // disabled button asks for nothing.
    QTest::mouseClick(&panel.saveButton(), Qt::LeftButton);
    if (c.useDraft) QTest::mouseClick(&panel.useDraftButton(), Qt::LeftButton);
    std::string all;
    for (const auto& each : asked) all += (all.empty() ? "" : ",") + each;
    EXPECT_EQ(all, c.asks);
  }
}

TEST_F(SessionReviewPanelsTest, TheDraftShowsOnlyValuesThatIncludeTheLatestEdit) {
  auto& view = panelIn(340, false, true);
  auto& editor = view.panel().draftEditor();
  QTest::keyClicks(&editor, "ab");
  ASSERT_EQ(edits.size(), 2U);
  // Every keystroke is an edit with the whole text and the next number: "a" with 1, then "ab" with
  // 2. The review returns the number of the latest edit it has taken in, and the panel uses that
  // to tell old values from new ones.
  EXPECT_EQ(edits[1], (std::pair<std::string, std::uint64_t>{"ab", 2}));
  SessionReviewViewState state = holding();
  // A value that left before the second keystroke does not undo it.
  state.noteDraft = "a";
  // 1 is behind the panel's own 2, so the value is passed over. Showing it would take away the "b"
  // that has just been typed.
  state.noteDraftEdit = 1;
  view.apply(state);
  EXPECT_EQ(editor.toPlainText(), "ab");
  // The review's own change after it (a saved note emptied) is shown.
  state.noteDraft = "";
  // 2 is the latest edit, so this value already takes it into account and replaces the text, even
  // with nothing. The count of edits below stays at 2, because a text set by the panel is not
  // reported as typing.
  state.noteDraftEdit = 2;
  view.apply(state);
  EXPECT_EQ(editor.toPlainText(), "");
  EXPECT_EQ(edits.size(), 2U);
}

TEST_F(SessionReviewPanelsTest, OthersTextsArePlainAndTheTouchCardMasksNames) {
  // The word is taken from the filter's own list, so the test need not spell one out and still
  // holds if the list changes.
  const std::string blocked(conference::ObjectionableContentFilter::blockedWords()[0]);
  const std::string masked = conference::ObjectionableContentFilter::mask(blocked);
  SessionReviewViewState state = holding();
  state.errorMessage = "<a href='x'>Fail</a>\nsecond\nthird";
  state.visibleNotes = {note("N1", "<i>body</i>", blocked, 0), note("N2", "Two", "Bo", 2)};
  // With a title the row shows the body on a line of its own, which the square panel's check below
  // relies on. The selected note is copied afterwards so that it has the title too.
  state.visibleNotes[0].title = "Sky";
  state.selectedNote = state.visibleNotes[0];
  state.noteDraft = std::string(16001, 'a');

  auto& view = panelIn(400, true);
  view.apply(state);
  ASSERT_TRUE(view.isTouch());
  auto& card = static_cast<SessionReviewTouchFrameNotesPanelView&>(view.panel());
  // The touch width rule in a 400-wide container, at most 420 high.
  EXPECT_EQ(card.width(), 332);
  EXPECT_LE(card.height(), SessionReviewTouchFrameNotesPanelView::kMaximumHeight);
  EXPECT_EQ(card.errorLabel().textFormat(), Qt::PlainText);
  EXPECT_EQ(card.errorLabel().text().toStdString(), *state.errorMessage);
  // The text is kept whole, all three lines of it, and only the label's height is limited: two
  // lines on the card, at least three on the square panel.
  EXPECT_LE(card.errorLabel().maximumHeight(), 2 * QFontMetrics(card.errorLabel().font()).lineSpacing());
  EXPECT_EQ(card.selectedAuthorLabel()->text().toStdString(), masked);
  EXPECT_EQ(card.selectedStrokeLabel()->text(), "0 strokes");
  ASSERT_EQ(card.rows().size(), 2U);
  EXPECT_EQ(card.rows()[0]->authorLabel()->text().toStdString(), masked);
  // A row leaves out a count of zero and shows others as a bare number, unlike the selected note's
  // "0 strokes".
  EXPECT_FALSE(card.rows()[0]->strokeLabel());
  EXPECT_EQ(card.rows()[1]->strokeLabel()->text(), "2");
  // Qt's default text format guesses whether a text is markup, so a note or a name with tags in it
  // would be rendered. Sweeping every label also catches one added later without the plain format.
  for (QLabel* label : card.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

  // The square panel shows the same name as stored, and three error lines.
  backdrop().setProperty(SessionReviewTouchStyleKey::name, false);
  view.apply(state);
  ASSERT_FALSE(view.isTouch());
  QCoreApplication::processEvents();  // the card goes once the loop is back
  auto& square = view.panel();
  EXPECT_EQ(square.rows()[0]->authorLabel()->text().toStdString(), blocked);
  EXPECT_EQ(square.rows()[0]->bodyLabel()->text(), "<i>body</i>");
  EXPECT_GE(square.errorLabel().maximumHeight(), 3 * QFontMetrics(square.errorLabel().font()).lineSpacing());
  for (QLabel* label : square.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

  // An empty message still shows the row and "Refresh".
  state.errorMessage = "";
  view.apply(state);
  EXPECT_TRUE(square.errorRow().isVisible());
  QTest::mouseClick(&square.refreshButton(), Qt::LeftButton);
  EXPECT_EQ(asked, std::vector<std::string>{"refresh"});
}

TEST_F(SessionReviewPanelsTest, TheTouchCardFollowsItsContainer) {
  SessionReviewViewState state = holding();
  state.availability = conference::SessionReviewAvailability::unavailable;
  state.isHoldingSharedFrame = false;
  // The pairs fit the container's width less 32, held between 240 and 332: 300 gives 268, 200
  // would give 168 and is raised to 240, and 400 would give 368 and is lowered to 332.
  for (const auto& [container, expected] : std::vector<std::pair<int, int>>{{200, 240}, {300, 268}, {400, 332}}) {
    auto& view = panelIn(container, true);
    view.apply(state);
    QCoreApplication::processEvents();
    auto& card = static_cast<SessionReviewTouchFrameNotesPanelView&>(view.panel());
    EXPECT_EQ(card.width(), expected) << container;
    EXPECT_EQ(card.countBadge().text(), "0");
    EXPECT_TRUE(card.emptyList().isVisible());
    EXPECT_EQ(card.emptyListLabel().text(), "Frame notes are unavailable in this room.");
    EXPECT_FALSE(card.listScroller().isVisible());
    QTest::mouseClick(&card.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(presented);
    // The close button has written false through the binding. It is put back so that the next
    // width starts with a presented panel and its click is seen again.
    presented = true;
    // The panel and then the layout are removed, which leaves the backdrop free for the layout
    // that the next panelIn brings.
    delete &view;
    delete backdrop().layout();
  }
}

TEST_F(SessionReviewPanelsTest, TheToolbarsOfferWhatTheReviewAllows) {
  auto& host = backdrop();
  host.setFixedSize(800, 450);
  for (bool touch : {false, true}) {
    SCOPED_TRACE(touch ? "touch" : "square");
    host.setProperty(SessionReviewTouchStyleKey::name, touch);
    auto* editor = new SessionReviewDrawingEditorView(intents, 16.0 / 9.0, false, &host);
    editor->setGeometry(host.rect());
    editor->show();
    host.show();
    SessionReviewViewState state = holding();
    state.canControlPresentation = false;
    editor->apply(state, 16.0 / 9.0);
    ASSERT_EQ(editor->isTouch(), touch);
    auto& toolbar = editor->toolbar();
    EXPECT_TRUE(toolbar.undoButton().isVisible());
    EXPECT_FALSE(toolbar.clearButton().isVisible());
    EXPECT_TRUE(toolbar.isEnabled());
    // The toolbar sits at the bottom centre, 12 up.
    EXPECT_EQ(toolbar.geometry().bottom() + 1, host.height() - 12);
    EXPECT_NEAR(toolbar.geometry().center().x(), host.width() / 2, 1);

    // Being in control shows the clear button and the pending command disables the whole toolbar.
    // The two are set together to show that they do not depend on each other.
    state.isCommandPending = true;
    state.canControlPresentation = true;
    editor->apply(state, 16.0 / 9.0);
    EXPECT_TRUE(toolbar.clearButton().isVisible());
    EXPECT_FALSE(toolbar.isEnabled());
    // No point is taken while a command is pending.
    QTest::mousePress(&editor->captureLayer(), Qt::LeftButton, {}, QPoint(400, 225));
    EXPECT_FALSE(editor->state().currentStroke());
    QTest::mouseRelease(&editor->captureLayer(), Qt::LeftButton, {}, QPoint(400, 225));

    // One click is one point, committed; then finishing leaves.
    state.isCommandPending = false;
    editor->apply(state, 16.0 / 9.0);
    QTest::mouseClick(&editor->captureLayer(), Qt::LeftButton, {}, QPoint(400, 225));
    ASSERT_EQ(commits.size(), 1U);
    EXPECT_EQ(commits.back().points.size(), 1U);
    EXPECT_EQ(commits.back().frameId, "F-HELD");
    // Emptied for the second round, which again expects exactly one commit.
    commits.clear();
    if (touch) {
      auto& bar = static_cast<SessionReviewTouchDrawingToolbar&>(toolbar);
      EXPECT_EQ(bar.toolMenu().accessibleName(), "Drawing tool");
      EXPECT_EQ(bar.swatches().front()->accessibleName(), "Red");
      EXPECT_EQ(bar.swatches().front()->width(), 44);
    } else {
      auto& bar = static_cast<SessionReviewSquareDrawingToolbar&>(toolbar);
      EXPECT_EQ(bar.toolPicker().width(), 110);
      EXPECT_EQ(bar.widthPicker().width(), 100);
      EXPECT_EQ(bar.swatches().back()->accessibleName(), "Drawing colour #FFFFFF");
      EXPECT_EQ(toolbar.finishButton().toolTip(), "Finish drawing");
    }
    asked.clear();
    QTest::mouseClick(&toolbar.finishButton(), Qt::LeftButton);
    EXPECT_EQ(asked, std::vector<std::string>{"finish"});
    // The editor is deleted before the style changes, so that the touch round builds its own and
    // the backdrop never has two capture layers over each other.
    delete editor;
  }
}

}  // namespace
}  // namespace qel::app::session_review_panels_test
