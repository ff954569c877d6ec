// The pointer idle timer on virtual time: idle 3 s after the last movement
// and not before, one countdown at a time, markIdle at once.
#include "ui/core/session/native_pointer_idle_timer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/core/manual_ui_timers.hpp"

namespace qel::ui {
namespace {

using std::chrono::milliseconds;

class NativePointerIdleTimerTest : public testing::Test {
 protected:
  // Advances in 100 ms steps, checking that never two countdowns are armed.
  void advance(milliseconds total) {
    for (milliseconds done{0}; done < total; done += milliseconds(100)) {
      timers_.advance(milliseconds(100));
      EXPECT_LE(timers_.pending(), 1u);
    }
  }

  ManualUiTimers timers_;
  NativePointerIdleTimer idle_{timers_};
  std::vector<bool> told_;
  platform::Subscription subscription_ = idle_.subscribe([this](const bool& value) { told_.push_back(value); });
};

TEST_F(NativePointerIdleTimerTest, IdleThreeSecondsAfterTheLastMoveAndNotBefore) {
  EXPECT_FALSE(idle_.isIdle());
  EXPECT_EQ(timers_.pending(), 0u);  // no countdown until the first movement
  idle_.poke();
  advance(milliseconds(2900));
  EXPECT_FALSE(idle_.isIdle());
  int warned = 0;
  auto warning = idle_.subscribeWillChange([&] {
    ++warned;
    EXPECT_FALSE(idle_.isIdle()) << "told before the change";
  });
  advance(milliseconds(100));
  EXPECT_TRUE(idle_.isIdle());
  EXPECT_FALSE(idle_.counting());
  EXPECT_EQ(told_, (std::vector<bool>{false, true}));
  EXPECT_EQ(warned, 1);
}

TEST_F(NativePointerIdleTimerTest, AMoveDuringTheCountdownMovesItWithoutASecondTimer) {
  idle_.poke();
  advance(milliseconds(2500));
  idle_.poke();
  EXPECT_EQ(timers_.pending(), 1u);
  // Many movements at event rate change nothing but lastMove.
  for (int i = 0; i < 50; ++i) idle_.poke();
  EXPECT_EQ(timers_.pending(), 1u);
  advance(milliseconds(2900));  // 5.4 s after the first poke
  EXPECT_FALSE(idle_.isIdle());
  advance(milliseconds(100));  // 5.5 s
  EXPECT_TRUE(idle_.isIdle());
  EXPECT_EQ(told_, (std::vector<bool>{false, true}));
}

TEST_F(NativePointerIdleTimerTest, MarkIdleAtOnceThenThePokeStartsOneCountdown) {
  idle_.poke();
  advance(milliseconds(1000));
  idle_.markIdle();
  EXPECT_TRUE(idle_.isIdle());
  EXPECT_EQ(timers_.pending(), 0u);
  idle_.markIdle();  // already idle: nobody told again
  EXPECT_EQ(told_, (std::vector<bool>{false, true}));

  idle_.poke();
  EXPECT_FALSE(idle_.isIdle());
  EXPECT_EQ(timers_.pending(), 1u);
  advance(milliseconds(3000));
  EXPECT_TRUE(idle_.isIdle());
  EXPECT_EQ(told_, (std::vector<bool>{false, true, false, true}));
}

TEST(NativePointerIdleTimerLifetimeTest, ACountdownOutlivingItsTimerDoesNothing) {
  ManualUiTimers timers;
  auto idle = std::make_unique<NativePointerIdleTimer>(timers);
  idle->poke();
  idle.reset();
  EXPECT_EQ(timers.pending(), 0u);
  timers.advance(std::chrono::seconds(4));  // nothing left to run, nothing touched
}

}  // namespace
}  // namespace qel::ui
