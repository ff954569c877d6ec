#include "media/system_display_link_provider.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/display/fake_display_tick_source.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using platform::DisplayId;
using platform::FakeDisplay;
using platform::FakeDisplayBehaviour;
using platform::FakeDisplayTickSourceFactory;
using platform::MediaTime;
using platform::RefreshPeriod;

MediaTime displayLinkNow(const platform::ManualExecutor& loop) { return hostNow(loop.clocks()); }

// Display 1 at 60 Hz, display 2 at 120 Hz, display 3 at 59.94 Hz.
std::vector<FakeDisplay> displayLinkDisplays() {
  return {{DisplayId{1}, RefreshPeriod{1, 60, false}},
          {DisplayId{2}, RefreshPeriod{1, 120, false}},
          {DisplayId{3}, RefreshPeriod{1001, 60000, false}}};
}

// One provider on a fake display: ticks, the fallback timer and the watchdog
// on `loop`, deferred stops on `stops`, both on virtual time.
class DisplayLinkTest : public ::testing::Test {
 protected:
  explicit DisplayLinkTest(FakeDisplayBehaviour behaviour = {})
      : sources(std::make_shared<FakeDisplayTickSourceFactory>(loop, displayLinkDisplays(), behaviour)),
        provider(std::make_shared<SystemDisplayLinkProvider>(sources, DisplayLinkQueues{loop, stops})) {}

  // Counts ticks and records, inside each, the time and targetTimestamp().
  void recordTicks() {
    provider->setFrameCallback([this, weak = std::weak_ptr(provider)] {
      ++ticks;
      if (const auto self = weak.lock()) targets.push_back({displayLinkNow(loop), self->targetTimestamp()});
    });
  }

  struct Seen {
    MediaTime now;
    MediaTime target;
  };

  platform::ManualExecutor loop;
  platform::ManualExecutor stops;
  std::shared_ptr<FakeDisplayTickSourceFactory> sources;
  std::shared_ptr<SystemDisplayLinkProvider> provider;
  int ticks = 0;
  std::vector<Seen> targets;
};

TEST(DisplayLinkRefreshRate, FollowsTheNominalPeriod) {
  struct Case {
    RefreshPeriod period;
    double rate;
  };
  const Case cases[] = {
      {{1001, 60000, false}, 60000.0 / 1001.0},
      {{1, 120, false}, 120.0},
      {{0, 600, false}, 60.0},  // no period: 60 Hz
      {{1, 50, true}, 60.0},    // flagged indefinite
      {{-1, 60, false}, 60.0},  // not a positive fraction
      {{1, 0, false}, 60.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(refreshRateOf(c.period), c.rate) << c.period.value << "/" << c.period.scale;
  }
}

TEST_F(DisplayLinkTest, TicksAtTheDisplaysRateWithTheComingRefreshAsTarget) {
  recordTicks();
  provider->start();
  loop.advance(100ms);

  ASSERT_EQ(ticks, 6);
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60.0);
  for (const auto& seen : targets) {
    // The fake wakes on its 60 Hz grid and reports the next grid time.
    EXPECT_GT(seen.target, seen.now);
    EXPECT_LE((seen.target - seen.now).seconds(), 1.0 / 60.0 + 1e-9);
  }
  // Twice started, one source: the second start returns at once.
  provider->start();
  provider->start();
  EXPECT_EQ(sources->created(), 1u);
  EXPECT_EQ(sources->last()->starts(), 1u);
}

TEST_F(DisplayLinkTest, StopDuringCreationLeavesItIdle) {
  recordTicks();
  sources->duringCreate = [this] { provider->stop(); };
  provider->start();
  ASSERT_EQ(sources->created(), 1u);
  EXPECT_FALSE(sources->last()) << "the discarded source is released";
  loop.advance(2s);  // past the watchdog: nothing may take over
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(loop.pendingTimers(), 0u);

  // Not stuck in "starting": the next start runs.
  sources->duringCreate = nullptr;
  provider->start();
  loop.advance(50ms);
  EXPECT_EQ(ticks, 3);
}

// Each way a display link can fail ends in the 16 ms timer at 60 Hz, whose
// ticks report the current host time as their target.
struct DisplayLinkFailure {
  const char* name;
  bool failCreate;
  FakeDisplayBehaviour behaviour;
  std::chrono::milliseconds timerFrom;  // when the first timer tick comes
};

