#include "media/video_playout_buffer.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::media {
namespace {

using platform::MediaTime;

MediaTime playoutPts(double seconds) { return MediaTime::fromSeconds(seconds, 90'000); }

// Pts are compared as the seconds the test computed them from.
void expectPlayoutShown(std::optional<double> actual, std::optional<double> expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << (actual ? *actual : -1.0);
  if (expected) {
    EXPECT_NEAR(*actual, *expected, 1e-9);
  }
}

class VideoPlayoutBufferTest : public ::testing::Test {
 protected:
  // Host times are seconds past the manual clocks' monotonic start.
  static MediaTime host(double seconds) { return secondsToTime(1000 + seconds); }

  void make(VideoPlayoutPolicy policy, std::int64_t maxBufferSize = 22) {
    buffer = std::make_unique<VideoPlayoutBuffer>(maxBufferSize, clock, policy, 0.05);
  }

  // A picture with pts `pts` that arrived at host time `arrival`.
  void offer(double pts, std::optional<double> arrival = std::nullopt) {
    auto picture =
        platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2).value();
    ptsOf[picture.get()] = pts;
    buffer->enqueue(std::move(picture), playoutPts(pts), host(arrival.value_or(pts)));
  }

  // The pts of the picture handed out for the refresh at host time `target`.
  std::optional<double> show(double target, std::optional<double> interval = std::nullopt) {
    const auto picture = buffer->frameForDisplay(host(target), interval);
    if (!picture) return std::nullopt;
    return ptsOf.at(picture.get());
  }

  // Moves the clock's mapping `seconds` forward, as a slew would.
  void slewClock(double seconds) {
    const auto anchor = clock->anchor().value();
    clock->reanchor(anchor.mediaTime + secondsToTime(seconds), anchor.hostTime);
  }

  platform::ManualClocks clocks;
  std::shared_ptr<MediaPlaybackClock> clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
  std::unique_ptr<VideoPlayoutBuffer> buffer;
  std::map<const platform::PixelBuffer*, double> ptsOf;
};

TEST_F(VideoPlayoutBufferTest, FirstPictureAnchorsAndIsShownAtTheAnchor) {
  make(VideoPlayoutPolicy::displayTimed);
  offer(5.0, 0.0);
  EXPECT_EQ(clock->anchor()->hostTime, host(0.2));
  expectPlayoutShown(show(0.1), std::nullopt);
  expectPlayoutShown(show(0.199), std::nullopt);
  EXPECT_EQ(buffer->bufferedFrameCount(), 1);
  expectPlayoutShown(show(0.2), 5.0);
  EXPECT_EQ(buffer->lastPresentedTimestamp(), playoutPts(5.0));

  // A picture no later than the last one shown is late at once.
  offer(5.0, 0.01);
  offer(4.96, 0.02);
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{2, 0}));
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  // Pictures whose pts is not a number are ignored without counting.
  buffer->enqueue(nullptr, MediaTime::invalid(), host(0.03));
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_EQ(buffer->totalDropped(), 2u);
}

TEST_F(VideoPlayoutBufferTest, NewestDuePictureWinsAndTheSkippedCountAsLate) {
  make(VideoPlayoutPolicy::displayTimed);
  for (int i = 0; i < 5; ++i) offer(i * 0.04);
  expectPlayoutShown(show(0.2 + 0.085), 0.08);
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{2, 0}));
  EXPECT_EQ(buffer->bufferedFrameCount(), 2);
}

// A full buffer evicts its oldest picture; the next refresh re-anchors once
// the oldest left is more than maxFutureLead ahead of the display.
TEST_F(VideoPlayoutBufferTest, EvictionThenReanchor) {
  struct Case {
    int pictures;
    std::optional<double> shown;
    std::uint64_t evicted;
    std::uint64_t late;
  };
  for (const auto& c : {Case{23, std::nullopt, 1, 0}, Case{24, 0.72, 2, 16}}) {
    SCOPED_TRACE(c.pictures);
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    make(VideoPlayoutPolicy::displayTimed);
    for (int i = 0; i < c.pictures; ++i) offer(i * 0.04);
    EXPECT_EQ(buffer->bufferedFrameCount(), 22);
    const auto epoch = clock->epoch();
    // At the anchor the display shows media time 0.
    expectPlayoutShown(show(0.2), c.shown);
    EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{c.late, c.evicted}));
    if (c.shown) {
      // The newest picture is now targetLatency ahead of the display.
      EXPECT_EQ(clock->epoch(), epoch + 1);
      EXPECT_NEAR(clock->anchor()->mediaTime.seconds(), 0.72, 1e-8);
      EXPECT_EQ(clock->anchor()->hostTime, host(0.2));
    }
  }
}

