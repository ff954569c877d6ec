/*
 * Shows the state of a session review as two stacked rows, one for the held frame with its
 * commands and one for an error, in a square or a touch look. SessionReviewStatusBarView keeps the
 * latest snapshot, picks the look and turns the snapshot into content for the current bar.
 * SessionReviewBarRows puts that content into the widgets and sends clicks out through the intents
 * or the frame-notes binding. The two subclasses build the widgets in their constructors, store
 * them in the base class's pointers, then call connectButtons() and apply(); style() adds what
 * differs between the looks.
 */
#include "app/widgets/conference/session_review_status_bar_view.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/conference/review_bar_text_button.hpp"
#include "app/widgets/conference/review_mark.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {

using ui::FontWeight;

constexpr int kRowSpacing = 6;
constexpr int kProgressWidth = 48;
constexpr int kProgressHeight = 6;
// The touch bar is a box around its items: one-line texts are cut here.
constexpr int kTouchDetailWidth = 240;
constexpr int kTouchErrorWidth = 360;

// Labels draw their text with WindowText and buttons with ButtonText, so setting both lets one
// helper serve either kind. Starting from the widget's own palette keeps its other colours.
void setTextColour(QWidget& widget, const QColor& colour) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  widget.setPalette(palette);
}

// Text from the review and from other participants is never markup.
QLabel* plainLabel(const ui::KitFont& font, const QColor& colour) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setFont(ui::toQFont(font));
  // Lets a click on the words reach the widget beneath. Inside a ReviewBoxButton this is what
  // makes the label part of the clickable box.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  setTextColour(*label, colour);
  return label;
}

QHBoxLayout* rowLayout(QWidget& row, int spacing, QMargins padding) {
  auto* layout = new QHBoxLayout(&row);
  layout->setSpacing(spacing);
  layout->setContentsMargins(padding);
  return layout;
}

// A fill with a 1-point border inside its edge, square or rounded.
class ReviewBox : public QWidget {
 public:
  // A radius of 0 gives square corners, and a border colour with alpha 0 means no border, as for
  // the touch bar's pill and still box.
  ReviewBox(QColor fill, QColor border, double radius, QWidget* parent = nullptr)
      : QWidget(parent), fill_(std::move(fill)), border_(std::move(border)), radius_(radius) {}
  void setFill(const QColor& fill) {
    fill_ = fill;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Smoothing is needed for curved corners only; square boxes are drawn without it and keep hard
    // edges.
    painter.setRenderHint(QPainter::Antialiasing, radius_ > 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    const QRectF all = QRectF(rect());
    painter.drawRoundedRect(all, radius_, radius_);
    if (border_.alpha() == 0) return;
    painter.setPen(QPen(border_, 1));
    painter.setBrush(Qt::NoBrush);
    // Half a pixel in from each edge, the 1-wide line is centred on the outermost pixels and none
    // of it is clipped. It is drawn over the fill, so a translucent border blends with the fill's
    // colour.
    painter.drawRoundedRect(all.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_;
  QColor border_;
  double radius_;
};

// The touch bar's boxed buttons: their items in a row on a filled box, the
// whole box clickable.
class ReviewBoxButton final : public QAbstractButton {
 public:
  // The words and symbols are child widgets that callers add to row(). paintEvent draws the fill
  // and nothing else, so text given through setText() does not appear on screen; a visible title
  // needs a label as well.
  ReviewBoxButton(QColor fill, double radius, QMargins padding, int spacing) : fill_(std::move(fill)), radius_(radius) {
    row_ = rowLayout(*this, spacing, padding);
    setCursor(Qt::PointingHandCursor);
    // With a fixed policy the box stays exactly as large as sizeHint() says, which is the row's
    // items plus the padding, and does not stretch with the bar.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QHBoxLayout& row() const { return *row_; }
  void setFill(const QColor& fill) {
    fill_ = fill;
    update();
  }
  QSize sizeHint() const override { return row_->sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(isEnabled() ? 1 : ReviewBarTextButton::kDisabledOpacity);
    painter.setRenderHint(QPainter::Antialiasing, radius_ > 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }

 private:
  QHBoxLayout* row_;
  QColor fill_;
  double radius_;
};

// The tint is rendered into the pixmap, so a later palette change does not recolour the symbol.
QLabel* symbolLabel(const char* symbol, int side, const QColor& tint) {
  auto* label = new QLabel;
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setPixmap(QPixmap::fromImage(ui::SymbolImage::render(symbol, QSize(side, side), tint)));
  return label;
}

QProgressBar* smallProgress() {
  auto* progress = new QProgressBar;
  progress->setObjectName("player.review-status-bar.progress");
  progress->setRange(0, 0);  // busy
  progress->setTextVisible(false);
  progress->setFixedSize(kProgressWidth, kProgressHeight);
  return progress;
}

}  // namespace

// ---- Both presentations -----------------------------------------------------

SessionReviewBarRows::SessionReviewBarRows(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes,
                                           QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), showFrameNotes_(std::move(showFrameNotes)) {
  // Starts empty: the subclass makes both rows and adds them. apply() uses those rows without
  // checking for null, so it must not be called from this constructor.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(kRowSpacing);
}

// Call once, after the subclass has set all five button pointers; a second call would make one
// click act twice. With this bar as the context object, the connections end when it is destroyed.
void SessionReviewBarRows::connectButtons() {
  connect(return_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.returnToSession); });
  connect(draw_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.toggleDrawing); });
  connect(resume_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.resumeLiveVideo); });
  connect(refresh_, &QAbstractButton::clicked, this, [this] { SessionReviewIntents::call(intents_.retry); });
  connect(frameNotes_, &QAbstractButton::clicked, this, [this] {
    showFrameNotes_.set(!showFrameNotes_.get());
    // The bar shows the binding as it now reads.
    if (!content_.frameRow) return;
    // The changed copy goes through apply(), so the button is restyled at once, without waiting
    // for the next snapshot, and content_ keeps matching what is shown.
    SessionReviewStatusBarContent now = content_;
    now.frameRow->frameNotesButton.selected = showFrameNotes_.get();
    apply(now);
  });
}

