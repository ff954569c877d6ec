// The programs' Motion and UiTimers: QVariantAnimation and QTimer on the GUI
// thread's event loop (waited on by event, with a timeout that only catches
// hangs).
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <chrono>
#include <vector>

#include "ui/qt_motion.hpp"
#include "ui/qt_ui_timers.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/ui.hpp"

namespace qel::ui::ui_services_test {
namespace {

constexpr int kHangTimeoutMs = 20000;
using std::chrono::milliseconds;

class UiServicesTest : public test::UiTest {};

TEST_F(UiServicesTest, TheFixtureInstallsInstantMotionAndManualTimers) {
  EXPECT_EQ(&motion(), &motion_);
  EXPECT_EQ(&uiTimers(), &timers_);
}

TEST_F(UiServicesTest, QtMotionEndsAtTheTargetValue) {
  QtMotion motion;
  std::vector<double> values;
  motion.animate({"fade", 0.05, MotionCurve::easeInOut, 0, 1}, [&](double v) { values.push_back(v); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !values.empty() && values.back() == 1; }, kHangTimeoutMs));
  for (double v : values) EXPECT_TRUE(v >= 0 && v <= 1) << v;
  // No duration (or one that is not a number): the end value at once.
  values.clear();
  motion.animate({"jump", std::nan(""), MotionCurve::linear, 0, 8}, [&](double v) { values.push_back(v); });
  EXPECT_EQ(values, std::vector<double>{8});
}

TEST_F(UiServicesTest, QtTimersFireOnceAndCancelledOnesNever) {
  QtUiTimers timers;
  int fired = 0;
  int cancelledFired = 0;
  const UiTimerId cancelled = timers.singleShot(milliseconds(1), [&] { ++cancelledFired; });
  timers.singleShot(milliseconds(20), [&] { ++fired; });
  timers.cancel(cancelled);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, kHangTimeoutMs));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelledFired, 0);
}

}  // namespace
}  // namespace qel::ui::ui_services_test
