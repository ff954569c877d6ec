#include "platform/display/frame_swap_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/host_time.hpp"
#include "media/system_display_link_provider.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using TimePoint = MonotonicClock::time_point;

constexpr DisplayId kScreen{0x1234u};
constexpr DisplayId kOtherScreen{0x9999u};
constexpr Duration kPeriod = 16'666'667ns;

class FrameSwapClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = FrameSwapClock::create(loop_);
    factory_ = std::make_shared<WindowTickSourceFactory>(clock_);
  }

  TimePoint now() const { return loop_.clocks().monotonicNow(); }

  // A started source recording the presentation times it was given.
  std::shared_ptr<DisplayTickSource> recordingSource(std::optional<DisplayId> display,
                                                     std::vector<std::string>& events) {
    auto source = *factory_->create(display);
    EXPECT_TRUE(source->setOutput([this, &events](std::optional<TimePoint> at) {
      events.push_back("tick " + std::to_string(at ? (*at - start_).count() : -1));
    }));
    EXPECT_TRUE(source->start());
    return source;
  }
  std::string tickAt(Duration sinceStart) { return "tick " + std::to_string(sinceStart.count()); }

  ManualExecutor loop_;
  TimePoint start_ = loop_.clocks().monotonicNow();
  std::shared_ptr<FrameSwapClock> clock_;
  std::shared_ptr<WindowTickSourceFactory> factory_;
};

TEST_F(FrameSwapClockTest, EachSwapTicksWithSwapPlusPeriodBeforeTheDrawOfThatSwap) {
  std::vector<std::string> events;
  auto source = recordingSource(kScreen, events);
  auto other = recordingSource(kOtherScreen, events);
  clock_->addDraw(kScreen, [&] { events.push_back("draw"); });
  clock_->reportSwap(kScreen, start_, kPeriod);
  loop_.runUntilIdle();
  loop_.advance(kPeriod);
  clock_->reportSwap(kScreen, now(), kPeriod);
  loop_.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{tickAt(kPeriod), "draw", tickAt(2 * kPeriod), "draw"}));
  EXPECT_EQ(source->nominalRefreshPeriod(), (RefreshPeriod{16'666, 1'000'000, false}));
  EXPECT_EQ(source->currentDisplay(), kScreen);
}

TEST_F(FrameSwapClockTest, SwapsCloserThanThreeQuartersOfAPeriodWaitForTheBoundary) {
  std::vector<std::string> events;
  auto source = recordingSource(std::nullopt, events);  // follows the main display
  clock_->reportSwap(kScreen, start_, kPeriod);
  loop_.runUntilIdle();
  loop_.advance(5ms);
  clock_->reportSwap(kScreen, now(), kPeriod);
  loop_.advance(11ms);  // 16 ms: not yet at the boundary
  EXPECT_EQ(events.size(), 1u);
  loop_.advance(kPeriod - 16ms);
  EXPECT_EQ(events, (std::vector<std::string>{tickAt(kPeriod), tickAt(2 * kPeriod)}));
  // At exactly three quarters a swap ticks at once.
  loop_.advance(kPeriod * 3 / 4);
  clock_->reportSwap(kScreen, now(), kPeriod);
  loop_.runUntilIdle();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], tickAt(kPeriod + kPeriod * 3 / 4 + kPeriod));
}

TEST_F(FrameSwapClockTest, TicksOnItsOwnTimerAfterTwoSilentPeriodsUntilSwapsReturn) {
  std::vector<std::string> events;
  auto source = recordingSource(kScreen, events);
  int draws = 0;
  clock_->addDraw(std::nullopt, [&] { ++draws; });
  clock_->reportSwap(kScreen, start_, kPeriod);
  loop_.runUntilIdle();
  loop_.advance(2 * kPeriod - 1ns);
  EXPECT_EQ(events.size(), 1u);
  loop_.advance(1ns);
  EXPECT_EQ(events.back(), tickAt(3 * kPeriod));
  loop_.advance(kPeriod);
  EXPECT_EQ(events.back(), tickAt(4 * kPeriod));
  EXPECT_EQ(draws, 3);
  // A swap takes over again; the own timer stops.
  loop_.advance(kPeriod * 3 / 4);
  const auto ticks = events.size();
  EXPECT_EQ(ticks, 3u);
  clock_->reportSwap(kScreen, now(), kPeriod);
  loop_.runUntilIdle();
  EXPECT_EQ(events.size(), ticks + 1);
  loop_.advance(kPeriod);
  EXPECT_EQ(events.size(), ticks + 1);
}

TEST_F(FrameSwapClockTest, StopFromAnotherThreadWaitsForARunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> callbackDone{false};
  auto source = *factory_->create(kScreen);
  ASSERT_TRUE(source->setOutput([&](std::optional<TimePoint>) {
    entered.set_value();
    releaseFuture.wait();
    callbackDone = true;
  }));
  ASSERT_TRUE(source->start());
  clock_->reportSwap(kScreen, start_, kPeriod);
  std::thread ticking([&] { loop_.runUntilIdle(); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] {
    EXPECT_TRUE(source->stop().has_value());
    return callbackDone.load();
  });
  // The stop cannot finish while the callback runs.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(stopped.get());
  ticking.join();
  EXPECT_FALSE(source->isRunning());
}

TEST_F(FrameSwapClockTest, ADisplayLinkOverTheFactoryTargetsTheSwapAndKeepsOffItsTimer) {
  ManualExecutor stops;
  auto link =
      std::make_shared<media::SystemDisplayLinkProvider>(factory_, media::DisplayLinkQueues{loop_, stops}, kScreen);
  std::vector<double> targets;
  link->setFrameCallback([&] { targets.push_back(link->targetTimestamp().seconds()); });
  link->start();
  loop_.runUntilIdle();
  for (int swap = 0; swap < 60; ++swap) {
    clock_->reportSwap(kScreen, now(), kPeriod);
    loop_.advance(kPeriod);
  }
  link->stop();
  ASSERT_EQ(targets.size(), 60u);
  // Each tick's target is its swap plus a period, and no 16 ms timer tick
  // (which would name the current time) came in between.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto expected = media::hostTimeOf(start_ + kPeriod * static_cast<int>(i) + kPeriod).seconds();
    EXPECT_NEAR(targets[i], expected, 1e-6) << i;
  }
  EXPECT_NEAR(link->refreshRate(), 60.0, 0.01);
}

}  // namespace
}  // namespace qel::platform
