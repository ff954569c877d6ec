// The audio player's ring buffer and sample timeline.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "media/audio_player_sample_timeline.hpp"
#include "media/audio_ring_buffer.hpp"

namespace qel::media {
namespace {

using platform::MediaTime;

std::vector<float> audioRingSequence(int from, int count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

TEST(AudioRingBuffer, OverwritesTheOldestWhenFull) {
  AudioRingBuffer ring(8);
  ring.write(audioRingSequence(0, 3).data(), 3);
  ring.write(audioRingSequence(3, 10).data(), 10);
  EXPECT_EQ(ring.availableSamples(), 8);
  EXPECT_EQ(ring.overwrittenSamples(), 5);
  std::vector<float> out(8);
  EXPECT_EQ(ring.read(out.data(), 8), 8);
  EXPECT_EQ(out, audioRingSequence(5, 8));
}

TEST(AudioRingBuffer, ReadPeekDiscardAndClear) {
  AudioRingBuffer ring(6);
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(ring.read(out.data(), 4), 0);
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
  ring.write(audioRingSequence(0, 5).data(), 5);
  EXPECT_EQ(ring.peek(out.data(), 4), 4);
  std::vector<float> again(4);
  EXPECT_EQ(ring.read(again.data(), 4), 4);
  EXPECT_EQ(out, again);
  EXPECT_EQ(ring.availableSamples(), 1);
  ring.discard(-3);
  EXPECT_EQ(ring.availableSamples(), 1);
  ring.discard(10);
  EXPECT_EQ(ring.availableSamples(), 0);
  ring.write(audioRingSequence(0, 4).data(), 4);
  ring.clear();
  EXPECT_EQ(ring.availableSamples(), 0);
  EXPECT_EQ(ring.capacity(), 6);
}

TEST(AudioRingBuffer, GrowthKeepsWrappedSamplesInOrder) {
  AudioRingBuffer ring(5);
  ring.write(audioRingSequence(0, 4).data(), 4);
  ring.discard(3);
  ring.write(audioRingSequence(4, 3).data(), 3);  // wraps past the end
  ring.ensureCapacity(12);
  ring.ensureCapacity(7);  // never shrinks
  EXPECT_EQ(ring.capacity(), 12);
  ring.write(audioRingSequence(7, 2).data(), 2);
  std::vector<float> out(6);
  EXPECT_EQ(ring.read(out.data(), 6), 6);
  EXPECT_EQ(out, audioRingSequence(3, 6));
  EXPECT_EQ(ring.overwrittenSamples(), 0);
}

TEST(AudioPlayerSampleTimeline, PlacesPackets) {
  using Placement = AudioPlayerSampleTimeline::Placement;
  struct Step {
    std::int64_t ptsFrames;  // at 48 kHz
    std::int64_t frames;
    std::optional<Placement> expected;
    std::int64_t queuedEnd;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first packet", {{48000, 960, Placement{0, 0, false}, 960}}},
      {"20 ms later: contiguous", {{0, 960, Placement{}, 960}, {960, 960, Placement{0, 0, false}, 1920}}},
      {"30 ms later: gap", {{0, 960, Placement{}, 960}, {1440, 960, Placement{480, 0, false}, 2400}}},
      {"10 ms later: overlap", {{0, 960, Placement{}, 960}, {480, 960, Placement{0, 480, false}, 1440}}},
      {"same timestamp: end to end", {{0, 960, Placement{}, 960}, {0, 960, Placement{0, 0, false}, 1920}}},
      {"0.6 s after the end: reset", {{0, 960, Placement{}, 960}, {960 + 28800, 960, Placement{0, 0, true}, 960}}},
      {"0.3 s before the end: reset", {{0, 960, Placement{}, 960}, {960 - 14400, 960, Placement{0, 0, true}, 960}}},
      {"0.2 s before the end: all overlap", {{0, 9600, Placement{}, 9600}, {480, 960, Placement{0, 960, false}, 9600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioPlayerSampleTimeline timeline;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const auto placed = timeline.place(MediaTime(step.ptsFrames, 48000), step.frames, 48000);
      if (i + 1 == c.steps.size()) {
        EXPECT_EQ(placed, step.expected);
      }
      EXPECT_EQ(timeline.queuedEnd, step.queuedEnd) << "step " << i;
    }
  }
}

TEST(AudioPlayerSampleTimeline, SilenceAddedWhileDryMovesTheOrigin) {
  AudioPlayerSampleTimeline timeline;
  ASSERT_TRUE(timeline.place(MediaTime(0, 48000), 960, 48000));
  timeline.queuedEnd += 1024;  // the scheduler's underrun fill
  const auto placed = timeline.place(MediaTime(960, 48000), 960, 48000);
  EXPECT_EQ(placed, (AudioPlayerSampleTimeline::Placement{0, 0, false}));
  EXPECT_EQ(timeline.queuedEnd, 960 + 1024 + 960);
  EXPECT_EQ(*timeline.origin, MediaTime(-1024, 48000));
}

TEST(AudioPlayerSampleTimeline, RefusesWhatCannotBePlaced) {
  AudioPlayerSampleTimeline timeline;
  ASSERT_TRUE(timeline.place(MediaTime(0, 48000), 960, 48000));
  const auto before = timeline;
  EXPECT_FALSE(timeline.place(MediaTime::invalid(), 960, 48000));
  EXPECT_FALSE(timeline.place(MediaTime::positiveInfinity(), 960, 48000));
  EXPECT_FALSE(timeline.place(MediaTime(960, 48000), 0, 48000));
  EXPECT_FALSE(timeline.place(MediaTime(960, 48000), 960, 0));
  EXPECT_FALSE(timeline.place(MediaTime(960, 48000), 960, 3'000'000'000));
  EXPECT_EQ(timeline.queuedEnd, before.queuedEnd);
  EXPECT_EQ(timeline.previousPacketPTS, before.previousPacketPTS);
}

}  // namespace
}  // namespace qel::media