class DisplayLinkFallbackTest : public DisplayLinkTest, public ::testing::WithParamInterface<DisplayLinkFailure> {
 protected:
  DisplayLinkFallbackTest() : DisplayLinkTest(GetParam().behaviour) {}
};

TEST_P(DisplayLinkFallbackTest, TheTimerTakesOverAt60Hz) {
  sources->failCreate = GetParam().failCreate;
  // A 120 Hz display, so a rate of 60 can only come from the timer.
  provider->setDisplay(DisplayId{2});
  recordTicks();
  const auto start = displayLinkNow(loop);
  provider->start();

  if (GetParam().timerFrom > 0ms) {
    loop.advance(GetParam().timerFrom - 1ms);
    EXPECT_EQ(ticks, 0);
    loop.advance(1ms);
  } else {
    loop.runUntilIdle();
  }
  EXPECT_EQ(ticks, 1);
  loop.advance(160ms);
  EXPECT_EQ(ticks, 11);
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60.0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].target, targets[i].now);
    // On absolute 16 ms steps from the timer's start.
    const double expected = static_cast<double>(GetParam().timerFrom.count()) / 1000.0 + 0.016 * i;
    EXPECT_NEAR((targets[i].now - start).seconds(), expected, 1e-9) << i;
  }
  if (const auto source = sources->last()) {
    EXPECT_FALSE(source->isRunning());
  }

  provider->stop();
  loop.advance(1s);
  EXPECT_EQ(ticks, 11);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Failures, DisplayLinkFallbackTest,
                         ::testing::Values(DisplayLinkFailure{"creationFails", true, {}, 0ms},
                                           DisplayLinkFailure{"startFails", false, {.failStart = true}, 0ms},
                                           DisplayLinkFailure{"neverTicks", false, {.silent = true}, 500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayLinkTest, ALinkThatTickedSurvivesTheWatchdog) {
  recordTicks();
  provider->start();
  loop.advance(2s);
  EXPECT_EQ(ticks, 120);
  EXPECT_TRUE(sources->last()->isRunning());
}

TEST_F(DisplayLinkTest, StopInsideATickReturnsAtOnceAndStopsTheSourceElsewhere) {
  int handled = 0;
  bool returned = false;
  provider->setFrameCallback([&] {
    ++handled;
    provider->stop();
    returned = true;
  });
  provider->start();
  loop.advance(20ms);
  ASSERT_EQ(handled, 1);
  EXPECT_TRUE(returned);
  const auto source = sources->last();
  EXPECT_EQ(source->stopsInsideOwnCallback(), 0u) << "the source was stopped from its own tick";
  EXPECT_TRUE(source->isRunning()) << "the stop waits on the deferred-stop loop";

  stops.runUntilIdle();
  EXPECT_FALSE(source->isRunning());
  EXPECT_EQ(source->lastStopThread(), std::this_thread::get_id());
  loop.advance(1s);
  EXPECT_EQ(handled, 1);
}

TEST_F(DisplayLinkTest, StopInsideATimerTickEndsTheTimer) {
  sources->failCreate = true;
  int handled = 0;
  provider->setFrameCallback([&] {
    if (++handled == 3) provider->stop();
  });
  provider->start();
  loop.advance(1s);
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(DisplayLinkTest, StopFromAnotherThreadWaitsForTheRunningHandler) {
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> returnedWhileHandlerRan{false};
  std::thread stopper;
  int handled = 0;
  provider->setFrameCallback([&] {
    if (++handled > 1) return;
    stopper = std::thread([&] {
      provider->stop();
      stopReturned = true;
    });
    // stop() has begun once it cleared the stored refresh time (the target
    // then equals "now", which does not move while this handler runs) ...
    while (provider->targetTimestamp() != displayLinkNow(loop)) std::this_thread::yield();
    // ... and must now wait for this handler to return.
    for (int i = 0; i < 10'000; ++i) std::this_thread::yield();
    returnedWhileHandlerRan = stopReturned.load();
  });
  provider->start();
  const auto source = sources->last();
  loop.advance(20ms);
  stopper.join();

  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(returnedWhileHandlerRan);
  EXPECT_TRUE(stopReturned);
  EXPECT_FALSE(source->isRunning());
  EXPECT_EQ(source->stopsInsideOwnCallback(), 0u);
  loop.advance(1s);
  EXPECT_EQ(handled, 1);
}

TEST_F(DisplayLinkTest, RetargetingFollowsTheDisplayAndKeepsTheOldOneWhenRefused) {
  // Before start: only recorded, then applied by the start.
  provider->setDisplay(DisplayId{2});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60.0);
  provider->start();
  const auto source = sources->last();
  EXPECT_EQ(source->currentDisplay(), DisplayId{2});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 120.0);
  const auto moves = source->retargets();

  provider->setDisplay(DisplayId{2});  // already applied: nothing happens
  EXPECT_EQ(source->retargets(), moves);

  provider->setDisplay(DisplayId{3});
  EXPECT_EQ(source->currentDisplay(), DisplayId{3});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60000.0 / 1001.0);

  provider->setDisplay(DisplayId{9});  // refused by the source: display and rate stay
  EXPECT_EQ(source->currentDisplay(), DisplayId{3});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60000.0 / 1001.0);

  // After a stop the preference carries into the next start.
  provider->stop();
  provider->setDisplay(DisplayId{2});
  provider->start();
  EXPECT_EQ(sources->last()->currentDisplay(), DisplayId{2});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 120.0);
}

