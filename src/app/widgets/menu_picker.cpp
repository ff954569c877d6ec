/*
 * Shows a combo box whose index follows a binding. A user's pick arrives through `activated` at
 * `choose`, which writes the binding and then reads it back through `apply`. Both places that set
 * the index do so with signals blocked. Painting is done entirely here, from the same kind of
 * appearance that `lookChanged` uses for the font and height.
 */
#include "app/widgets/menu_picker.hpp"

#include <QtCore/QSignalBlocker>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractItemView>

#include "ui/core/kit/button_styles.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::app {

namespace {

constexpr double kPickerChevronWidth = 7;
constexpr double kPickerChevronHeight = 4;
constexpr double kPickerChevronGap = 2;

}  // namespace

MenuPicker::MenuPicker(const QString& name, std::vector<QString> labels, ui::Binding<int> selection, QWidget* parent)
    : QComboBox(parent), name_(name), selection_(std::move(selection)) {
  ui::ensureKitInstalled();
  // Adding the first item makes index 0 current, so `apply` at the end is needed to show the
  // binding's value.
  for (const QString& label : labels) addItem(label);
  setFixedWidth(kMenuPickerWidth);
  // Reached with Tab only: a click opens the list without taking the keyboard focus.
  setFocusPolicy(Qt::TabFocus);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // `activated` reports user picks and not `setCurrentIndex`, so `apply` cannot lead back into
  // `choose`.
  connect(this, qOverload<int>(&QComboBox::activated), this, &MenuPicker::choose);
  lookChanged();
  apply();
}

void MenuPicker::apply() {
  // An index outside the options leaves the combo box with no current item, and the label is then
  // empty.
  const int index = selection_.get();
  if (index == currentIndex()) return;
  const QSignalBlocker quiet(this);
  setCurrentIndex(index);
  update();
}

void MenuPicker::choose(int index) {
  // Keeps a bad index from the binding, whose setter in `over` looks it up with `at` and would
  // throw.
  if (index < 0 || index >= count()) return;
  if (index != selection_.get()) selection_.set(index);
  // The combo box has already moved when this runs. If 0 was shown, the user picks 2 and the
  // caller refuses, the binding still reads 0 and this puts 0 back.
  apply();
  // The list may have moved the shown index on its own.
  if (currentIndex() != selection_.get()) {
    const QSignalBlocker quiet(this);
    setCurrentIndex(selection_.get());
  }
  update();
}

void MenuPicker::lookChanged() {
  // Asks for the enabled appearance whatever the state, so disabling the picker does not change
  // its size.
  const ui::ButtonAppearance a = ui::outlineSurfaceAppearance(ui::lookContext(*this), true);
  setFont(ui::toQFont(a.font, a.tracking));
  // Needs the font set above, since `fontMetrics` reads it. Text 16 high with a padding of 2 asks
  // for 16 + 2 * 4 = 24; an appearance minimum of 28 would win over that.
  setMinimumHeight(std::max(a.minimumHeight, fontMetrics().height() + 2 * std::max(a.verticalPadding, 4)));
  // The open list: the kit's dark surface with white text.
  QPalette list = view()->palette();
  list.setColor(QPalette::Base, ui::toQColor(ui::QELColors::surfaceRaised()));
  list.setColor(QPalette::Window, ui::toQColor(ui::QELColors::surfaceRaised()));
  list.setColor(QPalette::Text, ui::toQColor(ui::QELColors::textPrimary()));
  list.setColor(QPalette::Highlight, ui::toQColor(ui::srgbWhite(0.18)));
  list.setColor(QPalette::HighlightedText, ui::toQColor(ui::QELColors::textPrimary()));
  view()->setPalette(list);
  update();
}

ui::KitAccessibility MenuPicker::accessibility() const {
  ui::KitAccessibility a;
  a.role = QAccessible::ComboBox;
  a.name = name_;
  a.value = currentText();
  a.pressable = true;
  return a;
}

void MenuPicker::paintEvent(QPaintEvent*) {
  const ui::ButtonAppearance a = ui::outlineSurfaceAppearance(ui::lookContext(*this), isEnabled());
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setOpacity(a.opacity);
  const QRectF box(rect());
  ui::paintBox(painter, box, a.cornerRadius, a.fill, a.border, a.borderWidth, a.borderPlacement);

  // The label centred in the box, kept clear of the chevron at the trailing edge.
  const double chevronSpace = kPickerChevronWidth + a.horizontalPadding / 2.0 + kPickerChevronGap;
  // The space is taken from both sides, though the chevrons are on one, to keep the label centred.
  // With a horizontal padding of 12 it is 7 + 6 + 2 = 15, leaving 110 of 140 for the text.
  const QRectF textRect = box.adjusted(chevronSpace, 0, -chevronSpace, 0);
  painter.setFont(font());
  painter.setPen(ui::toQColor(a.foreground));
  const QString shown = fontMetrics().elidedText(currentText(), Qt::ElideRight, static_cast<int>(textRect.width()));
  painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, shown);

  // An up and a down chevron: the menu opens either way.
  const double x = box.right() - a.horizontalPadding / 2.0 - kPickerChevronWidth;
  const double mid = box.center().y();
  QPainterPath chevrons;
  // With the middle at 14, the upper chevron rises from 12 to 8 and the lower one drops from 16 to
  // 20.
  chevrons.moveTo(x, mid - kPickerChevronGap);
  chevrons.lineTo(x + kPickerChevronWidth / 2, mid - kPickerChevronGap - kPickerChevronHeight);
  chevrons.lineTo(x + kPickerChevronWidth, mid - kPickerChevronGap);
  chevrons.moveTo(x, mid + kPickerChevronGap);
  chevrons.lineTo(x + kPickerChevronWidth / 2, mid + kPickerChevronGap + kPickerChevronHeight);
  chevrons.lineTo(x + kPickerChevronWidth, mid + kPickerChevronGap);
  painter.setPen(QPen(ui::toQColor(a.foreground.withOpacity(a.foreground.opacity * 0.7)), 1.2));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(chevrons);
}

}  // namespace qel::app