// The order matters: visibility, texts and style() come first and elide() last, because the cut
// depends on the room the visible items leave and on the font style() may set. Without a frame row
// its widgets keep their old values while hidden, and the next content that has one overwrites
// them.
void SessionReviewBarRows::apply(const SessionReviewStatusBarContent& content) {
  content_ = content;
  frameRow_->setVisible(content.frameRow.has_value());
  if (const auto& row = content.frameRow) {
    statusLabel_->setText(QString::fromStdString(row->statusLabel));
    mediaTime_->setText(QString::fromStdString(row->mediaTime));
    stillLabel_->setText(QString::fromStdString(row->stillLabel));
    // The whole text is kept apart from the label, which may hold a shortened version. elide()
    // starts from this copy, so text cut in a narrow bar comes back when the bar widens.
    detailText_ = QString::fromStdString(row->detail.value_or(""));
    detail_->setToolTip(detailText_);
    detail_->setVisible(row->detail.has_value());
    progress_->setVisible(row->showsProgress);
    // An absent item hides its button and leaves the rest of it untouched. The frame-notes button
    // is not passed through here because its content is not optional: it shows whenever the frame
    // row does.
    const auto show = [](QAbstractButton& button, const std::optional<ReviewBarButtonContent>& item) {
      button.setVisible(item.has_value());
      if (!item) return;
      button.setEnabled(item->enabled);
      button.setToolTip(QString::fromStdString(item->help));
    };
    show(*return_, row->returnButton);
    show(*draw_, row->drawButton);
    show(*resume_, row->resumeButton);
    style(*row);
  }
  errorRow_->setVisible(content.errorRow.has_value());
  // Without an error the text is emptied, so no earlier message stays in the hidden label.
  errorText_ = content.errorRow ? QString::fromStdString(content.errorRow->message) : QString();
  errorMessage_->setToolTip(errorText_);
  elide();
  updateGeometry();
}

void SessionReviewBarRows::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elide();
}

