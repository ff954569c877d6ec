/*
 * Builds one chat row, top to bottom, in a single pass of the constructor. ChatBubbleContent
 * decides beforehand which parts exist and what they say; the code here turns each present part
 * into widgets and leaves the pointers of absent controls null. Nothing is rebuilt afterwards, so
 * a changed message needs a new bubble. Local messages lean right and others left, which is why
 * most sections place a stretch by isLocal. Clicks come back through lambdas that run the stored
 * handlers.
 */
#include "app/widgets/conference/chat_bubble.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/chat_colors.hpp"
#include "app/widgets/conference/chat_tag.hpp"
#include "app/widgets/conference/chat_text_view.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/qt_text.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {

using ui::FontWeight;
using ui::qtText;

QFont rowMono(int size, FontWeight weight = FontWeight::regular) { return ui::toQFont(ui::monospacedFont(size, weight)); }

// The text on its background with the marker's accent bar over the leading edge.
class BubbleBody final : public QWidget {
 public:
  // The layout makes the text view a child of this widget, so it is deleted along with it. Without
  // an accent no bar is drawn.
  BubbleBody(ChatTextView* text, QColor background, std::optional<QColor> accent)
      : background_(background), accent_(accent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    // The bar is painted over the first 2 pixels of the background and takes no layout space, so
    // text starts at the same place with or without it.
    if (accent_) painter.fillRect(QRect(0, 0, 2, height()), *accent_);
  }

 private:
  QColor background_;
  std::optional<QColor> accent_;
};

// Makes a label for text that may come from other people. Plain text format stops Qt from
// detecting markup, so "<b>hi</b>" shows as typed. The label has no parent yet: the caller must
// put it in a layout, which takes it over.
QLabel* rowLabel(const QString& text, const QFont& font, const QColor& color) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setText(text);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

}  // namespace

