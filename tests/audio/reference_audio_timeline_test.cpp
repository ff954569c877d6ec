#include "audio/reference_audio_timeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "audio_test_pcm.hpp"

namespace qel::audio {
namespace {

using platform::MediaTime;
using RefPlacement = ReferenceAudioTimeline::Placement;

const MediaTime kRefFrame40ms(40, 1000);
const MediaTime kRefOrigin(10000, 1000);  // pts 10 s

MediaTime refMs(std::int64_t value) { return MediaTime(value, 1000); }

// The frame is noted first, as its owner does; then paced, with continuity
// checking, no extra lead and no next-frame time.
MediaTime pacedStreamTime(ReferenceAudioTimeline& timeline, const MediaTime& pts, const MediaTime& hardware) {
  timeline.noteVideo(pts);
  return timeline.videoStreamTime(pts, hardware, kRefFrame40ms, false, true, MediaTime::zero(), MediaTime::invalid(),
                                  MediaTime::zero());
}

TEST(ReferenceAudioTimelineOrigin, OnlyAMoveLaterArmsTheFade) {
  ReferenceAudioTimeline timeline;
  timeline.noteVideo(MediaTime::invalid());
  EXPECT_EQ(timeline.videoOrigin(), std::nullopt);
  timeline.noteVideo(kRefOrigin);
  EXPECT_EQ(timeline.videoOrigin(), kRefOrigin);
  EXPECT_EQ(timeline.audioFade(), std::nullopt);

  const std::vector<std::uint8_t> lastFrame = test_pcm::bytesOfFloats({0.5f, -0.5f});
  timeline.noteAudioScheduled(RefPlacement{1000, 0, 480}, lastFrame);
  // Playhead at 1,000 ms: a frame 20 ms ahead is late and re-anchors to
  // 1,080 ms, which moves the origin earlier (no fade).
  EXPECT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(1020), refMs(1000)), refMs(1080));
  EXPECT_EQ(timeline.videoOrigin(), kRefOrigin - refMs(60));
  EXPECT_EQ(timeline.audioFade(), std::nullopt);
  // 170 ms ahead is too early: re-anchored to 1,080 ms, the origin moves later.
  const MediaTime pts = *timeline.videoOrigin() + refMs(1170);
  EXPECT_EQ(pacedStreamTime(timeline, pts, refMs(1000)), refMs(1080));
  ASSERT_TRUE(timeline.audioFade());
  EXPECT_EQ(timeline.audioFade()->start, 1480);
  EXPECT_EQ(timeline.audioFade()->lastFrame, lastFrame);
}

TEST(ReferenceAudioTimelinePacing, LeadIsHeldBetweenOneAndThreeFramesOn40msFrames) {
  struct Case {
    std::int64_t streamMs;  // stream time the origin gives the frame
    std::int64_t expectedMs;
  };
  // Playhead at 1,000 ms on the grid, no extra lead.
  const Case cases[] = {
      {1020, 1080},                              // late: re-anchored two frames ahead
      {1039, 1080}, {1040, 1040},                // one frame of lead is enough
      {1100, 1100}, {1119, 1119}, {1160, 1160},  // four frames of lead: excess, but young
      {1161, 1080},                              // more than four: too early, re-anchored
      {1170, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streamMs);
    ReferenceAudioTimeline timeline;
    timeline.noteVideo(kRefOrigin);
    EXPECT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(c.streamMs), refMs(1000)), refMs(c.expectedMs));
  }
}

TEST(ReferenceAudioTimelinePacing, AnExcessLeadIsCorrectedOneFrameAfterSixFrameDurations) {
  ReferenceAudioTimeline timeline;
  timeline.noteVideo(kRefOrigin);
  // Lead 130 ms (between three and four frames) as hardware time passes.
  for (const std::int64_t hardware : {1000, 1100, 1239}) {
    EXPECT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(hardware + 130), refMs(hardware)), refMs(hardware + 130));
    EXPECT_EQ(timeline.excessLeadSince(), refMs(1000));
  }
  EXPECT_EQ(timeline.audioFade(), std::nullopt);
  // 240 ms after the excess began: one frame less lead, and a fade armed.
  EXPECT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(1240 + 130), refMs(1240)), refMs(1240 + 90));
  EXPECT_EQ(timeline.videoOrigin(), kRefOrigin + kRefFrame40ms);
  EXPECT_EQ(timeline.excessLeadSince(), std::nullopt);
  EXPECT_TRUE(timeline.audioFade());
  // The tracking starts again from the next excess.
  EXPECT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(1280 + 170), refMs(1280)), refMs(1280 + 130));
  EXPECT_EQ(timeline.excessLeadSince(), refMs(1280));
}

