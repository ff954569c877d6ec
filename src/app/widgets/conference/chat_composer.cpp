/*
 * Shows the chat draft and passes on what the user does to it, without deciding the outcome. User
 * actions go out through the intents in host_; each new state comes in through apply(), which
 * stores it and brings every control into line. Whether the composer is docked is fixed at
 * construction and selects which widgets exist, so the pointers of the other arrangement stay
 * null. Focus changes of the field arrive through an event filter, as they also decide whether the
 * timecode row shows.
 */
#include "app/widgets/conference/chat_composer.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "app/conference/chat_composer_rules.hpp"
#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/chat_colors.hpp"
#include "app/widgets/conference/chat_tag.hpp"
#include "app/widgets/conference/chat_text_view.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/qt_text.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {

using conference::EditorialMarkerColor;
using ui::FontWeight;
using ui::qtText;

QFont composerMono(int size, FontWeight weight = FontWeight::regular) { return ui::toQFont(ui::monospacedFont(size, weight)); }

// The desktop's subheadline and footnote sizes.
constexpr int kSubheadline = 11;
constexpr int kFootnote = 10;

}  // namespace

ChatComposer::ChatComposer(Host host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
  setObjectName("chat.composer");
  const bool docked = host_.docked;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  // Reply banner.
  banner_ = new QWidget;
  banner_->setObjectName("chat.reply-banner");
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(0, 0, 0, 0);
  bannerRow->setSpacing(6);
  bannerText_ = new ChatTextView;
  bannerText_->setSingleLine(true);
  bannerText_->setTextFont(composerMono(9, FontWeight::medium));
  bannerText_->setTextColor(chatWhite(0.55));
  bannerRow->addWidget(bannerText_, 1);
  cancelReply_ = new ChatSymbolButton("xmark", 8, QSize(16, 16));
  cancelReply_->setTint(chatWhite(0.45));
  cancelReply_->setAccessibleName("Cancel reply");
  // The intent is looked up at the click, so a callback put into the panel's ChatIntents after
  // construction is still found.
  connect(cancelReply_, &QAbstractButton::clicked, this, [this] { ChatIntents::call(host_.intents->clearReply); });
  bannerRow->addWidget(cancelReply_);
  banner_->hide();
  column->addWidget(banner_);

  // Marker menu.
  marker_ = new QToolButton;
  marker_->setObjectName("chat.marker-menu");
  marker_->setPopupMode(QToolButton::InstantPopup);
  marker_->setAutoRaise(true);
  marker_->setStyleSheet("QToolButton{border:none;background:transparent;color:white;padding:0}"
                         "QToolButton::menu-indicator{image:none;width:0}");
  if (docked) {
    marker_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    marker_->setFont(ui::toQFont(ui::systemFont(kSubheadline)));
    marker_->setMinimumSize(44, 44);
  } else {
    marker_->setFixedSize(26, 26);
    marker_->setIconSize(QSize(10, 10));
  }
  buildMarkerMenu();

  // Text field.
  field_ = new QLineEdit;
  field_->setObjectName("chat.field");
  field_->setAccessibleName("Message");
  field_->setFont(composerMono(11));
  field_->setFrame(false);
  field_->setTextMargins(8, 8, 8, 8);
  QPalette palette = field_->palette();
  palette.setColor(QPalette::Base, chatBlack(docked ? 0.3 : 0.5));
  palette.setColor(QPalette::Text, chatWhite(1));
  palette.setColor(QPalette::PlaceholderText, chatWhite(0.35));
  field_->setPalette(palette);
  // The filter lets the composer see the field gain and lose focus without a subclass of
  // QLineEdit.
  field_->installEventFilter(this);
  // textEdited fires for the user's edits but not for setText(). With textChanged, a draft written
  // by apply() would go straight back out as a new edit.
  connect(field_, &QLineEdit::textEdited, this, &ChatComposer::fieldEdited);
  connect(field_, &QLineEdit::returnPressed, this, &ChatComposer::submitDraft);

  if (!docked) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(marker_);
    row->addWidget(field_, 1);
    floatingSend_ = new ChatSymbolButton("arrow.up", 10, QSize(26, 26));
    floatingSend_->setObjectName("chat.send");
    connect(floatingSend_, &QAbstractButton::clicked, this, &ChatComposer::submitDraft);
    row->addWidget(floatingSend_);
    column->addLayout(row);
  } else {
    timecodeRow_ = new QWidget;
    auto* timecodes = new QHBoxLayout(timecodeRow_);
    timecodes->setContentsMargins(0, 0, 0, 0);
    timecodes->setSpacing(8);
    pinned_ = new ChatTag("", {.font = composerMono(kFootnote), .text = chatWhite(1), .background = chatWhite(0.08),
                               .paddingX = 8, .paddingY = 5});
    timecodes->addWidget(pinned_);
    refresh_ = new ChatSymbolButton("arrow.clockwise", kFootnote, QSize(44, 44));
    refresh_->setAccessibleName("Refresh timecode");
    // The time is read at the click. Without a time source an empty value is sent, just as Clear
    // does.
    connect(refresh_, &QAbstractButton::clicked, this,
            [this] { ChatIntents::call(host_.intents->pinTimecode, timecodeNow()); });
    timecodes->addWidget(refresh_);
    clear_ = new ChatActionButton("Clear");
    clear_->setTextFont(ui::toQFont(ui::systemFont(kFootnote)));
    clear_->setTextColor(chatWhite(1));
    clear_->setMinimumHitSize(QSize(44, 44));
    clear_->setAccessibleName("Clear timecode");
    // Clearing uses the same intent as pinning, with an empty value in place of a time.
    connect(clear_, &QAbstractButton::clicked, this,
            [this] { ChatIntents::call(host_.intents->pinTimecode, std::optional<std::string>()); });
    timecodes->addWidget(clear_);
    timecodes->addStretch(1);
    column->addWidget(timecodeRow_);
    column->addWidget(field_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    actions->addWidget(marker_);
    export_ = new ChatActionButton("Export");
    export_->setTextFont(ui::toQFont(ui::systemFont(kSubheadline)));
    export_->setTextColor(chatWhite(1));
    export_->setMinimumHitSize(QSize(44, 44));
    export_->setAccessibleName("Export review notes");
    connect(export_, &QAbstractButton::clicked, this, [this] {
      if (host_.showExporter) host_.showExporter();
    });
    actions->addWidget(export_);
    actions->addStretch(1);
    dockedSend_ = new ChatActionButton("Comment");
    // Same object name as the floating send button; a composer only ever has one of the two, so a
    // lookup by name works in both arrangements.
    dockedSend_->setObjectName("chat.send");
    dockedSend_->setTextFont(ui::toQFont(ui::systemFont(kSubheadline, FontWeight::semibold)));
    // A width of 0 leaves the width to the text and its padding, while the height is still raised
    // to 44.
    dockedSend_->setMinimumHitSize(QSize(0, 44));
    dockedSend_->setToolTip("Sends with the pinned timecode when available");
    dockedSend_->setAccessibleDescription("Sends with the pinned timecode when available");
    connect(dockedSend_, &QAbstractButton::clicked, this, &ChatComposer::submitDraft);
    actions->addWidget(dockedSend_);
    column->addLayout(actions);
  }
  // Brings the controls into line with the default state before the first snapshot arrives. It has
  // to come last, as apply() uses the widgets made above.
  apply(state_);
}

