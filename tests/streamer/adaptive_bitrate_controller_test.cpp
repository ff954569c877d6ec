/*
 * Drives the bitrate controller with hand-made network reports and a clock that moves when a test
 * advances it, so the cuts, holds and probes can be predicted exactly. A report goes through feed
 * into ingest, which returns the decision, and stats then shows the streaks, counters and smoothed
 * samples behind it. Smoothed values carry over between reports, so tests call resetSmoothing
 * where a report must count on its own. The last test gives up the fixed order and changes the
 * limits on one thread while reports arrive on another.
 */
#include "services/streamer/adaptive_bitrate_controller.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/log_capture.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using Controller = AdaptiveBitrateController;
using Decision = Controller::Decision;

// The defaults fit a target of 8 Mb/s: no loss and a throughput ratio of 1, so a test names just
// the fields that matter to it.
struct Report {
  double jitterMs = 10;
  double throughputMbps = 8;
  double lossPercent = 0;
  std::int64_t buffer = 0;
};

class AdaptiveBitrateControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> make(std::int64_t initial, std::int64_t floor, std::int64_t ceiling) {
    auto created = Controller::create(initial, floor, ceiling, Controller::Thresholds::defaults(), clocks);
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }
  static Decision feed(Controller& controller, const Report& report) {
    return controller.ingest(report.jitterMs, report.throughputMbps, report.lossPercent, report.buffer);
  }

  platform::ManualClocks clocks;
};

// A severe cut takes a quarter off, 8 000 000 x 0.75 = 6 000 000, with no streak or earlier change
// to wait for.
TEST_F(AdaptiveBitrateControllerTest, SevereFirstReportCutsAtOnceAndLogsTheLine) {
  auto controller = make(8'000'000, 500'000, 20'000'000);
  test_support::LogCapture capture(platform::logger("qel.services.abr"));
  // Throughput 7.6 of 8 Mb/s is a ratio of 0.95: only the loss is severe.
  EXPECT_EQ(controller->ingest(12.0, 7.6, 2.41, 4), Decision::apply(6'000'000));
  EXPECT_EQ(controller->stats().totalDownshifts, 1);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"ABR DOWN 8000->6000 kbps (loss=2.41% jitter=12.0ms tput=7.60/8.00Mbps buf=4%)"}));

  auto first = make(8'000'000, 500'000, 20'000'000);
  EXPECT_EQ(feed(*first, {.jitterMs = 10, .throughputMbps = 8, .lossPercent = 5}), Decision::apply(6'000'000));
}

