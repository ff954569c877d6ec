/*
 * Builds the touch card's widget tree and paints its background. The constructor stacks the
 * sections in the order they appear, and each make function stores its labels and buttons in
 * members that are mostly the base class's. Widgets are created without a parent and get one when
 * their layout joins the card. The parts are connected last, when these members are filled.
 */
#include "app/widgets/conference/session_review_touch_frame_notes_panel_view.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {
namespace touch_frame_notes {

using ui::FontWeight;

// The length is passed along because a string_view need not end in a null character.
QString fixed(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Installs the layout on `widget`, which then owns it. A widget takes one layout only, so call
// this once per widget.
QVBoxLayout* column(QWidget& widget, int spacing, QMargins padding = {}) {
  auto* layout = new QVBoxLayout(&widget);
  layout->setContentsMargins(padding);
  layout->setSpacing(spacing);
  return layout;
}

QWidget* divider() {
  auto* line = new FrameNotesBox(reviewWhite(0.10));
  line->setFixedHeight(1);
  return line;
}

// A section followed by its divider.
QWidget* withDivider(QWidget* section) {
  // The caller gets the holder rather than the section, so hiding what it stored takes the divider
  // away too.
  auto* holder = new QWidget;
  auto* layout = column(*holder, 0);
  layout->addWidget(section);
  layout->addWidget(divider());
  return holder;
}

QPushButton* plainButton(const QString& title, const ui::KitFont& font, const QString& sheet) {
  auto* button = new QPushButton(title);
  button->setFont(ui::toQFont(font));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(sheet);
  // Fixed in both directions, the button keeps its hinted size and the labels beside it absorb
  // changes in width.
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

}  // namespace touch_frame_notes
}  // namespace

using namespace touch_frame_notes;

SessionReviewTouchFrameNotesPanelView::SessionReviewTouchFrameNotesPanelView(SessionReviewIntents intents,
                                                                             ui::Binding<bool> isPresented,
                                                                             QWidget* parent)
    : SessionReviewFrameNotesPanelBase(std::move(intents), std::move(isPresented), SessionReviewPanelStyle::touch,
                                       parent) {
  setObjectName("player.frame-notes-panel.touch");
  setFrameNotesTextColour(*this, Qt::white);
  setMaximumHeight(kMaximumHeight);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  // The effect renders the card together with its children, so the shadow follows the whole card,
  // 8 pixels down. `setGraphicsEffect` takes ownership of it.
  shadow->setColor(reviewBlack(0.45));
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 8);
  setGraphicsEffect(shadow);

  auto* stack = column(*this, 0);
  stack->addWidget(withDivider(makeHeader()));
  // `selected_` and `editorSection_` hold the wrapper with the divider, not the bare section.
  selected_ = withDivider(makeSelectedSection());
  stack->addWidget(selected_);
  // The error row goes in without a divider; its tinted box sets it apart.
  stack->addWidget(makeErrorRow());
  QWidget* editor = makeEditor();
  editorSection_ = withDivider(editor);
  stack->addWidget(editorSection_);
  // This is the one item with a stretch factor, so spare height goes to the list before the
  // sections above it.
  stack->addWidget(makeList(), 1);
  // Has to follow the make functions, which create the widgets that the base's members point to.
  connectParts();
}

QWidget* SessionReviewTouchFrameNotesPanelView::makeHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  // The nested layouts have no parent yet; `addLayout` below gives them one.
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* title = frameNotesLabel(ui::systemFont(13, FontWeight::semibold), Qt::white);
  title->setText(fixed(kFrameNotesPanelTitle));
  // A fixed width keeps the count badge right after the title, and the stretch behind the badge
  // takes the rest of the row.
  title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  titleRow->addWidget(title);
  count_ = frameNotesLabel(ui::monospacedFont(10, FontWeight::semibold), reviewWhite(0.85));
  count_->setObjectName("frame-notes.count");
  count_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  count_->setStyleSheet("QLabel { background: rgba(255, 255, 255, 36); border-radius: 7px; padding: 1px 6px; }");
  titleRow->addWidget(count_);
  titleRow->addStretch(1);
  titles->addLayout(titleRow);
  subtitle_ = frameNotesLabel(ui::systemFont(11), reviewWhite(0.62));
  titles->addWidget(subtitle_);
  row->addLayout(titles, 1);
  // The 42-pixel minimum height leaves out the border: with 1 pixel above and below, the button is
  // 44 high, level with the close button.
  return_ = plainButton(fixed(kFrameNotesReturnTitle), ui::systemFont(13, FontWeight::semibold),
                        "QPushButton { color: white; background: transparent; border: 1px solid rgba(255, 255, 255, "
                        "153); padding: 0 12px; min-height: 42px; }");
  row->addWidget(return_);
  auto* close = new ChatSymbolButton("xmark", 15, QSize(44, 44));
  close->setTint(reviewWhite(0.72));
  close->setBackground(reviewWhite(0.08));
  close->setAccessibleName(fixed(kFrameNotesCloseLabel));
  close_ = close;
  row->addWidget(close_);
  return header;
}

