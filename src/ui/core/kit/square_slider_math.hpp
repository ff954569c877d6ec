// The square slider's arithmetic: where its thumb sits for a value, and the
// value a pointer position or an arrow key writes. The widget
// (ui/kit/qel_square_slider.hpp) measures and draws; the numbers are here.
//
// Bad input stays drawable: a range whose upper bound lies below the lower
// one counts as the single value of its lower bound, a span narrower than
// 0.000001 counts as that much, a step of 0 or less (or not a number) means
// continuous, and whatever would write a value that is not a number writes
// the lower bound instead.
#pragma once

#include <optional>

namespace qel::ui {

struct SquareSliderModel {
  double lower = 0;
  double upper = 1;
  double step = 0;  // 0 or less: continuous
  std::optional<double> keyboardStep;
  bool touch = false;

  // 18 with touch metrics, 10 otherwise.
  double thumbSize() const { return touch ? 18 : 10; }
  // How far a grab may lie from the thumb's centre and still hold the thumb.
  double grabTolerance() const { return touch ? 11 : 7; }
  // Track length minus the thumb, at least 1.
  double travel(double trackLength) const;
  // Where `value` sits in the range, 0...1; a value outside the range sits at
  // its nearer end, one that is not a number at the lower end.
  double fraction(double value) const;
  // The thumb's distance from the track's start.
  double thumbPosition(double value, double trackLength) const;
  // The value a pointer at `position` along the track writes.
  double setValue(double position, double travel) const;
  // The value one arrow key or accessibility step in `direction` (+1 or -1) writes.
  double nudge(double value, int direction) const;

  // The range as used: the lower bound (0 when not a number) and an upper
  // bound no lower than it.
  double usableLower() const;
  double usableUpper() const;
};

}  // namespace qel::ui