TEST_F(AdaptiveBitrateControllerTest, ModerateChangeWaitsForTheApplyInterval) {
  auto controller = make(8'000'000, 500'000, 20'000'000);
  ASSERT_TRUE(feed(*controller, {.lossPercent = 5}).isApply());  // 6 Mb/s, lastUpdate now
  // Without this the next loss would average to 0.35 x 1 + 0.65 x 5 = 3.6%, above the 2.41% that
  // already counts as severe, and the cut would not wait.
  controller->resetSmoothing();
  const Report moderate{.throughputMbps = 6, .lossPercent = 1};
  // 700 ms falls short of the 0.75 s interval and the 50 ms below complete it exactly, so the
  // limit is inclusive. The moderate cut is a tenth: 6 000 000 x 0.9 = 5 400 000.
  clocks.advance(700ms);
  EXPECT_EQ(feed(*controller, moderate), Decision::hold());
  controller->resetSmoothing();
  clocks.advance(50ms);
  EXPECT_EQ(feed(*controller, moderate), Decision::apply(5'400'000));
  // resetSmoothing cleared the streak before this report.
  EXPECT_EQ(controller->stats().consecutiveStressReports, 1);
}

TEST_F(AdaptiveBitrateControllerTest, WorkedCadenceProbesAfterThreeCleanReports) {
  auto controller = make(8'000'000, 500'000, 20'000'000);
  const Report clean{.jitterMs = 5, .throughputMbps = 8};
  EXPECT_EQ(feed(*controller, clean), Decision::hold());
  EXPECT_EQ(feed(*controller, clean), Decision::hold());
  // The third clean report in a row probes up by 30%, 8 000 000 x 1.3. The clock has not moved
  // yet, so the first change needs no interval.
  EXPECT_EQ(feed(*controller, clean), Decision::apply(10'400'000));
  EXPECT_EQ(controller->stats().consecutiveCleanReports, 0);
  EXPECT_EQ(controller->stats().totalUpshifts, 1);

  // Three more clean reports within 0.75 s: the probe is held for time.
  const Report cleanAtNewTarget{.jitterMs = 5, .throughputMbps = 10.4};
  // The reported throughput has to follow the new target: 8 Mb/s against 10.4 would be a ratio of
  // about 0.77 and no longer test the time limit alone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(feed(*controller, cleanAtNewTarget), Decision::hold());
  // A severe report cuts within the interval.
  EXPECT_EQ(feed(*controller, {.jitterMs = 5, .throughputMbps = 10.4, .lossPercent = 20}), Decision::apply(7'800'000));
}

TEST_F(AdaptiveBitrateControllerTest, EdgesOfTheLimits) {
  // At the floor a severe report changes nothing.
  auto atFloor = make(500'000, 500'000, 20'000'000);
  EXPECT_EQ(feed(*atFloor, {.throughputMbps = 0.5, .lossPercent = 10}), Decision::hold());

  // A probe step is at least 500 000 and the result stops at the ceiling.
  auto nearCeiling = make(900'000, 100'000, 1'000'000);
  const Report clean{.jitterMs = 5, .throughputMbps = 0.9};
  feed(*nearCeiling, clean);
  feed(*nearCeiling, clean);
  // 30% of 900 000 is 270 000, under the minimum step, so the probe aims at 1 400 000 and is cut
  // back to the ceiling.
  EXPECT_EQ(feed(*nearCeiling, clean), Decision::apply(1'000'000));

  // A target of 0.005 Mb/s has no throughput shortfall at 0.
  auto tiny = make(5'000, 1'000, 10'000);
  feed(*tiny, {.jitterMs = 5, .throughputMbps = 0});
  EXPECT_EQ(tiny->stats().consecutiveCleanReports, 1);

  auto limits = make(8'000'000, 500'000, 20'000'000);
  // A ceiling below the floor stops at the floor and pulls the 8 Mb/s target down with it.
  EXPECT_EQ(limits->setCeilingBps(100), 500'000);
  EXPECT_EQ(limits->ceilingBps(), 500'000);
  limits->setFloorBps(0);
  EXPECT_EQ(limits->floorBps(), 1);
  // The returned value is the target, which a higher ceiling does not lift by itself.
  EXPECT_EQ(limits->setCeilingBps(30'000'000), 500'000);
}

TEST_F(AdaptiveBitrateControllerTest, SamplesAreClampedAndResetSmoothingRestartsAveraging) {
  struct Case {
    Report report;
    double loss, jitter, throughput, buffer;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first sample after a reset is taken whole, so the exact comparisons below hold. NaN
  // becomes the worst value for loss, 100, and 0 for jitter and throughput.
  const Case cases[] = {
      {{.jitterMs = -4, .throughputMbps = 8, .lossPercent = 0, .buffer = 150}, 0, 0, 8, 100},
      {{.jitterMs = nan, .throughputMbps = nan, .lossPercent = nan, .buffer = -3}, 100, 0, 0, 0},
      {{.jitterMs = 3, .throughputMbps = 2, .lossPercent = 400, .buffer = 20}, 100, 3, 2, 20},
  };
  auto controller = make(8'000'000, 500'000, 20'000'000);
  for (const auto& c : cases) {
    controller->resetSmoothing();
    feed(*controller, c.report);
    const auto stats = controller->stats();
    EXPECT_EQ(stats.smoothedLossPercent, c.loss);
    EXPECT_EQ(stats.smoothedJitterMs, c.jitter);
    EXPECT_EQ(stats.smoothedThroughputMbps, c.throughput);
    EXPECT_EQ(stats.smoothedBufferPercent, c.buffer);
  }
  // Without a reset the next sample weighs 0.35.
  feed(*controller, {.jitterMs = 13, .throughputMbps = 2, .lossPercent = 0, .buffer = 20});
  // The last case left a jitter of 3, so this is 4.55 + 1.95 = 6.5, compared with a tolerance for
  // rounding.
  EXPECT_DOUBLE_EQ(controller->stats().smoothedJitterMs, 0.35 * 13 + 0.65 * 3);
}

TEST_F(AdaptiveBitrateControllerTest, RefusesBoundsThatCannotHoldTheInvariant) {
  using Error = Controller::BoundsError;
  EXPECT_EQ(Controller::create(1000, 0, 2000).error(), Error::floorBelowOne);
  EXPECT_EQ(Controller::create(1000, -5, 2000).error(), Error::floorBelowOne);
  EXPECT_EQ(Controller::create(1000, 3000, 2000).error(), Error::ceilingBelowFloor);
  // An initial target outside valid bounds is no error; it is clamped into them.
  auto clamped = Controller::create(50'000'000, 1, 2000);
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ((*clamped)->targetBps(), 2000);
}

TEST_F(AdaptiveBitrateControllerTest, ConcurrentIngestAndLimitChangesKeepTheInvariant) {
  auto controller = make(8'000'000, 500'000, 20'000'000);
  const test_support::LogCapture quiet(platform::logger("qel.services.abr"));
  std::atomic<bool> broken = false;
  auto check = [&] {
    // The four values must come from one snapshot. Separate getters could mix the state before and
    // after a change and report a false break.
    const auto s = controller->stats();
    if (!(1 <= s.floorBps && s.floorBps <= s.targetBps && s.targetBps <= s.ceilingBps)) broken = true;
  };
  std::thread reports([&] {
    for (int i = 0; i < 4000; ++i) {
      // The six reports between two severe ones leave room for probes, and one second a step
      // clears the 0.75 s interval.
      feed(*controller, i % 7 == 0 ? Report{.lossPercent = 5} : Report{.jitterMs = 1, .throughputMbps = 30});
      clocks.advance(1s);
      check();
    }
  });
  std::thread limits([&] {
    for (int i = 0; i < 4000; ++i) {
      controller->setCeilingBps(1'000'000 + (i % 13) * 1'500'000);
      // Floors reach 1.6 Mb/s while ceilings go down to 1 Mb/s, so the setters have to settle
      // conflicting limits while reports come in.
      controller->setFloorBps((i % 5) * 400'000);
      check();
    }
  });
  reports.join();
  limits.join();
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace qel::services