// One line each, cut to the room the row leaves them (or the touch box's
// own limit).
void SessionReviewBarRows::elide() {
  // Showing, hiding or retitling items only marks the layout as outdated. Activating it now gives
  // the labels their new widths before they are measured; otherwise the cut would use the previous
  // ones.
  layout()->activate();
  const auto cut = [](QLabel& label, const QString& text) {
    // QWIDGETSIZE_MAX is Qt's value for no maximum. The touch detail has a maximum of 240 and is
    // cut at 240 whatever its present width, which follows its already shortened text and could
    // not grow back. The square labels have no maximum, so the width the row gave them counts.
    const int room = label.maximumWidth() < QWIDGETSIZE_MAX ? label.maximumWidth() : label.width();
    label.setText(label.fontMetrics().elidedText(text, Qt::ElideRight, room));
  };
  cut(*detail_, detailText_);
  cut(*errorMessage_, errorText_);
}

// ---- Square -----------------------------------------------------------------

namespace {

constexpr double kSquareRowOpacity = 0.92;
constexpr double kSquareSecondaryOpacity = 0.6;
constexpr double kSquareBackground = 0.82;
constexpr double kSquareBorder = 0.18;
constexpr int kSquarePadding = 16;
constexpr int kSquareFrameSpacing = 16;
constexpr int kSquareErrorSpacing = 10;
constexpr int kSquareStatusSpacing = 8;
constexpr int kSquareMark = 6;

ReviewBox* squareRow() {
  auto* row = new ReviewBox(reviewBlack(kSquareBackground), reviewWhite(kSquareBorder), 0);
  row->setFixedHeight(SessionReviewSquareStatusBarView::kRowHeight);
  return row;
}

}  // namespace

// Both rows and their buttons must exist before connectButtons(), and the first apply() comes
// after that. The parts are kept under general widget types, and style() casts some back, so their
// concrete classes here must match the casts there.
SessionReviewSquareStatusBarView::SessionReviewSquareStatusBarView(SessionReviewIntents intents,
                                                                   ui::Binding<bool> showFrameNotes, QWidget* parent)
    : SessionReviewBarRows(std::move(intents), std::move(showFrameNotes), parent) {
  setObjectName("player.review-status-bar.square");
  const QColor rowColour = reviewWhite(kSquareRowOpacity);
  const QColor secondary = reviewWhite(kSquareSecondaryOpacity);

  frameRow_ = squareRow();
  frameRow_->setObjectName("player.review-status-bar.frame-row");
  auto* row = rowLayout(*frameRow_, kSquareFrameSpacing, {kSquarePadding, 0, kSquarePadding, 0});
  auto* status = new QHBoxLayout;
  status->setSpacing(kSquareStatusSpacing);
  statusMark_ = new ReviewMark(kSquareMark, false, Qt::white);
  status->addWidget(statusMark_, 0, Qt::AlignVCenter);
  statusLabel_ = plainLabel(ui::systemFont(12), rowColour);
  status->addWidget(statusLabel_, 0, Qt::AlignVCenter);
  row->addLayout(status);
  mediaTime_ = plainLabel(ui::monospacedFont(12), rowColour);
  row->addWidget(mediaTime_, 0, Qt::AlignVCenter);
  stillLabel_ = plainLabel(ui::monospacedFont(10), secondary);
  row->addWidget(stillLabel_, 0, Qt::AlignVCenter);
  detail_ = plainLabel(ui::systemFont(12), secondary);
  // The layout disregards the text's own width, so a long detail cannot widen the bar or push the
  // commands out. The label takes what is left through its stretch of 1, and elide() cuts the text
  // to that.
  detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  detail_->setMinimumWidth(0);
  row->addWidget(detail_, 1, Qt::AlignVCenter);
  progress_ = smallProgress();
  row->addWidget(progress_, 0, Qt::AlignVCenter);
  // The slack when there is no detail to take it: the commands stay at the
  // trailing end.
  row->addStretch();
  return_ = new ReviewBarTextButton("Return to session");
  // Made without a title, like the frame-notes button: their words come from the content, through
  // style().
  draw_ = new ReviewBarTextButton;
  resume_ = new ReviewBarTextButton("Resume live");
  frameNotes_ = new ReviewBarTextButton;
  for (QAbstractButton* button : {return_, draw_, resume_, frameNotes_}) row->addWidget(button, 0, Qt::AlignVCenter);
  column_->addWidget(frameRow_);

  errorRow_ = squareRow();
  errorRow_->setObjectName("player.review-status-bar.error-row");
  auto* errors = rowLayout(*errorRow_, kSquareErrorSpacing, {kSquarePadding, 0, kSquarePadding, 0});
  errors->addWidget(new ReviewMark(kSquareMark, false, reviewAmber()), 0, Qt::AlignVCenter);
  errorMessage_ = plainLabel(ui::systemFont(12), rowColour);
  // Same arrangement as the detail label: the message gets the room between the mark and "Refresh"
  // and is cut to it.
  errorMessage_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  errorMessage_->setMinimumWidth(0);
  errors->addWidget(errorMessage_, 1, Qt::AlignVCenter);
  refresh_ = new ReviewBarTextButton("Refresh");
  errors->addWidget(refresh_, 0, Qt::AlignVCenter);
  column_->addWidget(errorRow_);

  connectButtons();
  // Empty content hides both rows until a real snapshot arrives.
  apply({});
}

