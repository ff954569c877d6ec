/*
 * Builds two drawing toolbars on a shared base: one with combo boxes and small swatches, one with
 * popup menus and large swatches in a strip that can scroll. Each constructor creates its
 * controls, puts the shared ones into the base's pointers and then connects them. User choices
 * leave through the callbacks in actions_, and an empty callback is skipped. In the other
 * direction, apply brings the controls into line with the Choices it is given, without calling
 * those callbacks.
 */
#include "app/widgets/conference/session_review_drawing_editor_toolbar.hpp"

#include <algorithm>

#include <QtGui/QActionGroup>
#include <QtGui/QPainter>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "app/conference/session_review_drawing_editor_state.hpp"
#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "conference/drawing/stroke_color.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::app {

namespace {
namespace editor_toolbar {

using ui::FontWeight;

// The length comes from the view, which need not end in a null character.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The touch menus' label look: white text padded 12 at the sides, at least
// 44 high, inside a hairline border; the whole rectangle takes the tap.
QToolButton* touchMenu(const QString& accessibleName) {
  auto* button = new QToolButton;
  button->setAccessibleName(accessibleName);
  // InstantPopup opens the menu from the whole button, so no separate arrow is needed and the
  // style sheet below removes the indicator.
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setFont(ui::toQFont(ui::systemFont(15)));
  button->setMinimumHeight(44);
  button->setStyleSheet(
      "QToolButton { color: white; background: transparent; border: 1px solid rgba(255, 255, 255, 46);"
      " padding: 0 12px; } QToolButton::menu-indicator { image: none; width: 0; }");
  return button;
}

ChatSymbolButton* symbolButton(const char* symbol, int symbolSize, QSize frame) {
  auto* button = new ChatSymbolButton(symbol, symbolSize, frame);
  button->setTint(Qt::white);
  return button;
}

}  // namespace editor_toolbar
}  // namespace

using namespace editor_toolbar;

// ---- Swatches -------------------------------------------------------------------

DrawingEditorSwatch::DrawingEditorSwatch(std::string value, Look look, QWidget* parent)
    : QAbstractButton(parent), value_(std::move(value)), look_(look) {
  // The frame is the click area and is larger than the painted square; on touch a 22 square sits
  // in a 44 frame.
  setFixedSize(look.frame, look.frame);
  setCursor(Qt::PointingHandCursor);
}

void DrawingEditorSwatch::setChosen(bool chosen) {
  if (chosen == chosen_) return;
  chosen_ = chosen;
  update();
}

QColor DrawingEditorSwatch::fill() const {
  const auto colour = conference::StrokeColor::fromHex(value_);
  // A value that gives no colour shows as red, so the swatch is still visible and can be clicked.
  if (!colour) return QColor(Qt::red);
  return QColor::fromRgbF(colour->r, colour->g, colour->b, colour->a);
}

void DrawingEditorSwatch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Centres the square in the frame: side 14 in frame 22 starts at (22 - 14) / 2 = 4.
  const QRectF swatch((width() - look_.side) / 2.0, (height() - look_.side) / 2.0, look_.side, look_.side);
  painter.fillRect(swatch, fill());
  if (!chosen_) return;
  // The ring's outer edge lies ringGap outside the swatch.
  const double inset = look_.ringWidth / 2.0;
  // The pen is centred on the rectangle's edge, so the rectangle is pulled in by half the ring's
  // width. With ringGap 4 and ringWidth 2 it lies 3 outside the swatch and the ring covers 2 to 4
  // outside, leaving 2 clear.
  const QRectF ring =
      swatch.adjusted(-look_.ringGap + inset, -look_.ringGap + inset, look_.ringGap - inset, look_.ringGap - inset);
  painter.setPen(QPen(Qt::white, look_.ringWidth));
  painter.drawRect(ring);
}

// ---- Both toolbars --------------------------------------------------------------

SessionReviewDrawingEditorToolbar::SessionReviewDrawingEditorToolbar(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {}

// Call once, after undo_, clear_, finish_ and swatches_ are filled: the pointers are used at once,
// a swatch added later would not be connected, and a second call would make each click run its
// action twice.
void SessionReviewDrawingEditorToolbar::connectButtons() {
  const auto call = [](const std::function<void()>& action) {
    if (action) action();
  };
  connect(undo_, &QAbstractButton::clicked, this, [this, call] { call(actions_.undo); });
  connect(clear_, &QAbstractButton::clicked, this, [this, call] { call(actions_.clear); });
  connect(finish_, &QAbstractButton::clicked, this, [this, call] { call(actions_.finish); });
  for (DrawingEditorSwatch* swatch : swatches_) {
    connect(swatch, &QAbstractButton::clicked, this, [this, swatch] {
      if (actions_.chooseColor) actions_.chooseColor(swatch->value());
    });
  }
}

void SessionReviewDrawingEditorToolbar::apply(const Choices& choices) {
  // Disabling the toolbar disables its children too, so while a command is pending even the finish
  // button takes no clicks.
  setEnabled(!choices.isCommandPending);
  clear_->setVisible(choices.canControlPresentation);
  // Compared as text, so the same colour spelled differently marks no swatch.
  for (DrawingEditorSwatch* swatch : swatches_) swatch->setChosen(swatch->value() == choices.color);
}

void SessionReviewDrawingEditorToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), reviewBlack(0.85));
  painter.setPen(QPen(reviewWhite(0.18), 1));
  // A pen 1 wide is centred on its line; the half-pixel inset keeps the whole border inside the
  // widget.
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- Square ---------------------------------------------------------------------

