/*
 * Draws a button whose label shrinks and then elides to fit its width, in colours chosen by the
 * look and the selected state. The selection is a plain flag set through apply(), not the checked
 * state of QAbstractButton, so a click runs the action and leaves the drawing alone until the
 * caller applies a new state.
 */
#include "ui/kit/selectable_button.hpp"

#include <QtGui/QPainter>

#include "ui/core/kit/setting_views.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

SelectableButton::SelectableButton(const QString& label, bool isSelected, bool compact, std::function<void()> action,
                                   QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  ensureKitInstalled();
  // No width limit, and the buttons of a row share its width equally
  // whatever their labels (a long one shrinks, then elides).
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHorizontalStretch(1);
  setSizePolicy(policy);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // An empty std::function throws when called, so a button without an action has to be caught
    // here.
    if (action_) action_();
  });
  apply(label, isSelected, compact);
  lookChanged();
}

void SelectableButton::apply(const QString& label, bool isSelected, bool compact) {
  if (label == label_ && isSelected == isSelected_ && compact == compact_) return;
  label_ = label;
  isSelected_ = isSelected;
  compact_ = compact;
  // The size hint depends on the label and the compact flag, so the layout has to ask for it
  // again.
  updateGeometry();
  update();
}

void SelectableButton::lookChanged() {
  updateGeometry();
  update();
}

KitAccessibility SelectableButton::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = label_;
  a.selectable = true;
  a.selected = isSelected_;
  a.pressable = true;
  return a;
}

QSize SelectableButton::sizeHint() const {
  const SelectableButtonAppearance a = selectableButtonAppearance(lookContext(*this), isSelected_, compact_);
  const QFontMetricsF metrics(toQFont(a.font));
  const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(label_)));
  const int textHeight = static_cast<int>(std::ceil(metrics.height()));
  // Room for the label at full size: a text 50.2 wide rounds up to 51, and with a padding of 12
  // the hint is 75 wide.
  return {textWidth + 2 * a.horizontalPadding, std::max(a.minimumHeight, textHeight + 2 * a.verticalPadding)};
}

// A minimum width of 0 lets a row squeeze the button below its label's width, while the height
// stays at the hint.
QSize SelectableButton::minimumSizeHint() const { return {0, sizeHint().height()}; }

int SelectableButton::drawnPixelSize() const {
  const SelectableButtonAppearance a = selectableButtonAppearance(lookContext(*this), isSelected_, compact_);
  const QFontMetricsF metrics(toQFont(a.font));
  // The label is measured at the full font size and compared with the width left between the
  // paddings.
  return shrunkPixelSize(a.font.pixelSize, metrics.horizontalAdvance(label_), width() - 2 * a.horizontalPadding,
                         a.minimumScale);
}

void SelectableButton::paintEvent(QPaintEvent*) {
  const SelectableButtonAppearance a = selectableButtonAppearance(lookContext(*this), isSelected_, compact_);
  QPainter painter(this);
  paintBox(painter, QRectF(rect()), a.cornerRadius, a.fill, a.border, a.borderWidth, BorderPlacement::inside);

  KitFont drawn = a.font;
  drawn.pixelSize = drawnPixelSize();
  const QFont font = toQFont(drawn);
  const QRect textRect =
      rect().adjusted(a.horizontalPadding, a.verticalPadding, -a.horizontalPadding, -a.verticalPadding);
  // Elided with the already shrunk font, so letters are cut just where shrinking was not enough.
  const QString shown = QFontMetrics(font).elidedText(label_, Qt::ElideRight, textRect.width());
  painter.setFont(font);
  painter.setPen(toQColor(a.text));
  painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

}  // namespace qel::ui
