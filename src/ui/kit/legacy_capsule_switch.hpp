// The legacy look's switch: a capsule with a round knob that slides to the
// trailing side when on, animated ease-in-out over 0.15 s (through motion())
// whenever the value changes after the first evaluation.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class LegacyCapsuleSwitch : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  explicit LegacyCapsuleSwitch(bool isOn = false, QWidget* parent = nullptr);

  void apply(bool isOn);
  bool isOn() const { return isOn_; }
  // The knob centre's distance from the capsule's centre as drawn now (-8 off, +8 on).
  double knobOffset() const { return knobOffset_; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isOn_ = false;
  double knobOffset_ = 0;
};

}  // namespace qel::ui
