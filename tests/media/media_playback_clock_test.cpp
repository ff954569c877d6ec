#include "media/media_playback_clock.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::media {
namespace {

using platform::MediaTime;

// Media times on a 90 kHz timeline, host times in seconds past a base, as
// the receiver's timestamps and the monotonic clock give them.
MediaTime playbackClockPts(double seconds) { return MediaTime::fromSeconds(seconds, 90'000); }
MediaTime playbackClockHost(double seconds) { return secondsToTime(1000 + seconds); }
double playbackClockHostSeconds(const MediaTime& host) { return host.seconds() - 1000; }

// Media and host times meet at a common timescale that may round a
// nanosecond away.
void expectPlaybackClockHost(const std::optional<MediaTime>& actual, double expectedSeconds) {
  ASSERT_TRUE(actual.has_value());
  EXPECT_NEAR(playbackClockHostSeconds(*actual), expectedSeconds, 1e-8);
}

class MediaPlaybackClockTest : public ::testing::Test {
 protected:
  double anchorHostSeconds() const { return playbackClockHostSeconds(clock.anchor()->hostTime); }

  platform::ManualClocks clocks;
  MediaPlaybackClock clock{0.2, clocks};
};

TEST_F(MediaPlaybackClockTest, FirstArrivalAnchorsTargetLatencyLater) {
  EXPECT_FALSE(clock.observeVideo(playbackClockPts(5), playbackClockHost(1)));
  EXPECT_EQ(clock.epoch(), 1u);
  EXPECT_TRUE(clock.videoObserved());
  EXPECT_TRUE(clock.inVideoPreroll());
  EXPECT_EQ(clock.anchor()->mediaTime, playbackClockPts(5));
  EXPECT_EQ(clock.anchor()->hostTime, playbackClockHost(1.2));
  expectPlaybackClockHost(clock.anchoredHostTime(playbackClockPts(6)), 2.2);
  EXPECT_NEAR(clock.mediaTime(playbackClockHost(2.2))->seconds(), 6, 1e-8);
  EXPECT_TRUE(clock.isBeforeAnchor(playbackClockHost(1.1)));
  EXPECT_FALSE(clock.isBeforeAnchor(playbackClockHost(1.2)));

  // A regular second arrival, still before the anchor's host time, moves
  // nothing and keeps the preroll.
  EXPECT_FALSE(clock.observeVideo(playbackClockPts(5.04), playbackClockHost(1.04)));
  EXPECT_EQ(clock.anchor()->hostTime, playbackClockHost(1.2));
  EXPECT_TRUE(clock.inVideoPreroll());

  // Host-time queries never anchor again, whatever `now` is; the first one
  // ends the preroll.
  expectPlaybackClockHost(clock.hostTime(playbackClockPts(6), playbackClockHost(50)), 2.2);
  EXPECT_FALSE(clock.inVideoPreroll());
  EXPECT_EQ(clock.epoch(), 1u);
}

TEST_F(MediaPlaybackClockTest, EarlierArrivalDuringPrerollPullsTheStartIn) {
  clock.observeVideo(playbackClockPts(0), playbackClockHost(0));
  clock.observeVideo(playbackClockPts(0.04), playbackClockHost(0.04));
  EXPECT_FALSE(clock.observeVideo(playbackClockPts(0.12), playbackClockHost(0.07)));  // F = -0.05
  EXPECT_NEAR(anchorHostSeconds(), 0.15, 1e-9);
  EXPECT_TRUE(clock.inVideoPreroll());
  EXPECT_EQ(clock.epoch(), 1u);
}

// After the preroll, arrivals slew the anchor by at most 0.1 % of the media
// advance, towards the arrival offset, which is clamped to 0.15 s.
TEST_F(MediaPlaybackClockTest, SlewFollowsLateArrivalsSlowlyAndClampsTheOffset) {
  clock.observeVideo(playbackClockPts(0), playbackClockHost(0));
  // One unit at the anchor's time, 0.4 s late against the pattern.
  clock.observeVideo(playbackClockPts(0.04), playbackClockHost(0.64));
  EXPECT_FALSE(clock.inVideoPreroll());
  EXPECT_NEAR(clock.filteredError(), 0.15 * (1 - std::exp(-0.04 / 3)), 1e-12);

  MediaPlaybackClock steady(0.2, clocks);
  steady.observeVideo(playbackClockPts(0), playbackClockHost(0));
  double previousAnchor = playbackClockHostSeconds(steady.anchor()->hostTime);
  for (int frame = 1; frame <= 25 * 30; ++frame) {
    const double pts = frame * 0.04;
    const double arrival = pts + (pts >= 0.2 ? 0.1 : 0);  // 0.1 s later from the anchor's time on
    steady.observeVideo(playbackClockPts(pts), playbackClockHost(arrival));
    const double anchor = playbackClockHostSeconds(steady.anchor()->hostTime);
    ASSERT_GE(anchor - previousAnchor, -1e-9) << frame;
    ASSERT_LE(anchor - previousAnchor, 0.001 * 0.04 + 1e-9) << frame;
    previousAnchor = anchor;
  }
  // Filtered towards the remaining offset (0.1 less what the slew took).
  const double slewed = previousAnchor - 0.2;
  EXPECT_GT(slewed, 0.02);
  EXPECT_LT(slewed, 0.031);
  EXPECT_NEAR(steady.filteredError(), 0.1 - slewed, 0.01);
  EXPECT_EQ(steady.epoch(), 1u);
}

struct ClockObservation {
  double pts;
  double arrival;
  bool reanchors;
};

struct ClockReanchorCase {
  const char* name;
  std::vector<ClockObservation> observations;
  std::uint64_t epoch;
};

TEST_F(MediaPlaybackClockTest, ReanchorsOnJumpsAndOnLastingOffsets) {
  // 25 fps from pts 10 arriving at host 0, then the listed observations.
  std::vector<ClockReanchorCase> cases = {
      {"media 2 s back", {{8.12, 0.2, true}}, 2},
      {"media +2 s, arrival +0.04 s (F about -1.96)", {{12.12, 0.16, true}}, 2},
      {"media +2 s, arrival late by as much (F about 0)", {{12.12, 2.12, false}}, 1},
      {"media -0.4 s is no jump", {{9.72, 0.16, false}}, 1},
  };
  ClockReanchorCase steady{"an offset of 0.6 s that holds for one second of media", {}, 2};
  ClockReanchorCase wandering{"an offset that wanders by more than 0.075 s restarts the count", {}, 2};
  for (int i = 4; i <= 30; ++i) {
    const double pts = 10 + i * 0.04;
    steady.observations.push_back({pts, pts - 10 + 0.6, i == 29});  // the first offender is i = 4
    const double wander = i < 10 ? 0.6 : 0.7;                       // restarts at i = 10
    wandering.observations.push_back({pts, pts - 10 + wander, false});
  }
  for (int i = 31; i <= 36; ++i) {
    const double pts = 10 + i * 0.04;
    wandering.observations.push_back({pts, pts - 10 + 0.7, i == 35});
  }
  cases.push_back(steady);
  cases.push_back(wandering);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPlaybackClock subject(0.2, clocks);
    for (int i = 0; i < 4; ++i) subject.observeVideo(playbackClockPts(10 + i * 0.04), playbackClockHost(i * 0.04));
    for (const auto& o : c.observations) {
      SCOPED_TRACE(o.pts);
      EXPECT_EQ(subject.observeVideo(playbackClockPts(o.pts), playbackClockHost(o.arrival)), o.reanchors);
      if (o.reanchors) {
        // A re-anchor starts a new preroll from this arrival.
        EXPECT_EQ(subject.anchor()->mediaTime, playbackClockPts(o.pts));
        EXPECT_NEAR(playbackClockHostSeconds(subject.anchor()->hostTime), o.arrival + 0.2, 1e-9);
        EXPECT_TRUE(subject.inVideoPreroll());
      }
    }
    EXPECT_EQ(subject.epoch(), c.epoch);
  }
}

TEST_F(MediaPlaybackClockTest, HostTimeQueriesAnchorOnceAndReanchorOnlyWhenAllowed) {
  // Unanchored: audio or an output anchors at now + latency, no preroll.
  expectPlaybackClockHost(clock.hostTime(playbackClockPts(3), playbackClockHost(10)), 10.2);
  EXPECT_FALSE(clock.inVideoPreroll());
  EXPECT_EQ(clock.epoch(), 1u);

  // In a video preroll, a query whose lead is 0.6 s off the latency
  // re-anchors only when the caller allows it.
  struct Case {
    bool allowed;
    std::uint64_t epoch;
  };
  for (const auto& c : {Case{false, 1}, Case{true, 2}}) {
    MediaPlaybackClock subject(0.2, clocks);
    subject.observeVideo(playbackClockPts(0), playbackClockHost(0));  // pts 0 shown at 0.2
    // Asked at now = 0.8 for pts 0.2: the lead is 0.2 - 0.8 + 0.2 = -0.4.
    const auto host = subject.hostTime(playbackClockPts(0.2), playbackClockHost(0.8), c.allowed);
    EXPECT_NEAR(playbackClockHostSeconds(host), c.allowed ? 1.0 : 0.4, 1e-9);
    EXPECT_FALSE(subject.inVideoPreroll());
    EXPECT_EQ(subject.epoch(), c.epoch);
  }
}

TEST_F(MediaPlaybackClockTest, ResetForgetsTheAnchorButKeepsTheEpoch) {
  clock.observeVideo(playbackClockPts(0), playbackClockHost(0));
  clock.reanchor(playbackClockPts(1), playbackClockHost(3));
  EXPECT_EQ(clock.epoch(), 2u);
  EXPECT_EQ(clock.anchor()->hostTime, playbackClockHost(3));  // exactly, no latency added
  EXPECT_TRUE(clock.inVideoPreroll());                        // flags kept

  clock.reset();
  EXPECT_EQ(clock.anchor(), std::nullopt);
  EXPECT_EQ(clock.anchoredHostTime(playbackClockPts(1)), std::nullopt);
  EXPECT_EQ(clock.mediaTime(playbackClockHost(1)), std::nullopt);
  EXPECT_FALSE(clock.isBeforeAnchor(playbackClockHost(0)));
  EXPECT_FALSE(clock.videoObserved());
  EXPECT_EQ(clock.epoch(), 2u);
  clock.observeVideo(playbackClockPts(7), playbackClockHost(8));
  EXPECT_EQ(clock.epoch(), 3u);
}

TEST_F(MediaPlaybackClockTest, TimesThatAreNotNumbersNeitherAnchorNorCount) {
  const MediaTime notNumbers[] = {MediaTime::invalid(), MediaTime::indefinite(), MediaTime::positiveInfinity()};
  for (const auto& bad : notNumbers) {
    EXPECT_FALSE(clock.observeVideo(bad, playbackClockHost(0)));
    EXPECT_FALSE(clock.observeVideo(playbackClockPts(0), bad));
    // A host-time query for such a time answers invalid and leaves the shared
    // clock unanchored, instead of anchoring every reader to a non-number.
    EXPECT_FALSE(clock.hostTime(bad, playbackClockHost(0)).isNumeric());
  }
  EXPECT_EQ(clock.anchor(), std::nullopt);
  EXPECT_FALSE(clock.videoObserved());
  EXPECT_EQ(clock.epoch(), 0u);
}

TEST(MediaPlaybackClockLatencyTest, NegativeOrNaNLatencyIsZero) {
  platform::ManualClocks clocks;
  for (double requested : {-1.0, std::numeric_limits<double>::quiet_NaN(), 0.0}) {
    MediaPlaybackClock clock(requested, clocks);
    EXPECT_EQ(clock.targetLatency(), 0.0);
    clock.observeVideo(playbackClockPts(0), playbackClockHost(4));
    EXPECT_EQ(clock.anchor()->hostTime, playbackClockHost(4));
  }
  MediaPlaybackClock clock(0.2, clocks);
  EXPECT_EQ(clock.hostNow(), playbackClockHost(0));
  EXPECT_EQ(hostSecondsNow(clocks), 1000.0);
}

}  // namespace
}  // namespace qel::media