SessionReviewSquareDrawingToolbar::SessionReviewSquareDrawingToolbar(Actions actions, QWidget* parent)
    : SessionReviewDrawingEditorToolbar(std::move(actions), parent) {
  setObjectName("player.review-drawing-toolbar.square");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  const QFont small = ui::toQFont(ui::systemFont(11));

  tool_ = new QComboBox;
  tool_->setAccessibleName("Tool");
  tool_->setFont(small);
  tool_->setFixedWidth(110);
  for (const DrawingEditorChoice& choice : drawingEditorTools) tool_->addItem(qText(choice.name), qText(choice.value));
  // activated fires for a user's choice and not for setCurrentIndex, so apply can set the entry
  // without sending it back.
  connect(tool_, &QComboBox::activated, this, [this](int index) {
    if (actions_.chooseTool) actions_.chooseTool(tool_->itemData(index).toString().toStdString());
  });
  row->addWidget(tool_);

  for (std::string_view value : drawingEditorColorValues) {
    auto* swatch = new DrawingEditorSwatch(std::string(value), {.side = 14, .ringGap = 3, .ringWidth = 1, .frame = 22});
    swatch->setAccessibleName("Drawing colour " + qText(value));
    swatches_.push_back(swatch);
    row->addWidget(swatch);
  }

  width_ = new QComboBox;
  width_->setAccessibleName("Width");
  width_->setFont(small);
  width_->setFixedWidth(100);
  for (SessionReviewStrokeWidth width : kSessionReviewStrokeWidths) {
    width_->addItem(qText(label(width)), rawValue(width));
  }
  connect(width_, &QComboBox::activated, this, [this](int index) {
    // The entry holds the width's raw number; one that maps to no width is dropped.
    const auto width = sessionReviewStrokeWidth(width_->itemData(index).toDouble());
    if (width && actions_.chooseWidth) actions_.chooseWidth(*width);
  });
  row->addWidget(width_);

  const auto button = [&](const char* symbol, const char* help) {
    auto* made = symbolButton(symbol, 12, QSize(24, 22));
    made->setToolTip(help);
    made->setAccessibleName(help);
    made->setBackground(reviewWhite(0.12));
    row->addWidget(made);
    return made;
  };
  undo_ = button("arrow.uturn.backward", "Undo your last mark");
  clear_ = button("trash", "Clear shared drawings");
  finish_ = button("xmark", "Finish drawing");
  connectButtons();
}

void SessionReviewSquareDrawingToolbar::apply(const Choices& choices) {
  SessionReviewDrawingEditorToolbar::apply(choices);
  // An unknown tool selects no entry.
  tool_->setCurrentIndex(tool_->findData(qText(choices.tool)));
  // findData returns -1 when no entry matches, which leaves the box without a selection.
  width_->setCurrentIndex(width_->findData(rawValue(choices.width)));
}

// ---- Touch ----------------------------------------------------------------------