TEST(ReferenceAudioTimelinePacing, UnpacedFramesKeepTheirStreamTimeAndJumpsReanchorAtTheFloor) {
  ReferenceAudioTimeline timeline;
  // No origin yet, a next-frame time of 400 ms: the first frame goes there.
  EXPECT_EQ(timeline.videoStreamTime(kRefOrigin, std::nullopt, kRefFrame40ms, false, false, MediaTime::zero(),
                                     refMs(400), MediaTime::zero()),
            refMs(400));
  EXPECT_EQ(timeline.videoOrigin(), kRefOrigin - refMs(400));
  timeline.noteVideo(kRefOrigin);
  EXPECT_EQ(timeline.videoStreamTime(kRefOrigin + refMs(40), std::nullopt, kRefFrame40ms, false, true,
                                     MediaTime::zero(), MediaTime::invalid(), MediaTime::zero()),
            refMs(440));
  // A jump of more than 0.5 s re-anchors at the floor and forgets the latest pts.
  EXPECT_TRUE(timeline.needsReset(kRefOrigin + refMs(600)));
  EXPECT_FALSE(timeline.needsReset(kRefOrigin - refMs(240)));
  EXPECT_EQ(timeline.videoStreamTime(kRefOrigin + refMs(5000), std::nullopt, kRefFrame40ms, false, true, refMs(800),
                                     MediaTime::invalid(), MediaTime::zero()),
            refMs(800));
  EXPECT_EQ(timeline.latestVideoPTS(), std::nullopt);
}

TEST(ReferenceAudioTimelinePacing, ShouldReanchor) {
  ReferenceAudioTimeline timeline;
  EXPECT_TRUE(timeline.shouldReanchor(std::nullopt, std::nullopt, true));
  EXPECT_FALSE(timeline.shouldReanchor(kRefOrigin, kRefFrame40ms, false));  // no origin
  timeline.noteVideo(kRefOrigin);
  struct Case {
    std::optional<MediaTime> candidate;
    std::optional<MediaTime> duration;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, kRefFrame40ms, false},
      {kRefOrigin, std::nullopt, false},
      {kRefOrigin, refMs(0), false},
      {kRefOrigin - refMs(40), kRefFrame40ms, false},  // earlier by one frame
      {kRefOrigin - refMs(41), kRefFrame40ms, true},
      {kRefOrigin + refMs(99), kRefFrame40ms, false},  // later by under 2.5 frames
      {kRefOrigin + refMs(100), kRefFrame40ms, true},
  };
  for (const Case& c : cases) EXPECT_EQ(timeline.shouldReanchor(c.candidate, c.duration, false), c.expected);
}

