#include "media/external_video_frame_queue.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/log_capture.hpp"

namespace qel::media {
namespace {

using platform::MediaTime;

MediaTime externalQueueMs(std::int64_t milliseconds) { return {milliseconds, 1000}; }

// A queue on a clock with the player's 0.2 s latency; `t0` is the host time
// the tests start at.
class ExternalVideoFrameQueueTest : public ::testing::Test {
 protected:
  // Offers `pts` at host time t0 + `atMs`.
  void offer(const MediaTime& pts, std::int64_t atMs = 0) { queue.enqueue(nullptr, pts, at(atMs), std::nullopt); }
  MediaTime at(std::int64_t milliseconds) const { return t0 + externalQueueMs(milliseconds); }

  std::vector<MediaTime> queuedPts() const {
    std::vector<MediaTime> pts;
    for (const auto& frame : queue.frames()) pts.push_back(frame.pts);
    return pts;
  }

  platform::ManualClocks clocks;
  std::shared_ptr<MediaPlaybackClock> clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
  ExternalVideoFrameQueue queue{clock};
  MediaTime t0 = hostNow(clocks);
};

TEST_F(ExternalVideoFrameQueueTest, DepthAndLeadWindowFollowTheFrameRate) {
  struct Case {
    const char* name;
    MediaTime step;
    int frames;  // offered; 13 or more also give the rate estimate its first batch
    std::size_t depth;
    double upper;
  };
  const Case cases[] = {
      {"24 fps", {1, 24}, 2, 12, 0.5},
      {"30 fps", {1, 30}, 2, 12, 0.4},
      {"60 fps", {1, 60}, 2, 24, 0.4},
      {"60 fps, rate learnt", {1, 60}, 20, 24, 0.4},
      {"120 fps", {1, 120}, 20, 48, 0.4},
      {"240 fps", {1, 240}, 20, 96, 0.4},
      // Sender timestamps stepping by microseconds: the depth stays at the
      // 240 fps one instead of growing to thousands of frames.
      {"1 µs steps", {1, 1'000'000}, 20, 96, 0.4},
      {"1 ms steps", {1, 1000}, 2, 96, 0.4},
      {"before any step", {0, 1}, 1, 12, 0.5},
  };
  for (const auto& c : cases) {
    ExternalVideoFrameQueue fresh(clock);
    for (int i = 0; i < c.frames; ++i) {
      const auto pts = c.step.multipliedByRatio(i, 1);
      fresh.enqueue(nullptr, pts, t0 + pts, std::nullopt);  // each arriving on time
    }
    EXPECT_EQ(fresh.depth(), c.depth) << c.name;
    EXPECT_NEAR(fresh.upperLead(), c.upper, 1e-12) << c.name;
    EXPECT_LE(fresh.frames().size(), c.depth) << c.name;
  }
}

TEST_F(ExternalVideoFrameQueueTest, FirstFrameAnchorsTheClockOrIsDueAtOnce) {
  offer(externalQueueMs(5000));
  ASSERT_TRUE(clock->anchor());
  EXPECT_EQ(clock->anchor()->hostTime, at(200));
  EXPECT_EQ(queue.anchor(), (ExternalVideoFrameQueue::Anchor{externalQueueMs(5000), at(200)}));
  EXPECT_EQ(queue.frames().front().deadline, at(200));

  // With the clock placing a first frame outside −0.25 … 0.5 s of lead, the
  // frame is due now. (A jump of more than 0.5 s starts the queue afresh.)
  struct Case {
    std::int64_t ptsMs;
    MediaTime deadline;
  };
  for (const auto& c : {Case{5600, at(0)}, Case{4500, at(0)}, Case{3000, at(0)}, Case{4550, at(-250)}}) {
    ExternalVideoFrameQueue fresh(clock);
    fresh.enqueue(nullptr, externalQueueMs(c.ptsMs), t0, std::nullopt);
    ASSERT_EQ(fresh.frames().size(), 1u) << c.ptsMs;
    EXPECT_EQ(fresh.frames().front().deadline, c.deadline) << c.ptsMs;
  }
  // Lead 0.5 exactly is still accepted as the clock places it.
  ExternalVideoFrameQueue edge(clock);
  edge.enqueue(nullptr, externalQueueMs(5300), t0, std::nullopt);
  EXPECT_EQ(edge.frames().front().deadline, at(500));
}

TEST_F(ExternalVideoFrameQueueTest, APtsJumpStartsTheQueueAfresh) {
  for (const std::int64_t jumpMs : {-300, 600}) {
    ExternalVideoFrameQueue fresh(clock);
    for (std::int64_t pts = 1000; pts <= 1120; pts += 40)
      fresh.enqueue(nullptr, externalQueueMs(pts), t0, std::nullopt);
    ASSERT_DOUBLE_EQ(fresh.frameDuration(), 0.04);
    const auto jumped = externalQueueMs(1120 + jumpMs);
    fresh.enqueue(nullptr, jumped, t0, std::nullopt);
    ASSERT_EQ(fresh.frames().size(), 1u) << jumpMs;
    EXPECT_EQ(fresh.frames().front().pts, jumped);
    EXPECT_EQ(fresh.anchor()->pts, jumped) << jumpMs;
    EXPECT_EQ(fresh.latestPts(), jumped);
    EXPECT_DOUBLE_EQ(fresh.frameDuration(), 0.5) << jumpMs;
  }
}

TEST_F(ExternalVideoFrameQueueTest, ALateFrameThatAdvancesReanchorsAndDropsTheQueue) {
  for (std::int64_t pts = 0; pts <= 120; pts += 40) offer(externalQueueMs(pts));
  // A second later the frame for 0.5 s is 0.3 s late against the anchor.
  offer(externalQueueMs(500), 1000);
  EXPECT_EQ(queuedPts(), std::vector{externalQueueMs(500)});
  ASSERT_TRUE(queue.anchor());
  const double lead = (queue.anchor()->hostTime - at(1000)).seconds();
  EXPECT_GE(lead, 0.0);
  // The clock's own placement would be late too, so it is now + 0.2 s.
  EXPECT_EQ(queue.anchor()->hostTime, at(1200));
  EXPECT_EQ(queue.anchor()->pts, externalQueueMs(500));
}

TEST_F(ExternalVideoFrameQueueTest, AnEarlyFrameThatAdvancesReanchorsAndRetimesTheQueue) {
  const test_support::LogCapture capture(platform::logger("qel.media.external-video"));
  for (std::int64_t pts = 0; pts <= 120; pts += 40) offer(externalQueueMs(pts));
  // 25 fps: the window ends at 0.48 s; the frame for 0.6 s comes 0.8 s ahead.
  offer(externalQueueMs(600));
  EXPECT_EQ(queuedPts(), (std::vector{externalQueueMs(0), externalQueueMs(40), externalQueueMs(80),
                                      externalQueueMs(120), externalQueueMs(600)}));
  EXPECT_EQ(queue.anchor(), (ExternalVideoFrameQueue::Anchor{externalQueueMs(600), at(200)}));
  for (const auto& frame : queue.frames()) EXPECT_EQ(frame.deadline, at(200) + (frame.pts - externalQueueMs(600)));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Re-anchored external video playout at 0.8 s of lead"});
}

TEST_F(ExternalVideoFrameQueueTest, ALateOrEarlyFrameThatDoesNotAdvanceChangesNothing) {
  for (std::int64_t pts = 0; pts <= 480; pts += 40) {
    if (pts != 440) offer(externalQueueMs(pts), pts);  // each arriving on time
  }
  const auto anchor = queue.anchor();
  const auto before = queuedPts();
  // The missing frame, within 0.25 s behind the latest pts (a larger step
  // back would start the queue afresh), found late and found early.
  offer(externalQueueMs(440), 900);  // lead −0.26 s
  offer(externalQueueMs(440), 100);  // lead 0.54 s
  EXPECT_EQ(queue.anchor(), anchor);
  EXPECT_EQ(queuedPts(), before);
}

TEST_F(ExternalVideoFrameQueueTest, DuplicatesAndFramesAtOrBeforeTheDeliveredOneAreDropped) {
  queue.enqueue(nullptr, externalQueueMs(0), t0, core::ReviewFrameReference{.streamId = "first"});
  queue.enqueue(nullptr, externalQueueMs(0), t0, core::ReviewFrameReference{.streamId = "second"});
  ASSERT_EQ(queue.frames().size(), 1u);
  EXPECT_EQ(queue.frames().front().reviewSource->streamId, "first");

  offer(externalQueueMs(40));
  offer(externalQueueMs(80));
  const auto delivered = queue.nextDue(at(240));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->pts, externalQueueMs(40));
  offer(externalQueueMs(20), 240);  // before the delivered frame
  offer(externalQueueMs(40), 240);  // the delivered frame again
  EXPECT_EQ(queuedPts(), std::vector{externalQueueMs(80)});
}

TEST_F(ExternalVideoFrameQueueTest, OneFrameTooManyDropsTheNewestWhileTheSecondIsAheadElseTheOldest) {
  // The clock shows pts 0 at 0.2 s, so at 0.21 s thirteen frames of 25 fps
  // all lie within the lead window (−0.01 … 0.47 s).
  clock->reanchor(externalQueueMs(0), at(200));
  for (std::int64_t pts = 0; pts <= 480; pts += 40) offer(externalQueueMs(pts), 210);
  ASSERT_EQ(queue.depth(), 12u);
  EXPECT_EQ(queue.frames().size(), 12u);
  EXPECT_EQ(queue.frames().back().pts, externalQueueMs(440));

  // Once frame two is due (at 0.24 s), the oldest makes room instead.
  ExternalVideoFrameQueue second(clock);
  for (std::int64_t pts = 0; pts <= 440; pts += 40)
    second.enqueue(nullptr, externalQueueMs(pts), at(210), std::nullopt);
  second.enqueue(nullptr, externalQueueMs(480), at(250), std::nullopt);
  ASSERT_EQ(second.frames().size(), 12u);
  EXPECT_EQ(second.frames().front().pts, externalQueueMs(40));
  EXPECT_EQ(second.frames().back().pts, externalQueueMs(480));
}

TEST_F(ExternalVideoFrameQueueTest, NextDueHandsOutOnlyTheNewestDueFrame) {
  for (std::int64_t pts = 0; pts <= 160; pts += 40) offer(externalQueueMs(pts));
  EXPECT_FALSE(queue.nextDue(at(199)));
  // Three due (0.2, 0.24, 0.28 s): the newest comes out, all three leave.
  const auto frame = queue.nextDue(at(290));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pts, externalQueueMs(80));
  EXPECT_EQ(queuedPts(), (std::vector{externalQueueMs(120), externalQueueMs(160)}));
  EXPECT_EQ(queue.deliveredPts(), externalQueueMs(80));

  // The newest due frame 0.3 s late: nothing is delivered, both leave.
  EXPECT_FALSE(queue.nextDue(at(660)));
  EXPECT_TRUE(queue.frames().empty());
  EXPECT_EQ(queue.deliveredPts(), externalQueueMs(80));
}

}  // namespace
}  // namespace qel::media
