/*
 * Joins a label, a value readout and two sliders over one binding, of which the look shows a
 * single slider at a time. A move of either slider writes to the binding and then calls apply(),
 * which reads the value back and brings the readout and both sliders into line. QSlider knows only
 * whole numbers, so the legacy slider runs on ticks, and tickCount(), tickOf() and valueOfTick()
 * translate between these and values.
 */
#include "ui/kit/qel_slider.hpp"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QSlider>
#include <algorithm>
#include <cmath>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/core/kit/square_slider_math.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/qel_square_slider.hpp"

namespace qel::ui {

namespace {

// Resolution where steps cannot serve as ticks: over a range of 0 to 1, one tick is 0.001.
constexpr int kContinuousTicks = 1000;
// A range with more steps than this falls back to kContinuousTicks; the limit also keeps the count
// well within an int.
constexpr double kMostTicks = 100000;

SquareSliderModel sliderRange(double lower, double upper, double step) {
  SquareSliderModel m;
  m.lower = lower;
  m.upper = upper;
  m.step = step;
  return m;
}

}  // namespace

QELSlider::QELSlider(Binding<double> value, double lower, double upper, double step, const QString& label,
                     std::function<QString(double)> format, QWidget* parent)
    : QWidget(parent),
      value_(std::move(value)),
      lower_(lower),
      upper_(upper),
      step_(step),
      format_(std::move(format)),
      layout_(new QVBoxLayout(this)),
      header_(new QHBoxLayout),
      label_(new KitLabel(label)),
      readout_(new KitLabel),
      legacy_(new QSlider(Qt::Horizontal)) {
  ensureKitInstalled();
  QELSquareSliderOptions options;
  options.lower = lower;
  options.upper = upper;
  options.step = step;
  options.clickToSet = true;
  options.onEditingChanged = [](bool) {};
  // The square slider writes through the binding; the readout follows.
  square_ = new QELSquareSlider(Binding<double>([this] { return value_.get(); },
                                                [this](double v) {
                                                  value_.set(v);
                                                  apply();
                                                }),
                                std::move(options));
  square_->setAccessibleLabel(label);
  legacy_->setAccessibleName(label);

  layout_->setContentsMargins(0, 0, 0, 0);
  header_->setContentsMargins(0, 0, 0, 0);
  header_->addWidget(label_);
  header_->addStretch(1);
  header_->addWidget(readout_);
  layout_->addLayout(header_);
  layout_->addWidget(square_);
  layout_->addWidget(legacy_);

  // White groove fill and handle: the legacy look's tint.
  QPalette palette = legacy_->palette();
  palette.setColor(QPalette::Highlight, Qt::white);
  palette.setColor(QPalette::Button, Qt::white);
  legacy_->setPalette(palette);
  legacy_->setRange(0, tickCount());
  connect(legacy_, &QSlider::valueChanged, this, &QELSlider::legacyMoved);
  // Has to follow the layout calls, which make the sliders children of this widget:
  // setVisible(true) on a slider without a parent would open it as a window.
  lookChanged();
  apply();
}

// An empty std::function throws when called, so a slider without a format gets an empty readout.
QString QELSlider::readout() const { return format_ ? format_(value_.get()) : QString(); }

// Reads the binding instead of taking a value as argument, so if the binding adjusts or refuses a
// write, the controls show what it really holds.
void QELSlider::apply() {
  const QString text = readout();
  readout_->apply(text);
  square_->setValueText(text);
  square_->apply();
  // Unblocked, setValue() would reach legacyMoved() and write the rounded tick back. On a range of
  // 0 to 1 without steps, 0.12345 would turn into tick 123 and overwrite the bound value with
  // 0.123.
  const QSignalBlocker quiet(legacy_);
  legacy_->setValue(tickOf(value_.get()));
}

void QELSlider::lookChanged() {
  const LookContext look = lookContext(*this);
  const SliderAppearance a = sliderAppearance(look);
  layout_->setSpacing(a.spacing);
  label_->setFixedStyle({a.labelFont, 0, TextCase::none}, a.labelColor);
  readout_->setFixedStyle({a.readoutFont, 0, TextCase::none}, a.readoutColor);
  const Qt::Alignment alignment = a.alignFirstBaseline ? Qt::AlignTop : Qt::AlignVCenter;
  header_->setAlignment(label_, alignment);
  header_->setAlignment(readout_, alignment);
  square_->setVisible(look.angularControls);
  legacy_->setVisible(!look.angularControls);
}

int QELSlider::tickCount() const {
  const SquareSliderModel m = sliderRange(lower_, upper_, step_);
  const double span = m.usableUpper() - m.usableLower();
  // An empty or non-finite range has no ticks, which pins the legacy slider at 0.
  if (!std::isfinite(span) || span <= 0) return 0;
  // Rounds down so that no tick lies beyond the upper end: a span of 10 in steps of 3 gives 3
  // ticks, at 0, 3, 6 and 9 from the lower end.
  if (stepsAreTicks()) return static_cast<int>(std::floor(span / step_));
  return kContinuousTicks;
}

bool QELSlider::stepsAreTicks() const {
  const SquareSliderModel m = sliderRange(lower_, upper_, step_);
  // A step of 0 makes this infinite or NaN, and the checks below turn both away.
  const double steps = std::floor((m.usableUpper() - m.usableLower()) / step_);
  return step_ > 0 && std::isfinite(steps) && steps >= 1 && steps <= kMostTicks;
}

int QELSlider::tickOf(double value) const {
  const SquareSliderModel m = sliderRange(lower_, upper_, step_);
  return static_cast<int>(std::lround(m.fraction(value) * tickCount()));
}

double QELSlider::valueOfTick(int tick) const {
  const SquareSliderModel m = sliderRange(lower_, upper_, step_);
  const int ticks = tickCount();
  if (ticks == 0) return m.usableLower();
  if (stepsAreTicks()) return std::clamp(m.usableLower() + tick * step_, m.usableLower(), m.usableUpper());
  // A fine part of a range with more steps than ticks: the nearest step to it.
  const double span = m.usableUpper() - m.usableLower();
  double v = m.usableLower() + span * tick / ticks;
  // From 0 to 1000000 in steps of 3 there are 333333 steps, too many for ticks, so each of the
  // 1000 ticks covers 1000. Tick 1 lands on 1000, which is 333.33 steps, and snaps to 333 steps,
  // or 999.
  if (step_ > 0) v = m.usableLower() + step_ * std::round((v - m.usableLower()) / step_);
  // Has to precede the clamp, since std::clamp hands a NaN back unchanged.
  if (std::isnan(v)) return m.usableLower();
  return std::clamp(v, m.usableLower(), m.usableUpper());
}

// Reached by moves of the legacy slider itself, as apply() blocks the signal for its own. The
// apply() here then updates the readout and the square slider.
void QELSlider::legacyMoved(int tick) {
  value_.set(valueOfTick(tick));
  apply();
}

}  // namespace qel::ui
