#include "audio/player_output_timeline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "audio_test_pcm.hpp"

namespace qel::audio {
namespace {

using platform::MediaTime;
using Placement = PlayerOutputTimeline::Placement;

constexpr std::int32_t kRate = 48000;
const MediaTime kFrame40ms(40, 1000);
const MediaTime kOrigin(480000, kRate);  // pts 10 s

MediaTime ms(std::int64_t value) { return MediaTime(value, 1000); }
MediaTime frames(std::int64_t value) { return MediaTime(value, kRate); }

// Stereo block whose left samples count frames from `first` and whose right
// samples are their negatives, so a written range shows where it came from.
core::SharedBytes countingBlock(std::int64_t frameCount, float first = 0) {
  std::vector<float> samples;
  for (std::int64_t i = 0; i < frameCount; ++i) {
    samples.push_back(first + static_cast<float>(i));
    samples.push_back(-(first + static_cast<float>(i)));
  }
  return test_pcm::sharedFloats(samples);
}

// Stands in for the output: records every write and takes what `accept`
// allows (everything by default).
struct RecordingOutput {
  struct Write {
    std::int64_t start;
    std::int64_t frameCount;
    std::vector<float> samples;
  };
  std::vector<Write> writes;
  std::function<std::int64_t(std::int64_t)> accept = [](std::int64_t offered) { return offered; };

  PlayerOutputTimeline::WriteCallback callback() {
    return [this](std::span<const std::uint8_t> pcm, std::int64_t frameCount, std::int64_t streamTime, int channels,
                  std::optional<std::uint32_t>) -> std::expected<std::int64_t, std::error_code> {
      EXPECT_EQ(pcm.size(), static_cast<std::size_t>(frameCount * channels * 4));
      writes.push_back({streamTime, frameCount, test_pcm::floatsOf(pcm)});
      return accept(frameCount);
    };
  }
};

// A timeline whose first video frame (pts 10 s) went out at stream time 0.
PlayerOutputTimeline runningTimeline() {
  PlayerOutputTimeline timeline;
  timeline.reorigin(kOrigin, MediaTime::zero(), std::nullopt, kFrame40ms);
  timeline.noteVideoScheduled(kOrigin, MediaTime::zero(), kFrame40ms);
  return timeline;
}

void schedule(PlayerOutputTimeline& timeline, RecordingOutput& output, const core::SharedBytes& block,
              const MediaTime& pts, double delayMs = 0, MediaTime hardware = MediaTime::invalid()) {
  ASSERT_TRUE(timeline.scheduleAudio(block, pts, 2, std::nullopt, delayMs, hardware, output.callback()));
}

TEST(PlayerOutputTimelineAudio, DelayRoundsHalfAwayFromZeroOnThe48kHzTimeline) {
  struct Case {
    double delayMs;
    std::int64_t position;
  };
  for (const Case c : {Case{0, 0}, Case{20.5, 984}, Case{0.01, 0}, Case{0.0104, 0}, Case{0.011, 1}}) {
    SCOPED_TRACE(c.delayMs);
    PlayerOutputTimeline timeline = runningTimeline();
    EXPECT_EQ(timeline.placement(kOrigin, kRate, 480, std::nullopt, c.delayMs), (Placement{c.position, 0, 480}));
    RecordingOutput output;
    schedule(timeline, output, countingBlock(480), kOrigin, c.delayMs);
    ASSERT_EQ(output.writes.size(), 1u);
    EXPECT_EQ(output.writes[0].start, c.position);
    EXPECT_EQ(timeline.scheduledAudioEnd(), c.position + 480);
  }
}

TEST(PlayerOutputTimelineAudio, OverlapIsTrimmedFromTheFrontAndBlocksBeforeTheEndAreDropped) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  schedule(timeline, output, countingBlock(480), kOrigin);
  EXPECT_EQ(timeline.placement(kOrigin + frames(380), kRate, 480, std::nullopt, 0), (Placement{480, 100, 380}));
  schedule(timeline, output, countingBlock(480, 1000), kOrigin + frames(380));
  ASSERT_EQ(output.writes.size(), 2u);
  EXPECT_EQ(output.writes[1].start, 480);
  EXPECT_EQ(output.writes[1].frameCount, 380);
  EXPECT_EQ(output.writes[1].samples.front(), 1100.0f);  // the block's frame 100

