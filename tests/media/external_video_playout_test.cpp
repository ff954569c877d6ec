#include "media/external_video_playout.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using platform::MediaTime;

MediaTime externalPlayoutMs(std::int64_t milliseconds) { return {milliseconds, 1000}; }

// A block of 480 stereo float frames (10 ms at 48 kHz) stamped `timestamp`.
core::CapturedAudioSamples externalPlayoutBlock(MediaTime timestamp) {
  core::CapturedAudioSamples samples;
  samples.data = core::makeSharedBytes(std::vector<std::uint8_t>(480 * 2 * 4));
  samples.sampleRate = 48000;
  samples.channelCount = 2;
  samples.timestamp = timestamp;
  return samples;
}

// A hang in a test of thread interplay shows as a failure, not a stuck run.
constexpr auto kExternalPlayoutHangGuard = 30s;

struct ExternalPlayoutDelivery {
  MediaTime pts;
  MediaTime at;
};

// A playout on one ManualExecutor for both queues, on virtual time.
class ExternalPlayoutTest : public ::testing::Test {
 protected:
  std::shared_ptr<ExternalVideoPlayout> makePlayout(double audioDelayMs = 0, bool withAudio = true) {
    ExternalVideoPlayout::AudioDelivery audio;
    if (withAudio) {
      audio = [this](core::CapturedAudioSamples, MediaTime pts) { audioOut.push_back({pts, now()}); };
    }
    return ExternalVideoPlayout::create(
        clock, std::move(audio),
        [this](ExternalVideoPlayout::Picture, MediaTime pts, std::optional<core::ReviewFrameReference>) {
          videoOut.push_back({pts, now()});
        },
        audioDelayMs, loop, loop);
  }
  MediaTime now() const { return hostNow(loop.clocks()); }
  MediaTime at(std::int64_t milliseconds) const { return t0 + externalPlayoutMs(milliseconds); }
  std::vector<MediaTime> videoPts() const {
    std::vector<MediaTime> pts;
    for (const auto& delivery : videoOut) pts.push_back(delivery.pts);
    return pts;
  }

  platform::ManualExecutor loop;
  std::shared_ptr<MediaPlaybackClock> clock = std::make_shared<MediaPlaybackClock>(0.2, loop.manualClocks());
  MediaTime t0 = now();
  std::vector<ExternalPlayoutDelivery> videoOut;
  std::vector<ExternalPlayoutDelivery> audioOut;
};

TEST_F(ExternalPlayoutTest, PacesEveryFrameToItsDeadline) {
  struct Case {
    const char* name;
    MediaTime frameStep;
    std::chrono::milliseconds arrivalJitter;
  };
  const Case cases[] = {
      {"24 fps", {1, 24}, 0ms},
      {"30 fps", {1, 30}, 0ms},
      {"60 fps", {1, 60}, 0ms},
      {"59.94 fps", {1001, 60000}, 0ms},
      {"24 fps, jittered", {1, 24}, 15ms},
      {"60 fps, jittered", {1, 60}, 15ms},
  };
  for (const auto& c : cases) {
    platform::ManualExecutor caseLoop;
    auto caseClock = std::make_shared<MediaPlaybackClock>(0.2, caseLoop.manualClocks());
    std::vector<ExternalPlayoutDelivery> out;
    const auto playout = ExternalVideoPlayout::create(
        caseClock, nullptr,
        [&](ExternalVideoPlayout::Picture, MediaTime pts, std::optional<core::ReviewFrameReference>) {
          out.push_back({pts, hostNow(caseLoop.clocks())});
        },
        0, caseLoop, caseLoop);
    const auto start = hostNow(caseLoop.clocks());
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> jitter(0, c.arrivalJitter.count() * 2'000'000);
    constexpr int kFrames = 180;
    // The first frame on time, every later one up to ± the jitter off.
    for (int i = 0; i < kFrames; ++i) {
      const auto pts = c.frameStep.multipliedByRatio(i, 1);
      auto arrival = start + pts;
      if (i > 0 && c.arrivalJitter > 0ms) {
        arrival = arrival + MediaTime(jitter(random) - c.arrivalJitter.count() * 1'000'000, kHostTimescale);
      }
      const double wait = (arrival - hostNow(caseLoop.clocks())).seconds();
      if (wait > 0) caseLoop.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9)));
      playout->enqueue(nullptr, pts);
    }
    caseLoop.advance(1s);

    ASSERT_EQ(out.size(), static_cast<std::size_t>(kFrames)) << c.name;
    for (int i = 0; i < kFrames; ++i) {
      const auto pts = c.frameStep.multipliedByRatio(i, 1);
      ASSERT_EQ(out[i].pts, pts) << c.name << " " << i;
      // Anchored by the first frame 0.2 s after its arrival.
      const double lateness = (out[i].at - (start + externalPlayoutMs(200) + pts)).seconds();
      ASSERT_GE(lateness, -1e-6) << c.name << " " << i;
      ASSERT_LT(lateness, 2e-6) << c.name << " " << i;
    }
  }
}