QAbstractButton& ChatComposer::sendButton() const {
  if (floatingSend_) return *floatingSend_;
  return *dockedSend_;
}
QAbstractButton& ChatComposer::cancelReplyButton() const { return *cancelReply_; }
QAbstractButton* ChatComposer::refreshTimecodeButton() const { return refresh_; }
QAbstractButton* ChatComposer::clearTimecodeButton() const { return clear_; }
QAbstractButton* ChatComposer::exportButton() const { return export_; }

// Fills the menu with "no marker" first and then the colours. Item i stands for
// kEditorialMarkerColors[i - 1], so item 3 sets the colour at index 2 and item 0 sends an empty
// marker. The texts from chatMarkerMenuItems() must keep the order of that array and have at most
// one entry more.
void ChatComposer::buildMarkerMenu() {
  auto* menu = new QMenu(marker_);
  const auto items = chatMarkerMenuItems();
  for (std::size_t i = 0; i < items.size(); ++i) {
    QAction* action = menu->addAction(qtText(items[i]));
    const std::optional<EditorialMarkerColor> marker =
        i == 0 ? std::nullopt : std::optional(conference::kEditorialMarkerColors[i - 1]);
    connect(action, &QAction::triggered, this, [this, marker] { ChatIntents::call(host_.intents->setMarker, marker); });
  }
  marker_->setMenu(menu);
}

