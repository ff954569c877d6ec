/*
 * Keeps the name and value its owner last passed to setTexts and hands them out as static text
 * whenever accessibility() is asked, while mouse events pass through it.
 */
#include "ui/meters/meter_accessible_element.hpp"

#include "ui/kit/look.hpp"

namespace qel::ui {

MeterAccessibleElement::MeterAccessibleElement(QWidget* parent) : QWidget(parent) {
  ensureKitInstalled();
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MeterAccessibleElement::setTexts(const QString& name, const QString& value) {
  name_ = name;
  value_ = value;
}

KitAccessibility MeterAccessibleElement::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::StaticText;
  a.name = name_;
  a.value = value_;
  return a;
}

}  // namespace qel::ui
