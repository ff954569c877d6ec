/*
 * Supplies the labels, boxes, buttons, note editor and rows of the frame notes panel, and the base
 * class that keeps them in step with the review. The base creates none of its fixed parts here:
 * they have to be set before connectParts(), which wires the clicks and hides the optional
 * sections, and apply() comes after that. apply() turns the review state into content_, copies it
 * into the parts and rebuilds the rows if they differ. Clicks go out as intents; closing writes
 * the isPresented binding.
 */
#include "app/widgets/conference/frame_notes_parts.hpp"

#include <QtGui/QPainter>
#include <QtGui/QTextCursor>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/conference/review_mark.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {
namespace frame_notes_parts {

using ui::FontWeight;

QString qText(const std::string& text) { return QString::fromStdString(text); }

// The touch row's "SDR review still" tag: a small filled rounded box.
QLabel* stillTag() {
  // The text colour comes from the palette through frameNotesLabel(); the style sheet adds just
  // the box and its padding.
  auto* tag = frameNotesLabel(ui::systemFont(9, FontWeight::semibold), reviewWhite(0.72));
  tag->setText(qText(std::string(kFrameNotesStillTag)));
  tag->setStyleSheet("QLabel { background: rgba(255, 255, 255, 26); border-radius: 3px; padding: 1px 5px; }");
  return tag;
}

QLabel* symbolLabel(const char* symbol, int side, const QColor& tint) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  // Symbols sit inside row buttons; letting the mouse through leaves the click to the row.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setPixmap(QPixmap::fromImage(ui::SymbolImage::render(symbol, QSize(side, side), tint)));
  return label;
}

}  // namespace frame_notes_parts
}  // namespace

using namespace frame_notes_parts;

// ---- Labels -------------------------------------------------------------------

void setFrameNotesTextColour(QWidget& widget, const QColor& colour) {
  // Starts from the widget's own palette so the other roles are kept. Three roles are set because
  // labels, buttons and text fields take their text colour from different ones.
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  palette.setColor(QPalette::Text, colour);
  widget.setPalette(palette);
}

// Returns a label without a parent; the layout it is added to gives it one. The font is set here,
// so limitLines() can be called on the result straight away.
QLabel* frameNotesLabel(const ui::KitFont& font, const QColor& colour, bool wraps) {
  auto* label = new QLabel;
  // Notes and names are shown literally: markup typed into them is not interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setOpenExternalLinks(false);
  label->setFont(ui::toQFont(font));
  // Keeps the label from taking clicks meant for the button it lies on.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setWordWrap(wraps);
  // A one-line text takes its width when there is room and is cut when
  // there is not, rather than pushing its row wider.
  if (!wraps) label->setMinimumWidth(1);
  setFrameNotesTextColour(*label, colour);
  return label;
}

QWidget* frameNotesMark(int side, const QColor& colour, bool round) { return new ReviewMark(side, round, colour); }

FrameNotesBox::FrameNotesBox(QColor fill, QColor border, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)), border_(std::move(border)) {}

void FrameNotesBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), fill_);
  // A fully transparent border colour means a box without a border.
  if (border_.alpha() == 0) return;
  painter.setPen(QPen(border_, 1));
  // Inset by half a point so that the one-wide line falls inside the widget.
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// Caps the height at whole lines: with a line spacing of 16, two lines give 32, and further text
// is cut off. The font is measured at the time of the call, so it must be set before and a later
// change is not followed.
void limitLines(QLabel& label, int lines) { label.setMaximumHeight(QFontMetrics(label.font()).lineSpacing() * lines); }

// ---- The text button ----------------------------------------------------------

QSize FrameNotesTextButtonStyle::size(const QFontMetrics& metrics, const QString& title) const {
  // paint() takes the same paddings off again, so a button of this size has exactly the title's
  // width left for its text.
  return {metrics.horizontalAdvance(title) + 2 * kHorizontalPadding, metrics.height() + 2 * kVerticalPadding};
}

