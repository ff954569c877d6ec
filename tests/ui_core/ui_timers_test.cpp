// The manual timers run each timer at its deadline, in order, on virtual time.
#include <gtest/gtest.h>

#include <string>

#include "ui/core/binding.hpp"
#include "ui/core/manual_ui_timers.hpp"
#include "ui/core/motion.hpp"

namespace qel::ui {
namespace {

using std::chrono::milliseconds;

TEST(ManualUiTimersTest, RunsDueTimersInDeadlineOrderAtTheirDeadline) {
  ManualUiTimers timers;
  const auto start = timers.now();
  std::string order;
  std::vector<milliseconds> seen;
  auto note = [&](char c) {
    return [&, c] {
      order += c;
      seen.push_back(std::chrono::duration_cast<milliseconds>(timers.now() - start));
    };
  };
  timers.singleShot(milliseconds(30), note('c'));
  timers.singleShot(milliseconds(10), note('a'));
  timers.singleShot(milliseconds(10), note('b'));  // same deadline: creation order
  const UiTimerId cancelled = timers.singleShot(milliseconds(20), note('x'));
  timers.singleShot(milliseconds(-5), note('0'));  // counts as now
  timers.cancel(cancelled);
  timers.cancel(9999);  // unknown: nothing

  timers.advance(milliseconds(10));
  EXPECT_EQ(order, "0ab");
  // A timer started by a callback runs when it falls due within the step.
  timers.singleShot(milliseconds(5), [&] { timers.singleShot(milliseconds(5), note('d')); });
  timers.advance(milliseconds(25));
  EXPECT_EQ(order, "0abdc");
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(0), milliseconds(10), milliseconds(10), milliseconds(20),
                                             milliseconds(30)}));
  EXPECT_EQ(timers.now() - start, milliseconds(35));
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(InstantMotionTest, AppliesTheEndValueAndRecordsTheRequest) {
  InstantMotion motion;
  double applied = 0;
  const MotionRequest request{"knob", 0.15, MotionCurve::easeInOut, 0, 8};
  motion.animate(request, [&](double v) { applied = v; });
  EXPECT_EQ(applied, 8);
  ASSERT_EQ(motion.requests().size(), 1u);
  EXPECT_EQ(motion.requests()[0], request);
}

TEST(BindingTest, ReadsAndWritesTheCallersValue) {
  bool on = false;
  const auto binding = Binding<bool>::to(on);
  binding.set(true);
  EXPECT_TRUE(on);
  on = false;
  EXPECT_FALSE(binding.get());
}

}  // namespace
}  // namespace qel::ui
