#include "ui/core/kit/square_slider_math.hpp"

#include <algorithm>
#include <cmath>

namespace qel::ui {

namespace {

constexpr double kRangeFloor = 0.000001;
constexpr double kNarrowRangeStep = 0.00000002;

}  // namespace

double SquareSliderModel::usableLower() const { return std::isnan(lower) ? 0 : lower; }

double SquareSliderModel::usableUpper() const {
  const double low = usableLower();
  return upper >= low ? upper : low;  // also catches an upper bound that is not a number
}

double SquareSliderModel::travel(double trackLength) const {
  const double length = trackLength - thumbSize();
  return length >= 1 ? length : 1;
}

double SquareSliderModel::fraction(double value) const {
  const double low = usableLower();
  const double high = usableUpper();
  const double clamped = std::isnan(value) ? low : std::clamp(value, low, high);
  const double result = (clamped - low) / std::max(high - low, kRangeFloor);
  return std::isfinite(result) ? std::clamp(result, 0.0, 1.0) : 0;
}

double SquareSliderModel::thumbPosition(double value, double trackLength) const {
  return travel(trackLength) * fraction(value);
}

// Snaps to whole steps from the lower bound (halves away from zero), then
// clamps, as the last thing, to the range; a result that is not a number
// becomes the lower bound.
static double snappedAndClamped(const SquareSliderModel& model, double value) {
  const double low = model.usableLower();
  const double high = model.usableUpper();
  double v = value;
  if (model.step > 0) v = low + model.step * std::round((v - low) / model.step);
  if (std::isnan(v)) return low;
  return std::clamp(v, low, high);
}

double SquareSliderModel::setValue(double position, double travel) const {
  double t = (position - thumbSize() / 2) / travel;
  if (!(t >= 0)) t = 0;  // below 0 or not a number
  if (t > 1) t = 1;
  const double low = usableLower();
  const double v = low + t * std::max(usableUpper() - low, kRangeFloor);
  return snappedAndClamped(*this, v);
}

double SquareSliderModel::nudge(double value, int direction) const {
  double size = 0;
  if (keyboardStep && std::isfinite(*keyboardStep) && *keyboardStep > 0) {
    size = *keyboardStep;
  } else {
    const double span = usableUpper() - usableLower();
    const double fiftieth = span < kRangeFloor ? kNarrowRangeStep : span / 50;
    size = std::max(step, fiftieth);  // a step that is not a number loses to the fiftieth
    if (std::isnan(size)) size = fiftieth;
  }
  return snappedAndClamped(*this, value + size * direction);
}

}  // namespace qel::ui