TEST(ReferenceAudioTimelineAudio, PlacementIsBoundedToThreeSecondsPastTheHardwareTime) {
  ReferenceAudioTimeline timeline;
  timeline.noteVideo(kRefOrigin);
  constexpr std::int64_t kRate = 48000;
  struct Case {
    std::int64_t ptsMs;  // after the origin (and latest pts)
    std::optional<MediaTime> hardware;
    std::optional<RefPlacement> expected;
  };
  const Case cases[] = {
      {1500, refMs(0), RefPlacement{72000, 0, 480}},   // 1.5 s ahead: placed with a hardware time
      {1500, std::nullopt, std::nullopt},              // … refused without one
      {2995, refMs(0), std::nullopt},                  // ends 3.005 s past the hardware time
      {2990, refMs(0), RefPlacement{143520, 0, 480}},  // ends exactly at 3 s
      {0, refMs(5), RefPlacement{240, 240, 240}},      // the playhead cuts the front
      {-1001, refMs(0), std::nullopt},                 // more than 1 s before the latest pts
      {-500, std::nullopt, std::nullopt},              // before position 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline.placement(kRefOrigin + refMs(c.ptsMs), kRate, 480, c.hardware, 0), c.expected) << c.ptsMs;
  }
  // What is scheduled already is never placed again.
  timeline.noteAudioScheduled(RefPlacement{0, 0, 480}, {});
  EXPECT_EQ(timeline.placement(kRefOrigin, kRate, 960, std::nullopt, 0), (RefPlacement{480, 480, 480}));
  EXPECT_EQ(timeline.placement(kRefOrigin, kRate, 480, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(timeline.placement(kRefOrigin, kRate, 480, std::nullopt, 1e300), std::nullopt);
}

TEST(ReferenceAudioTimelineAudio, AfterAMoveLaterNewAudioFadesInOverFiveMilliseconds) {
  struct Case {
    std::int64_t rate;
    std::int64_t fadeFrames;
  };
  for (const Case c : {Case{48000, 240}, Case{44100, 220}}) {
    SCOPED_TRACE(c.rate);
    ReferenceAudioTimeline timeline;
    timeline.noteVideo(kRefOrigin);
    timeline.noteAudioScheduled(RefPlacement{0, 0, 1000}, test_pcm::bytesOfFloats({8.0f}));
    // Too early: re-anchored later, so the fade starts at the scheduled end.
    ASSERT_EQ(pacedStreamTime(timeline, kRefOrigin + refMs(1170), refMs(1000)), refMs(1080));
    ASSERT_TRUE(timeline.audioFade());

    const std::vector<float> ones(static_cast<std::size_t>(c.fadeFrames) + 10, 1.0f);
    const auto samples = test_pcm::bytesOfFloats(ones);
    const RefPlacement first{1000, 0, c.fadeFrames + 10};
    const auto faded = test_pcm::floatsOf(timeline.trimmedPCM(samples, first, 1, c.rate));
    ASSERT_EQ(faded.size(), ones.size());
    const float w0 = 1.0f / static_cast<float>(c.fadeFrames);
    EXPECT_FLOAT_EQ(faded[0], (1.0f - w0) * 8.0f + w0);
    EXPECT_GT(faded[c.fadeFrames - 2], 1.0f);
    EXPECT_EQ(faded[c.fadeFrames - 1], 1.0f);
    EXPECT_EQ(faded[c.fadeFrames], 1.0f);

    // A later block continues the fade where it stands; past it, nothing.
    const RefPlacement later{1000 + c.fadeFrames - 2, 3, 2};
    const auto rest =
        test_pcm::floatsOf(timeline.trimmedPCM(test_pcm::bytesOfFloats({9, 9, 9, 1, 1}), later, 1, c.rate));
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_GT(rest[0], 1.0f);
    EXPECT_EQ(rest[1], 1.0f);
    const RefPlacement past{1000 + c.fadeFrames, 0, 2};
    EXPECT_EQ(test_pcm::floatsOf(timeline.trimmedPCM(test_pcm::bytesOfFloats({1, 1}), past, 1, c.rate)),
              (std::vector<float>{1, 1}));
  }
}

TEST(ReferenceAudioTimelineAudio, TrimmedPcmRefusesWhatItCannotCut) {
  ReferenceAudioTimeline timeline;
  const auto two = test_pcm::bytesOfFloats({1, 2, 3, 4});  // two stereo frames
  EXPECT_TRUE(timeline.trimmedPCM(two, RefPlacement{0, 3, 0}, 2, 48000).empty());
  EXPECT_TRUE(timeline.trimmedPCM(two, RefPlacement{0, 0, 2}, 0, 48000).empty());
  EXPECT_TRUE(timeline.trimmedPCM(two, RefPlacement{0, 0, 2}, 2, 0).empty());
  EXPECT_TRUE(timeline.trimmedPCM(two, RefPlacement{0, 0, 2}, 5, 48000).empty());
  EXPECT_EQ(test_pcm::floatsOf(timeline.trimmedPCM(two, RefPlacement{0, 1, 1}, 2, 48000)), (std::vector<float>{3, 4}));
  timeline.resetAudio();
  EXPECT_EQ(timeline.scheduledAudioEnd(), 0);
}

}  // namespace
}  // namespace qel::audio