void FrameNotesTextButtonStyle::paint(QPainter& painter, const QRect& rect, const QString& title, bool enabled,
                                      bool pressed) const {
  painter.save();
  painter.setOpacity(enabled ? 1 : kDisabledOpacity);
  // Pressed wins over emphasised; a plain button at rest has no fill at all, just its border.
  const double fill = pressed ? 0.12 : (emphasised ? 0.06 : 0);
  if (fill > 0) painter.fillRect(rect, reviewWhite(fill));
  painter.setPen(QPen(reviewWhite(emphasised ? 0.40 : 0.20), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(reviewWhite(emphasised ? 0.95 : 0.70));
  painter.drawText(rect.adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding),
                   Qt::AlignCenter | Qt::TextSingleLine, title);
  painter.restore();
}

FrameNotesTextButton::FrameNotesTextButton(const QString& title, bool emphasised, QWidget* parent)
    : QAbstractButton(parent), style_{.emphasised = emphasised} {
  setText(title);
  setFont(ui::toQFont(ui::systemFont(FrameNotesTextButtonStyle::kPointSize)));
  setCursor(Qt::PointingHandCursor);
  // Fixed in both directions: the button keeps to its size hint and does not stretch with the row.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Measured from the current title and font, so a new title such as the save button's changes the
// wanted size.
QSize FrameNotesTextButton::sizeHint() const { return style_.size(QFontMetrics(font()), text()); }

void FrameNotesTextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  style_.paint(painter, rect(), text(), isEnabled(), isDown());
}

// ---- The note editor ----------------------------------------------------------

FrameNoteDraftEditor::FrameNoteDraftEditor(Edit edit, QWidget* parent)
    : QPlainTextEdit(parent), edit_(std::move(edit)) {
  setAccessibleName(QString::fromUtf8(kFrameNotesEditorAccessibleName.data(),
                                      static_cast<qsizetype>(kFrameNotesEditorAccessibleName.size())));
  // Tab moves on to the next control instead of putting a tab character into the note.
  setTabChangesFocus(true);
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    // A draft set from the review is not an edit of the user's.
    if (applying_) return;
    // Each edit by the user takes a new number from the gate, and the number travels with the
    // text. apply() later gets a draft with such a number and lets the gate judge it.
    const std::uint64_t number = gate_.nextEdit();
    if (edit_) edit_(toPlainText().toStdString(), number);
  });
}

// The gate decides from the draft, its edit number and the text now in the field. If it refuses,
// the field is left alone, cursor included, so an arriving state does not disturb typing.
void FrameNoteDraftEditor::apply(const std::string& draft, std::uint64_t edit) {
  if (!gate_.accepts({draft, edit}, toPlainText().toStdString())) return;
  // setPlainText() emits textChanged before it returns. Without the flag, the handler would number
  // the draft and report it as the user's edit.
  applying_ = true;
  setPlainText(qText(draft));
  // Replacing the text puts the cursor at the start; this lets typing go on after the last
  // character.
  moveCursor(QTextCursor::End);
  applying_ = false;
}

// ---- Rows ---------------------------------------------------------------------