TEST_F(ExternalPlayoutTest, AfterAStallOnlyTheNewestDueFrameIsDelivered) {
  struct Case {
    std::chrono::milliseconds stall;
    std::vector<MediaTime> delivered;
  };
  // Frames at 0 … 133 ms (30 fps) fall due at 0.2 … 0.333 s.
  const Case cases[] = {
      {300ms, {{3, 30}, {4, 30}}},  // due: 0 … 3; 4 comes later on time
      {700ms, {}},                  // the newest due one is 0.367 s late: none
  };
  for (const auto& c : cases) {
    videoOut.clear();
    clock->reset();
    const auto playout = makePlayout();
    for (int i = 0; i < 5; ++i) playout->enqueue(nullptr, MediaTime(i, 30));
    // Time passes without the loop running (a stalled queue), then it runs.
    loop.manualClocks().advance(c.stall);
    loop.runUntilIdle();
    loop.advance(1s);
    EXPECT_EQ(videoPts(), c.delivered) << c.stall.count();
    playout->stop();
    loop.advance(1s);
  }
}

TEST_F(ExternalPlayoutTest, TheSamePictureIsHandedOnWithItsReviewSource) {
  auto picture = platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 4, 2);
  ASSERT_TRUE(picture);
  ExternalVideoPlayout::Picture received;
  std::optional<core::ReviewFrameReference> source;
  const auto playout = ExternalVideoPlayout::create(
      clock, nullptr,
      [&](ExternalVideoPlayout::Picture buffer, MediaTime, std::optional<core::ReviewFrameReference> review) {
        received = std::move(buffer);
        source = std::move(review);
      },
      0, loop, loop);
  playout->enqueue(*picture, externalPlayoutMs(0), core::ReviewFrameReference{.streamId = "s", .mediaTimeUs = "0"});
  loop.advance(200ms);
  EXPECT_EQ(received, *picture);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->streamId, "s");
}

TEST_F(ExternalPlayoutTest, AudioBeforeVideoAnchorsTheClockAndIsDeliveredWithTheDelay) {
  const auto playout = makePlayout(250);
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(3000)));
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(3010)));
  ASSERT_TRUE(clock->anchor());
  EXPECT_EQ(clock->anchor()->hostTime, at(200));
  loop.advance(1s);
  ASSERT_EQ(audioOut.size(), 2u);
  // 0.2 s of latency plus 0.25 s of delay; pts moved by the delay.
  EXPECT_EQ(audioOut[0].at, at(450));
  EXPECT_EQ(audioOut[0].pts, externalPlayoutMs(3250));
  EXPECT_EQ(audioOut[1].at, at(460));
  EXPECT_EQ(audioOut[1].pts, externalPlayoutMs(3260));

  // A delay change applies to what waits.
  playout->setAudioDelay(0);
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(3900)));
  loop.advance(1s);
  ASSERT_EQ(audioOut.size(), 3u);
  EXPECT_EQ(audioOut[2].at, at(1100));
}