void SessionReviewSquareStatusBarView::style(const SessionReviewFrameRowContent& row) {
  // The mark turns amber while a note is selected and is white otherwise. The cast relies on the
  // constructor having put a ReviewMark here.
  static_cast<ReviewMark*>(statusMark_)->setColour(row.noteSelected ? reviewAmber() : QColor(Qt::white));
  const auto text = [](QAbstractButton& button, const std::optional<ReviewBarButtonContent>& item) {
    if (!item) return;
    button.setText(QString::fromStdString(item->title));
    // Valid because the four buttons passed below are made as ReviewBarTextButton in this class;
    // the touch bar uses other button types.
    static_cast<ReviewBarTextButton&>(button).setSelected(item->selected);
    button.updateGeometry();
  };
  text(*return_, row.returnButton);
  text(*draw_, row.drawButton);
  text(*resume_, row.resumeButton);
  text(*frameNotes_, row.frameNotesButton);
}

// ---- Touch ------------------------------------------------------------------

namespace {

constexpr int kTouchSpacing = 10;
constexpr double kTouchBackground = 0.8;
constexpr double kTouchBorder = 0.16;
constexpr double kTouchErrorBackground = 0.82;
constexpr double kTouchErrorBorder = 0.35;
constexpr double kTouchBoxFill = 0.18;
constexpr double kTouchNotesOpen = 0.24;
constexpr double kTouchNotesClosed = 0.12;

}  // namespace