FrameNotesRowButton::FrameNotesRowButton(const FrameNotesRowContent& row, SessionReviewPanelStyle style,
                                         QWidget* parent)
    : QAbstractButton(parent), row_(row), style_(style) {
  // The parts are built once, from the content and the style, and not updated later: when the rows
  // change, applyRows() makes new buttons.
  const bool touch = style == SessionReviewPanelStyle::touch;
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(qText(row.title));
  // The square row carries the selected trait; the touch row adds none.
  setCheckable(!touch);
  // The selection is set once here; the colours further down use row.selected and not the checked
  // state.
  setChecked(!touch && row.selected);

  auto* column = new QVBoxLayout(this);
  column->setSpacing(touch ? 5 : 4);
  // The square row leaves 12 on the left, clear of the marker bar that paintEvent() draws there,
  // and nothing on the right.
  column->setContentsMargins(touch ? QMargins(10, 8, 10, 8) : QMargins(12, 10, 0, 10));
  auto* top = new QHBoxLayout;
  top->setSpacing(touch ? 6 : 10);
  column->addLayout(top);
  const QColor selectedTime = reviewAmber();
  if (touch) {
    mediaTime_ =
        frameNotesLabel(ui::monospacedFont(11, FontWeight::semibold), row.selected ? selectedTime : QColor(Qt::white));
    top->addWidget(mediaTime_);
    top->addWidget(stillTag());
  } else {
    mediaTime_ = frameNotesLabel(ui::monospacedFont(12), row.selected ? selectedTime : reviewWhite(0.92));
    top->addWidget(mediaTime_);
    auto* still = frameNotesLabel(ui::monospacedFont(10), reviewWhite(0.55));
    still->setText(qText(std::string(kFrameNotesStillTag)));
    top->addWidget(still);
  }
  mediaTime_->setText(qText(row.mediaTime));
  // The time keeps its full width in a narrow panel; the stretch after it pushes the stroke count
  // to the far end.
  mediaTime_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  top->addStretch(1);
  if (row.strokeCount) {
    if (touch) {
      top->addWidget(symbolLabel("pencil.tip", 9, reviewWhite(0.68)));
      // The layout's spacing is 6 here, so this adds 3 - 6 = -3 and brings the count to 3 from its
      // pencil.
      top->addSpacing(3 - top->spacing());
      strokes_ = frameNotesLabel(ui::monospacedFont(10, FontWeight::medium), reviewWhite(0.68));
    } else {
      strokes_ = frameNotesLabel(ui::monospacedFont(11), reviewWhite(0.55));
    }
    strokes_->setText(qText(*row.strokeCount));
    strokes_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    top->addWidget(strokes_);
  }

  title_ = touch ? frameNotesLabel(ui::systemFont(12, FontWeight::semibold), Qt::white)
                 : frameNotesLabel(ui::systemFont(13), reviewWhite(0.92));
  title_->setText(qText(row.title));
  column->addWidget(title_);
  if (row.body) {
    body_ = frameNotesLabel(ui::systemFont(touch ? 11 : 12), reviewWhite(touch ? 0.72 : 0.55), true);
    body_->setText(qText(*row.body));
    // At most two lines of the note's text; the row's height is fixed to its size hint, so long
    // notes do not stretch the list.
    limitLines(*body_, 2);
    column->addWidget(body_);
  }
  // The touch row shares its last line between the author and the local viewing mark; the square
  // row shows the author alone.
  if (touch) {
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(6);
    if (row.author) {
      author_ = frameNotesLabel(ui::systemFont(10), reviewWhite(0.52));
      author_->setText(qText(*row.author));
      bottom->addWidget(author_);
    }
    bottom->addStretch(1);
    if (row.viewingLocally) {
      auto* local = frameNotesLabel(ui::systemFont(10, FontWeight::semibold), reviewGrey());
      local->setText(qText(std::string(kFrameNotesViewingLocally)));
      local->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
      bottom->addWidget(local);
    }
    // The layout belongs to nobody until it is added to the column, so an unused one has to be
    // deleted here.
    if (row.author || row.viewingLocally)
      column->addLayout(bottom);
    else
      delete bottom;
  } else if (row.author) {
    author_ = frameNotesLabel(ui::systemFont(11), reviewWhite(0.55));
    author_->setText(qText(*row.author));
    column->addWidget(author_);
  }
}

// The square row paints nothing but its marker bar, 2 wide and amber when selected, 1 wide and
// faint otherwise. The touch row paints a filled and bordered box.
void FrameNotesRowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (style_ == SessionReviewPanelStyle::square) {
    // The marker bar on the leading edge, over the full height.
    painter.fillRect(QRect(0, 0, row_.selected ? 2 : 1, height()), row_.selected ? reviewAmber() : reviewWhite(0.18));
    return;
  }
  painter.fillRect(rect(), reviewWhite(row_.selected ? 0.14 : 0.05));
  painter.setPen(QPen(reviewWhite(row_.selected ? 0.55 : 0.08), 1));
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- The panel's base ---------------------------------------------------------

SessionReviewFrameNotesPanelBase::SessionReviewFrameNotesPanelBase(SessionReviewIntents intents,
                                                                   ui::Binding<bool> isPresented,
                                                                   SessionReviewPanelStyle style, QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), isPresented_(std::move(isPresented)), style_(style) {}

// Call once, after the parts are set. Only close_ and returnHolder_ may be null here; the other
// parts are used without a test.
void SessionReviewFrameNotesPanelBase::connectParts() {
  connect(return_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.returnToSession); });
  if (close_) connect(close_, &QAbstractButton::clicked, this, [this] { isPresented_.set(false); });
  connect(refresh_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.retry); });
  connect(useDraft_, &QAbstractButton::clicked, this,
          [this] { SessionReviewIntents::call(intents_.useDraftOnThisFrame); });
  // The title is read from content_ at the time of the click, so the choice follows the last
  // apply(). The comparison needs the exact wording of the title; with any other title, or without
  // an editor, the click saves.
  connect(save_, &QAbstractButton::clicked, this, [this] {
    // The same control saves and, after a failure, sends the save again.
    SessionReviewIntents::call(content_.editor && content_.editor->saveTitle == "Retry save" ? intents_.retrySave
                                                                                             : intents_.saveNote);
  });
  errorLabel_->setWordWrap(true);
  // Counts lines in the label's font, which must therefore be set before this method runs.
  limitLines(*errorLabel_, style_ == SessionReviewPanelStyle::square ? 3 : 2);
  // A panel that does not wrap the return button in a holder shows and hides the button itself.
  if (!returnHolder_) returnHolder_ = return_;
  // These parts stay hidden until an apply() finds content for them.
  for (QWidget* part : {errorRow_, selected_, editorSection_, static_cast<QWidget*>(stale_),
                        static_cast<QWidget*>(useDraft_), static_cast<QWidget*>(warning_), returnHolder_, empty_}) {
    part->hide();
  }
}

