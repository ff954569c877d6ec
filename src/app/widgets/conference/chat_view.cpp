/*
 * Turns chat snapshots into a scrolling list of message bubbles with a header, an error banner and
 * a composer. Chat data comes in through apply: it updates the header and texts, matches bubbles
 * to messages by key in applyRows, sizes the list in fitList, and then scrolls if the snapshot
 * calls for it. Clicks on a row leave through intents_ without changing the row here. bubbles_ and
 * order_ hold the same widgets, by key and by position, and must stay in step.
 */
#include "app/widgets/conference/chat_view.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
#include <QtCore/QPointer>
#include <algorithm>
#include <cmath>

#include "app/conference/chat_panel_content.hpp"
#include "app/conference/editorial_note_export.hpp"
#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/chat_bubble.hpp"
#include "app/widgets/conference/chat_colors.hpp"
#include "app/widgets/conference/chat_composer.hpp"
#include "app/widgets/conference/chat_tag.hpp"
#include "app/widgets/conference/chat_text_view.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/qt_text.hpp"
#include "ui/ui.hpp"

namespace qel::app {

namespace {

using conference::ChatEntityKey;
using ui::FontWeight;
using ui::qtText;

constexpr int kListPadding = 8;
constexpr int kReplyIndent = 16;
constexpr int kFloatingListHeight = 300;

QWidget* chatDivider() {
  auto* line = new QWidget;
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, chatWhite(0.1));
  line->setPalette(palette);
  return line;
}

// The error banner's 6 × 6 dot.
class ChatErrorDot final : public QWidget {
 public:
  ChatErrorDot() { setFixedSize(6, 6); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(chatErrorRed());
    painter.drawEllipse(rect());
  }
};

}  // namespace

ChatView::ChatView(ChatIntents intents, std::string localUserId, std::string localUserName, Timecode currentTimecode,
                   bool docked, int focusRequest, std::function<bool()> beginComment, std::function<void()> onClose,
                   QWidget* parent)
    : QWidget(parent),
      intents_(std::move(intents)),
      localUserId_(std::move(localUserId)),
      localUserName_(std::move(localUserName)),
      currentTimecode_(std::move(currentTimecode)),
      docked_(docked),
      focusRequest_(focusRequest),
      beginComment_(std::move(beginComment)),
      onClose_(std::move(onClose)) {
  setObjectName("player.chat");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The header is built even when docked, since apply updates its badge and export button without
  // asking whether it is shown.
  QWidget* header = makeHeader();
  if (docked_) header->hide();
  column->addWidget(header);
  if (!docked_) column->addWidget(chatDivider());

  scroll_ = new QScrollArea;
  scroll_->setObjectName("chat.list");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // fitList sizes content_ itself. With both scroll bars off, that resize cannot change the
  // viewport, so the resize filter below does not set itself off again. The vertical bar stays
  // hidden but still holds the scroll position.
  scroll_->setWidgetResizable(false);
  scroll_->setStyleSheet("QScrollArea{background:transparent}");
  scroll_->viewport()->setAutoFillBackground(false);
  if (!docked_) scroll_->setMaximumHeight(kFloatingListHeight);
  content_ = new QWidget;
  content_->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(content_);
  rows->setContentsMargins(kListPadding, kListPadding, kListPadding, kListPadding);
  rows->setSpacing(4);
  empty_ = new ChatTextView;
  empty_->setObjectName("chat.empty");
  rows->addWidget(empty_);
  rows->addStretch(1);
  scroll_->setWidget(content_);
  // The scroll area makes its widget paint the window colour; the panel's
  // own background shows through instead.
  content_->setAutoFillBackground(false);
  scroll_->viewport()->installEventFilter(this);
  column->addWidget(scroll_, 1);
  if (!docked_) column->addWidget(chatDivider());

  column->addWidget(makeErrorBanner());

  // The composer points at intents_ and asks this view for the timecode when it needs one, so
  // setCurrentTimecode takes effect without rebuilding it. An unset callback gives no timecode.
  composer_ = new ChatComposer({.intents = &intents_,
                                .currentTimecode = [this] { return currentTimecode_ ? currentTimecode_() : std::nullopt; },
                                .docked = docked_,
                                .beginComment = beginComment_,
                                .showExporter = [this] { showExporter(); }});
  auto* composerBox = new QVBoxLayout;
  const int padding = docked_ ? 14 : 8;
  composerBox->setContentsMargins(padding, padding, padding, padding);
  composerBox->addWidget(composer_);
  column->addLayout(composerBox);

  apply(state_);
  previousCount_.reset();  // the first snapshot shown does not scroll
}

