// The square slider's arithmetic: thumb placement, pointer positions, steps
// and arrow keys over good and bad ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/core/kit/square_slider_math.hpp"

namespace qel::ui {
namespace {

// Checks the numbers a slider model computes, using small models built by range() and no widget.
// Placing the thumb and reading the pointer are opposite directions over the same travel:
// thumbPosition turns a value into an offset, and setValue turns a pointer position back into a
// value. Both clamp to the ends, and nudge does the same for arrow keys. Reversed or equal bounds
// have no usable span, so those rows expect the lower bound.
constexpr double kSliderNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSliderInf = std::numeric_limits<double>::infinity();

// The defaults describe a continuous desktop slider: step 0 means no snapping, and an empty
// keyboardStep leaves the arrow step to nudge.
SquareSliderModel range(double lower, double upper, double step = 0, std::optional<double> keyboardStep = {},
                        bool touch = false) {
  SquareSliderModel model;
  model.lower = lower;
  model.upper = upper;
  model.step = step;
  model.keyboardStep = keyboardStep;
  model.touch = touch;
  return model;
}

// Travel is the track width less the thumb, so 110 - 10 leaves 100 and a value of 0.25 sits at 25.
// The floor of 1 keeps a track narrower than its thumb from giving a zero or negative divisor.
TEST(SquareSliderMathTest, ThumbSitsByFractionOfTravel) {
  const SquareSliderModel desktop = range(0, 1);
  const SquareSliderModel touch = range(0, 1, 0, {}, true);
  EXPECT_EQ(desktop.thumbSize(), 10);
  EXPECT_EQ(touch.thumbSize(), 18);
  EXPECT_EQ(desktop.travel(110), 100);
  EXPECT_EQ(desktop.travel(5), 1);  // never below 1
  struct Row {
    double value;
    double position;
  };
  // Out of range sits at the nearer end, not a number at the lower end.
  for (const Row& row :
       {Row{0.25, 25}, Row{-3, 0}, Row{7, 100}, Row{kSliderNaN, 0}, Row{kSliderInf, 100}, Row{-kSliderInf, 0}}) {
    SCOPED_TRACE(row.value);
    EXPECT_DOUBLE_EQ(desktop.thumbPosition(row.value, 110), row.position);
  }
  EXPECT_DOUBLE_EQ(touch.thumbPosition(0.5, 118), 50);
}

TEST(SquareSliderMathTest, PointerPositionsWriteClampedSnappedValues) {
  struct Row {
    const char* name;
    SquareSliderModel model;
    double position;
    double expected;
  };
  // The pointer aims at the thumb's centre, so half of the 10 wide thumb comes off first: position
  // 55 gives (55 - 5) / 100 = 0.5.
  const double travel = 100;  // a 110 wide desktop track
  // Snapping rounds to the nearest step: 0.0219 of 500 is 10.95 and becomes 10, while 0.05 gives
  // 25, a tie that goes up to 30. A step of 5 over 0 to 1 rounds the far end to 0. In the huge
  // range upper - lower overflows a double, yet the end must still be exact.
  const Row rows[] = {
      {"continuous centre", range(0, 1), 55, 0.5},
      {"before the start", range(0, 1), -40, 0},
      {"past the end", range(0, 1), 400, 1},
      {"not a number", range(0, 1), kSliderNaN, 0},
      {"step 10 rounds down", range(0, 500, 10), 5 + 100 * 0.0219, 10},
      {"step 10 half rounds away", range(0, 500, 10), 5 + 100 * 0.05, 30},
      {"step 10 end", range(0, 500, 10), 105, 500},
      {"equal bounds", range(3, 3), 80, 3},
      {"equal bounds with step", range(3, 3, 1), 80, 3},
      {"reversed bounds", range(5, 1), 80, 5},
      {"upper not a number", range(2, kSliderNaN), 80, 2},
      {"lower not a number", range(kSliderNaN, 4), 105, 4},
      {"infinite range", range(-kSliderInf, kSliderInf), 55, -kSliderInf},
      {"huge range", range(-1e308, 1e308), 105, 1e308},
      {"step past the range", range(0, 1, 5), 105, 0},
      {"negative step is continuous", range(0, 1, -1), 30, 0.25},
      {"infinite step", range(0, 1, kSliderInf), 105, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(row.model.setValue(row.position, travel), row.expected);
  }
}

TEST(SquareSliderMathTest, Step10WritesOnlyMultiplesOf10) {
  const SquareSliderModel model = range(0, 500, 10);
  // The sweep starts and ends 10 beyond the travel on either side, so clamped positions are
  // covered too.
  for (double p = -5; p <= 115; p += 0.37) {
    const double v = model.setValue(p, 100);
    EXPECT_EQ(std::fmod(v, 10), 0) << p;
  }
}

TEST(SquareSliderMathTest, ArrowStepsByTheLargerOfStepAndAFiftieth) {
  struct Row {
    const char* name;
    SquareSliderModel model;
    double value;
    int direction;
    double expected;
  };
  // A usable keyboardStep wins: 0.1 moves 0.5 to 0.6, while a NaN one falls back to 1 / 50 = 0.02.
  // A NaN value lands on the lower bound without the step being added.
  const Row rows[] = {
      {"delay step 10 over 0...500", range(0, 500, 10), 100, +1, 110},
      {"down from the bottom stays", range(0, 500, 10), 0, -1, 0},
      {"step larger than a fiftieth", range(0, 10, 1), 4, -1, 3},
      {"continuous 0...1 by 0.02", range(0, 1), 0.5, +1, 0.52},
      {"continuous down", range(0, 1), 0.5, -1, 0.48},
      {"keyboard step", range(0, 1, 0, 0.1), 0.5, +1, 0.6},
      {"keyboard step not a number", range(0, 1, 0, kSliderNaN), 0.5, +1, 0.52},
      {"narrow range", range(0, 1e-7), 0, +1, 2e-8},
      {"equal bounds", range(2, 2), 2, +1, 2},
      {"value not a number becomes the lower bound", range(1, 2), kSliderNaN, +1, 1},
      {"value out of range is clamped", range(0, 1), 7, +1, 1},
      {"reversed bounds", range(5, 1), 3, +1, 5},
      {"huge range", range(-1e308, 1e308), 1e308, +1, 1e308},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(row.model.nudge(row.value, row.direction), row.expected, 1e-12);
  }
}

}  // namespace
}  // namespace qel::ui
