// The video pipeline's capture thread: pacing, back-pressure, still
// pictures, and restarting a source that stops delivering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "services/streamer/video_capture_pacing.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "video_pipeline_fakes.hpp"

namespace qel::services {
namespace video_pipeline_tests {

using test_video_pipeline::Clock;
using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::ScriptedEncoders;
using test_video_pipeline::ScriptedVideoSource;

// The delay calculation is checked as a plain function over a table, then the capture thread is
// run for real against a scripted source and scripted encoders. Those tests start a pipeline
// through a rig, wait for a counter to reach a value, and then compare recorded times and counts.
// Pauses are checked as lower bounds, since a busy machine can make a thread late but not early.
// The rig stops the pipeline and waits for its runs to end before its members go away.
TEST(NextCaptureDelay, FollowsTheFrameRateOnARunningSchedule) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Step {
    // The first three are the inputs; the delay and deadline are the expected results, with no
    // deadline meaning the schedule was cleared.
    double rate, start, now, delay;
    std::optional<double> deadline;
  };
  // One schedule, step by step.
  const std::vector<Step> steps = {
      {25, 10.0, 10.01, 0.03, 10.04},        // from the iteration start
      {25, 10.04, 10.05, 0.03, 10.08},       // from the stored deadline
      {25, 10.08, 10.20, 0.0, 10.20},        // overran: the schedule moves to now
      {25, 10.20, 10.21, 0.03, 10.24},       // no burst to catch up
      {50, 10.30, 10.30, 0.02, 10.32},       // a new rate restarts from the iteration start
      {0, 10.40, 10.40, 0.0, std::nullopt},  // no rate: schedule cleared
      {50, 10.50, 10.50, 0.02, 10.52},      {inf, 10.60, 10.60, 0.0, std::nullopt},
      {50, nan, 10.70, 0.0, std::nullopt},  {-5, 10.80, 10.80, 0.0, std::nullopt},
      {50, 10.90, inf, 0.0, std::nullopt},
  };
  // Shared by all steps, so each row depends on the one before. At 25 frames a second a frame
  // lasts 0.04: the second row adds that to the stored 10.04, giving 10.08, which is 0.03 after
  // 10.05. In the third, 10.12 has already passed at 10.20, so the delay is 0 and the deadline
  // becomes 10.20.
  CapturePacing pacing;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.rate << " at " << step.now);
    EXPECT_NEAR(nextCaptureDelay(step.rate, step.start, step.now, pacing), step.delay, 1e-9);
    // Stops the test on a mismatch, since the deadline is dereferenced next.
    ASSERT_EQ(pacing.deadline.has_value(), step.deadline.has_value());
    if (step.deadline) {
      EXPECT_NEAR(*pacing.deadline, *step.deadline, 1e-9);
      EXPECT_EQ(pacing.frameRate, step.rate);
    }
  }
}

struct CaptureRig {
  // The default of 100 frames a second makes an attempt about every 10 ms, so 30 misses take
  // roughly 0.3 seconds.
  explicit CaptureRig(VideoPipelineRecoveryPolicy policy, double frameRate = 100) {
    pipeline = VideoPipeline::create(configAt(frameRate), diagnostics, updates, {policy, encoders.factory(), nullptr});
    pipeline->setOnError([this](const VideoPipelineError& error) {
      const std::lock_guard lock(mutex);
      errors.push_back(describe(error));
    });
  }
  // The wait is needed because the error list and its mutex are destroyed before the pipeline, and
  // a run still reporting an error would use them.
  ~CaptureRig() {
    pipeline->stop();
    EXPECT_TRUE(pipeline->waitForRetiredRuns(10));
  }
  std::vector<std::string> errorTexts() {
    const std::lock_guard lock(mutex);
    return errors;
  }