QWidget* SessionReviewTouchFrameNotesPanelView::makeSelectedSection() {
  // The grey is taken apart to give it an alpha: 26 of 255 is about a tenth.
  auto* section = new FrameNotesBox(QColor(reviewGrey().red(), reviewGrey().green(), reviewGrey().blue(), 26));
  auto* layout = column(*section, 6, {12, 10, 12, 10});
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  auto* only = frameNotesLabel(ui::systemFont(10, FontWeight::semibold), reviewGrey());
  only->setText(fixed(kFrameNotesOnlyYouTitle));
  // The still label gives way first.
  only->setMinimumWidth(only->sizeHint().width());
  top->addWidget(only);
  top->addStretch(1);
  selectedStill_ = frameNotesLabel(ui::monospacedFont(10, FontWeight::medium), reviewWhite(0.75));
  top->addWidget(selectedStill_);
  layout->addLayout(top);
  selectedTitle_ = frameNotesLabel(ui::systemFont(12, FontWeight::semibold), Qt::white, true);
  layout->addWidget(selectedTitle_);
  selectedBody_ = frameNotesLabel(ui::systemFont(11), reviewWhite(0.84), true);
  layout->addWidget(selectedBody_);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(8);
  selectedAuthor_ = frameNotesLabel(ui::systemFont(10), reviewWhite(0.6));
  bottom->addWidget(selectedAuthor_);
  selectedStrokes_ = frameNotesLabel(ui::monospacedFont(10), reviewWhite(0.6));
  // Holds the stroke count at its full width, so a narrow card shortens the author's name rather
  // than the number.
  selectedStrokes_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  bottom->addWidget(selectedStrokes_);
  bottom->addStretch(1);
  layout->addLayout(bottom);
  return section;
}

QWidget* SessionReviewTouchFrameNotesPanelView::makeErrorRow() {
  const QColor red = reviewRed();
  errorRow_ = new FrameNotesBox(QColor(red.red(), red.green(), red.blue(), 26));
  auto* row = new QHBoxLayout(errorRow_);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  // Made before the mark, whose offset is worked out from this label's font.
  errorLabel_ = frameNotesLabel(ui::systemFont(11), red, true);
  auto* mark = new QWidget;
  // Puts the foot of the mark on the baseline of the first text line: an ascent of 11 less the
  // mark's 7 leaves 4 pixels above it. A font with an ascent below 7 gets 0 instead of a negative
  // margin.
  auto* markColumn = column(*mark, 0, {0, std::max(0, QFontMetrics(errorLabel_->font()).ascent() - 7), 0, 0});
  markColumn->addWidget(frameNotesMark(7, red, true));
  // Mark, message and button are pinned to the top, so they stay level with the first line when
  // the message runs to several.
  row->addWidget(mark, 0, Qt::AlignTop);
  row->addWidget(errorLabel_, 1, Qt::AlignTop);
  // Comes on top of the row's spacing of 8, leaving 12 pixels before the button.
  row->addSpacing(4);
  refresh_ = plainButton(fixed(kFrameNotesRefreshTitle), ui::systemFont(11, FontWeight::semibold),
                         "QPushButton { color: white; background: transparent; border: none; padding: 0; }");
  row->addWidget(refresh_, 0, Qt::AlignTop);
  return errorRow_;
}