  schedule(timeline, output, countingBlock(480), kOrigin);  // lies wholly before the end
  EXPECT_EQ(output.writes.size(), 2u);
  EXPECT_EQ(timeline.pendingBlockCount(), 0u);
}

TEST(PlayerOutputTimelineAudio, BlocksMoreThanOneSecondFromTheReferencePtsAreDropped) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  schedule(timeline, output, countingBlock(480), kOrigin + ms(1200));
  EXPECT_TRUE(output.writes.empty());
  EXPECT_EQ(timeline.placement(kOrigin + ms(1200), kRate, 480, std::nullopt, 0), std::nullopt);
  schedule(timeline, output, countingBlock(480), kOrigin + ms(1000));
  ASSERT_EQ(output.writes.size(), 1u);
  EXPECT_EQ(output.writes[0].start, 48000);
}

TEST(PlayerOutputTimelineAudio, WhatTheOutputDidNotTakeGoesFirstNextTime) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  output.accept = [](std::int64_t) { return 300; };
  schedule(timeline, output, countingBlock(480), kOrigin);
  EXPECT_EQ(timeline.scheduledAudioEnd(), 300);
  EXPECT_TRUE(timeline.hasUnfinishedWrite());

  output.accept = [](std::int64_t offered) { return offered; };
  schedule(timeline, output, countingBlock(480, 480), kOrigin + frames(480));
  ASSERT_EQ(output.writes.size(), 3u);
  EXPECT_EQ(output.writes[1].start, 300);
  EXPECT_EQ(output.writes[1].frameCount, 180);
  EXPECT_EQ(output.writes[1].samples.front(), 300.0f);
  EXPECT_EQ(output.writes[2].start, 480);
  EXPECT_EQ(timeline.scheduledAudioEnd(), 960);
}

TEST(PlayerOutputTimelineAudio, AudioThePlayheadHasPassedIsNeverWritten) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  output.accept = [](std::int64_t) { return 0; };
  schedule(timeline, output, countingBlock(480), kOrigin);
  output.accept = [](std::int64_t offered) { return offered; };
  // Nothing new comes (an empty block is dropped), but the flush runs.
  schedule(timeline, output, countingBlock(0), kOrigin, 0, frames(50));
  ASSERT_EQ(output.writes.size(), 2u);
  EXPECT_EQ(output.writes[1].start, 50);
  EXPECT_EQ(output.writes[1].frameCount, 430);
  EXPECT_EQ(output.writes[1].samples.front(), 50.0f);
}

TEST(PlayerOutputTimelineAudio, AWriteFailureComesOutAndTheWriteIsRetried) {
  PlayerOutputTimeline timeline = runningTimeline();
  bool fail = true;
  std::vector<std::int64_t> starts;
  const auto write = [&](std::span<const std::uint8_t>, std::int64_t frameCount, std::int64_t start, int,
                         std::optional<std::uint32_t>) -> std::expected<std::int64_t, std::error_code> {
    starts.push_back(start);
    if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
    return frameCount;
  };
  const auto failed =
      timeline.scheduleAudio(countingBlock(480), kOrigin, 2, std::nullopt, 0, MediaTime::invalid(), write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::io_error));
  fail = false;
  EXPECT_TRUE(timeline.scheduleAudio(countingBlock(0), kOrigin, 2, std::nullopt, 0, MediaTime::invalid(), write));
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(timeline.scheduledAudioEnd(), 480);
}

// Moves the origin 320 ms earlier through a late run of 240 ms, as happens
// when the output falls behind: the stream jumps to two frames past the
// playhead, and the next noted frame takes the audio origin with it.
void moveOriginEarlierByLateRun(PlayerOutputTimeline& timeline) {
  const MediaTime pts = kOrigin + ms(200);
  ASSERT_EQ(timeline.videoStreamTime(pts, ms(200), kFrame40ms, false), std::nullopt);
  const auto placed = timeline.videoStreamTime(pts, ms(440), kFrame40ms, false);
  ASSERT_EQ(placed, ms(520));
  timeline.noteVideoScheduled(pts, *placed, kFrame40ms);
  ASSERT_EQ(timeline.audioOrigin(), kOrigin - ms(320));
}