  std::shared_ptr<core::SessionDiagnostics> diagnostics = std::make_shared<core::SessionDiagnostics>();
  std::shared_ptr<core::EncoderUpdateChannel> updates = std::make_shared<core::EncoderUpdateChannel>();
  ScriptedEncoders encoders;
  std::shared_ptr<VideoPipeline> pipeline;
  std::mutex mutex;
  std::vector<std::string> errors;
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Times are in seconds. The reopen and retry delays differ, so a measured gap shows which of them
// was waited for.
VideoPipelineRecoveryPolicy shortPolicy() {
  VideoPipelineRecoveryPolicy policy;
  policy.warmup = 0.3;
  policy.initialErrorThreshold = 30;
  policy.establishedErrorThreshold = 120;
  policy.reopenDelay = 0.2;
  policy.retryDelay = 0.4;
  return policy;
}

TEST(VideoCaptureLoop, ASilentSourceIsLeftAloneDuringTheWarmupThenRestartedAfterThirtyMisses) {
  CaptureRig rig(shortPolicy());
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;
  const auto started = Clock::now();
  ASSERT_TRUE(rig.pipeline->start(source));
  // The first start plus two restarts. A restart stops the source and then starts it, so stop 0
  // pairs with start 1, and stop 1 with start 2.
  ASSERT_TRUE(eventually([&] { return source->starts.load() >= 3; }));
  const auto stops = source->stopTimes();
  const auto starts = source->startTimes();
  ASSERT_GE(stops.size(), 2u);
  EXPECT_GE(secondsBetween(started, stops[0]), 0.3);  // never within the warm-up
  EXPECT_EQ(source->missesAtFirstStop.load(), 30);
  // Each restart pauses for the reopen delay, and one that never delivered
  // is restarted again after every further 30 misses.
  EXPECT_GE(secondsBetween(stops[0], starts[1]), 0.2);
  EXPECT_GE(secondsBetween(stops[1], starts[2]), 0.2);
  // Two restarts at 30 misses each make at least 60 errors.
  EXPECT_EQ(rig.diagnostics->captureErrors.load() >= 60, true);
}

TEST(VideoCaptureLoop, ASourceThatDeliveredIsRestartedOnlyAfterTheEstablishedThreshold) {
  CaptureRig rig(shortPolicy());
  auto source = std::make_shared<ScriptedVideoSource>();
  // Five frames are enough to count as having delivered, which raises the threshold from 30 misses
  // to 120.
  source->deliverLimit = 5;
  ASSERT_TRUE(rig.pipeline->start(source));
  ASSERT_TRUE(eventually([&] { return source->stops.load() >= 1; }));
  EXPECT_EQ(source->missesAtFirstStop.load(), 120);
  EXPECT_EQ(rig.diagnostics->framesCaptured.load(), 5u);
}

TEST(VideoCaptureLoop, AFailedRestartIsReportedAndRetriedAfterTheRetryDelay) {
  auto policy = shortPolicy();
  // Without a warm-up and with a threshold of 3, the first restart comes after a few frames.
  policy.warmup = 0;
  policy.initialErrorThreshold = 3;
  CaptureRig rig(policy);
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;
  // The first start succeeds, so the pipeline starts normally, and every restart fails.
  source->failStartsFrom(2, {"ScriptedVideoSource", 7, "The device was unplugged."});
  ASSERT_TRUE(rig.pipeline->start(source));
  ASSERT_TRUE(eventually([&] { return source->starts.load() >= 3; }));
  const auto stops = source->stopTimes();
  const auto starts = source->startTimes();
  // The misses stand after a failed restart: the next miss restarts again,
  // after the retry delay and the reopen delay.
  EXPECT_GE(secondsBetween(starts[1], stops[1]), 0.4);
  EXPECT_GE(secondsBetween(stops[1], starts[2]), 0.2);
  // Waited for separately, because a start is counted before its failure has necessarily been
  // reported.
  ASSERT_TRUE(eventually([&] { return rig.errorTexts().size() >= 2; }));
  const auto errors = rig.errorTexts();
  EXPECT_EQ(errors[0], "The device was unplugged.");
}

TEST(VideoCaptureLoop, AStopDuringTheReopenWaitEndsItAndTheSourceIsNotRestarted) {
  auto policy = shortPolicy();
  policy.warmup = 0;
  policy.initialErrorThreshold = 3;
  // Far longer than the 10 seconds allowed below, so the test passes only if the stop interrupts
  // the wait.
  policy.reopenDelay = 60;
  CaptureRig rig(policy);
  auto source = std::make_shared<ScriptedVideoSource>();
  source->delivering = false;
  ASSERT_TRUE(rig.pipeline->start(source));
  // The source has been stopped for its restart, so the reopen wait comes next.
  ASSERT_TRUE(eventually([&] { return source->stops.load() == 1; }));
  const auto stopped = Clock::now();
  rig.pipeline->stop();
  EXPECT_TRUE(rig.pipeline->waitForRetiredRuns(10));
  EXPECT_LT(secondsBetween(stopped, Clock::now()), 10);
  EXPECT_EQ(source->starts.load(), 1);
}

TEST(VideoCaptureLoop, AStillPictureIsEncodedOnceASecond) {
  CaptureRig rig(shortPolicy(), 30);
  auto source = std::make_shared<ScriptedVideoSource>(30);
  source->still = true;
  ASSERT_TRUE(rig.pipeline->start(source));
  auto encoder = rig.encoders.at(1);
  ASSERT_TRUE(eventually([&] { return encoder->encodes.load() >= 4; }));
  // The first repeat follows at once (none was let through before), then
  // one a second.
  const auto times = encoder->encodeTimes();
  // Begins with the gap between the second and third encodes, as the first repeat is immediate.
  // The 0.99 leaves a little room for clock rounding.
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_GE(secondsBetween(times[i - 1], times[i]), 0.99) << i;
  // The source is still read at its normal rate; only the encoding is held back. Four encodes span
  // about two seconds, so more than 10 captures is a low bar.
  EXPECT_GT(source->captures.load(), 10);
}

TEST(VideoCaptureLoop, TheSendersBackPressureSkipsTheSourceAndIsCounted) {
  CaptureRig rig(shortPolicy());
  std::atomic<int> asked{0};
  rig.pipeline->setShouldDropBeforeEncode([&] {
    ++asked;
    return true;
  });
  auto source = std::make_shared<ScriptedVideoSource>();
  ASSERT_TRUE(rig.pipeline->start(source));
  ASSERT_TRUE(eventually([&] { return asked.load() >= 5; }));
  rig.pipeline->stop();
  // Once the run has ended, neither the question count nor the drop counters can move between the
  // reads below.
  ASSERT_TRUE(rig.pipeline->waitForRetiredRuns(10));
  EXPECT_EQ(source->captures.load(), 0);
  const auto drops = rig.diagnostics->preEncodeBackpressureDrops.load();
  EXPECT_EQ(drops, static_cast<std::uint64_t>(asked.load()));
  // Each refusal counts in the total, the sender's share and the interval, but not as a missing
  // frame slot.
  EXPECT_EQ(rig.diagnostics->preEncodeSenderDrops.load(), drops);
  EXPECT_EQ(rig.diagnostics->preEncodeFrameSlotDrops.load(), 0u);
  EXPECT_EQ(rig.diagnostics->intervalDrops.load(), drops);
  EXPECT_EQ(rig.diagnostics->framesCaptured.load(), 0u);
}

}  // namespace video_pipeline_tests
}  // namespace qel::services
