// The audio clock follower and the latency trim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "media/audio_clock_follower.hpp"

namespace qel::media {
namespace {

using Decision = AudioClockFollower::Decision;
constexpr double kFollowerRate = 48000;

// Runs the follower through the warm-up at `lead` with a steady depth.
AudioClockFollower followerWarmedUp(double lead, std::int64_t depth) {
  AudioClockFollower f;
  for (int i = 0; i < 48; ++i) EXPECT_EQ(f.process(lead, depth, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_EQ(f.reads, 48);
  return f;
}

TEST(AudioClockFollower, AbsentLeadPlaysButAPendingHoldComesFirst) {
  AudioClockFollower f;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(f.process(std::nullopt, 9000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_TRUE(f.depthHistory.empty());
  f.pendingHoldFrames = 1500;
  EXPECT_EQ(f.process(std::nullopt, 9000, 1024, kFollowerRate, 1), Decision::hold(1024));
  EXPECT_EQ(f.process(std::nullopt, 9000, 1024, kFollowerRate, 1), Decision::hold(476));
  EXPECT_EQ(f.process(std::nullopt, 9000, 1024, kFollowerRate, 1), Decision::play(1024));
}

TEST(AudioClockFollower, WarmUp) {
  struct Case {
    const char* name;
    int samplesBeforeNewEpoch;
    std::int64_t readsAfter;
    double baselineAfter;
  };
  for (const Case c : {Case{"epoch change after 5 samples starts over", 5, 1, 0.030},
                       Case{"epoch change after 10 samples ends it", 10, 48, 0.010}}) {
    SCOPED_TRACE(c.name);
    AudioClockFollower f;
    for (int i = 0; i < c.samplesBeforeNewEpoch; ++i) f.process(0.010, 9000, 1024, kFollowerRate, 1);
    f.process(0.030, 9000, 1024, kFollowerRate, 2);
    EXPECT_EQ(f.reads, c.readsAfter);
    EXPECT_NEAR(f.baseline, c.baselineAfter, 1e-12);
  }
  // Outliers in the same run are ignored twice, the third restarts the mean.
  AudioClockFollower f;
  for (int i = 0; i < 4; ++i) f.process(0.010, 9000, 1024, kFollowerRate, 1);
  f.process(0.050, 9000, 1024, kFollowerRate, 1);
  f.process(0.050, 9000, 1024, kFollowerRate, 1);
  EXPECT_EQ(f.reads, 4);
  f.process(0.050, 9000, 1024, kFollowerRate, 1);
  EXPECT_EQ(f.reads, 1);
  EXPECT_NEAR(f.baseline, 0.050, 1e-12);
}

// A follower beside the lead it would measure next: a drop brings the sound
// earlier, held silence and a negative stretch later, as the player's
// buffers do. The player marks a buffer of held silence the same way.
struct FollowerRun {
  AudioClockFollower follower;
  double lead = 0;
  std::int64_t depth = 20000;

  Decision next(AudioClockFollower::Context context = {}) {
    const auto d = follower.process(lead, depth, 1024, kFollowerRate, 1, context);
    const auto frames = static_cast<double>(d.frames);
    if (d.kind == Decision::Kind::drop) lead -= frames / kFollowerRate;
    if (d.kind == Decision::Kind::hold) lead += frames / kFollowerRate;
    if (d.kind == Decision::Kind::play) lead -= (frames - 1024) / kFollowerRate;
    follower.holdingSilence = d.kind == Decision::Kind::hold && d.frames == 1024;
    return d;
  }
};

TEST(AudioClockFollower, WarmUpLearnsOnlyTheUsualLead) {
  // The warm-up's band lies around the lead the player means to keep (its
  // output delay). A lead beyond it is corrected from the third buffer on,
  // and only what follows is learnt: the sound ends on the clock, not where
  // a start-up stall left it.
  struct Case {
    const char* name;
    double outputDelay;
    int quietBuffers;  // at the output delay, before the stall
    int dryBuffers;    // the ring runs dry; the lead reads `dryLead`
    double dryLead;
    double step;         // the lead's distance from the output delay afterwards
    std::int64_t depth;  // the ring's depth once audio flows again
    int withinBuffers;   // back within 1 ms of the output delay, any hold served, after at most this many
  };
  for (const Case c : {
           // 150 ms late: 7200 frames dropped on the third buffer.
           Case{"starts 150 ms late", 0, 0, 0, 0, 0.15, 20000, 3},
           // 150 ms early: 7200 frames of silence held from the third buffer,
           // 1024 a buffer, the last 32 in the tenth.
           Case{"starts 150 ms early", 0, 0, 0, 0, -0.15, 20000, 10},
           Case{"an output delay of 120 ms is no step", 0.12, 0, 0, 0, 0, 20000, 0},
           Case{"starts 150 ms late behind 120 ms of output delay", 0.12, 0, 0, 0, 0.15, 20000, 3},
           // The fault: a stall in the first buffers ran the ring dry (its
           // depths, 0, stay in the history), then the sound came 150 ms
           // late. Nothing can be dropped until the dry depths have left the
           // 64-buffer history: the lateness is accepted as lag and dropped
           // in one piece 64 buffers after the stall.
           Case{"a start-up stall ran the ring dry", 0, 6, 10, 0.06, 0.15, 20000, 64},
       }) {
    SCOPED_TRACE(c.name);
    const AudioClockFollower::Context context{.expectedLead = c.outputDelay};
    FollowerRun run;
    run.lead = c.outputDelay;
    for (int i = 0; i < c.quietBuffers; ++i) ASSERT_EQ(run.next(context), Decision::play(1024));
    run.depth = 0;
    run.lead = c.dryLead;
    for (int i = 0; i < c.dryBuffers; ++i) {
      ASSERT_EQ(run.next({.expectedLead = c.outputDelay, .ringDry = true}), Decision::play(1024));
    }
    EXPECT_EQ(run.follower.reads, c.quietBuffers) << "samples of a dry ring are not learnt";
    run.depth = c.depth;
    run.lead = c.outputDelay + c.step;
    int buffers = 0;
    while ((std::abs(run.lead - c.outputDelay) > 0.001 || run.follower.pendingHoldFrames > 0) && buffers < 1000) {
      run.next(context);
      ++buffers;
    }
    EXPECT_LE(buffers, c.withinBuffers);
    EXPECT_GE(buffers, std::min(c.withinBuffers, 3)) << "a step must last three buffers";
    // Afterwards the warm-up ends on the usual lead and nothing more moves.
    for (int i = 0; i < 200; ++i) {
      const auto d = run.next(context);
      if (run.follower.reads >= 48) ASSERT_EQ(d, Decision::play(1024)) << i;
    }
    EXPECT_EQ(run.follower.reads, 48);
    EXPECT_NEAR(run.follower.baseline, c.outputDelay, 0.001);
    EXPECT_NEAR(run.lead, c.outputDelay, 0.001);
    EXPECT_EQ(run.follower.lagSeconds, 0);
  }
}

TEST(AudioClockFollower, WarmUpSkipsHeldSilenceAndKeepsNoBaselineBeyondTheBand) {
  AudioClockFollower f;
  f.holdingSilence = true;
  EXPECT_EQ(f.process(0.01, 20000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_EQ(f.reads, 0);

  // A baseline that ends the warm-up beyond the band is a step from the
  // lead the player means to keep: dropped from the third buffer on.
  FollowerRun run;
  run.follower.reads = 40;
  run.follower.baseline = 0.15;
  run.lead = 0.07;
  for (int i = 0; i < 3; ++i) run.next();  // the third outlier ends the warm-up
  EXPECT_EQ(run.follower.reads, 48);
  EXPECT_EQ(run.follower.baseline, 0);
  run.lead = 0.15;
  EXPECT_EQ(run.next(), Decision::play(1024));
  EXPECT_EQ(run.next(), Decision::play(1024));
  EXPECT_EQ(run.next(), Decision::drop(7200));
}

TEST(AudioClockFollower, SteadyLeadPlaysUnchanged) {
  auto f = followerWarmedUp(0.02, 9000);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(f.process(0.02, 9000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_FALSE(f.correcting);
}

TEST(AudioClockFollower, LateStepDropsOnTheThirdBufferAndKeepsTheRestAsLag) {
  auto f = followerWarmedUp(0.02, 12000);
  // spare = 12000 − 1024 − 2880 = 8096 frames; a 0.1 s step wants 4800.
  EXPECT_EQ(f.process(0.12, 12000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_EQ(f.process(0.12, 12000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_EQ(f.process(0.12, 12000, 1024, kFollowerRate, 1), Decision::drop(4800));
  EXPECT_NEAR(f.lagSeconds, 0, 1e-12);

  // With only 2000 spare frames the rest is lag, reclaimed after 64 quiet buffers.
  auto g = followerWarmedUp(0.02, 5904);  // spare 2000
  g.process(0.12, 5904, 1024, kFollowerRate, 1);
  g.process(0.12, 5904, 1024, kFollowerRate, 1);
  EXPECT_EQ(g.process(0.12, 5904, 1024, kFollowerRate, 1), Decision::drop(2000));
  EXPECT_NEAR(g.lagSeconds, 0.1 - 2000 / kFollowerRate, 1e-12);
  // The lead now sits lag above baseline: within the band.
  const double lead = 0.02 + g.lagSeconds;
  for (int i = 0; i < 63; ++i) ASSERT_EQ(g.process(lead, 8000, 1024, kFollowerRate, 1), Decision::play(1024)) << i;
  // 64 quiet buffers since the drop, spare large enough: the lag goes at once.
  const auto lagFrames = static_cast<std::int64_t>(std::llround(g.lagSeconds * kFollowerRate));
  EXPECT_EQ(g.process(lead, 20000, 1024, kFollowerRate, 1), Decision::drop(lagFrames));
  EXPECT_NEAR(g.lagSeconds, 0, 1e-9);
}

TEST(AudioClockFollower, SmallLagIsForgotten) {
  auto f = followerWarmedUp(0.02, 20000);
  f.lagSeconds = 0.015;
  f.readsSinceReclaim = 63;
  EXPECT_EQ(f.process(0.035, 20000, 1024, kFollowerRate, 1), Decision::play(1024));
  EXPECT_EQ(f.lagSeconds, 0);
}

TEST(AudioClockFollower, EarlyStepHoldsSilenceUpToFourSeconds) {
  struct Case {
    double step;
    std::int64_t holdFrames;
  };
  for (const Case c : {Case{-0.5, 24000}, Case{-6.0, 192000}}) {
    SCOPED_TRACE(c.step);
    auto f = followerWarmedUp(0.02, 9000);
    EXPECT_EQ(f.process(0.02 + c.step, 9000, 1024, kFollowerRate, 1), Decision::play(1024));
    EXPECT_EQ(f.process(0.02 + c.step, 9000, 1024, kFollowerRate, 1), Decision::play(1024));
    EXPECT_EQ(f.process(0.02 + c.step, 9000, 1024, kFollowerRate, 1), Decision::hold(1024));
    std::int64_t held = 1024;
    while (f.pendingHoldFrames > 0) {
      const auto d = f.process(0.02 + c.step, 9000, 1024, kFollowerRate, 1);
      ASSERT_EQ(d.kind, Decision::Kind::hold);
      held += d.frames;
    }
    EXPECT_EQ(held, c.holdFrames);
  }
}

TEST(AudioClockFollower, StretchWithHysteresisAndCarry) {
  auto f = followerWarmedUp(0.02, 20000);
  // +3 ms: filtered rises past 2 ms, then 1.536 frames a buffer, the fraction carried.
  std::int64_t extra = 0;
  int buffers = 0;
  bool started = false;
  for (int i = 0; i < 400; ++i) {
    const auto d = f.process(0.023, 20000, 1024, kFollowerRate, 1);
    ASSERT_EQ(d.kind, Decision::Kind::play);
    if (f.correcting) started = true;
    if (started && f.filtered > 0.00299) {
      extra += d.frames - 1024;
      ++buffers;
    }
    ASSERT_LE(d.frames, 1024 + 4);
  }
  ASSERT_GT(buffers, 100);
  EXPECT_NEAR(static_cast<double>(extra) / buffers, 0.003 * 1024 * 0.5, 0.05);
  // Back at baseline: stretching goes on until filtered falls below 0.5 ms.
  int stillCorrecting = 0;
  for (int i = 0; i < 200 && f.correcting; ++i) {
    f.process(0.02, 20000, 1024, kFollowerRate, 1);
    if (f.correcting) {
      ++stillCorrecting;
      EXPECT_GE(std::abs(f.filtered), 0.0005 - 1e-12);
    }
  }
  EXPECT_GT(stillCorrecting, 10);
  EXPECT_FALSE(f.correcting);
  EXPECT_EQ(f.stretchCarry, 0);
}

TEST(AudioClockFollower, StretchNeedsSpareFrames) {
  // spare = 3905 − 1024 − 2880 = 1 frame: a late drift stretches by one at most.
  auto f = followerWarmedUp(0.02, 3905);
  for (int i = 0; i < 200; ++i) {
    const auto d = f.process(0.03, 3905, 1024, kFollowerRate, 1);
    ASSERT_LE(d.frames, 1024 + 1);
  }
  EXPECT_TRUE(f.correcting);
}

TEST(AudioPlayerLatencyTrim, LearnsThenTrimsAboveTheTarget) {
  AudioPlayerLatencyTrim trim;
  for (int i = 0; i < 96; ++i) ASSERT_EQ(trim.evaluate(i % 2 ? 5000 : 5400, kFollowerRate), 0);
  EXPECT_NEAR(trim.target, 5200, 1e-9);
  // Within 40 ms (1920 frames) of the target nothing is trimmed.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(trim.evaluate(7000, kFollowerRate), 0);
  // Well above it, drops of 128 until the smoothed depth is back.
  int drops = 0;
  for (int i = 0; i < 2000; ++i) {
    if (trim.evaluate(12000, kFollowerRate) == 128) ++drops;
  }
  EXPECT_GT(drops, 0);
  EXPECT_LE(trim.average, trim.target + 1920 + 128);
  EXPECT_EQ(trim.evaluate(100, kFollowerRate), 0);  // fewer than 128 buffered
}

}  // namespace
}  // namespace qel::media
