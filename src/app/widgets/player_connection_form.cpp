/*
 * Builds the room, code and password fields and keeps them in step with the latest snapshot.
 * apply() stores the snapshot first, since the fields' getters read state_, and then sets texts,
 * locks, errors and visibility. Focus for the password field has two separate triggers: the Show
 * event of its block, caught in eventFilter(), and a changed error while the block is already on
 * screen, judged in apply(). Both end in focusPassword(), which defers the focus to the event
 * loop. The error under the form is drawn by a label that wraps and elides its own lines.
 */
#include "app/widgets/player_connection_form.hpp"

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "app/window/connection_form_rules.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::app {

namespace {

namespace colors = ui::QELColors;

const ui::KitFont kFieldFont = ui::monospacedFont(kConnectionFieldPixelSize);
const ui::QELTextRoleModifier kCaptionRole{ui::QELTextRole::caption, ui::monospacedFont(11), 0, false};

// A caption the field beside it already names: assistive tools skip it.
class HiddenCaption final : public ui::KitLabel {
 public:
  using KitLabel::KitLabel;
  ui::KitAccessibility accessibility() const override {
    ui::KitAccessibility a = KitLabel::accessibility();
    a.hidden = true;
    return a;
  }
};

// Returns the label it was given, so a caption can be made, styled and added to a layout in one
// expression.
ui::KitLabel* caption(ui::KitLabel* label, const ui::SrgbColor& color) {
  label->setTextRole(kCaptionRole);
  label->setInspectorColor({color, color});
  return label;
}

}  // namespace

// The size policy has to agree with hasHeightForWidth(), so that layouts ask for a height that
// fits the wrapped lines.
LineLimitedText::LineLimitedText(int maximumLines, QWidget* parent)
    : QWidget(parent), maximumLines_(maximumLines), color_(Qt::white) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// New text can change the number of lines, so the layout is told as well as the painter; equal
// text is dropped to spare the relayout on each snapshot.
void LineLimitedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void LineLimitedText::setColor(const QColor& color) {
  color_ = color;
  update();
}

// Lays the text out line by line at `width` and stops at the limit. With a limit of 3, two lines
// are taken as wrapped; at the third, lines.size() is 2, so all the remaining text is joined into
// one line and elided to fit. The limit must be at least 1: with 0 the comparison is against -1,
// never holds, and every line is kept.
QStringList LineLimitedText::linesFor(int width) const {
  QStringList lines;
  if (text_.isEmpty() || width <= 0) return lines;
  QTextLayout layout(text_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines.size() == maximumLines_ - 1) {
      // The last line allowed holds the rest, cut with an ellipsis.
      const QString rest = text_.mid(line.textStart()).simplified();
      // elidedText() returns a rest that fits unchanged, so the ellipsis appears only when
      // something is cut.
      lines.push_back(fontMetrics().elidedText(rest, Qt::ElideRight, width));
      break;
    }
    lines.push_back(text_.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

QStringList LineLimitedText::shownLines() const { return linesFor(width()); }

// Three lines at a line spacing of 15 give 45; an empty text gives 0 and takes no height.
int LineLimitedText::heightForWidth(int width) const {
  return static_cast<int>(linesFor(width).size()) * fontMetrics().lineSpacing();
}

// The hinted width comes from the first 40 characters alone, so a long message doesn't widen the
// form. The height is measured at 200 or more, because a widget not laid out yet may have a width
// too small to wrap sensibly.
QSize LineLimitedText::sizeHint() const {
  const int width = std::max(this->width(), 200);
  return {fontMetrics().horizontalAdvance(text_.left(40)), heightForWidth(width)};
}

void LineLimitedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_);
  painter.setFont(font());
  // drawText() takes the baseline, not the top: with an ascent of 12 and a spacing of 15 the lines
  // sit at 12, 27 and 42.
  int y = fontMetrics().ascent();
  for (const QString& line : shownLines()) {
    painter.drawText(0, y, line);
    y += fontMetrics().lineSpacing();
  }
}

