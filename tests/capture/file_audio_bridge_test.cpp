// A playing file's sound offered as an audio source: the blocks its consumer
// receives, the bounded wait, the newest 256 kept, and registrations that
// belong to one start of one bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/file/file_audio_bridge.hpp"
#include "capture/file/file_playback_source.hpp"
#include "file_audio_feed.hpp"

namespace qel::capture {
namespace file_audio_bridge_test {

using file_audio_feed::countingBuffer;
using file_audio_feed::floatsOf;
using file_audio_feed::ScriptedAudioOutput;
using file_audio_feed::seconds;
using platform::MediaTime;

using Clock = std::chrono::steady_clock;

// Checks how a file's sound reaches a pulling consumer. A bridge's start() registers a callback on
// the shared playback source, and draining the source pushes released buffers through that
// callback into the bridge, where nextSamples() takes them out oldest first. Tests either publish
// a scripted output and drain it, or call the registered callback directly with made-up samples.
// Start must come before the drain, since sound reaches only the callback registered at that
// moment.
FileAudioSample sampleAt(int index) {
  return {countingBuffer(MediaTime(index * 480, 48000), 480), MediaTime(index * 480, 48000), 2, 48000};
}

// The time nextSamples() took, and what it returned.
struct TimedNext {
  std::optional<core::CapturedAudioSamples> block;
  Clock::duration took;
};

// The second clock reading comes after nextSamples() has returned, so the duration covers the
// whole wait inside it.
TimedNext timedNext(FileAudioBridge& bridge) {
  const auto begin = Clock::now();
  auto block = bridge.nextSamples();
  return {std::move(block), Clock::now() - begin};
}

class FileAudioBridgeTest : public ::testing::Test {
 protected:
  void play(std::vector<FileAudioBuffer> buffers) {
    FilePlaybackSourceTesting::publishAudioOutput(*source_, std::make_shared<ScriptedAudioOutput>(std::move(buffers)));
  }
  // Reads the generation at the moment of the call, so the drain belongs to the current run; one
  // carrying an older generation would release nothing.
  void drain(double upTo) { source_->drainAudio(seconds(upTo), source_->readerGeneration()); }

  std::shared_ptr<FilePlaybackSource> source_ = std::make_shared<FilePlaybackSource>("file");
};

TEST_F(FileAudioBridgeTest, HandsTheConsumerEachReleasedBufferAsAFloatBlockInTheFilesFormat) {
  FileAudioBridge bridge(source_);
  EXPECT_EQ(bridge.name(), "File Audio");
  EXPECT_EQ(bridge.sampleRate(), 48000);
  EXPECT_EQ(bridge.channelCount(), 2);
  ASSERT_TRUE(bridge.start().has_value());

  // 441 frames at 44100 Hz last 10 ms, so the buffer ends at 0.26 s and the drain to 1 s releases
  // it whole. Rate and channel count both differ from the defaults, which shows that the bridge
  // takes them from the block.
  const auto mono = countingBuffer(seconds(0.25), 441, 44100, 1, 7);
  play({mono});
  drain(1);

  const auto block = bridge.nextSamples();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->sampleRate, 44100);
  EXPECT_EQ(block->channelCount, 1);
  EXPECT_EQ(block->timestamp, seconds(0.25));
  EXPECT_EQ(block->format, core::AudioSampleFormat::float32);
  EXPECT_EQ(block->formatDescription, mono.formatDescription());
  EXPECT_EQ(floatsOf(core::bytesOf(block->data)), floatsOf(mono.samples()));
  EXPECT_EQ(bridge.sampleRate(), 44100);
  EXPECT_EQ(bridge.channelCount(), 1);

