// The angular look's square switch: a track and a square knob that jumps
// from one end to the other (no animation). Hidden from assistive
// technologies: the row it sits in speaks for it.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class QELSwitchMark : public QWidget, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  explicit QELSwitchMark(bool isOn = false, QWidget* parent = nullptr);

  void apply(bool isOn);
  bool isOn() const { return isOn_; }

  void lookChanged() override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isOn_ = false;
};

}  // namespace qel::ui