TEST_F(VideoPlayoutBufferTest, ArrivalReanchorEvictsWhatIsBuffered) {
  make(VideoPlayoutPolicy::displayTimed);
  for (int i = 0; i < 5; ++i) offer(10 + i * 0.04, i * 0.04);
  expectPlayoutShown(show(0.2), 10.0);
  offer(7.0, 0.2);  // the source went back three seconds
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{0, 4}));
  EXPECT_EQ(buffer->bufferedFrameCount(), 1);
  EXPECT_EQ(buffer->lastPresentedTimestamp(), std::nullopt);
  expectPlayoutShown(show(0.4), 7.0);
}

// With the source rate known, each picture stays k = floor(1 / (f × D) +
// 0.001) refreshes: a new one is handed out only once (k − 0.5) refreshes
// have passed, even when one is due at every refresh.
TEST_F(VideoPlayoutBufferTest, HoldBackKeepsEachPictureKRefreshes) {
  struct Case {
    double fps;
    double refreshHz;
    int k;
  };
  for (const auto& c : {Case{30, 60, 2}, Case{24, 60, 2}, Case{20, 60, 3}, Case{60, 60, 1}, Case{24, 50, 2},
                        Case{59.94, 60, 1}, Case{25, 120, 4}}) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps on " << c.refreshHz << " Hz");
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    make(VideoPlayoutPolicy::displayTimed, 64);
    const double d = 1 / c.refreshHz;
    for (int i = 0; i <= 12; ++i) offer(i / c.fps);  // one batch: the rate is known
    const double lastRegular = 12 / c.fps;
    // Then one picture per refresh, fewer than a new estimate needs.
    for (int j = 1; j <= 11; ++j) offer(lastRegular + j * d);
    ASSERT_EQ(buffer->sourceFramesPerSecond().has_value(), true);

    // The first refresh's media time falls a quarter refresh past the last
    // regular picture: the pictures offered then last for all 11 refreshes.
    const double first = 0.2 + lastRegular + 0.25 * d;
    ASSERT_TRUE(show(first, d).has_value());
    std::vector<int> handedOut;
    for (int n = 1; n <= 11; ++n) {
      if (show(first + n * d, d)) handedOut.push_back(n);
    }
    std::vector<int> expected;
    for (int n = c.k; n <= 11; n += c.k) expected.push_back(n);
    EXPECT_EQ(handedOut, expected);
  }
}

// The phase sits a quarter refresh past a grid point counted from the first
// buffered pts; it absorbs a clock slew up to 0.75 refresh and moves only by
// the excess of a larger one. Pictures every millisecond show where the
// display's media time lies.
TEST_F(VideoPlayoutBufferTest, DisplayPhaseAbsorbsSmallSlewsAndMovesByTheExcess) {
  constexpr double d = 1.0 / 60;
  make(VideoPlayoutPolicy::displayTimed, 400);
  for (int i = 0; i < 300; ++i) offer(0.003 + i * 0.001);
  // The display's media time is 0.003 + 6.25 D: the phase lands on it
  // (6 refreshes from the first pts, plus a quarter).
  const double t0 = 0.2 + 0.003 + 6.25 * d + 1e-7;
  expectPlayoutShown(show(t0, d), 0.107);
  slewClock(0.5 * d);
  expectPlayoutShown(show(t0 + d, d), 0.123);  // 0.003 + 7.25 D: the slew absorbed
  slewClock(1.0 * d);                          // 1.5 D in all: 0.75 D beyond what the phase absorbs
  expectPlayoutShown(show(t0 + 2 * d, d), 0.153);
  slewClock(-1.0 * d);  // drift -0.25 D against the moved phase: absorbed
  expectPlayoutShown(show(t0 + 3 * d, d), 0.169);
  // A display interval that changes by more than 2 % makes a new phase, on
  // the 20 ms grid from the first buffered pts (0.170) at the point nearest
  // the clock's media time (0.1855): 0.170 + 1.25 × 20 ms.
  expectPlayoutShown(show(t0 + 3 * d + 1.0 / 50, 1.0 / 50), 0.195);
}