SessionReviewTouchStatusBarView::SessionReviewTouchStatusBarView(SessionReviewIntents intents,
                                                                 ui::Binding<bool> showFrameNotes, QWidget* parent)
    : SessionReviewBarRows(std::move(intents), std::move(showFrameNotes), parent) {
  setObjectName("player.review-status-bar.touch");
  // The rows are as wide as their items and centred, where the square rows fill the bar's width.
  column_->setAlignment(Qt::AlignHCenter);

  frameRow_ = new ReviewBox(reviewBlack(kTouchBackground), reviewWhite(kTouchBorder), 0);
  frameRow_->setObjectName("player.review-status-bar.frame-row");
  auto* row = rowLayout(*frameRow_, kTouchSpacing, {12, 7, 12, 7});
  // The grey is taken apart into its components to give the same hue at 0.22 opacity as the pill's
  // fill.
  auto* pill = new ReviewBox(QColor::fromRgbF(reviewGrey().redF(), reviewGrey().greenF(), reviewGrey().blueF(), 0.22F),
                             Qt::transparent, 0);
  auto* pillRow = rowLayout(*pill, 6, {8, 4, 8, 4});
  statusMark_ = new ReviewMark(7, true, reviewGrey());
  pillRow->addWidget(statusMark_, 0, Qt::AlignVCenter);
  statusLabel_ = plainLabel(ui::systemFont(11, FontWeight::semibold), Qt::white);
  pillRow->addWidget(statusLabel_, 0, Qt::AlignVCenter);
  row->addWidget(pill, 0, Qt::AlignVCenter);
  mediaTime_ = plainLabel(ui::monospacedFont(12, FontWeight::semibold), Qt::white);
  row->addWidget(mediaTime_, 0, Qt::AlignVCenter);
  auto* still = new ReviewBox(reviewWhite(0.12), Qt::transparent, 4);
  stillLabel_ = plainLabel(ui::systemFont(10, FontWeight::semibold), reviewWhite(0.86));
  rowLayout(*still, 0, {6, 2, 6, 2})->addWidget(stillLabel_);
  row->addWidget(still, 0, Qt::AlignVCenter);
  detail_ = plainLabel(ui::systemFont(11), reviewWhite(0.72));
  // This maximum also steers elide(), which cuts the detail at 240 in place of measuring the
  // label. The error message below works the same way with 360.
  detail_->setMaximumWidth(kTouchDetailWidth);
  row->addWidget(detail_, 0, Qt::AlignVCenter);
  progress_ = smallProgress();
  row->addWidget(progress_, 0, Qt::AlignVCenter);

  auto* back = new ReviewBoxButton(reviewWhite(kTouchBoxFill), 0, {9, 4, 9, 4}, 4);
  // Not drawn by the box button; the label added below carries the visible words. The two strings
  // are separate, so change them together.
  back->setText("Return to session");
  back->row().addWidget(symbolLabel("arrow.uturn.backward", 10, Qt::white), 0, Qt::AlignVCenter);
  auto* backText = plainLabel(ui::systemFont(11, FontWeight::semibold), Qt::white);
  backText->setText("Return to session");
  back->row().addWidget(backText, 0, Qt::AlignVCenter);
  return_ = back;
  auto* draw = new QToolButton;
  draw->setIcon(QIcon(QPixmap::fromImage(ui::SymbolImage::render("pencil.tip.crop.circle", QSize(16, 16), Qt::white))));
  draw->setAutoRaise(true);
  setTextColour(*draw, Qt::white);
  draw_ = draw;
  auto* resume = new QPushButton("Resume live");
  resume->setFlat(true);
  setTextColour(*resume, Qt::white);
  resume_ = resume;
  auto* notes = new ReviewBoxButton(reviewWhite(kTouchNotesClosed), 0, {8, 4, 8, 4}, 5);
  notes->setText("Frame notes");
  notes->row().addWidget(symbolLabel("note.text", 11, Qt::white), 0, Qt::AlignVCenter);
  auto* notesText = plainLabel(ui::systemFont(11, FontWeight::medium), Qt::white);
  notesText->setText("Frame notes");
  notes->row().addWidget(notesText, 0, Qt::AlignVCenter);
  // Has no text yet: style() fills it, or hides it when the content gives no badge.
  frameNotesBadge_ = plainLabel(ui::monospacedFont(10, FontWeight::semibold), Qt::white);
  frameNotesBadge_->setContentsMargins(5, 1, 5, 1);
  frameNotesBadge_->setStyleSheet("QLabel { background-color: rgba(255, 255, 255, 46); border-radius: 7px; }");
  notes->row().addWidget(frameNotesBadge_, 0, Qt::AlignVCenter);
  frameNotes_ = notes;
  for (QAbstractButton* button : {return_, draw_, resume_, frameNotes_}) row->addWidget(button, 0, Qt::AlignVCenter);
  column_->addWidget(frameRow_, 0, Qt::AlignHCenter);

  // The border is the review's red at 0.35 opacity, built from its components as the pill's grey
  // is. The radius of 8 rounds this box, while the frame row's is square.
  errorRow_ = new ReviewBox(reviewBlack(kTouchErrorBackground),
                            QColor::fromRgbF(reviewRed().redF(), reviewRed().greenF(), reviewRed().blueF(),
                                             static_cast<float>(kTouchErrorBorder)),
                            8);
  errorRow_->setObjectName("player.review-status-bar.error-row");
  auto* errors = rowLayout(*errorRow_, kTouchSpacing, {12, 6, 12, 6});
  errors->addWidget(new ReviewMark(7, true, reviewRed()), 0, Qt::AlignVCenter);
  errorMessage_ = plainLabel(ui::systemFont(11, FontWeight::medium), reviewRed());
  errorMessage_->setMaximumWidth(kTouchErrorWidth);
  errors->addWidget(errorMessage_, 0, Qt::AlignVCenter);
  auto* refresh = new ReviewBoxButton(reviewWhite(kTouchBoxFill), 5, {8, 3, 8, 3}, 0);
  refresh->setText("Refresh");
  auto* refreshText = plainLabel(ui::systemFont(11, FontWeight::semibold), Qt::white);
  refreshText->setText("Refresh");
  refresh->row().addWidget(refreshText);
  refresh_ = refresh;
  errors->addWidget(refresh_, 0, Qt::AlignVCenter);
  column_->addWidget(errorRow_, 0, Qt::AlignHCenter);

  connectButtons();
  apply({});
}