TEST_F(ExternalPlayoutTest, AudioFollowsAVideoAnchorOnAnotherTimescale) {
  // Video pts in 1/30 s, audio in 1/48000 s, host times in nanoseconds: the
  // host times of blocks fall between nanoseconds, and each block still goes
  // out once, at its time.
  const auto playout = makePlayout();
  playout->enqueue(nullptr, MediaTime(1, 30));
  std::vector<MediaTime> expected;
  for (std::int64_t k = 0; k < 40; ++k) {
    const MediaTime pts(1601 + 480 * k, 48000);  // from just after 1/30 s, 10 ms apart
    playout->enqueueAudio(externalPlayoutBlock(pts));
    expected.push_back(at(200) + (pts - MediaTime(1, 30)));
  }
  loop.advance(1s);
  ASSERT_EQ(audioOut.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double lateness = (audioOut[i].at - expected[i]).seconds();
    // Within rounding of the expected time itself (one 2^31st of a second).
    EXPECT_GE(lateness, -1e-9) << i;
    EXPECT_LT(lateness, 2e-9) << i;
  }
}

TEST_F(ExternalPlayoutTest, ANewVideoAnchorRearmsTheAudioTimerAtOnce) {
  // The clock shows 10 s of media 5 s from now: the block waits, and the
  // audio timer only looks again after a second.
  clock->reanchor(externalPlayoutMs(10'000), at(5000));
  const auto playout = makePlayout();
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(10'000)));
  loop.runUntilIdle();
  EXPECT_TRUE(audioOut.empty());

  // The first frame lies 5 s ahead by the clock, so it is due now and its
  // anchor puts the waiting block at now as well.
  playout->enqueue(nullptr, externalPlayoutMs(10'000));
  loop.runUntilIdle();
  ASSERT_EQ(videoOut.size(), 1u);
  ASSERT_EQ(audioOut.size(), 1u);
  EXPECT_EQ(audioOut[0].at, t0);
}

TEST_F(ExternalPlayoutTest, VideoOnlyPlayoutIgnoresAudio) {
  const auto playout = makePlayout(0, false);
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(0)));
  playout->setAudioDelay(100);
  EXPECT_FALSE(clock->anchor()) << "audio of a video-only playout must not anchor the clock";
  playout->enqueue(nullptr, externalPlayoutMs(0));
  loop.advance(1s);
  EXPECT_EQ(videoOut.size(), 1u);
}

TEST_F(ExternalPlayoutTest, AfterStopNothingIsAcceptedOrDelivered) {
  const auto playout = makePlayout();
  for (int i = 0; i < 5; ++i) playout->enqueue(nullptr, MediaTime(i, 30));
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(0)));
  playout->stop();
  loop.advance(2s);
  playout->enqueue(nullptr, MediaTime(5, 30));
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(200)));
  playout->setAudioDelay(100);
  loop.advance(2s);
  EXPECT_TRUE(videoOut.empty());
  EXPECT_TRUE(audioOut.empty());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ExternalPlayoutTest, ReleasingThePlayoutCancelsItsTimers) {
  auto playout = makePlayout();
  playout->enqueue(nullptr, externalPlayoutMs(0));
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(0)));
  playout.reset();
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(1s);
  EXPECT_TRUE(videoOut.empty());
  EXPECT_TRUE(audioOut.empty());
}

// On its own serial queues and real time, with no latency, so that frames
// and blocks are due the moment they are offered.
class ExternalPlayoutThreadsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MediaPlaybackClock> clock =
      std::make_shared<MediaPlaybackClock>(0.0, platform::SystemClocks::instance());
};