TEST(PlayerOutputTimelineSplice, ShortGapAfterAnEarlierOriginIsMirroredAndFaded) {
  const MediaTime kFrame25fps(1, 25);  // three frames are 5,760 frames at 48 kHz
  struct Case {
    std::int64_t gap;
    bool spliced;
  };
  for (const Case c : {Case{200, true}, Case{6000, false}}) {
    SCOPED_TRACE(c.gap);
    PlayerOutputTimeline timeline;
    timeline.reorigin(kOrigin, MediaTime::zero(), std::nullopt, kFrame25fps);
    timeline.noteVideoScheduled(kOrigin, MediaTime::zero(), kFrame25fps);
    RecordingOutput output;
    schedule(timeline, output, countingBlock(480), kOrigin);
    // Late run at 25 fps: the limit is six frames (240 ms).
    const MediaTime pts = kOrigin + ms(200);
    ASSERT_EQ(timeline.videoStreamTime(pts, ms(200), kFrame25fps, false), std::nullopt);
    const auto placed = timeline.videoStreamTime(pts, ms(440), kFrame25fps, false);
    ASSERT_EQ(placed, ms(520));
    timeline.noteVideoScheduled(pts, *placed, kFrame25fps);
    const MediaTime newOrigin = *timeline.audioOrigin();
    ASSERT_LT(newOrigin, kOrigin);

    schedule(timeline, output, countingBlock(480, 1000), newOrigin + frames(480 + c.gap));
    ASSERT_EQ(output.writes.size(), 2u);
    const auto& write = output.writes[1];
    if (!c.spliced) {
      EXPECT_EQ(write.start, 480 + c.gap);
      EXPECT_EQ(write.frameCount, 480);
      EXPECT_EQ(write.samples.front(), 1000.0f);
      continue;
    }
    EXPECT_EQ(write.start, 480);
    ASSERT_EQ(write.frameCount, 200 + 480);
    // The gap plays the last 240 frames sent backwards from frame 479.
    EXPECT_EQ(write.samples[0], 479.0f);
    EXPECT_EQ(write.samples[1], -479.0f);
    EXPECT_EQ(write.samples[2 * 199], 280.0f);
    // New audio fades in from the last gap frame over 240 frames.
    const float w0 = 1.0f / 240.0f;
    EXPECT_FLOAT_EQ(write.samples[2 * 200], (1.0f - w0) * 280.0f + w0 * 1000.0f);
    EXPECT_EQ(write.samples[2 * (200 + 239)], 1239.0f);
    EXPECT_EQ(write.samples[2 * (200 + 240)], 1240.0f);
    EXPECT_EQ(timeline.scheduledAudioEnd(), 480 + 200 + 480);
  }
}

TEST(PlayerOutputTimelineSplice, OverlapUnderANewOriginIsAlwaysSmoothed) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  schedule(timeline, output, countingBlock(480), kOrigin);
  moveOriginEarlierByLateRun(timeline);
  // New audio overlaps the old by 80 frames: gap 0 after trimming.
  schedule(timeline, output, countingBlock(480, 1000), *timeline.audioOrigin() + frames(400));
  ASSERT_EQ(output.writes.size(), 2u);
  const auto& write = output.writes[1];
  EXPECT_EQ(write.start, 480);
  ASSERT_EQ(write.frameCount, 400);
  const float w0 = 1.0f / 240.0f;
  EXPECT_FLOAT_EQ(write.samples[0], (1.0f - w0) * 479.0f + w0 * 1080.0f);
  EXPECT_EQ(write.samples[2 * 239], 1080.0f + 239.0f);
}