QWidget* SessionReviewTouchFrameNotesPanelView::makeEditor() {
  auto* editor = new QWidget;
  auto* layout = column(*editor, 8, {12, 12, 12, 12});
  editorLabel_ = frameNotesLabel(ui::systemFont(11, FontWeight::semibold), Qt::white);
  layout->addWidget(editorLabel_);
  // Takes the intent from the base's `intents_`, because the constructor's own argument has been
  // moved from by now.
  draft_ = new FrameNoteDraftEditor(intents_.editNoteDraft);
  draft_->setFont(ui::toQFont(ui::systemFont(12)));
  // With a fixed height, a long draft cannot grow the editor at the list's expense.
  draft_->setFixedHeight(kEditorHeight);
  layout->addWidget(draft_);
  stale_ = frameNotesLabel(ui::systemFont(11), reviewGrey(), true);
  layout->addWidget(stale_);
  auto* useDraft = new QPushButton(fixed(kFrameNotesUseDraftTitle));
  useDraft->setFont(ui::toQFont(ui::systemFont(11)));
  useDraft->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  useDraft_ = useDraft;
  layout->addWidget(useDraft_, 0, Qt::AlignLeft);
  auto* saveRow = new QHBoxLayout;
  saveNote_ = frameNotesLabel(ui::systemFont(10), reviewWhite(0.55));
  // The stretch gives the note the free width and holds the save button at the trailing edge.
  saveRow->addWidget(saveNote_, 1);
  // The prominent bordered button, small.
  save_ = plainButton({}, ui::systemFont(11, FontWeight::semibold),
                      "QPushButton { color: white; background: #0A84FF; border-radius: 5px; padding: 3px 10px; }"
                      "QPushButton:disabled { color: rgba(255, 255, 255, 89); background: rgba(255, 255, 255, 31); }"
                      "QPushButton:pressed { background: #0060DF; }");
  save_->setObjectName("frame-notes.save");
  saveRow->addWidget(save_);
  layout->addLayout(saveRow);
  // Below the save row on the card.
  warning_ = frameNotesLabel(ui::systemFont(11), reviewRed(), true);
  layout->addWidget(warning_);
  return editor;
}

QWidget* SessionReviewTouchFrameNotesPanelView::makeList() {
  auto* list = new QWidget;
  auto* layout = column(*list, 0);
  // The empty state and the scroller share one column, and neither is hidden here.
  empty_ = new QWidget;
  auto* emptyColumn = column(*empty_, 6, {16, 28, 16, 28});
  auto* symbol = new QLabel;
  symbol->setTextFormat(Qt::PlainText);
  symbol->setPixmap(QPixmap::fromImage(ui::SymbolImage::render("note.text", QSize(20, 20), reviewWhite(0.35))));
  emptyColumn->addWidget(symbol, 0, Qt::AlignHCenter);
  emptyLabel_ = frameNotesLabel(ui::systemFont(11), reviewWhite(0.62), true);
  emptyLabel_->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(emptyLabel_);
  layout->addWidget(empty_);

  auto* rows = new QWidget;
  rowsColumn_ = column(*rows, 6, {10, 10, 10, 10});
  // The scroll area stretches this widget to its viewport, so without the top alignment a few rows
  // would spread over the free height.
  rowsColumn_->setAlignment(Qt::AlignTop);
  scroller_ = new QScrollArea;
  // Makes the rows follow the viewport's width. With the horizontal bar off, content wider than
  // that is cut, not scrolled.
  scroller_->setWidgetResizable(true);
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // `setWidget` turns on background filling for the rows widget, which sits below the viewport.
  // The second selector reaches it there, so that the card's own paint shows behind the notes.
  scroller_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  scroller_->setWidget(rows);
  layout->addWidget(scroller_, 1);
  // The base gets the scroller as its list area, while `scroller_` keeps the exact type for
  // `listScroller`.
  rowsArea_ = scroller_;
  return list;
}

void SessionReviewTouchFrameNotesPanelView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // At an alpha of 0.96 the stage still shows through faintly.
  painter.fillRect(rect(), QColor::fromRgbF(0.067F, 0.067F, 0.067F, 0.96F));
  painter.setPen(QPen(reviewWhite(0.14), 1));
  // The half-pixel inset centres the 1-wide pen on the outermost pixels: on a card 300 wide the
  // line runs from 0.5 to 299.5 and stays inside the widget.
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace qel::app