TEST_F(ExternalPlayoutThreadsTest, StopFromADeliveryCallbackReturnsWithoutWaiting) {
  std::promise<void> stopped;
  std::atomic<int> delivered{0};
  std::weak_ptr<ExternalVideoPlayout> self;
  const auto playout = ExternalVideoPlayout::create(
      clock, nullptr,
      [&](ExternalVideoPlayout::Picture, MediaTime, std::optional<core::ReviewFrameReference>) {
        if (++delivered > 1) return;
        if (const auto owner = self.lock()) owner->stop();
        stopped.set_value();
      },
      0);
  self = playout;
  playout->enqueue(nullptr, externalPlayoutMs(0));
  ASSERT_EQ(stopped.get_future().wait_for(kExternalPlayoutHangGuard), std::future_status::ready);
  playout->enqueue(nullptr, externalPlayoutMs(10));
  playout->stop();  // from this thread: drains, so nothing is still on its way
  EXPECT_EQ(delivered, 1);
}

TEST_F(ExternalPlayoutThreadsTest, VideoAndAudioCallbacksStoppingAtOnceDoNotWaitOnEachOther) {
  std::latch bothDelivering(2);
  std::promise<void> videoStopped;
  std::promise<void> audioStopped;
  std::weak_ptr<ExternalVideoPlayout> self;
  auto stopFromCallback = [&](std::promise<void>& done) {
    bothDelivering.arrive_and_wait();
    if (const auto owner = self.lock()) owner->stop();
    done.set_value();
  };
  std::atomic<bool> videoOnce{false};
  std::atomic<bool> audioOnce{false};
  const auto playout = ExternalVideoPlayout::create(
      clock,
      [&](core::CapturedAudioSamples, MediaTime) {
        if (!audioOnce.exchange(true)) stopFromCallback(audioStopped);
      },
      [&](ExternalVideoPlayout::Picture, MediaTime, std::optional<core::ReviewFrameReference>) {
        if (!videoOnce.exchange(true)) stopFromCallback(videoStopped);
      },
      0);
  self = playout;
  playout->enqueue(nullptr, externalPlayoutMs(0));
  // Due 2 s after the frame, which anchors the timeline as it is enqueued:
  // a block more than 50 ms late is dropped, and this thread may be held up
  // between the two calls on a loaded machine (0.1 s was not enough). The
  // video callback waits for it meanwhile.
  playout->enqueueAudio(externalPlayoutBlock(externalPlayoutMs(2000)));
  EXPECT_EQ(videoStopped.get_future().wait_for(kExternalPlayoutHangGuard), std::future_status::ready);
  EXPECT_EQ(audioStopped.get_future().wait_for(kExternalPlayoutHangGuard), std::future_status::ready);
}

TEST_F(ExternalPlayoutThreadsTest, StopFromAnotherThreadWaitsForTheDeliveryInFlight) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> sequence{0};
  std::atomic<int> callbackReturned{-1};
  std::atomic<int> stopReturned{-1};
  const auto playout = ExternalVideoPlayout::create(
      clock, nullptr,
      [&](ExternalVideoPlayout::Picture, MediaTime, std::optional<core::ReviewFrameReference>) {
        entered.set_value();
        released.wait();
        callbackReturned = sequence++;
      },
      0);
  playout->enqueue(nullptr, externalPlayoutMs(0));
  ASSERT_EQ(entered.get_future().wait_for(kExternalPlayoutHangGuard), std::future_status::ready);

  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    playout->stop();
    stopReturned = sequence++;
  });
  while (!stopping) std::this_thread::yield();
  for (int i = 0; i < 10'000; ++i) std::this_thread::yield();
  EXPECT_EQ(stopReturned, -1) << "stop() returned while a delivery was in flight";
  release.set_value();
  stopper.join();
  EXPECT_EQ(callbackReturned, 0);
  EXPECT_EQ(stopReturned, 1);
}

}  // namespace
}  // namespace qel::media
