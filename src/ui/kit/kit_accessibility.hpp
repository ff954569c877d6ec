// How kit widgets present themselves to assistive technologies: each says its
// role, name, value and states; one QAccessible factory turns that into an
// interface. "Hidden" widgets (a status dot beside its text) report the
// invisible state, so tools skip them.
#pragma once

#include <QtGui/QAccessible>
#include <QtCore/QString>

namespace qel::ui {

struct KitAccessibility {
  QAccessible::Role role = QAccessible::Client;
  QString name;
  QString value;
  bool hidden = false;
  bool selectable = false;
  bool selected = false;
  bool pressable = false;  // offers the press action (a click)
  bool checkable = false;  // a switch: checked tells its state
  bool checked = false;
  bool adjustable = false;  // offers increase and decrease (accessibilityAdjust)
};

class KitAccessible {
 public:
  virtual ~KitAccessible() = default;
  virtual KitAccessibility accessibility() const = 0;
  // The increase (+1) or decrease (-1) action of an adjustable widget.
  virtual void accessibilityAdjust(int /*direction*/) {}
};

// Installs the factory (once; ensureKitInstalled calls it).
void installKitAccessibility();

}  // namespace qel::ui