// A new font changes both the wrapping and the line height, so the height the layout holds is out
// of date.
void LineLimitedText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) updateGeometry();
}

// The layout reparents `field` to this box, which then owns it. The height is fixed and the width
// free, so boxes in a column line up.
ConnectionFieldBox::ConnectionFieldBox(QWidget* field, QWidget* parent) : QWidget(parent) {
  auto* padding = new QHBoxLayout(this);
  padding->setContentsMargins(kConnectionFieldPadding, 0, kConnectionFieldPadding, 0);
  padding->addWidget(field);
  setFixedHeight(kConnectionFieldHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ConnectionFieldBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  // Painted over the black fill, on the last pixel row: row 25 in a box 26 high.
  painter.fillRect(QRect(0, height() - 1, width(), 1), ui::toQColor(ui::srgbWhite(0.18)));
}

// Builds everything in its hidden or empty state and leaves the content to the first apply(). Both
// references are kept as members and used by the field callbacks later.
PlayerConnectionForm::PlayerConnectionForm(const PlayerContentIntents& intents, PlayerContentState& content,
                                           QWidget* parent)
    : QWidget(parent), intents_(intents), content_(content) {
  setObjectName("player.connection-form");
  roomField_ = new ui::DesktopTextField(
      {[this] { return state_.roomKey; },
       [this](ui::EditedText text) { PlayerContentIntents::call(intents_.setRoomKey, std::move(text)); }},
      "Room key", false, kFieldFont);
  codeField_ = new ui::DesktopTextField(
      {[this] { return state_.streamCode; },
       [this](ui::EditedText text) { PlayerContentIntents::call(intents_.setStreamCode, std::move(text)); }},
      "Stream code", false, kFieldFont);
  passwordField_ = new ui::DesktopTextField(
      {[this] { return state_.roomPassword; },
       [this](ui::EditedText text) { PlayerContentIntents::call(intents_.setRoomPassword, std::move(text)); }},
      QString(), true, kFieldFont);
  // The caption above this field is hidden from assistive tools, so the field has to carry the
  // name itself.
  passwordField_->setAccessibleName("Room password");
  for (ui::DesktopTextField* field : {roomField_, codeField_, passwordField_})
    field->setMaxLength(kConnectionFieldMaximumLength);
  connect(passwordField_, &QLineEdit::returnPressed, this, [this] { submitPassword(); });

  roomRow_ = row("Room", roomField_);
  codeRow_ = row("Code", codeField_);

  passwordBlock_ = new QWidget;
  passwordBlock_->setObjectName("player.password-block");
  auto* block = new QVBoxLayout(passwordBlock_);
  block->setContentsMargins(kPasswordBlockIndent, 0, 0, 0);
  block->setSpacing(kPasswordBlockSpacing);
  block->addWidget(caption(new HiddenCaption("Room password"), colors::textSecondary()), 0, Qt::AlignLeading);
  block->addWidget(new ConnectionFieldBox(passwordField_));
  passwordError_ = caption(new ui::KitLabel, colors::statusError());
  passwordError_->setWordWrap(true);
  block->addWidget(passwordError_);
  // An explicit hide() also makes isHidden() true, which apply() reads as "not shown before". It
  // precedes the filter, which then has only later Show events to act on.
  passwordBlock_->hide();
  passwordBlock_->installEventFilter(this);

  errorText_ = new LineLimitedText(kConnectionErrorMaximumLines);
  errorText_->setObjectName("player.connection-error");
  errorText_->setColor(ui::toQColor(colors::statusError()));
  errorText_->hide();

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kConnectionFormSpacing);
  stack->addWidget(roomRow_);
  stack->addWidget(codeRow_);
  stack->addWidget(passwordBlock_);
  stack->addWidget(errorText_);
  // The stretch takes the spare height, so the rows stay together at the top.
  stack->addStretch(1);
}

