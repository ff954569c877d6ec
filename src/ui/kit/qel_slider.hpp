// A labelled slider with a live readout: a header (label, space, the readout
// that `format` makes of the value) over the control. Under the angular look
// the control is a QELSquareSlider (click to set, no keyboard step, named by
// the label); under the legacy look the toolkit's own slider, tinted white,
// over the same binding, range and step.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "ui/core/binding.hpp"
#include "ui/kit/look.hpp"

class QSlider;
class QVBoxLayout;
class QHBoxLayout;

namespace qel::ui {

class KitLabel;
class QELSquareSlider;

class QELSlider : public QWidget, public LookAware {
  Q_OBJECT

 public:
  QELSlider(Binding<double> value, double lower, double upper, double step, const QString& label,
            std::function<QString(double)> format, QWidget* parent = nullptr);

  // Re-reads the binding: the readout and the control follow.
  void apply();

  QString readout() const;
  QELSquareSlider& squareSlider() { return *square_; }
  QSlider& legacySlider() { return *legacy_; }

  void lookChanged() override;

 private:
  // The legacy slider works in whole ticks: whole steps, or 1000 parts of a
  // continuous range.
  int tickCount() const;
  bool stepsAreTicks() const;
  int tickOf(double value) const;
  double valueOfTick(int tick) const;
  void legacyMoved(int tick);

  Binding<double> value_;
  double lower_;
  double upper_;
  double step_;
  std::function<QString(double)> format_;
  QVBoxLayout* layout_;
  QHBoxLayout* header_;
  KitLabel* label_;
  KitLabel* readout_;
  QELSquareSlider* square_;
  QSlider* legacy_;
};

}  // namespace qel::ui