// Button titles are fixed in the constructor and not read from the content here, unlike in the
// square bar. What varies is the detail's weight and colour, the notes button's fill and the
// badge. The font is set before the base class calls elide(), so the text is measured in the
// weight it is shown in.
void SessionReviewTouchStatusBarView::style(const SessionReviewFrameRowContent& row) {
  // A note's title stands out a little more than a holder's name.
  detail_->setFont(ui::toQFont(ui::systemFont(11, row.noteSelected ? FontWeight::medium : FontWeight::regular)));
  setTextColour(*detail_, reviewWhite(row.noteSelected ? 0.82 : 0.72));
  // The touch draw button does not show its state.
  static_cast<ReviewBoxButton*>(frameNotes_)
      ->setFill(reviewWhite(row.frameNotesButton.selected ? kTouchNotesOpen : kTouchNotesClosed));
  // No badge hides the label, so its rounded background does not remain as an empty spot in the
  // button.
  frameNotesBadge_->setVisible(row.frameNotesBadge.has_value());
  frameNotesBadge_->setText(QString::fromStdString(row.frameNotesBadge.value_or("")));
}

// ---- The choice -------------------------------------------------------------

SessionReviewStatusBarView::SessionReviewStatusBarView(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes,
                                                       QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), showFrameNotes_(std::move(showFrameNotes)) {
  setObjectName("player.review-status-bar");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  touch_ = sessionReviewTouchStyle(*this);
  // touch_ must be read before this, since it decides which bar is made. The new bar shows no rows
  // until the first apply().
  rebuild();
}

// The snapshot is stored before the style check, so a bar swapped in here is filled by refresh()
// from the new review and not from the previous one. The style is read again on each call, so a
// host's change takes effect with its next snapshot.
void SessionReviewStatusBarView::apply(const SessionReviewViewState& review) {
  review_ = review;
  if (sessionReviewTouchStyle(*this) != touch_) {
    touch_ = !touch_;
    rebuild();
  }
  refresh();
}

// Replaces the bar but does not fill it: a caller that already has a snapshot must follow with
// refresh(), as apply() does. The intents and the binding are kept in this view so that they can
// be given to a new bar at any time.
void SessionReviewStatusBarView::rebuild() {
  if (bar_) {
    // A bar may go from inside its own button's click.
    bar_->hide();
    // Until the event loop deletes it, the old bar remains in the layout; being hidden, it takes
    // up no room beside the new one.
    bar_->deleteLater();
  }
  if (touch_) {
    bar_ = new SessionReviewTouchStatusBarView(intents_, showFrameNotes_, this);
  } else {
    bar_ = new SessionReviewSquareStatusBarView(intents_, showFrameNotes_, this);
  }
  layout()->addWidget(bar_);
  // A bar made after the view was shown is not shown with it.
  bar_->show();
}

// Content is made for the current look and with the binding's present value, so a change of either
// shows up here. The rows may have appeared or gone, so the parent layout is told that the wanted
// size may differ.
void SessionReviewStatusBarView::refresh() {
  bar_->apply(SessionReviewStatusBarContent::make(
      review_, showFrameNotes_.get(), touch_ ? SessionReviewBarStyle::touch : SessionReviewBarStyle::square));
  updateGeometry();
}

}  // namespace qel::app
