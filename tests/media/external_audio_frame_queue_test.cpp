#include "media/external_audio_frame_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "media/host_time.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::media {
namespace {

using platform::MediaTime;

MediaTime externalAudioMs(std::int64_t milliseconds) { return {milliseconds, 1000}; }

// A block of `frames` stereo float frames at 48 kHz stamped `timestamp`.
core::CapturedAudioSamples externalAudioBlock(MediaTime timestamp, std::int64_t frames = 480, std::int64_t channels = 2,
                                              std::int64_t rate = 48000) {
  core::CapturedAudioSamples samples;
  const auto bytes = frames * std::max<std::int64_t>(channels, 1) * 4;
  samples.data = core::makeSharedBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(bytes)));
  samples.sampleRate = rate;
  samples.channelCount = channels;
  samples.timestamp = timestamp;
  return samples;
}

class ExternalAudioFrameQueueTest : public ::testing::Test {
 protected:
  std::vector<MediaTime> queuedPts() const {
    std::vector<MediaTime> pts;
    for (const auto& block : queue.blocks()) pts.push_back(block.pts);
    return pts;
  }
  MediaTime at(std::int64_t milliseconds) const { return t0 + externalAudioMs(milliseconds); }

  platform::ManualClocks clocks;
  std::shared_ptr<MediaPlaybackClock> clock = std::make_shared<MediaPlaybackClock>(0.2, clocks);
  ExternalAudioFrameQueue queue{clock, 0};
  MediaTime t0 = hostNow(clocks);
};

TEST_F(ExternalAudioFrameQueueTest, MalformedBlocksAreIgnored) {
  struct Case {
    const char* name;
    core::CapturedAudioSamples samples;
  };
  auto noFrames = externalAudioBlock(externalAudioMs(0));
  noFrames.data = core::makeSharedBytes(std::vector<std::uint8_t>(7));  // 7 bytes, 2 channels: no whole frame
  auto noData = externalAudioBlock(externalAudioMs(0));
  noData.data = nullptr;
  const Case cases[] = {
      {"timestamp not numeric", externalAudioBlock(MediaTime::invalid())},
      {"timestamp infinite", externalAudioBlock(MediaTime::positiveInfinity())},
      {"no channels", externalAudioBlock(externalAudioMs(0), 480, 0)},
      {"negative channels", externalAudioBlock(externalAudioMs(0), 480, -2)},
      {"rate 0", externalAudioBlock(externalAudioMs(0), 480, 2, 0)},
      {"rate above 2^31 - 1", externalAudioBlock(externalAudioMs(0), 480, 2, std::int64_t{1} << 31)},
      {"less than a frame", noFrames},
      {"no data", noData},
  };
  for (const auto& c : cases) {
    queue.enqueue(c.samples, t0, std::nullopt);
    EXPECT_TRUE(queue.blocks().empty()) << c.name;
    EXPECT_FALSE(clock->anchor()) << c.name;
  }
  // The largest rate is accepted: 480 frames of 1/2,147,483,647 s.
  queue.enqueue(externalAudioBlock(externalAudioMs(0), 480, 2, std::numeric_limits<std::int32_t>::max()), t0,
                std::nullopt);
  EXPECT_EQ(queue.blocks().size(), 1u);
}

TEST_F(ExternalAudioFrameQueueTest, BlocksSharingATimestampAreLaidEndToEnd) {
  queue.enqueue(externalAudioBlock(externalAudioMs(1000)), t0, std::nullopt);  // 10 ms
  queue.enqueue(externalAudioBlock(externalAudioMs(1000)), t0, std::nullopt);
  queue.enqueue(externalAudioBlock(externalAudioMs(1000), 240), t0, std::nullopt);
  // A new timestamp starts where it says, even over the previous span.
  queue.enqueue(externalAudioBlock(externalAudioMs(1015)), t0, std::nullopt);
  queue.enqueue(externalAudioBlock(externalAudioMs(1015)), t0, std::nullopt);
  EXPECT_EQ(queuedPts(), (std::vector{externalAudioMs(1000), externalAudioMs(1010), externalAudioMs(1015),
                                      externalAudioMs(1020), externalAudioMs(1025)}));
}

TEST_F(ExternalAudioFrameQueueTest, AtMost512BlocksWait) {
  for (std::int64_t i = 0; i < 513; ++i) queue.enqueue(externalAudioBlock(externalAudioMs(10 * i)), t0, std::nullopt);
  ASSERT_EQ(queue.blocks().size(), 512u);
  EXPECT_EQ(queue.blocks().front().pts, externalAudioMs(10));
  EXPECT_EQ(queue.blocks().back().pts, externalAudioMs(5120));
}