  // A new start goes back to the defaults until the next block.
  bridge.stop();
  ASSERT_TRUE(bridge.start().has_value());
  EXPECT_EQ(bridge.sampleRate(), 48000);
  EXPECT_EQ(bridge.channelCount(), 2);
}

TEST_F(FileAudioBridgeTest, WaitsAboutATenthOfASecondWhileRunningAndNotAtAllWhenStopped) {
  FileAudioBridge bridge(source_);
  const auto stopped = timedNext(bridge);
  EXPECT_FALSE(stopped.block.has_value());
  // Half the running wait: a stopped bridge that still waited its tenth of a second would exceed
  // this.
  EXPECT_LT(stopped.took, std::chrono::milliseconds(50));

  // A run without sound: the consumer waits once and gets nothing.
  ASSERT_TRUE(bridge.start().has_value());
  FilePlaybackSourceTesting::publishAudioOutput(*source_, nullptr);
  drain(1);
  const auto running = timedNext(bridge);
  EXPECT_FALSE(running.block.has_value());
  // The bound sits a little under 100 ms to leave room for timer granularity. There is no upper
  // bound, because a busy machine may wake the consumer late.
  EXPECT_GE(running.took, std::chrono::milliseconds(90));
  EXPECT_EQ(bridge.sampleRate(), 48000);
  EXPECT_EQ(bridge.channelCount(), 2);
}

TEST_F(FileAudioBridgeTest, KeepsTheNewest256Blocks) {
  FileAudioBridge bridge(source_);
  ASSERT_TRUE(bridge.start().has_value());
  // Calling the registration directly bypasses the pacer and its limit of 128 buffers per drain,
  // so one loop can overfill the queue.
  const auto deliver = source_->audioCallback();
  ASSERT_TRUE(deliver);
  for (int i = 0; i < 300; ++i) deliver(sampleAt(i));

  std::vector<MediaTime> times;
  while (auto block = bridge.nextSamples()) times.push_back(block->timestamp);
  ASSERT_EQ(times.size(), 256U);
  // 300 delivered less 256 kept leaves 44 dropped from the old end, indices 0 to 43, so the first
  // block read is index 44.
  EXPECT_EQ(times.front(), MediaTime(44 * 480, 48000));
  EXPECT_EQ(times.back(), MediaTime(299 * 480, 48000));
}

TEST_F(FileAudioBridgeTest, AStoppedBridgeDropsBlocksInFlightAndItsWaitingBlocks) {
  FileAudioBridge bridge(source_);
  ASSERT_TRUE(bridge.start().has_value());
  // This copy outlives stop(), standing in for a delivery already under way on the reader's side
  // when the bridge stops.
  const auto oldRegistration = source_->audioCallback();
  oldRegistration(sampleAt(0));

  bridge.stop();
  EXPECT_FALSE(source_->audioCallback());
  oldRegistration(sampleAt(1));
  const auto afterStop = timedNext(bridge);
  EXPECT_FALSE(afterStop.block.has_value());
  EXPECT_LT(afterStop.took, std::chrono::milliseconds(50));

  // Restarted, it still drops what arrives under the earlier start's
  // registration.
  ASSERT_TRUE(bridge.start().has_value());
  // The bridge is running again here, so being stopped cannot be the reason for the drop: the
  // callback has to know which start it came from. Of samples 2 and 3, only 3 may come out.
  oldRegistration(sampleAt(2));
  source_->audioCallback()(sampleAt(3));
  const auto block = bridge.nextSamples();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->timestamp, MediaTime(3 * 480, 48000));
}

TEST_F(FileAudioBridgeTest, TheBridgeStartedLastReceivesTheSoundAndKeepsItsRegistrationWhenTheFirstStops) {
  FileAudioBridge first(source_);
  FileAudioBridge second(source_);
  ASSERT_TRUE(first.start().has_value());
  ASSERT_TRUE(second.start().has_value());
  std::vector<FileAudioBuffer> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(countingBuffer(MediaTime(i * 480, 48000), 480));
  play(buffers);

  // Buffers last 10 ms each, so this releases indices 0 and 1 and the drain to 0.04 s releases 2
  // and 3. Stopping the first bridge in between must not clear the callback that the second one
  // has since installed.
  drain(0.02);
  first.stop();
  drain(0.04);
  EXPECT_FALSE(first.nextSamples().has_value());
  std::vector<MediaTime> times;
  for (int i = 0; i < 4; ++i) {
    auto block = second.nextSamples();
    ASSERT_TRUE(block.has_value());
    times.push_back(block->timestamp);
  }
  EXPECT_EQ(times, (std::vector<MediaTime>{MediaTime(0, 48000), MediaTime(480, 48000), MediaTime(960, 48000),
                                           MediaTime(1440, 48000)}));

  // A bridge that goes away takes its registration with it; the file source
  // plays on without a receiver.
  {
    FileAudioBridge third(source_);
    ASSERT_TRUE(third.start().has_value());
  }
  // The second bridge is still started, yet the callback is empty: the third replaced its
  // registration, and going away does not hand it back.
  EXPECT_FALSE(source_->audioCallback());
}

}  // namespace file_audio_bridge_test
}  // namespace qel::capture