class DisplayLinkRefusingTest : public DisplayLinkTest {
 protected:
  DisplayLinkRefusingTest() : DisplayLinkTest({.failRetarget = true}) {}
};

TEST_F(DisplayLinkRefusingTest, ARefusedRetargetLeavesTheDisplayAndRate) {
  provider->start();
  provider->setDisplay(DisplayId{2});
  EXPECT_EQ(sources->last()->currentDisplay(), DisplayId{1});
  EXPECT_DOUBLE_EQ(provider->refreshRate(), 60.0);
}

class DisplayLinkJitterTest : public DisplayLinkTest {
 protected:
  DisplayLinkJitterTest() : DisplayLinkTest({.jitter = 3ms, .seed = 7}) {}
};

TEST_F(DisplayLinkJitterTest, TargetTimestampIsNeverBeforeNow) {
  recordTicks();
  EXPECT_EQ(provider->targetTimestamp(), displayLinkNow(loop));
  provider->start();
  // A refresh time reported by a tick lies in the past once a late next tick
  // has not come yet: the target is then "now", never earlier.
  int laterThanNow = 0;
  for (int step = 0; step < 2000; ++step) {
    loop.advance(250us);
    const auto target = provider->targetTimestamp();
    const auto now = displayLinkNow(loop);
    ASSERT_GE(target, now) << step;
    if (target > now) ++laterThanNow;
  }
  EXPECT_GT(laterThanNow, 0);
  EXPECT_GT(ticks, 25);
  provider->stop();
  EXPECT_EQ(provider->targetTimestamp(), displayLinkNow(loop));
}

TEST_F(DisplayLinkTest, TheLastOwnerMayLetGoInsideATick) {
  int handled = 0;
  provider->setFrameCallback([&] {
    ++handled;
    provider.reset();  // the provider is destroyed inside its own tick
  });
  auto* raw = provider.get();
  raw->start();
  loop.advance(20ms);
  ASSERT_EQ(handled, 1);
  EXPECT_FALSE(provider);
  {
    const auto source = sources->last();
    ASSERT_TRUE(source) << "the deferred stop keeps the source until it ran";
    EXPECT_EQ(source->stopsInsideOwnCallback(), 0u);
  }
  stops.runUntilIdle();
  EXPECT_FALSE(sources->last()) << "nothing keeps the source once stopped";
  loop.advance(1s);
  EXPECT_EQ(handled, 1);
}

TEST_F(DisplayLinkTest, TheLastOwnerMayLetGoInsideATimerTick) {
  sources->failCreate = true;
  int handled = 0;
  provider->setFrameCallback([&] {
    ++handled;
    provider.reset();
  });
  auto* raw = provider.get();
  raw->start();
  loop.advance(1s);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(DisplayLinkTest, FrameCallbackCanBeReadChangedAndRemoved) {
  EXPECT_FALSE(provider->frameCallback());
  int first = 0;
  int second = 0;
  provider->setFrameCallback([&] { ++first; });
  provider->modifyFrameCallback([&](DisplayLinkProvider::FrameCallback& callback) {
    callback = [&, previous = callback] {
      previous();
      ++second;
    };
  });
  provider->start();
  loop.advance(34ms);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  provider->setFrameCallback(nullptr);
  EXPECT_FALSE(provider->frameCallback());
  loop.advance(34ms);
  EXPECT_EQ(first, 2);
}

}  // namespace
}  // namespace qel::media
