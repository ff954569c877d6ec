#include "media/video_presentation_cadence.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "media/source_frame_cadence.hpp"

namespace qel::media {
namespace {

constexpr double kCadenceNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCadenceRefresh = 1.0 / 60;

VideoPresentationCadence::Frame cadenceFrame(std::int64_t source) {
  return VideoPresentationCadence::Frame{
      .source = source, .sourceTimestampUs = std::nullopt, .nominalIntervalMs = std::nullopt, .wasShown = false};
}

VideoDisplayTick cadenceTick(std::int64_t index, std::uint64_t epoch = 0) {
  return VideoDisplayTick{
      .target = 10 + index * kCadenceRefresh, .interval = kCadenceRefresh, .index = index, .epoch = epoch};
}

TEST(PresentedFrameIntervalsTest, BucketsAreTenthsOfMillisecondsWithAnOverflowBucket) {
  struct Case {
    double ms;
    std::optional<std::size_t> bucket;  // none: not recorded
  };
  const std::vector<Case> cases = {{16.7, 167},
                                   {300, 2500},
                                   {250, 2500},
                                   {249.94, 2499},
                                   {0.25, 3},
                                   {0.04, 0},
                                   {-3, 0},
                                   {kCadenceNaN, std::nullopt},
                                   {std::numeric_limits<double>::infinity(), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    PresentedFrameIntervals intervals;
    intervals.record(1, c.ms);
    if (!c.bucket) {
      EXPECT_EQ(intervals.count, 0);
      EXPECT_TRUE(intervals.histogram.empty());
      continue;
    }
    ASSERT_EQ(intervals.histogram.size(), PresentedFrameIntervals::kBucketCount);
    EXPECT_EQ(intervals.histogram[*c.bucket], 1u);
    EXPECT_EQ(intervals.count, 1);
  }
}

TEST(PresentedFrameIntervalsTest, P95IsThe95thSmallestUnlessItFallsInTheOverflowBucket) {
  struct Case {
    int small;
    int large;
    double p95;
  };
  for (const auto& c : {Case{95, 5, 19.4}, Case{94, 6, 400}}) {
    PresentedFrameIntervals intervals;
    EXPECT_EQ(intervals.p95Ms(), std::nullopt);
    EXPECT_EQ(intervals.meanMs(), std::nullopt);
    for (int i = 0; i < c.small; ++i) intervals.record(1, 10 + i * 0.1);
    for (int i = 0; i < c.large; ++i) intervals.record(1, 260 + i * 28);
    ASSERT_EQ(intervals.count, 100);
    EXPECT_NEAR(*intervals.p95Ms(), c.p95, 1e-9);
    EXPECT_NEAR(*intervals.meanMs(), intervals.sumMs / 100, 1e-12);
    EXPECT_EQ(intervals.maxMs, 260 + (c.large - 1) * 28);
  }
}

TEST(VideoSourceCadenceTest, SourceGapsExplainPresentationGaps) {
  struct Step {
    std::optional<std::uint64_t> timestampUs;
    std::optional<double> nominalMs;
    double presentedGapMs;
    double unexplained;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nominal 40 ms, source gap 100 ms, presentation gap 120 ms: 60 ms unexplained",
       {{1'000'000, 40.0, 0, 0}, {1'100'000, 40.0, 120, 60}}},
      {"a source gap shorter than expected explains nothing", {{1'000'000, 40.0, 0, 0}, {1'030'000, 40.0, 120, 120}}},
      {"without a nominal interval, 50 ms is expected at first",
       {{1'000'000, std::nullopt, 0, 0}, {1'080'000, std::nullopt, 100, 70}}},
      {"then the previous source gap, capped at 50 ms",
       {{1'000'000, std::nullopt, 0, 0}, {1'020'000, std::nullopt, 20, 20}, {1'070'000, std::nullopt, 60, 30}}},
      {"a timestamp that goes back restarts without explaining",
       {{1'000'000, 40.0, 0, 0}, {900'000, 40.0, 90, 90}, {1'000'000, 40.0, 100, 40}}},
      {"a picture without timestamp forgets the last one",
       {{1'000'000, 40.0, 0, 0}, {std::nullopt, 40.0, 90, 90}, {1'500'000, 40.0, 90, 90}}},
      {"never below zero", {{1'000'000, 40.0, 0, 0}, {1'500'000, 40.0, 100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSourceCadence cadence;
    for (const auto& step : c.steps) {
      EXPECT_NEAR(cadence.observe(step.timestampUs, step.nominalMs, step.presentedGapMs), step.unexplained, 1e-9);
    }
  }
}

class VideoPresentationCadenceTest : public ::testing::Test {
 protected:
  std::optional<double> present(std::optional<VideoDisplayTick> tick, double time,
                                std::optional<std::uint64_t> timestampUs = std::nullopt, bool onMainActor = false) {
    VideoPresentationCadence::Frame frame{.source = cadence.source(),
                                          .sourceTimestampUs = timestampUs,
                                          .nominalIntervalMs = std::nullopt,
                                          .wasShown = false};
    return cadence.recordPresentation(frame, onMainActor, tick, time);
  }

  VideoPresentationCadence cadence;
};

TEST_F(VideoPresentationCadenceTest, RefreshGridCountsRepeatsAndRestartsOnANewEpoch) {
  present(cadenceTick(0), cadenceTick(0).target + 0.001);
  present(cadenceTick(1), cadenceTick(1).target - 0.002);
  present(cadenceTick(3), cadenceTick(4).target + 0.003);  // presented three refreshes after the last
  EXPECT_EQ(cadence.intervals().count, 2);
  EXPECT_EQ(cadence.intervals().repeats, 2);

  // A presentation not after the last placed one is not placed.
  present(cadenceTick(4), cadenceTick(4).target);
  EXPECT_EQ(cadence.intervals().count, 2);

  // A new epoch: no interval for this picture, and its gap counts as 0.
  cadence.takeWindow();
  present(cadenceTick(0, 1), cadenceTick(9).target);
  EXPECT_EQ(cadence.intervals().count, 2);
  EXPECT_EQ(cadence.takeWindow(), (CadenceWindow{.count = 1, .mainActorCount = 0, .maxGapMs = 0, .longGaps = 0}));
  present(cadenceTick(1, 1), cadenceTick(10).target);
  EXPECT_EQ(cadence.intervals().count, 3);
  EXPECT_EQ(cadence.totalFrames(), 6u);

  // A tick without a positive interval is not used for the grid.
  present(VideoDisplayTick{.target = 11, .interval = 0, .index = 99, .epoch = 1}, 11);
  EXPECT_EQ(cadence.intervals().count, 3);
}

TEST_F(VideoPresentationCadenceTest, WindowSeparatesLongGapsAndIgnoresStaleOrRepeatedRecords) {
  present(std::nullopt, 1.0, std::nullopt, true);
  present(std::nullopt, 1.03125, std::nullopt, false);
  present(std::nullopt, 1.125, std::nullopt, true);  // a 93.75 ms gap, nothing explains it
  present(std::nullopt, 1.0625);                     // earlier than the latest: gap 0
  EXPECT_EQ(cadence.takeWindow(), (CadenceWindow{.count = 4, .mainActorCount = 2, .maxGapMs = 93.75, .longGaps = 1}));
  EXPECT_EQ(cadence.takeWindow(), CadenceWindow{});

  auto frame = cadenceFrame(cadence.source());
  cadence.recordPresentation(frame, false, std::nullopt, 2.0);
  cadence.recordPresentation(frame, false, std::nullopt, 2.1);  // already shown
  auto stale = cadenceFrame(cadence.source() - 1);
  cadence.recordPresentation(stale, false, std::nullopt, 2.2);
  for (double bad : {0.0, -1.0, kCadenceNaN}) {
    auto fresh = cadenceFrame(cadence.source());
    cadence.recordPresentation(fresh, false, std::nullopt, bad);
    EXPECT_FALSE(fresh.wasShown);
  }
  EXPECT_TRUE(frame.wasShown);
  EXPECT_FALSE(stale.wasShown);
  EXPECT_EQ(cadence.totalFrames(), 5u);
}

TEST_F(VideoPresentationCadenceTest, StallsCountAfter300MillisecondsOnlyWhileSourceTimestampsAreKnown) {
  EXPECT_EQ(cadence.gapMilliseconds(5).first, std::nullopt);
  present(std::nullopt, 5.0);
  EXPECT_NEAR(*cadence.gapMilliseconds(5.2).first, 200, 1e-6);

  cadence.beginSource();
  present(std::nullopt, 5.0, 1'000'000);
  present(std::nullopt, 5.04, 1'040'000);
  EXPECT_NEAR(*cadence.gapMilliseconds(5.24).first, 40, 1e-6);   // the window's largest gap
  EXPECT_NEAR(*cadence.gapMilliseconds(5.44).first, 400, 1e-6);  // a stall
}

TEST_F(VideoPresentationCadenceTest, ConnectToPictureIsMeasuredOnce) {
  present(cadenceTick(0), 10);
  cadence.beginConnectMeasurement(20);
  EXPECT_EQ(cadence.totalFrames(), 0u);
  EXPECT_EQ(present(std::nullopt, 19.9), std::nullopt);  // before the start
  const auto measured = present(std::nullopt, 20.85);
  ASSERT_TRUE(measured.has_value());
  EXPECT_NEAR(*measured, 850, 1e-6);
  EXPECT_EQ(present(std::nullopt, 20.9), std::nullopt);
  EXPECT_NEAR(*cadence.gapMilliseconds(20.9).second, 850, 1e-6);

  // A new source keeps the measurement and, when asked, the statistics.
  present(cadenceTick(1), 21);
  present(cadenceTick(2), 21.0167);
  cadence.beginSource(true);
  EXPECT_EQ(cadence.intervals().count, 1);
  EXPECT_EQ(cadence.totalFrames(), 5u);
  EXPECT_NEAR(*cadence.connectToPictureMs(), 850, 1e-6);
  cadence.beginSource(false);
  EXPECT_EQ(cadence.intervals().count, 0);
  EXPECT_EQ(cadence.totalFrames(), 0u);
}

TEST(SourceFrameCadenceTest, EstimatesTheRateFromBatchesOfTwelveIntervals) {
  struct Case {
    const char* name;
    std::vector<double> intervals;
    std::optional<double> rate;
  };
  std::vector<double> elevenAndOneLate(11, 0.04);
  elevenAndOneLate.insert(elevenAndOneLate.begin() + 5, 0.08);
  std::vector<double> jittered;
  for (int i = 0; i < 12; ++i) jittered.push_back(i % 2 == 0 ? 1.0 / 24 * 1.01 : 1.0 / 24 * 0.99);
  const std::vector<Case> cases = {
      {"one interval of 80 ms among 40 ms ones is left out", elevenAndOneLate, 25.0},
      {"intervals within 2 % of the median all count", jittered, 24.0},
      {"eleven intervals give no estimate yet", std::vector<double>(11, 0.04), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFrameCadence cadence;
    double pts = 100;
    cadence.observe(pts);
    for (double interval : c.intervals) {
      cadence.observe(pts);  // a repeated pts is ignored
      cadence.observe(kCadenceNaN);
      cadence.observe(pts - 1);  // so is one that goes back
      pts += interval;
      cadence.observe(pts);
    }
    if (!c.rate) {
      EXPECT_EQ(cadence.framesPerSecond(), std::nullopt);
    } else {
      ASSERT_TRUE(cadence.framesPerSecond().has_value());
      EXPECT_NEAR(*cadence.framesPerSecond(), *c.rate, 1e-6);
    }
  }
}

}  // namespace
}  // namespace qel::media