// Lip sync: whatever the join phase (where the display's media time first
// falls between two pictures of a 60 fps source on a 60 Hz display), the
// picture shown at each refresh is within half a refresh of the media time
// the sound plays at that refresh, rather than lagging it by up to a whole
// refresh.
TEST_F(VideoPlayoutBufferTest, ShownPictureStaysWithinHalfARefreshOfTheClockAtEveryJoinPhase) {
  constexpr double d = 1.0 / 60;
  constexpr double first = 0.003;
  for (const double phase : {0.0, 0.1, 0.24, 0.26, 0.45, 0.49, 0.51, 0.6, 0.75, 0.9, 0.99}) {
    SCOPED_TRACE(testing::Message() << "join phase " << phase << " D");
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    ptsOf.clear();
    make(VideoPlayoutPolicy::displayTimed);
    for (int i = 0; i < 20; ++i) offer(first + i * d);
    // The clock maps host time 0.2 + first to the first pts: the sound plays
    // media time `target - 0.2` at each refresh.
    const double firstRefresh = 0.2 + first + (3 + phase) * d;
    for (int n = 0; n < 8; ++n) {
      const double target = firstRefresh + n * d;
      const auto shown = show(target, d);
      ASSERT_TRUE(shown.has_value()) << "refresh " << n;
      const double clockMedia = target - 0.2;
      EXPECT_LE(std::abs(clockMedia - *shown), 0.5 * d + 1e-6) << "refresh " << n;
    }
  }
}

TEST_F(VideoPlayoutBufferTest, SourceRateChangeBeyondTwoPercentDropsThePhase) {
  constexpr double d = 1.0 / 60;
  struct Case {
    double rateFactor;
    double shown;
  };
  // Kept phase: 0.003 + 7.25 D. New phase from the slewed clock's
  // 0.003 + 7.75 D: the first buffered pts 0.108 + 1.25 D.
  for (const auto& c : {Case{0.99, 0.123}, Case{0.975, 0.128}}) {
    SCOPED_TRACE(c.rateFactor);
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    ptsOf.clear();
    make(VideoPlayoutPolicy::displayTimed, 400);
    for (int i = 0; i < 301; ++i) offer(0.003 + i * 0.001);
    const double t0 = 0.2 + 0.003 + 6.25 * d + 1e-7;
    expectPlayoutShown(show(t0, d), 0.107);
    slewClock(0.5 * d);
    for (int i = 1; i <= 12; ++i) offer(0.303 + i * 0.001 / c.rateFactor);
    expectPlayoutShown(show(t0 + d, d), c.shown);
  }
}

TEST_F(VideoPlayoutBufferTest, SynchronizedShowsThePredecessorInsteadOfSkippingIt) {
  struct Case {
    double fps;
    double refreshHz;
    std::vector<std::optional<double>> shown;  // at the refreshes after the first picture
  };
  // 24 fps on 60 Hz: a = 41.7 ms, r = 16.7 ms: both pictures are shown.
  // 40 fps on 50 Hz: 2 r = 40 ms > a = 25 ms: the newest wins.
  const std::vector<Case> cases = {{24, 60, {1.0 / 24, 2.0 / 24}}, {40, 50, {2.0 / 40, std::nullopt}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    ptsOf.clear();
    make(VideoPlayoutPolicy::synchronized);
    const double d = 1 / c.refreshHz;
    offer(0);  // anchors the clock: pts 0 at now + 0.2
    EXPECT_EQ(clock->anchor()->hostTime, host(0.2));
    expectPlayoutShown(show(0.2, d), 0.0);
    // The next two pictures come late: the newest was already due at the
    // refresh before they arrived.
    const double late = 0.2 + 2 / c.fps + 0.001;
    expectPlayoutShown(show(late, d), std::nullopt);
    offer(1 / c.fps);
    offer(2 / c.fps);
    expectPlayoutShown(show(late + d, d), c.shown[0]);
    expectPlayoutShown(show(late + 2 * d, d), c.shown[1]);
  }

  // Nothing due, but the oldest picture lies beyond targetLatency +
  // maxFutureLead: the clock re-anchors on it.
  offer(3.0);
  const double target = 0.5;
  expectPlayoutShown(show(target, 1.0 / 50), 3.0);
  EXPECT_EQ(clock->anchor()->mediaTime, playoutPts(3.0));
  EXPECT_EQ(clock->anchor()->hostTime, host(target));

  // The synchronized policy has no late check at enqueue.
  offer(3.0);
  EXPECT_EQ(buffer->bufferedFrameCount(), 1);
}

TEST_F(VideoPlayoutBufferTest, LatestFrameTakesTheNewestWithoutAClock) {
  make(VideoPlayoutPolicy::latestFrame);
  offer(1.0);
  offer(1.2);
  offer(1.1);
  expectPlayoutShown(show(0), 1.2);
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{2, 0}));
  offer(1.15);
  offer(1.2);
  expectPlayoutShown(show(0), std::nullopt);  // nothing newer than 1.2: discarded
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{4, 0}));
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_EQ(clock->anchor(), std::nullopt);
}

