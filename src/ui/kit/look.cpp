/*
 * Stores look switches as dynamic properties on widgets and resolves them by walking up the
 * parents. Nothing is cached, so a changed value or parent has to be announced: both lead to
 * restyleTree(), which calls lookChanged() on the LookAware widgets, and these can read the
 * switches again through lookContext().
 */
#include "ui/kit/look.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QVariant>
#include <QtWidgets/QWidget>
#include <string>

#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

namespace {

// Building a std::string also supplies the terminating null that Qt's property calls need and a
// string_view does not promise.
std::string propertyName(std::string_view key) { return "qel.look." + std::string(key); }

// Restyles the subtree of any widget that changes parent: the switches it
// inherits may have changed with the parent.
class ReparentWatch final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    // ParentChange arrives once the new parent is in place, so the restyle already resolves
    // through the new chain.
    if (event->type() == QEvent::ParentChange && watched->isWidgetType()) {
      restyleTree(*static_cast<QWidget*>(watched));
    }
    return false;
  }
};

}  // namespace

std::optional<bool> ownLookValue(const QWidget& widget, std::string_view key) {
  const QVariant value = widget.property(propertyName(key).c_str());
  if (!value.isValid()) return std::nullopt;
  return value.toBool();
}

void setOwnLookValue(QWidget& container, std::string_view key, std::optional<bool> value) {
  const std::string name = propertyName(key);
  // Setting an invalid QVariant removes a dynamic property.
  container.setProperty(name.c_str(), value ? QVariant(*value) : QVariant());
  restyleTree(container);
}

bool resolvedLookValue(const QWidget& widget, std::string_view key, bool fallback) {
  const std::string name = propertyName(key);
  for (const QWidget* w = &widget; w; w = w->parentWidget()) {
    const QVariant value = w->property(name.c_str());
    if (value.isValid()) return value.toBool();
  }
  return fallback;
}

LookContext lookContext(const QWidget& widget) {
  return {lookValue<AngularControlsKey>(widget), lookValue<TouchControlsKey>(widget),
          lookValue<ExpandedSectionsKey>(widget), lookValue<SectionContentOnlyKey>(widget)};
}

void restyleTree(QWidget& root) {
  if (auto* aware = dynamic_cast<LookAware*>(&root)) aware->lookChanged();
  // Depth first, parents before their children.
  for (QWidget* child : root.findChildren<QWidget*>()) {
    if (auto* aware = dynamic_cast<LookAware*>(child)) aware->lookChanged();
  }
}

void ensureKitInstalled() {
  static bool installed = false;
  // Before the application object exists this leaves the flag unset, so a later call can still
  // install.
  if (installed || !QCoreApplication::instance()) return;
  installed = true;
  QCoreApplication::instance()->installEventFilter(new ReparentWatch(QCoreApplication::instance()));
  installKitAccessibility();
}

}  // namespace qel::ui