// Puts a fixed-width, trailing-aligned title before the boxed field, so the fields of all rows
// start at the same x. The returned row has no parent until the caller adds it to a layout.
QWidget* PlayerConnectionForm::row(const QString& label, ui::DesktopTextField* field) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  auto* title = new ui::KitLabel(label);
  title->setTextRole({ui::QELTextRole::label, ui::monospacedFont(11, ui::FontWeight::bold), 0.5, true});
  title->setInspectorColor({colors::textSecondary(), colors::textSecondary()});
  title->setFixedWidth(kConnectionLabelWidth);
  title->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
  line->addWidget(title);
  line->addSpacing(kConnectionLabelTrailing);
  line->addWidget(new ConnectionFieldBox(field), 1);
  return row;
}

void PlayerConnectionForm::apply(const PlayerUiState& state) {
  // Copied before shownPasswordError_ is overwritten below, since the focus rule compares the old
  // text with the new one.
  const std::optional<std::string> previousPasswordError = shownPasswordError_;
  state_ = state;
  const ConnectionFormLocks locks = connectionFormLocks(state);
  roomField_->apply();
  codeField_->apply();
  passwordField_->apply();
  roomRow_->setEnabled(locks.roomAndCodeEnabled);
  codeRow_->setEnabled(locks.roomAndCodeEnabled);
  passwordField_->setEnabled(locks.passwordEnabled);

  passwordError_->setVisible(state.roomPasswordErrorText.has_value());
  passwordError_->setText(QString::fromStdString(state.roomPasswordErrorText.value_or("")));
  shownPasswordError_ = state.roomPasswordErrorText;

  // Shown before the error is compared: a block that appears with an error
  // takes the focus by the appearance rule alone.
  const bool wasShown = !passwordBlock_->isHidden();
  // When the form is on screen, showing the block sends its Show event from within this call, and
  // eventFilter() decides on the focus using the state_ stored above.
  passwordBlock_->setVisible(locks.showsPasswordBlock);
  // Only a block that was shown and stays shown gets here, so one snapshot can't trigger both
  // focus rules. No answer from the rule counts as no.
  if (wasShown && locks.showsPasswordBlock &&
      passwordFocusOnErrorChange(previousPasswordError, state.roomPasswordErrorText).value_or(false)) {
    content_.roomPasswordFocused = true;
    focusPassword();
  }

  errorText_->setVisible(state.errorMessage.has_value());
  errorText_->setText(QString::fromStdString(state.errorMessage.value_or("")));
  errorText_->setFont(ui::toQFont(kCaptionRole.resolve(ui::lookContext(*errorText_))));
}

// Show also arrives when an ancestor becomes visible again, so reopening the section judges the
// focus anew. The event is passed on, and the block appears as usual.
bool PlayerConnectionForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == passwordBlock_ && event->type() == QEvent::Show) {
    content_.roomPasswordFocused = passwordFocusOnAppearance(state_.roomPassword.text);
    if (content_.roomPasswordFocused) focusPassword();
  }
  return QWidget::eventFilter(watched, event);
}

// Judged on the last snapshot, not on the field's text, so a Return is ignored while that snapshot
// doesn't allow a connection.
void PlayerConnectionForm::submitPassword() {
  if (returnConnects(state_)) PlayerContentIntents::call(intents_.connect);
}

void PlayerConnectionForm::focusPassword() {
  // The block may be shown in a layout that settles later; the field takes
  // the focus once it can.
  QMetaObject::invokeMethod(
      passwordField_,
      [field = passwordField_] {
        // Checked on delivery, because the block may have been hidden or locked since the call was
        // queued. With the field as context object, the call is dropped if the field is destroyed
        // first.
        if (field->isVisible() && field->isEnabled()) field->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
}

}  // namespace qel::app
