/*
 * Builds a menu of routes and paints the button's label by hand instead of using the tool button's
 * own text. apply() stores the owner's handlers and the title, then fills the menu anew; a
 * triggered item calls the stored handler, and the owner is expected to answer with another
 * apply(). sizeHint() and paintEvent() measure with the same helpers and label style, so a change
 * to the label's layout must be made in both.
 */
#include "ui/meters/speaker_route_menu_button.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QMenu>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::ui {

namespace {

constexpr std::string_view kChevron = "chevron.up.chevron.down";

// Rounded up, so a label given exactly this width does not lose part of its last letter or gain an
// ellipsis.
int textWidth(const KitFont& font, const QString& text) {
  return static_cast<int>(std::ceil(QFontMetricsF(toQFont(font)).horizontalAdvance(text)));
}
int textHeight(const KitFont& font) { return static_cast<int>(std::ceil(QFontMetricsF(toQFont(font)).height())); }

// The chevron drawn in a square as tall as its font's size.
int chevronSide(const SpeakerMenuLabelStyle& style) { return style.showsChevron ? style.chevronFont.pixelSize : 0; }

}  // namespace

SpeakerRouteMenuButton::SpeakerRouteMenuButton(QWidget* parent) : QToolButton(parent) {
  ensureKitInstalled();
  // The button is the menu's parent because setMenu() does not take ownership.
  menu_ = new QMenu(this);
  setMenu(menu_);
  setPopupMode(QToolButton::InstantPopup);
  setFocusPolicy(Qt::TabFocus);
  lookChanged();
}

void SpeakerRouteMenuButton::apply(const SpeakerAuditionOptions& options, bool offersAutomatic,
                                   ChoiceHandler onChoice, AutomaticHandler onAutomatic) {
  onChoice_ = std::move(onChoice);
  onAutomatic_ = std::move(onAutomatic);
  title_ = QString::fromStdString(options.selectionTitle());
  // The label is painted and never set as button text, so assistive tools learn the current route
  // from this name.
  setAccessibleName(QStringLiteral("Speaker audition ") + title_);

  // An item may be triggering this very rebuild: the old ones go once their
  // event is done.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  if (offersAutomatic) {
    QAction* automatic = menu_->addAction(QStringLiteral("Automatic"));
    connect(automatic, &QAction::triggered, this, [this] {
      // Runs a copy, because the handler may call apply() and so replace onAutomatic_ while it is
      // still executing.
      const AutomaticHandler handler = onAutomatic_;
      if (handler) handler();
    });
  } else {
    for (const auto& choice : options.routeModeChoices()) addChoice(choice);
  }
  const auto pairs = options.stereoPairChoices();
  // The separator is tied to the pairs, so a stream without any does not end its menu with a stray
  // line.
  if (!pairs.empty()) {
    menu_->addSeparator();
    for (const auto& choice : pairs) addChoice(choice);
  }
  // The new title may have another width, which changes sizeHint().
  updateGeometry();
  update();
}

void SpeakerRouteMenuButton::addChoice(const SpeakerAuditionOptions::Choice& choice) {
  QAction* action = menu_->addAction(QString::fromStdString(choice.title));
  // Only the selected item is checkable: the menu then draws its check mark
  // and no empty boxes beside the others.
  action->setCheckable(choice.isSelected);
  action->setChecked(choice.isSelected);
  action->setEnabled(choice.isEnabled);
  const bool selected = choice.isSelected;
  // Triggering a checkable action flips it first, so the selected item arrives here unchecked and
  // is set back. The route is captured by value because `choice` need not outlive the rebuild.
  connect(action, &QAction::triggered, this, [this, action, selected, route = choice.route] {
    // The check mark follows the owner's route, not the click.
    if (selected) action->setChecked(true);
    if (!action->isEnabled()) return;
    // Copied for the same reason as the automatic handler: the call may replace onChoice_.
    const ChoiceHandler handler = onChoice_;
    if (handler) handler(route);
  });
}