TEST(PlayerOutputTimelineAudio, PendingAudioIsBoundedWhileTheOutputTakesNothing) {
  PlayerOutputTimeline timeline = runningTimeline();
  RecordingOutput output;
  output.accept = [](std::int64_t) { return 0; };  // playhead frozen
  constexpr int kBlocks = 300;                     // 3 s of 10 ms blocks
  for (int i = 0; i < kBlocks; ++i) {
    const MediaTime pts = kOrigin + frames(480 * i);
    // Video keeps running, so every block stays within the window.
    timeline.noteVideoScheduled(pts, pts - kOrigin, kFrame40ms);
    schedule(timeline, output, countingBlock(480, static_cast<float>(480 * i)), pts);
  }
  // One block sits in the unfinished write; 2 s of the newest wait behind it.
  EXPECT_TRUE(timeline.hasUnfinishedWrite());
  EXPECT_EQ(timeline.pendingBlockCount(), 200u);
  EXPECT_EQ(timeline.droppedPendingBlocks(), 99u);

  output.writes.clear();
  output.accept = [](std::int64_t offered) { return offered; };
  schedule(timeline, output, countingBlock(0), kOrigin);
  // Blocks kept but by now more than 1 s behind the latest video are
  // dropped as they reach the front; the last 101 still place.
  ASSERT_EQ(output.writes.size(), 102u);
  EXPECT_EQ(output.writes[0].start, 0);
  EXPECT_EQ(output.writes[1].start, 480 * 199);
  EXPECT_EQ(timeline.pendingBlockCount(), 0u);
}

TEST(PlayerOutputTimelineVideo, LateFramesAreDroppedUntilTheRunLasts240msThenJumpAhead) {
  PlayerOutputTimeline timeline = runningTimeline();
  // Playhead at 1,000 ms; a frame 20 ms ahead of it is late.
  const MediaTime pts = kOrigin + ms(1020);
  for (const std::int64_t hardware : {1000, 1100, 1239}) {
    EXPECT_EQ(timeline.videoStreamTime(pts + ms(hardware - 1000), ms(hardware), kFrame40ms, false), std::nullopt)
        << hardware;
  }
  const auto placed = timeline.videoStreamTime(pts + ms(240), ms(1240), kFrame40ms, false);
  EXPECT_EQ(placed, ms(1320));  // frame-rounded playhead + 80 ms
  EXPECT_EQ(timeline.videoOrigin(), pts + ms(240) - ms(1320));
  // Pacing off: the stream time comes back as it is.
  EXPECT_EQ(timeline.videoStreamTime(kOrigin + ms(500), ms(1000), kFrame40ms, true), ms(500) + ms(1320) - ms(1260));
}

TEST(PlayerOutputTimelineVideo, FramesFiveOrMoreAheadArePulledInToTwoOrThreeFrames) {
  struct Case {
    std::int64_t streamMs;
    std::int64_t expectedMs;
  };
  // Playhead at 1,000 ms.
  for (const Case c : {Case{1120, 1120}, Case{1199, 1199}, Case{1200, 1080}, Case{1230, 1120}, Case{1500, 1120}}) {
    SCOPED_TRACE(c.streamMs);
    PlayerOutputTimeline timeline = runningTimeline();
    EXPECT_EQ(timeline.videoStreamTime(kOrigin + ms(c.streamMs), ms(1000), kFrame40ms, false), ms(c.expectedMs));
  }
}

