/*
 * Builds the square look of the frame-notes panel as one column of sections: header, error row,
 * opened note, editor and list. The constructor runs the make functions in that order, and they
 * leave their widgets in pointers that mostly belong to the base class. The base class therefore
 * has its parts before connectParts() runs, and the snapshots passed to apply() are handled there,
 * not here. The embedded flag decides where the column sits, whether a title row and frame
 * surround it, and whether the list gets its own scroll area.
 */
#include "app/widgets/conference/session_review_square_frame_notes_panel_view.hpp"

#include <QtGui/QPainter>
#include <algorithm>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/conference/session_review_style.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::app {

namespace {
namespace square_frame_notes {

using ui::FontWeight;

// Opacities of white for main text, secondary text and the border. The style sheets below cannot
// use them and repeat them as alpha out of 255: 0.92 gives 235, 0.55 gives 140 and 0.18 gives 46.
// Change both together.
constexpr double kBase = 0.92;
constexpr double kSecondary = 0.55;
constexpr double kHairline = 0.18;

// The length is passed along because a string_view need not end in a null character.
QString fixed(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QVBoxLayout* column(QWidget& widget, int spacing) {
  auto* layout = new QVBoxLayout(&widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace square_frame_notes
}  // namespace

using namespace square_frame_notes;

SessionReviewSquareFrameNotesPanelView::SessionReviewSquareFrameNotesPanelView(SessionReviewIntents intents,
                                                                               ui::Binding<bool> isPresented,
                                                                               bool embedded, QWidget* parent)
    : SessionReviewFrameNotesPanelBase(std::move(intents), std::move(isPresented), SessionReviewPanelStyle::square,
                                       parent),
      embedded_(embedded) {
  setObjectName("player.frame-notes-panel.square");
  setFrameNotesTextColour(*this, reviewWhite(kBase));

  // A widget holds one layout. Embedded, the sections take this widget's own; standalone, that one
  // goes to the outer layout with the title row, so the sections need a container.
  auto* sections = embedded ? this : new QWidget;
  auto* stack = column(*sections, 24);
  stack->addWidget(makeHeader());
  stack->addWidget(makeErrorRow());
  stack->addWidget(makeSelectedSection());
  stack->addWidget(makeEditor());
  // Standalone, the list takes the height the other sections leave and scrolls inside it.
  // Embedded, it keeps its natural height and the stretch after it takes the slack, which holds
  // the sections at the top.
  stack->addWidget(makeList(), embedded ? 0 : 1);
  if (embedded) {
    stack->addStretch(1);
  } else {
    // With 20 of padding on both sides, 332 leaves 292 for the sections.
    setFixedWidth(kWidth);
    setMaximumHeight(kMaximumHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(20);
    auto* titleRow = new QHBoxLayout;
    auto* title = frameNotesLabel(ui::systemFont(17), reviewWhite(kBase));
    title->setText(fixed(kFrameNotesPanelTitle));
    titleRow->addWidget(title, 1, Qt::AlignBaseline);
    auto* done = new QPushButton(fixed(kFrameNotesDoneTitle));
    done->setFlat(true);
    done->setFont(ui::toQFont(ui::systemFont(12)));
    done->setCursor(Qt::PointingHandCursor);
    done->setStyleSheet("QPushButton { color: rgba(255, 255, 255, 140); border: none; padding: 0; }");
    titleRow->addWidget(done, 0, Qt::AlignBaseline);
    // Set in this branch alone: the embedded panel has no close button of its own.
    close_ = done;
    outer->addLayout(titleRow);
    outer->addWidget(sections, 1);
  }
  // Comes last, when the make functions have set the pointers to the parts.
  connectParts();
}

QWidget* SessionReviewSquareFrameNotesPanelView::makeHeader() {
  auto* header = new QWidget;
  auto* layout = column(*header, 6);
  count_ = frameNotesLabel(ui::monospacedFont(12), reviewWhite(kBase));
  count_->setObjectName("frame-notes.count");
  layout->addWidget(count_);
  subtitle_ = frameNotesLabel(ui::systemFont(12), reviewWhite(kSecondary), true);
  layout->addWidget(subtitle_);
  // 6 more above the button than the header's own spacing.
  returnHolder_ = new QWidget;
  // The extra space belongs to the holder, so hiding the holder removes it with the button. Hiding
  // the button alone would leave a gap of 6.
  auto* holder = column(*returnHolder_, 0);
  holder->setContentsMargins(0, 6, 0, 0);
  return_ = new FrameNotesTextButton(fixed(kFrameNotesReturnTitle), true);
  holder->addWidget(return_, 0, Qt::AlignLeft);
  layout->addWidget(returnHolder_);
  return header;
}

QWidget* SessionReviewSquareFrameNotesPanelView::makeErrorRow() {
  errorRow_ = new QWidget;
  auto* row = new QHBoxLayout(errorRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  errorLabel_ = frameNotesLabel(ui::systemFont(12), reviewWhite(kBase), true);
  // The mark sits level with the first line's letters.
  auto* mark = new QWidget;
  auto* markColumn = column(*mark, 0);
  const QFontMetrics metrics(errorLabel_->font());
  // The baseline lies one ascent below the label's top, so a mark 6 high ends on it when it starts
  // at ascent minus 6. An ascent of 12 gives a top margin of 6; one below 6 gives 0, not a
  // negative margin.
  markColumn->setContentsMargins(0, std::max(0, metrics.ascent() - 6), 0, 0);
  markColumn->addWidget(frameNotesMark(6, reviewAmber(), false));
  row->addWidget(mark, 0, Qt::AlignTop);
  row->addWidget(errorLabel_, 1, Qt::AlignTop);
  row->addSpacing(8);
  refresh_ = new FrameNotesTextButton(fixed(kFrameNotesRefreshTitle), false);
  row->addWidget(refresh_, 0, Qt::AlignTop);
  return errorRow_;
}

QWidget* SessionReviewSquareFrameNotesPanelView::makeSelectedSection() {
  selected_ = new QWidget;
  auto* layout = column(*selected_, 6);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  top->addWidget(frameNotesMark(6, reviewAmber(), false), 0, Qt::AlignVCenter);
  auto* only = frameNotesLabel(ui::systemFont(12), reviewWhite(kBase));
  only->setText(fixed(kFrameNotesOnlyYouTitle));
  // The still label gives way first.
  only->setMinimumWidth(only->sizeHint().width());
  top->addWidget(only);
  top->addStretch(1);
  selectedStill_ = frameNotesLabel(ui::monospacedFont(11), reviewWhite(kSecondary));
  top->addWidget(selectedStill_);
  layout->addLayout(top);
  selectedTitle_ = frameNotesLabel(ui::systemFont(14), reviewWhite(kBase), true);
  layout->addWidget(selectedTitle_);
  selectedBody_ = frameNotesLabel(ui::systemFont(12), reviewWhite(kSecondary), true);
  layout->addWidget(selectedBody_);
  return selected_;
}

QWidget* SessionReviewSquareFrameNotesPanelView::makeEditor() {
  editorSection_ = new QWidget;
  auto* layout = column(*editorSection_, 10);
  editorLabel_ = frameNotesLabel(ui::systemFont(12), reviewWhite(kSecondary));
  layout->addWidget(editorLabel_);
  draft_ = new FrameNoteDraftEditor(intents_.editNoteDraft);
  draft_->setFont(ui::toQFont(ui::systemFont(13)));
  // The border of 1 and padding of 8 at top and bottom take 18 of the 84, leaving 66 for the text
  // before it scrolls.
  draft_->setFixedHeight(kEditorHeight);
  draft_->setFrameShape(QFrame::NoFrame);
  draft_->setStyleSheet(
      "QPlainTextEdit { background: rgba(255, 255, 255, 10); border: 1px solid rgba(255, 255, 255, 46);"
      " padding: 8px; color: rgba(255, 255, 255, 235); }");
  layout->addWidget(draft_);
  stale_ = frameNotesLabel(ui::systemFont(12), reviewAmber(), true);
  layout->addWidget(stale_);
  useDraft_ = new FrameNotesTextButton(fixed(kFrameNotesUseDraftTitle), false);
  layout->addWidget(useDraft_, 0, Qt::AlignLeft);
  warning_ = frameNotesLabel(ui::systemFont(12), reviewAmber(), true);
  layout->addWidget(warning_);
  auto* saveRow = new QHBoxLayout;
  saveNote_ = frameNotesLabel(ui::systemFont(11), reviewWhite(kSecondary));
  saveRow->addWidget(saveNote_, 1);
  save_ = new FrameNotesTextButton({}, true);
  save_->setObjectName("frame-notes.save");
  saveRow->addWidget(save_);
  layout->addLayout(saveRow);
  return editorSection_;
}

QWidget* SessionReviewSquareFrameNotesPanelView::makeList() {
  auto* list = new QWidget;
  auto* layout = column(*list, 0);
  empty_ = frameNotesLabel(ui::systemFont(12), reviewWhite(kSecondary), true);
  // Both pointers name the same label, since the empty state here is plain text. The cast holds as
  // long as empty_ is made by frameNotesLabel.
  emptyLabel_ = static_cast<QLabel*>(empty_);
  layout->addWidget(empty_);
  auto* rows = new QWidget;
  rowsColumn_ = column(*rows, 4);
  // The scroll area stretches this widget to its viewport; without the alignment a few rows would
  // spread over the whole height.
  rowsColumn_->setAlignment(Qt::AlignTop);
  // The inspector column already scrolls, so no second scroll area is nested in it. scroller_
  // stays null and listScroller() returns null.
  if (embedded_) {
    layout->addWidget(rows);
    return list;
  }
  scroller_ = new QScrollArea;
  scroller_->setWidgetResizable(true);
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the panel's own dark fill show behind the rows in place of the palette's background.
  scroller_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  scroller_->setWidget(rows);
  layout->addWidget(scroller_, 1);
  rowsArea_ = scroller_;
  return list;
}

void SessionReviewSquareFrameNotesPanelView::paintEvent(QPaintEvent*) {
  if (embedded_) return;
  QPainter painter(this);
  painter.fillRect(rect(), reviewBlack(0.94));
  painter.setPen(QPen(reviewWhite(kHairline), 1));
  // The half-pixel inset centres the line on the edge pixels: at width 332 it runs from 0.5 to
  // 331.5, so its full thickness stays inside the widget.
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace qel::app