TEST_F(ExternalAudioFrameQueueTest, AudioBeforeVideoAnchorsTheClockThenVideoGoverns) {
  queue.enqueue(externalAudioBlock(externalAudioMs(5000)), t0, std::nullopt);
  ASSERT_TRUE(clock->anchor());
  EXPECT_EQ(clock->anchor()->mediaTime, externalAudioMs(5000));
  EXPECT_EQ(clock->anchor()->hostTime, at(200));
  EXPECT_EQ(queue.hostTime(externalAudioMs(5000), std::nullopt), at(200));
  EXPECT_EQ(queue.timeUntilNextBlock(t0, std::nullopt), 0.2);

  // A video anchor 0.1 s later than the clock's mapping moves the block.
  const ExternalAudioFrameQueue::Anchor video{externalAudioMs(5000), at(300)};
  EXPECT_EQ(queue.hostTime(externalAudioMs(5010), video), at(310));
  EXPECT_FALSE(queue.nextDue(at(250), video));
  const auto block = queue.nextDue(at(300), video);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->pts, externalAudioMs(5000));

  // Without any anchor the blocks wait and no time is given.
  platform::ManualClocks otherClocks;
  ExternalAudioFrameQueue unanchored(std::make_shared<MediaPlaybackClock>(0.2, otherClocks), 0);
  EXPECT_FALSE(unanchored.hostTime(externalAudioMs(0), std::nullopt));
  EXPECT_FALSE(unanchored.timeUntilNextBlock(t0, std::nullopt));
}

TEST_F(ExternalAudioFrameQueueTest, TimeUntilTheNextBlockIsCappedAtOneSecond) {
  clock->reanchor(externalAudioMs(0), at(5000));
  queue.enqueue(externalAudioBlock(externalAudioMs(0)), t0, std::nullopt);
  EXPECT_EQ(queue.timeUntilNextBlock(t0, std::nullopt), 1.0);
  EXPECT_EQ(queue.timeUntilNextBlock(at(4500), std::nullopt), 0.5);
  EXPECT_EQ(queue.timeUntilNextBlock(at(6000), std::nullopt), 0.0);
  EXPECT_FALSE(ExternalAudioFrameQueue(clock, 0).timeUntilNextBlock(t0, std::nullopt));
}

TEST_F(ExternalAudioFrameQueueTest, DueBlocksMoreThan50MsLateAreDroppedOnTheWay) {
  clock->reanchor(externalAudioMs(0), t0);
  for (std::int64_t pts = 0; pts <= 40; pts += 10)
    queue.enqueue(externalAudioBlock(externalAudioMs(pts)), t0, std::nullopt);
  // At 70 ms: blocks at 0 and 10 ms are more than 50 ms late, 20 ms is
  // exactly 50 ms late and still goes out; one block per call.
  auto block = queue.nextDue(at(70), std::nullopt);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->pts, externalAudioMs(20));
  block = queue.nextDue(at(70), std::nullopt);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->pts, externalAudioMs(30));
  EXPECT_EQ(queuedPts(), std::vector{externalAudioMs(40)});
  EXPECT_FALSE(queue.nextDue(at(39), std::nullopt));
}

TEST_F(ExternalAudioFrameQueueTest, DelayIsClampedAndShiftsHostTimeAndPts) {
  struct Case {
    double atCreation;
    std::optional<double> set;
    MediaTime delay;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {250, std::nullopt, {250'000, 1'000'000}},
      {-10, std::nullopt, {0, 1'000'000}},
      {900, std::nullopt, {500'000, 1'000'000}},
      {nan, std::nullopt, {0, 1'000'000}},
      {inf, std::nullopt, {0, 1'000'000}},
      {100, nan, {100'000, 1'000'000}},  // a non-finite change leaves the delay
      {100, -inf, {100'000, 1'000'000}},
      {100, 12.5, {12'500, 1'000'000}},
      {100, 700, {500'000, 1'000'000}},
  };
  for (const auto& c : cases) {
    ExternalAudioFrameQueue delayed(clock, c.atCreation);
    if (c.set) delayed.setDelay(*c.set);
    EXPECT_EQ(delayed.delay(), c.delay) << c.atCreation;
    EXPECT_EQ(delayed.delay().timescale, 1'000'000);
  }

  ExternalAudioFrameQueue delayed(clock, 250);
  clock->reanchor(externalAudioMs(0), t0);
  delayed.enqueue(externalAudioBlock(externalAudioMs(100)), t0, std::nullopt);
  EXPECT_EQ(delayed.hostTime(externalAudioMs(100), std::nullopt), at(350));
  EXPECT_FALSE(delayed.nextDue(at(349), std::nullopt));
  const auto block = delayed.nextDue(at(350), std::nullopt);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->pts, externalAudioMs(350));
}

}  // namespace
}  // namespace qel::media