TEST(PlayerOutputTimelineVideo, ShouldReoriginOnJumps) {
  PlayerOutputTimeline fresh;
  EXPECT_FALSE(fresh.shouldReorigin(kOrigin, std::nullopt));

  PlayerOutputTimeline timeline = runningTimeline();  // latest pts 10 s, audio origin 10 s
  struct Case {
    std::int64_t ptsMs;
    std::optional<MediaTime> hardware;
    bool expected;
  };
  const Case cases[] = {
      {-260, std::nullopt, true},  // 0.26 s back
      {-240, std::nullopt, false}, {500, std::nullopt, false},
      {510, std::nullopt, true},   {2500, ms(2000), false},  // the playhead's pts (12 s) is the reference
      {2510, ms(2000), true},      {2510, MediaTime::invalid(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline.shouldReorigin(kOrigin + ms(c.ptsMs), c.hardware), c.expected) << c.ptsMs;
  }
}

TEST(PlayerOutputTimelineVideo, NoteVideoScheduledFixesTheAudioOriginOnlyAfterAMove) {
  PlayerOutputTimeline timeline;
  const MediaTime start = timeline.reorigin(kOrigin, ms(400), std::nullopt, kFrame40ms);
  EXPECT_EQ(start, ms(400));
  EXPECT_EQ(timeline.audioOrigin(), std::nullopt);
  // Stream time 1,019 ms rounds to 1,000 ms on the frame grid.
  timeline.noteVideoScheduled(kOrigin + ms(619), ms(1019), kFrame40ms);
  EXPECT_EQ(timeline.audioOrigin(), kOrigin + ms(619) - ms(1000));
  EXPECT_EQ(timeline.videoOrigin(), timeline.audioOrigin());
  EXPECT_EQ(timeline.videoFrameDuration(), kFrame40ms);

  const auto origin = timeline.audioOrigin();
  timeline.noteVideoScheduled(kOrigin + ms(5000), ms(3), kFrame40ms);
  EXPECT_EQ(timeline.audioOrigin(), origin);
  EXPECT_EQ(timeline.latestVideoPTS(), kOrigin + ms(5000));

  // Rejected: a negative stream time, a duration below one tick.
  timeline.noteVideoScheduled(kOrigin, ms(-40), kFrame40ms);
  timeline.noteVideoScheduled(kOrigin, ms(40), MediaTime(0, 1000));
  EXPECT_EQ(timeline.latestVideoPTS(), kOrigin + ms(5000));
}

TEST(PlayerOutputTimelineVideo, ReoriginGoesTwoFramesPastThePlayheadButNeverBeforeTheNextSlot) {
  struct Case {
    MediaTime next;
    std::optional<MediaTime> hardware;
    MediaTime expected;
  };
  const Case cases[] = {
      {ms(400), std::nullopt, ms(400)},
      {MediaTime::invalid(), std::nullopt, MediaTime::zero()},
      {ms(400), ms(1010), ms(1080)},
      {ms(2000), ms(1010), ms(2000)},
  };
  for (const Case& c : cases) {
    PlayerOutputTimeline timeline = runningTimeline();
    EXPECT_EQ(timeline.reorigin(kOrigin, c.next, c.hardware, kFrame40ms), c.expected);
    EXPECT_EQ(timeline.videoOrigin(), kOrigin - c.expected);
    EXPECT_EQ(timeline.audioOrigin(), std::nullopt);
    EXPECT_EQ(timeline.scheduledAudioEnd(), 0);
  }
}

TEST(PlayerOutputTimelineVideo, RoundToFrameTiesGoUpNegativesGoTowardZero) {
  struct Case {
    MediaTime time;
    MediaTime expected;
  };
  const Case cases[] = {
      {ms(1001), ms(1000)},
      {ms(1020), ms(1040)},
      {ms(-1030), ms(-1000)},
      {ms(1019), ms(1000)},
      {MediaTime(1021, 1000), ms(1040)},
      {MediaTime::invalid(), MediaTime::invalid()},
  };
  for (const Case& c : cases) {
    const MediaTime rounded = PlayerOutputTimeline::roundToFrame(c.time, kFrame40ms);
    EXPECT_EQ(rounded.kind, c.expected.kind);
    if (c.expected.isNumeric()) {
      EXPECT_EQ(rounded, c.expected) << c.time.value;
    }
  }
}

TEST(PlayerOutputTimelineAudio, HugeDelaysAndPositionsGiveNoPlacement) {
  PlayerOutputTimeline timeline = runningTimeline();
  EXPECT_EQ(timeline.placement(kOrigin, kRate, 480, std::nullopt, 1e300), std::nullopt);
  EXPECT_EQ(timeline.placement(kOrigin, kRate, 480, std::nullopt, std::nan("")), std::nullopt);
  EXPECT_EQ(timeline.placement(kOrigin, kRate, INT64_MAX, std::nullopt, 1000), std::nullopt);
  EXPECT_EQ(timeline.placement(kOrigin, 0, 480, std::nullopt, 0), std::nullopt);
  RecordingOutput output;
  schedule(timeline, output, countingBlock(480), kOrigin, 1e300);
  EXPECT_TRUE(output.writes.empty());
}

}  // namespace
}  // namespace qel::audio