TEST_F(VideoPlayoutBufferTest, FlushCountsAndForgetsTheClockOrZeroesTheCounters) {
  make(VideoPlayoutPolicy::displayTimed);
  for (int i = 0; i < 4; ++i) offer(i * 0.04);
  expectPlayoutShown(show(0.25), 0.04);
  buffer->flush(true);
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{1, 2}));
  EXPECT_EQ(clock->anchor(), std::nullopt);
  EXPECT_EQ(buffer->lastPresentedTimestamp(), std::nullopt);
  EXPECT_EQ(buffer->sourceFramesPerSecond(), std::nullopt);

  offer(9.0, 1.0);
  offer(9.04, 1.04);
  buffer->flush(false);
  EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{0, 0}));
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_TRUE(clock->anchor().has_value());
}

// A capacity below 1 holds one picture rather than removing from an empty
// buffer.
TEST_F(VideoPlayoutBufferTest, CapacityBelowOneHoldsOnePicture) {
  for (std::int64_t size : {0, -3}) {
    SCOPED_TRACE(size);
    clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
    make(VideoPlayoutPolicy::displayTimed, size);
    EXPECT_EQ(buffer->maxBufferSize(), 1);
    offer(0);
    EXPECT_EQ(buffer->bufferedFrameCount(), 1);
    offer(0.04);
    EXPECT_EQ(buffer->bufferedFrameCount(), 1);
    EXPECT_EQ(buffer->counters(), (VideoPlayoutBuffer::Counters{0, 1}));
  }
}

}  // namespace
}  // namespace qel::media

namespace qel::media {
namespace {

// The decode path, the display tick and statistics on three threads: the
// lock order holds (debug builds check it), pictures come out in pts order,
// and every picture offered is shown, counted or still buffered.
TEST(VideoPlayoutBufferThreadsTest, EveryPictureIsShownCountedOrBuffered) {
  platform::ManualClocks clocks;
  auto clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
  VideoPlayoutBuffer buffer(22, clock, VideoPlayoutPolicy::displayTimed, 0.05);
  constexpr int kPictures = 6'000;
  // Each picture is its own buffer, so the order is read from what comes
  // out: the last presented timestamp is cleared by a re-anchor the decoder
  // thread may cause between a hand-out and a read of it.
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  std::unordered_map<const platform::PixelBuffer*, int> indexOf;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(
        platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2).value());
    indexOf.emplace(pictures.back().get(), i);
  }
  std::atomic<bool> producing{true};
  std::thread decoder([&] {
    for (int i = 0; i < kPictures; ++i) {
      buffer.enqueue(pictures[static_cast<std::size_t>(i)], MediaTime(i, 60), secondsToTime(1000 + i / 60.0));
    }
    producing = false;
  });
  std::thread statistics([&] {
    while (producing) {
      (void)buffer.counters();
      (void)buffer.bufferedFrameCount();
      (void)clock->epoch();
    }
  });
  std::uint64_t shown = 0;
  int last = -1;
  bool ordered = true;
  for (int refresh = 0; producing || refresh < kPictures + 60; ++refresh) {
    const auto target = secondsToTime(1000.2 + refresh / 60.0);
    if (const auto shownPicture = buffer.frameForDisplay(target, 1.0 / 60)) {
      const int index = indexOf.at(shownPicture.get());
      if (index <= last) ordered = false;
      last = index;
      ++shown;
    }
  }
  decoder.join();
  statistics.join();
  EXPECT_TRUE(ordered);
  const auto counters = buffer.counters();
  EXPECT_EQ(shown + counters.late + counters.evicted + static_cast<std::uint64_t>(buffer.bufferedFrameCount()),
            static_cast<std::uint64_t>(kPictures));
}

}  // namespace
}  // namespace qel::media