SessionReviewTouchDrawingToolbar::SessionReviewTouchDrawingToolbar(Actions actions, QWidget* parent)
    : SessionReviewDrawingEditorToolbar(std::move(actions), parent) {
  setObjectName("player.review-drawing-toolbar.touch");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* bar = new QHBoxLayout(this);
  bar->setContentsMargins(4, 4, 4, 4);
  bar->setSpacing(0);

  auto* items = new QWidget;
  auto* row = new QHBoxLayout(items);
  row->setContentsMargins(4, 0, 4, 0);
  row->setSpacing(4);

  tool_ = touchMenu("Drawing tool");
  auto* tools = new QMenu(tool_);
  tools->setTitle("Tool");
  // The group is exclusive by default, so checking one entry unchecks the one before it.
  auto* toolGroup = new QActionGroup(tools);
  for (const DrawingEditorChoice& choice : drawingEditorTools) {
    QAction* action = tools->addAction(qText(choice.name));
    action->setCheckable(true);
    action->setData(qText(choice.value));
    toolGroup->addAction(action);
    // triggered fires for a user's choice but not for setChecked, so ticking entries in apply
    // sends nothing back.
    connect(action, &QAction::triggered, this, [this, value = std::string(choice.value)] {
      if (actions_.chooseTool) actions_.chooseTool(value);
    });
  }
  tool_->setMenu(tools);
  row->addWidget(tool_);

  for (const DrawingEditorChoice& choice : drawingEditorColors) {
    auto* swatch =
        new DrawingEditorSwatch(std::string(choice.value), {.side = 22, .ringGap = 4, .ringWidth = 2, .frame = 44});
    swatch->setAccessibleName(qText(choice.name));
    swatch->setCheckable(true);
    swatches_.push_back(swatch);
    row->addWidget(swatch);
  }

  width_ = touchMenu("Stroke width");
  auto* widths = new QMenu(width_);
  widths->setTitle("Width");
  auto* widthGroup = new QActionGroup(widths);
  for (SessionReviewStrokeWidth width : kSessionReviewStrokeWidths) {
    QAction* action = widths->addAction(qText(label(width)));
    action->setCheckable(true);
    action->setData(rawValue(width));
    widthGroup->addAction(action);
    connect(action, &QAction::triggered, this, [this, width] {
      if (actions_.chooseWidth) actions_.chooseWidth(width);
    });
  }
  width_->setMenu(widths);
  row->addWidget(width_);

  const auto button = [&](const char* symbol, const char* name) {
    auto* made = symbolButton(symbol, 17, QSize(44, 44));
    made->setAccessibleName(name);
    row->addWidget(made);
    return made;
  };
  undo_ = button("arrow.uturn.backward", "Undo your last mark");
  clear_ = button("trash", "Clear shared drawings");

  // Scrolls only when the strip does not fit, without indicators.
  strip_ = new QScrollArea;
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The items widget grows with the strip but is not squeezed below its minimum size; a narrower
  // strip scrolls instead.
  strip_->setWidgetResizable(true);
  // The viewport and the items widget must stay transparent, or they would cover the background
  // that the toolbar paints in paintEvent.
  strip_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  // The scroll area takes ownership of the items widget, whose layout is already in place at this
  // point.
  strip_->setWidget(items);
  // With vertical scrolling hidden, a strip lower than its items would cut them off.
  strip_->setMinimumHeight(items->sizeHint().height());
  strip_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The strip takes the spare width, while the finish button added next stays outside it and never
  // scrolls away.
  bar->addWidget(strip_, 1);

  auto* finish = new QPushButton("Done");
  finish->setAccessibleName("Finish drawing");
  finish->setFont(ui::toQFont(ui::systemFont(15, FontWeight::semibold)));
  finish->setCursor(Qt::PointingHandCursor);
  finish->setStyleSheet(
      "QPushButton { color: black; background: white; border: none; padding: 0 16px; min-height: 44px; }");
  finish_ = finish;
  bar->addWidget(finish_);
  connectButtons();
}

// Adds up the items' full width because a scroll area limits its own size hint. With items 400 by
// 44, a finish button 80 by 44 and margins of 4, the result is 488 by 52. The bar's spacing is 0
// and so is left out; a change to it has to be counted here.
QSize SessionReviewTouchDrawingToolbar::sizeHint() const {
  const QMargins margins = layout()->contentsMargins();
  const QSize items = strip_->widget()->sizeHint();
  const QSize finish = finish_->sizeHint();
  return {margins.left() + items.width() + finish.width() + margins.right(),
          margins.top() + std::max(items.height(), finish.height()) + margins.bottom()};
}

void SessionReviewTouchDrawingToolbar::apply(const Choices& choices) {
  SessionReviewDrawingEditorToolbar::apply(choices);
  // A click flips a checkable button by itself, so tapping the chosen swatch again would leave it
  // unchecked. Copying the chosen flag corrects that, and must come after the base's apply, which
  // sets the flag.
  for (DrawingEditorSwatch* swatch : swatches_) swatch->setChecked(swatch->isChosen());
  tool_->setText(qText(drawingEditorToolLabel(choices.tool)));
  for (QAction* action : tool_->menu()->actions()) {
    // A tool that matches no entry leaves them all unchecked.
    action->setChecked(action->data().toString().toStdString() == choices.tool);
  }
  width_->setText(qText(label(choices.width)));
  for (QAction* action : width_->menu()->actions())
    action->setChecked(action->data().toDouble() == rawValue(choices.width));
  // The strip's ideal width is its items'; it shrinks (and scrolls) only
  // below that.
  strip_->widget()->adjustSize();
  // New menu texts or a hidden clear button change the items' width, so the layout has to ask for
  // sizes again.
  strip_->updateGeometry();
}

}  // namespace qel::app