SpeakerMenuLabelStyle SpeakerRouteMenuButton::labelStyle() const { return speakerMenuLabelStyle(lookContext(*this)); }

void SpeakerRouteMenuButton::lookChanged() {
  const bool angular = lookContext(*this).angularControls;
  // The angular label stretches across its place; the legacy one hugs its text.
  setSizePolicy(angular ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  updateGeometry();
  update();
}

QSize SpeakerRouteMenuButton::sizeHint() const {
  const SpeakerMenuLabelStyle s = labelStyle();
  const QString name = QString::fromStdString(s.name);
  // With padding 8, name 50, spacing 4 and title 60 the width is 16 + 50 + 4 + 60 = 130. A minimum
  // stretch of 10 adds 14, since it brings a second spacing, and a chevron of 9 adds 13, giving
  // 157.
  int width = 2 * s.horizontalPadding + textWidth(s.nameFont, name) + s.spacing + textWidth(s.titleFont, title_);
  if (s.minimumStretch > 0) width += s.minimumStretch + s.spacing;
  if (s.showsChevron) width += s.spacing + chevronSide(s);
  // The tallest part sets the height, and the style's minimum height still applies after the
  // padding is added.
  const int content = std::max({textHeight(s.nameFont), textHeight(s.titleFont), chevronSide(s)});
  return {width, std::max(s.minimumHeight, content + 2 * s.verticalPadding)};
}

QSize SpeakerRouteMenuButton::minimumSizeHint() const { return sizeHint(); }

void SpeakerRouteMenuButton::paintEvent(QPaintEvent*) {
  const SpeakerMenuLabelStyle s = labelStyle();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  paintBox(painter, QRectF(rect()), s.cornerRadius, s.fill, s.border, s.borderWidth, BorderPlacement::inside);

  const QRect content = rect().adjusted(s.horizontalPadding, s.verticalPadding, -s.horizontalPadding,
                                        -s.verticalPadding);
  const QString name = QString::fromStdString(s.name);
  const int nameWidth = textWidth(s.nameFont, name);
  const int titleWidth = textWidth(s.titleFont, title_);
  const int chevron = chevronSide(s);
  // The title and chevron sit at the right end when a stretch separates them
  // from the name, right after it otherwise.
  const int trailingWidth = titleWidth + (s.showsChevron ? s.spacing + chevron : 0);
  // QRect::right() is one less than the true edge, hence the + 1. With content from 8 and 100
  // wide, right() is 107, the edge is 108, and a trailing part of 40 starts at 68.
  const int titleLeft = s.minimumStretch > 0 ? content.right() + 1 - trailingWidth
                                             : content.left() + nameWidth + s.spacing;

  painter.setFont(toQFont(s.nameFont));
  painter.setPen(toQColor(s.nameColor));
  painter.drawText(QRect(content.left(), content.top(), nameWidth, content.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
  // Room for the title once the chevron and its spacing are taken off. With a stretch this comes
  // to the title's own width; without one it is what the name leaves over, down to 0, and a longer
  // title is cut with an ellipsis.
  const int titleSpace = std::max(0, content.right() + 1 - titleLeft - (trailingWidth - titleWidth));
  const QFont titleFont = toQFont(s.titleFont);
  painter.setFont(titleFont);
  painter.setPen(toQColor(s.titleColor));
  painter.drawText(QRect(titleLeft, content.top(), titleSpace, content.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(titleFont).elidedText(title_, Qt::ElideRight, titleSpace));
  if (s.showsChevron) {
    const QImage image = SymbolImage::render(kChevron, QSize(chevron, chevron), toQColor(s.chevronColor));
    // QRect::center() rounds down for an even height, which the + 1 makes up for. Content from 4
    // and 20 high has centre 13, so a chevron of 10 starts at 14 - 5 = 9 and ends at 19, with 5
    // free above and below.
    painter.drawImage(QPoint(titleLeft + titleWidth + s.spacing, content.center().y() + 1 - chevron / 2), image);
  }
}

}  // namespace qel::ui