// The content is made before the handlers are moved into handlers_, in the order the members are
// declared. Swapping those two members would test handlers that are already emptied, and every
// action would vanish. Only the presence of each handler is passed on, as a bool.
ChatBubble::ChatBubble(const conference::ChatMessage& message, bool isLocal, bool isReply, Handlers handlers,
                       QWidget* parent)
    : QWidget(parent),
      message_(message),
      content_(ChatBubbleContent::make(message, isLocal, isReply,
                                       {.reply = bool(handlers.onReply),
                                        .resolve = bool(handlers.onResolve),
                                        .report = bool(handlers.onReport),
                                        .hideSender = bool(handlers.onHideSender)})),
      handlers_(std::move(handlers)) {
  setObjectName("chat.row");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  const Qt::Alignment side = isLocal ? Qt::AlignRight : Qt::AlignLeft;
  column->setAlignment(side);
  // Keeps 40 free on the side away from the sender's edge. In a row 240 wide the column gets 200,
  // starting at 40 for a local message and at 0 for another's.
  if (isLocal) row->addSpacing(40);
  row->addLayout(column, 1);
  if (!isLocal) row->addSpacing(40);

  // 1. Author.
  author_ = new ChatTextView;
  author_->setTextFont(rowMono(8, FontWeight::medium));
  author_->setTextColor(chatWhite(0.4));
  author_->setText(qtText(content_.author));
  column->addWidget(author_);

  // 2. Role badge and short identity.
  auto* identity = new QHBoxLayout;
  identity->setSpacing(4);
  identity->addWidget(new ChatTag(qtText(content_.role), {.font = rowMono(7, FontWeight::bold),
                                                          .text = chatWhite(0.55),
                                                          .border = chatWhite(0.18),
                                                          .paddingX = 3,
                                                          .paddingY = 1}));
  identity->addWidget(new ChatTag(qtText(content_.shortIdentity), {.font = rowMono(7), .text = chatWhite(0.28)}));
  // The stretch takes the spare width on the far side of the tags: last for others, first for a
  // local message, so the tags hug the sender's edge.
  if (!isLocal) identity->addStretch(1);
  if (isLocal) identity->insertStretch(0, 1);
  column->addLayout(identity);

  // 3. The bubble.
  body_ = new ChatTextView;
  body_->setObjectName("chat.row.text");
  QFont bodyFont = ui::toQFont(ui::systemFont(11));
  bodyFont.setItalic(content_.isBareMarker);
  body_->setTextFont(bodyFont);
  body_->setTextColor(content_.isBareMarker ? chatWhite(0.5) : chatWhite(1));
  body_->setPadding(8, 5);
  body_->setText(qtText(content_.text));
  // Stays empty for an ordinary message, which then has no bar. A marker without a colour still
  // gets one, in the white 0.6 that chatMarkerAccent() falls back to.
  std::optional<QColor> accent;
  if (content_.isMarker) accent = chatMarkerAccent(content_.markerColor);
  // The bubble becomes the parent of body_, so the pointer kept for body() is valid as long as the
  // bubble is.
  bubble_ = new BubbleBody(body_, chatWhite(isLocal ? 0.1 : 0.05), accent);
  bubble_->setObjectName("chat.row.bubble");
  column->addWidget(bubble_);

  // 4. Marker flag and timecode.
  if (content_.isMarker || content_.timecode) {
    // The row is made when either part is present, so a timecode can stand without a flag and a
    // flag without a timecode.
    auto* marker = new QHBoxLayout;
    marker->setSpacing(4);
    if (content_.isMarker) {
      auto* flag = new QLabel;
      flag->setPixmap(QPixmap::fromImage(ui::SymbolImage::render("flag.fill", QSize(7, 7),
                                                                 chatMarkerAccent(content_.markerColor))));
      // The flag is only a picture, so a screen reader needs this name to announce it.
      flag->setAccessibleName(qtText(content_.flagAccessibilityLabel));
      marker->addWidget(flag);
    }
    if (content_.timecode) {
      marker->addWidget(new ChatTag(qtText(*content_.timecode), {.font = rowMono(8, FontWeight::medium),
                                                                 .text = chatTimecodeYellow(0.75),
                                                                 .border = chatTimecodeYellow(0.2),
                                                                 .paddingX = 4,
                                                                 .paddingY = 2}));
    }
    if (isLocal) marker->insertStretch(0, 1);
    else marker->addStretch(1);
    // Attaching the layout gives the flag and the tag their parent; until then they have none.
    column->addLayout(marker);
  }

  // 5. Resolved.
  if (content_.resolvedLine) {
    auto* resolved = new ChatTextView;
    resolved->setTextFont(rowMono(8, FontWeight::medium));
    resolved->setTextColor(chatWhite(0.55));
    resolved->setText(qtText(*content_.resolvedLine));
    column->addWidget(resolved);
  }

  // 6. Actions.
  if (content_.showsActionStrip) {
    // A row without actions makes no strip at all, and strip_, reply_, resolve_ and more_ stay
    // null. Callers of the matching getters must check for that.
    strip_ = new QWidget;
    auto* actions = new QHBoxLayout(strip_);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(10);
    if (isLocal) actions->addStretch(1);
    if (content_.replyAction) {
      auto* reply = new ChatActionButton(qtText(*content_.replyAction));
      connect(reply, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so the handler is tested at the click as well as
        // when the content was made.
        if (handlers_.onReply) handlers_.onReply();
      });
      actions->addWidget(reply);
      reply_ = reply;
    }
    if (content_.resolveAction) {
      auto* resolve = new ChatActionButton(qtText(*content_.resolveAction));
      connect(resolve, &QAbstractButton::clicked, this, [this] {
        if (handlers_.onResolve) handlers_.onResolve();
      });
      actions->addWidget(resolve);
      resolve_ = resolve;
    }
    if (content_.showsMoreMenu) {
      more_ = new QToolButton;
      more_->setText(kChatMoreMenuLabel);
      more_->setAccessibleName(kChatMoreMenuAccessibilityLabel);
      more_->setAutoRaise(true);
      // The button has no action of its own, so a press opens the menu at once.
      more_->setPopupMode(QToolButton::InstantPopup);
      more_->setFont(rowMono(8, FontWeight::medium));
      // An alpha of 115 out of 255 is about 0.45, the default text opacity of the
      // ChatActionButtons beside it. The second rule removes the arrow Qt draws for a button with
      // a menu.
      more_->setStyleSheet("QToolButton{color:rgba(255,255,255,115);border:none;padding:0}"
                           "QToolButton::menu-indicator{image:none;width:0}");
      auto* menu = new QMenu(more_);
      for (std::size_t i = 0; i < content_.moreMenuItems.size(); ++i) {
        QAction* action = menu->addAction(qtText(content_.moreMenuItems[i]));
        // The index is captured by value because the loop variable is gone by the time the item is
        // chosen.
        connect(action, &QAction::triggered, this, [this, i] {
          // The position alone picks the handler: item 0 runs onReport and any later item
          // onHideSender. The order of moreMenuItems must therefore stay report first; reordering
          // the texts would swap what they do.
          const auto& handler = i == 0 ? handlers_.onReport : handlers_.onHideSender;
          if (handler) handler();
        });
      }
      more_->setMenu(menu);
      actions->addWidget(more_);
    }
    if (!isLocal) actions->addStretch(1);
    column->addWidget(strip_);
  }

  // 7. Reactions.
  if (!content_.reactions.empty()) {
    auto* reactions = new QHBoxLayout;
    reactions->setSpacing(4);
    if (isLocal) reactions->addStretch(1);
    for (const auto& reaction : content_.reactions) {
      reactions->addWidget(rowLabel(qtText(reaction), rowMono(8, FontWeight::medium), chatWhite(0.45)));
    }
    if (!isLocal) reactions->addStretch(1);
    column->addLayout(reactions);
  }

  // 8. Time.
  auto* time = rowLabel(qtText(content_.time), rowMono(7, FontWeight::medium), chatWhite(0.25));
  // The label spans the whole column, so the text has to be aligned inside it to reach the
  // sender's edge.
  time->setAlignment(side);
  column->addWidget(time);

  // One effect on the row fades all its children together. It is installed only when needed, since
  // a graphics effect makes Qt render the widget off screen first. The widget takes ownership of
  // the effect.
  if (content_.opacity < 1.0) {
    auto* fade = new QGraphicsOpacityEffect(this);
    fade->setOpacity(content_.opacity);
    setGraphicsEffect(fade);
  }
}

}  // namespace qel::app
