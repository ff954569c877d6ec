/*
 * Answers screen readers and similar tools on behalf of kit widgets. Qt asks the installed factory
 * for an interface to an object, and the factory makes one for widgets that are also
 * KitAccessible. The interface keeps no copy of what it reports: role, text, states and action
 * names are read from accessibility() when asked for, so they follow the widget.
 */
#include "ui/kit/kit_accessibility.hpp"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QWidget>

namespace qel::ui {

namespace {

class KitAccessibleInterface final : public QAccessibleWidget {
 public:
  KitAccessibleInterface(QWidget* widget, KitAccessible& kit)
      : QAccessibleWidget(widget, kit.accessibility().role), kit_(kit) {}

  QAccessible::Role role() const override { return kit_.accessibility().role; }

  QString text(QAccessible::Text kind) const override {
    const KitAccessibility a = kit_.accessibility();
    switch (kind) {
      case QAccessible::Name: return a.name;
      case QAccessible::Value: return a.value;
      default: return QAccessibleWidget::text(kind);
    }
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const KitAccessibility a = kit_.accessibility();
    // Only ever added, so a widget that Qt itself reports as invisible stays so; the four flags
    // below are overwritten.
    if (a.hidden) s.invisible = true;
    s.selectable = a.selectable;
    s.selected = a.selected;
    s.checkable = a.checkable;
    s.checked = a.checked;
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    const KitAccessibility a = kit_.accessibility();
    if (a.pressable) names.prepend(pressAction());
    if (a.adjustable) names << increaseAction() << decreaseAction();
    return names;
  }

  void doAction(const QString& action) override {
    if (action == pressAction()) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget())) button->click();
      return;
    }
    // Where the widget is not adjustable, both actions fall through to the base class.
    if (kit_.accessibility().adjustable && (action == increaseAction() || action == decreaseAction())) {
      kit_.accessibilityAdjust(action == increaseAction() ? +1 : -1);
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  // The same object as widget(), seen through its other base class, and valid only while that
  // widget lives.
  KitAccessible& kit_;
};

QAccessibleInterface* kitAccessibleFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  // KitAccessible is no QObject, so the cross-cast from the QWidget side needs dynamic_cast.
  // Returning null leaves the object to Qt's other factories.
  if (auto* kit = dynamic_cast<KitAccessible*>(widget)) return new KitAccessibleInterface(widget, *kit);
  return nullptr;
}

}  // namespace

void installKitAccessibility() { QAccessible::installFactory(kitAccessibleFactory); }

}  // namespace qel::ui