ChatView::~ChatView() = default;

QWidget* ChatView::makeHeader() {
  auto* header = new QWidget;
  header->setObjectName("chat.header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 8, 12, 8);
  auto* title = new QLabel(kChatTitle);
  title->setTextFormat(Qt::PlainText);
  title->setFont(ui::toQFont(ui::monospacedFont(10, FontWeight::bold), 1.5));
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, chatWhite(0.6));
  title->setPalette(palette);
  row->addWidget(title);
  row->addStretch(1);

  auto* exportButton = new ChatSymbolButton("square.and.arrow.up", 9, QSize(16, 16));
  exportButton->setObjectName("chat.export");
  exportButton->setTint(chatWhite(0.55));
  exportButton->setToolTip(kChatExportHelp);
  exportButton->setAccessibleName(kChatExportAccessibilityLabel);
  connect(exportButton, &QAbstractButton::clicked, this, &ChatView::showExporter);
  row->addWidget(exportButton);
  export_ = exportButton;

  badge_ = new ChatTag("0", {.font = ui::toQFont(ui::monospacedFont(8, FontWeight::bold)),
                             .text = chatWhite(1),
                             .background = chatWhite(0.15),
                             .paddingX = 5,
                             .paddingY = 2});
  badge_->setObjectName("chat.count");
  row->addWidget(badge_);

  auto* close = new ChatSymbolButton("xmark", 9, QSize(16, 16));
  close->setTint(chatWhite(0.5));
  close->setAccessibleName(kChatCloseAccessibilityLabel);
  close->setVisible(bool(onClose_));
  connect(close, &QAbstractButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  row->addWidget(close);
  close_ = close;
  return header;
}

QWidget* ChatView::makeErrorBanner() {
  errorBanner_ = new QWidget;
  errorBanner_->setObjectName("chat.error");
  auto* row = new QHBoxLayout(errorBanner_);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  auto* dot = new ChatErrorDot;
  row->addWidget(dot, 0, Qt::AlignTop);
  errorText_ = new ChatTextView;
  errorText_->setTextFont(ui::toQFont(ui::systemFont(10)));
  errorText_->setTextColor(chatErrorRed());
  row->addWidget(errorText_, 1);
  row->addSpacing(4);
  auto* dismiss = new ChatActionButton(kChatDismissTitle);
  dismiss->setTextFont(ui::toQFont(ui::systemFont(10)));
  dismiss->setTextColor(chatWhite(0.7));
  connect(dismiss, &QAbstractButton::clicked, this, [this] { ChatIntents::call(intents_.clearError); });
  row->addWidget(dismiss, 0, Qt::AlignTop);
  dismiss_ = dismiss;
  errorBanner_->hide();
  return errorBanner_;
}

void ChatView::setOnClose(std::function<void()> onClose) {
  onClose_ = std::move(onClose);
  close_->setVisible(bool(onClose_));
}

QLineEdit& ChatView::commentField() const { return composer_->field(); }

// The order matters: applyRows settles the rows before fitList measures them, and fitList places
// them before scrollTo reads their geometry. state_ keeps the snapshot for showExporter.
void ChatView::apply(const ChatViewState& state) {
  const auto content = ChatPanelContent::make(state, docked_);
  export_->setVisible(content.showsExport);
  badge_->setVisible(content.countBadge.has_value());
  badge_->setText(qtText(content.countBadge.value_or("0")));
  badge_->setAccessibleName(qtText(content.countAccessibilityLabel));

  empty_->setVisible(content.emptyText != ChatEmptyText::none);
  if (content.emptyText == ChatEmptyText::noComments) {
    empty_->setText(kChatNoCommentsText);
    empty_->setTextFont(ui::toQFont(ui::systemFont(11)));
    empty_->setTextColor(chatWhite(0.55));
    // One widget serves both empty texts, so this branch undoes the padding, centring and minimum
    // height of 80 that the other one sets.
    empty_->setPadding(18, 18);
    empty_->setCentred(false);
    empty_->setContentsMargins(0, 0, 0, 0);
    empty_->setMinimumHeight(0);
  } else if (content.emptyText == ChatEmptyText::noMessages) {
    empty_->setText(kChatNoMessagesText);
    empty_->setTextFont(ui::toQFont(ui::monospacedFont(10, FontWeight::medium)));
    empty_->setTextColor(chatWhite(0.3));
    // 40 points of room above, the text centred in at least 80.
    empty_->setPadding(0, 40);
    empty_->setCentred(true);
    empty_->setMinimumHeight(80);
  }

  errorBanner_->setVisible(content.errorText.has_value());
  if (content.errorText) {
    errorText_->setText(qtText(*content.errorText));
    errorBanner_->setAccessibleName(qtText(*content.errorText));
  }

  applyRows(state);
  composer_->apply(state);
  // The scroll decision compares the previous message count with the new snapshot, so it must be
  // taken before previousCount_ is overwritten. Without a previous count there is no target.
  const std::optional<ChatEntityKey> target =
      previousCount_ ? chatScrollTarget(*previousCount_, state) : std::nullopt;
  previousCount_ = state.messageCount;
  state_ = state;
  fitList();
  if (target) scrollTo(*target);
}

// Keeps a bubble whose message, reply state and locality are unchanged, and builds the others. If
// the list goes from A, B, C to A, edited C, D, then A's widget stays, C is deleted and built
// again, D is built, and B is deleted after the loop.
void ChatView::applyRows(const ChatViewState& state) {
  auto* rows = static_cast<QVBoxLayout*>(content_->layout());
  std::unordered_map<ChatEntityKey, ChatBubble*> kept;
  std::vector<ChatBubble*> order;
  order.reserve(state.rows.size());
  bool rebuilt = false;
  for (const auto& row : state.rows) {
    const auto key = row.message.id();
    if (kept.contains(key)) continue;  // a key the list holds twice shows once
    const bool isLocal = chatMessageIsLocal(row.message, state, localUserId_);
    ChatBubble* bubble = nullptr;
    if (const auto found = bubbles_.find(key); found != bubbles_.end()) {
      ChatBubble* old = found->second;
      // Taking the claimed entry out means that what is left in bubbles_ after the loop belongs to
      // messages the snapshot no longer holds.
      bubbles_.erase(found);
      if (old->message() == row.message && old->isReply() == row.isReply && old->isLocal() == isLocal) {
        bubble = old;
      } else {
        delete old;  // leaves the layout with it
        rebuilt = true;
      }
    }
    if (!bubble) {
      // The callbacks capture this copy, because the row belongs to the caller's snapshot and may
      // be gone when a button is clicked.
      const auto message = row.message;
      bubble = new ChatBubble(
          row.message, isLocal, row.isReply,
          {.onReply = [this, message] { ChatIntents::call(intents_.reply, message); },
           .onResolve =
               [this, message] {
                 ChatIntents::call(intents_.setResolved, message.senderId, message.wireID, !message.resolved);
               },
           .onReport = nullptr,
           .onHideSender = nullptr},
          content_);
      bubble->layout()->setContentsMargins(row.isReply ? kReplyIndent : 0, 0, 0, 0);
      rebuilt = true;
    }
    kept.emplace(key, bubble);
    order.push_back(bubble);
  }
  for (auto& [key, bubble] : bubbles_) {
    delete bubble;
    rebuilt = true;
  }
  bubbles_ = std::move(kept);
  // Comparing pointers alone is not enough: a new bubble can get the address of one just deleted,
  // and the order would look unchanged while the layout lacks the new widget.
  if (!rebuilt && order == order_) return;
  // The layout's items are re-listed in the new order; the widgets stay.
  for (int i = rows->count() - 1; i >= 0; --i) {
    // takeAt removes the layout item, not the widget. Going backwards keeps the remaining indexes
    // right; the old stretch goes too, having no widget, and is added again after the rows.
    if (rows->itemAt(i)->widget() != empty_) delete rows->takeAt(i);
  }
  for (ChatBubble* bubble : order) {
    rows->addWidget(bubble);
    // A new child of a visible parent starts hidden, and a layout gives hidden widgets no room, so
    // fitList would measure the list too short.
    bubble->show();
  }
  rows->addStretch(1);  // rows keep their heights; a short list stays at the top
  order_ = std::move(order);
}

// Gives content_ the viewport's width and the height its rows need at that width: rows needing 700
// in a viewport 320 wide make it 320 × 700. It runs after a snapshot and on a viewport resize,
// when text may wrap anew.
void ChatView::fitList() {
  const int width = scroll_->viewport()->width();
  QLayout* rows = content_->layout();
  const int height = rows->hasHeightForWidth() ? rows->totalHeightForWidth(width) : rows->totalSizeHint().height();
  content_->resize(width, std::max(height, 0));
  rows->activate();
  // Places the rows at once, since Qt puts off the resize event of a widget not yet shown, and
  // scrollTo needs the geometry right away.
  rows->setGeometry(content_->rect());
}

// Brings the row's lower edge to the bottom of the viewport. For a row at 660 with height 40,
// bottom() is 699, so the wanted edge is 699 + 1 + 8 = 708, and a viewport 300 high scrolls to
// 408. A row near the top clamps to 0.
void ChatView::scrollTo(const ChatEntityKey& key) {
  const ChatBubble* bubble = row(key);
  if (!bubble) return;
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int viewport = scroll_->viewport()->height();
  const int bottom = bubble->geometry().bottom() + 1 + kListPadding;
  const int to = std::clamp(bottom - viewport, 0, std::max(0, content_->height() - viewport));
  // setValue clamps to the bar's range, which may still be that of the list before this snapshot.
  bar->setRange(0, std::max(0, content_->height() - viewport));
  const int from = bar->value();
  if (!chatScrollIsAnimated(docked_, reduceMotion_)) {
    bar->setValue(to);
    return;
  }
  ui::motionFor(*this).animate({"chat scroll", kChatScrollSeconds, ui::MotionCurve::easeOut, double(from), double(to)},
                               [bar = QPointer<QScrollBar>(bar)](double value) {
                                 if (bar) bar->setValue(static_cast<int>(std::lround(value)));
                               });
}

std::vector<ChatBubble*> ChatView::rows() const { return order_; }

ChatBubble* ChatView::row(const ChatEntityKey& key) const {
  const auto found = bubbles_.find(key);
  return found == bubbles_.end() ? nullptr : found->second;
}

void ChatView::setFocusRequest(int focusRequest) {
  // The number works as a counter: 0 to 1 focuses, 1 again does nothing, 1 to 2 focuses again, and
  // a return to 0 just stores the value.
  if (focusRequest == focusRequest_) return;
  focusRequest_ = focusRequest;
  if (focusRequest_ >= 1) composer_->focusField();
}

void ChatView::showExporter() {
  if (state_.visibleMessages.empty() || showingExporter_) return;
  // A saver may run a modal dialog, whose event loop can deliver another export click; the flag
  // turns that one away. The document is built before the saver runs, so a snapshot applied
  // meanwhile does not alter it.
  showingExporter_ = true;
  const auto document = EditorialNotesCSVDocument::fromMessages(state_.visibleMessages);
  const QString name = QString(kChatExportFileName) + "." + EditorialNotesCSVDocument::kFileExtension;
  if (saver_) saver_(*this, document.data, name);
  showingExporter_ = false;
}

void ChatView::paintEvent(QPaintEvent*) {
  if (docked_) return;
  QPainter painter(this);
  painter.fillRect(rect(), chatBlack(0.9));
  painter.setPen(QPen(chatWhite(0.1), 0.5));
  painter.drawRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
}

void ChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // The constructor stores its focus request without acting on it; it takes effect at the first
  // show, and not again when the panel is hidden and reshown.
  if (focusRequest_ >= 1) composer_->focusField();
}

bool ChatView::eventFilter(QObject* watched, QEvent* event) {
  // A new width changes how text wraps and so the list's height. The viewport still gets the event
  // afterwards.
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) fitList();
  return QWidget::eventFilter(watched, event);
}

}  // namespace qel::app