// Redraws everything from one snapshot. The state is stored first because refreshDockedRows(), at
// the end, and later edits read state_ rather than the argument.
void ChatComposer::apply(const ChatViewState& state) {
  state_ = state;
  const bool replying = state.draftReplyTarget.has_value();
  const bool docked = host_.docked;

  banner_->setVisible(replying);
  // The target exists only while replying; otherwise the old text stays in the hidden banner.
  if (replying) bannerText_->setText(qtText(chatReplyBannerText(*state.draftReplyTarget)));

  // A reply offers no marker, so the banner and the marker menu are never shown together.
  marker_->setVisible(!replying);
  marker_->setToolTip(qtText(chatMarkerHelp(state.draftMarker)));
  marker_->setAccessibleName(qtText(chatMarkerAccessibilityLabel(state.draftMarker, docked)));
  if (docked) {
    marker_->setText(qtText(chatDockedMarkerLabel(state.draftMarker)));
  } else {
    const QColor tint = state.draftMarker ? chatMarkerScreenColor(*state.draftMarker) : chatWhite(0.45);
    marker_->setIcon(QIcon(QPixmap::fromImage(ui::SymbolImage::render(chatMarkerSymbol(state.draftMarker),
                                                                      QSize(10, 10), tint))));
  }

  field_->setPlaceholderText(qtText(chatPlaceholder(replying, state.draftMarker.has_value(), docked)));
  const QString draft = qtText(state.draftText);
  // setText() moves the cursor to the end and drops the undo history, so the field is overwritten
  // only when the gate agrees. It weighs the draft and its edit number against what the field
  // holds now, so that a late snapshot does not undo newer typing.
  if (gate_.accepts({state.draftText, state.draftEdit}, field_->text().toStdString())) field_->setText(draft);

  const bool canSend = chatCanSend(state);
  if (floatingSend_) {
    floatingSend_->setEnabled(canSend);
    floatingSend_->setTint(canSend ? chatBlack(1) : chatWhite(0.2));
    floatingSend_->setBackground(canSend ? chatWhite(1) : chatWhite(0.06));
    floatingSend_->setAccessibleName(qtText(chatSendAccessibilityLabel(state.isSendingDraft)));
  } else {
    dockedSend_->setText(qtText(chatDockedSendTitle(replying)));
    // Read back from the button, so the spoken name follows the title set just above.
    dockedSend_->setAccessibleName(dockedSend_->text());
    dockedSend_->setEnabled(canSend);
    dockedSend_->setTextColor(canSend ? chatBlack(1) : chatWhite(0.45));
    dockedSend_->setBackground(canSend ? chatWhite(1) : chatWhite(0.05));
    // With no visible messages there is nothing to export.
    export_->setVisible(!state.visibleMessages.empty());
  }
  refreshDockedRows();
}

// Shows or hides the docked timecode controls. Apart from apply() it runs on each focus change,
// because focus is not part of the state.
void ChatComposer::refreshDockedRows() {
  // Floating, pinned_ and clear_ are null as well, so this test guards all the lines below.
  if (!timecodeRow_) return;
  // An empty draft still shows the row while the field has focus. The row's buttons take focus by
  // Tab only, so a mouse click on Refresh leaves it in the field and the row in place.
  timecodeRow_->setVisible(field_->hasFocus() || state_.hasDraftContent);
  pinned_->setText(qtText(chatTimecodeRowText(state_.draftTimecode)));
  clear_->setVisible(state_.draftTimecode.has_value());
}

void ChatComposer::focusField() { field_->setFocus(Qt::OtherFocusReason); }

std::optional<std::string> ChatComposer::timecodeNow() const {
  // A host without a time source yields no timecode; calling the empty function would throw.
  return host_.currentTimecode ? host_.currentTimecode() : std::nullopt;
}

// Sends each edit with a fresh number from the gate, which later tells apply() whether a returning
// draft is current. Emptying the field sends no timecode, so deleting text never pins one.
void ChatComposer::fieldEdited(const QString& text) {
  // The timecode is read only where an unpinned docked draft may take it.
  const bool mayPin = host_.docked && !state_.hasPinnedDraftTime && !text.isEmpty();
  ChatIntents::call(host_.intents->editDraft, text.toStdString(), gate_.nextEdit(), host_.docked,
                    mayPin ? timecodeNow() : std::nullopt);
}

// Docked, focus alone can supply the draft's time: it is offered before the first letter unless
// one is pinned already. The host is asked afterwards whether commenting may begin.
void ChatComposer::fieldGainedFocus() {
  if (host_.docked) {
    if (!state_.hasPinnedDraftTime) ChatIntents::call(host_.intents->fieldGainedFocus, true, timecodeNow());
    // A refusal gives the focus up again, which comes back through eventFilter() as a FocusOut. A
    // host without beginComment counts as agreeing.
    if (host_.beginComment && !host_.beginComment()) field_->clearFocus();
  }
  refreshDockedRows();
}

// Docked, the host may still refuse here, and the draft goes out with the time pinned earlier.
// Floating, the time is read at the moment of sending. The field is left as it is; what it shows
// next comes with a later apply().
void ChatComposer::submitDraft() {
  if (host_.docked) {
    if (host_.beginComment && !host_.beginComment()) return;
    ChatIntents::call(host_.intents->sendDraftAtPinnedTimecode);
    return;
  }
  ChatIntents::call(host_.intents->sendDraft, timecodeNow());
}

bool ChatComposer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_) {
    // Qt has already moved the focus when these events arrive, so hasFocus() gives the new answer
    // in refreshDockedRows().
    if (event->type() == QEvent::FocusIn) fieldGainedFocus();
    if (event->type() == QEvent::FocusOut) refreshDockedRows();
  }
  // The event is passed on, not consumed: returning true would keep the field from handling its
  // own focus and showing its cursor.
  return QWidget::eventFilter(watched, event);
}

}  // namespace qel::app