void SessionReviewFrameNotesPanelBase::apply(const SessionReviewViewState& review) {
  // Kept as a member, because the save button's handler reads it long after this call.
  content_ = SessionReviewFrameNotesContent::make(review.notesPanel(), style_);

  count_->setText(qText(content_.header.count));
  subtitle_->setText(qText(content_.header.subtitle));
  returnHolder_->setVisible(content_.header.showsReturnToSession);

  errorRow_->setVisible(content_.error.has_value());
  if (content_.error) errorLabel_->setText(qText(content_.error->message));

  // Without a selected note the section is hidden and its labels keep their old texts, which are
  // written again before it next appears.
  selected_->setVisible(content_.selectedNote.has_value());
  if (const auto& note = content_.selectedNote) {
    selectedStill_->setText(qText(note->stillLabel));
    selectedTitle_->setText(qText(note->title));
    selectedBody_->setVisible(note->body.has_value());
    selectedBody_->setText(qText(note->body.value_or("")));
    // The author and stroke labels are optional parts. A missing author hides its label, while a
    // missing stroke count just empties the other one.
    if (selectedAuthor_) {
      selectedAuthor_->setVisible(note->author.has_value());
      selectedAuthor_->setText(qText(note->author.value_or("")));
    }
    if (selectedStrokes_) selectedStrokes_->setText(qText(note->strokeCount.value_or("")));
  }

  // The field follows the draft even while hidden: it comes back as left.
  draft_->apply(review.noteDraft, review.noteDraftEdit);
  // Only visibility and texts depend on the editor content; the draft itself was handed over
  // above.
  editorSection_->setVisible(content_.editor.has_value());
  if (const auto& editor = content_.editor) {
    editorLabel_->setText(qText(editor->label));
    draft_->setEnabled(editor->enabled);
    stale_->setVisible(editor->staleNotice.has_value());
    stale_->setText(qText(editor->staleNotice.value_or("")));
    useDraft_->setVisible(editor->offersUseDraft);
    warning_->setVisible(editor->byteLimitWarning.has_value());
    warning_->setText(qText(editor->byteLimitWarning.value_or("")));
    saveNote_->setText(qText(editor->saveRowNote));
    save_->setText(qText(editor->saveTitle));
    save_->setEnabled(editor->saveEnabled);
    // The title may have changed, for example to "Retry save", so the layout is asked to measure
    // the button again.
    save_->updateGeometry();
  }

  empty_->setVisible(content_.emptyListText.has_value());
  emptyLabel_->setText(qText(content_.emptyListText.value_or("")));
  // rowsArea_ is an optional part; where there is one, it is hidden along with an empty list.
  if (rowsArea_) rowsArea_->setVisible(!content_.rows.empty());
  applyRows();
}

void SessionReviewFrameNotesPanelBase::applyRows() {
  // Equal rows keep their buttons, so a state that changes something else does not replace a
  // button while it is being pressed.
  if (content_.rows == shownRows_) return;
  shownRows_ = content_.rows;
  for (FrameNotesRowButton* row : rowButtons_) {
    // A row may go from inside its own click.
    rowsColumn_->removeWidget(row);
    // deleteLater() leaves the old button alive until control is back in the event loop; hiding it
    // keeps it from showing beside the new rows until then.
    row->hide();
    row->deleteLater();
  }
  rowButtons_.clear();
  for (const FrameNotesRowContent& content : shownRows_) {
    auto* row = new FrameNotesRowButton(content, style_);
    // The note's id is copied into the handler, so the click does not depend on shownRows_, which
    // the next change replaces.
    connect(row, &QAbstractButton::clicked, this,
            [this, id = content.noteId] { SessionReviewIntents::call(intents_.selectNote, id); });
    // Buttons are added in the order of the content, and the column's widget becomes their parent.
    // rowButtons_ remembers them for the next rebuild.
    rowsColumn_->addWidget(row);
    rowButtons_.push_back(row);
  }
}

}  // namespace qel::app
