// A whole settings row that flips a Boolean: label, space, switch. The row is
// one plain button (no chrome of its own); a click anywhere on it sets the
// binding to the opposite of its current value. Under the angular look the
// switch is a QELSwitchMark, under the legacy look a capsule whose knob
// slides.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "ui/core/binding.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

class QHBoxLayout;

namespace qel::ui {

class KitLabel;
class QELSwitchMark;
class LegacyCapsuleSwitch;

// How the row presents itself: under the angular look a switch (a checkable
// button named by the label, checked while on); under the legacy look the
// button's own description (its label) with the value "On" or "Off".
struct QELToggleAccessibility {
  bool angular = false;
  QString label;
  bool isOn = false;

  KitAccessibility resolve() const;
};

class QELToggle : public QAbstractButton, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  QELToggle(Binding<bool> isOn, const QString& label, QWidget* parent = nullptr);

  // Re-reads the binding (a changed value moves the switch) and takes the label.
  void apply();
  void apply(const QString& label);

  bool shownOn() const { return shownOn_; }
  const QELSwitchMark& switchMark() const { return *mark_; }
  const LegacyCapsuleSwitch& capsule() const { return *capsule_; }

  void lookChanged() override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void flip();

  Binding<bool> isOn_;
  QString label_;
  bool shownOn_ = false;
  QHBoxLayout* layout_;
  KitLabel* text_;
  QELSwitchMark* mark_;
  LegacyCapsuleSwitch* capsule_;
};

}  // namespace qel::ui
