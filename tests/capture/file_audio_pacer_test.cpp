// A playing file's sound released in step with its pictures: the buffer
// that straddles a picture's end split at the exact sample, at most 128
// buffers per picture, and nothing for a run that has been replaced.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/file/file_audio_pacer.hpp"
#include "capture/file/file_playback_source.hpp"
#include "file_audio_feed.hpp"

namespace qel::capture {
namespace file_audio_pacer_test {

using file_audio_feed::countingBuffer;
using file_audio_feed::floatsOf;
using file_audio_feed::ScriptedAudioOutput;
using file_audio_feed::seconds;
using platform::MediaTime;

TEST(FileAudioPacer, SplitsTheBufferThatStraddlesTheLimitAtTheExactSample) {
  struct Case {
    std::string name;
    double startBeforeLimit;  // seconds
    std::int64_t releasedNow;
  };
  const std::vector<Case> cases{
      {"10 ms before", 0.010, 480}, {"0.5 ms before", 0.0005, 24}, {"0.01 ms before: not a whole frame", 0.00001, 0},
      {"at the limit", 0, 0},       {"after the limit", -0.5, 0},  {"wholly before", 1.0, 1024},
  };
  const MediaTime limit = seconds(5);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The buffer's own time sits on its rate's timescale, as a decoder
    // stamps it; the limit on nanoseconds, as a picture's end is.
    const MediaTime start = MediaTime::fromSeconds(5 - item.startBeforeLimit, 48000);
    ScriptedAudioOutput output({countingBuffer(start, 1024)});
    FileAudioPacer pacer;

    const auto now = pacer.take(limit, 128, output);
    std::int64_t released = 0;
    for (const auto& buffer : now) released += buffer.frameCount();
    EXPECT_EQ(released, item.releasedNow);

    // The rest follows whole with a later limit, starting at the frame where
    // the first part stopped, with nothing lost or repeated.
    const auto later = pacer.take(seconds(60), 128, output);
    std::vector<float> all;
    for (const auto* part : {&now, &later}) {
      for (const auto& buffer : *part) {
        const auto values = floatsOf(buffer.samples());
        all.insert(all.end(), values.begin(), values.end());
      }
    }
    ASSERT_EQ(all.size(), 2048U);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i));
    if (item.releasedNow > 0 && item.releasedNow < 1024) {
      ASSERT_EQ(later.size(), 1U);
      EXPECT_EQ(later.front().presentationTime(), start + MediaTime(item.releasedNow, 48000));
      EXPECT_EQ(later.front().frameCount(), 1024 - item.releasedNow);
    }
  }
}

TEST(FileAudioPacer, ABufferEndingAtAPicturesEndIsReleasedWhole) {
  // Five pictures at 30000/1001 end at 0.1668333… s, sample 8008 at 48 kHz
  // exactly; in whole nanoseconds the end reads 1/3 ns short of it. The
  // buffer must still go out whole with that picture: held back, its last
  // sample would wait for a next picture, and at a file's end for ever.
  ScriptedAudioOutput output({countingBuffer(MediaTime(0, 48000), 8008)});
  FileAudioPacer pacer;
  const auto released = pacer.take(MediaTime(166'833'333, 1'000'000'000), 128, output);
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(released.front().frameCount(), 8008);
}

TEST(FileAudioPacer, ReadsAtMostTheGivenCountAndKeepsTheRestInTheOutput) {
  std::vector<FileAudioBuffer> buffers;
  for (int i = 0; i < 200; ++i) buffers.push_back(countingBuffer(MediaTime(i * 480, 48000), 480));
  ScriptedAudioOutput output(buffers);
  FileAudioPacer pacer;

  EXPECT_EQ(pacer.take(seconds(100), 128, output).size(), 128U);
  EXPECT_EQ(output.left(), 72U);
  const auto rest = pacer.take(seconds(100), 128, output);
  ASSERT_EQ(rest.size(), 72U);
  EXPECT_EQ(rest.front().presentationTime(), MediaTime(128 * 480, 48000));
}

TEST(FileAudioPacer, DropsBuffersItCannotPaceAndReadsNothingForANonNumericLimit) {
  auto noFormat = FileAudioBuffer(seconds(0), core::makeSharedBytes(std::vector<std::uint8_t>(64)), std::nullopt);
  auto noTime = countingBuffer(MediaTime::invalid(), 16);
  auto noFrames = countingBuffer(seconds(0), 0);
  auto noRate = countingBuffer(seconds(0), 16, 0);
  auto good = countingBuffer(seconds(0.5), 16);
  ScriptedAudioOutput output({noFormat, noTime, noFrames, noRate, good});
  FileAudioPacer pacer;

  EXPECT_TRUE(pacer.take(MediaTime::invalid(), 128, output).empty());
  EXPECT_TRUE(pacer.take(MediaTime::positiveInfinity(), 128, output).empty());
  EXPECT_TRUE(pacer.take(seconds(1), 0, output).empty());
  EXPECT_EQ(output.reads(), 0U);

  const auto released = pacer.take(seconds(1), 128, output);
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(released.front().presentationTime(), seconds(0.5));
}

class FileAudioDrain : public ::testing::Test {
 protected:
  struct Received {
    MediaTime timestamp;
    std::int64_t channelCount = 0;
    double sampleRate = 0;
    std::int64_t frames = 0;
    float firstValue = 0;
  };

  FileAudioDrain() {
    source_->setAudioCallback([this](const FileAudioSample& sample) {
      const auto values = floatsOf(sample.sampleBuffer.samples());
      received_.push_back({sample.timestamp, sample.channelCount, sample.sampleRate, sample.sampleBuffer.frameCount(),
                           values.empty() ? -1.0F : values.front()});
      if (onReceive_) onReceive_();
    });
  }

  std::shared_ptr<ScriptedAudioOutput> play(std::vector<FileAudioBuffer> buffers) {
    auto output = std::make_shared<ScriptedAudioOutput>(std::move(buffers));
    FilePlaybackSourceTesting::publishAudioOutput(*source_, output);
    return output;
  }

  std::shared_ptr<FilePlaybackSource> source_ = std::make_shared<FilePlaybackSource>("file");
  std::vector<Received> received_;
  std::function<void()> onReceive_;
};

TEST_F(FileAudioDrain, ReleasesUpToEachPictureEndStampedOnTheFileTimeline) {
  // 1024-frame stereo buffers at 48 kHz, back to back from zero.
  std::vector<FileAudioBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(countingBuffer(MediaTime(i * 1024, 48000), 1024, 48000, 2, i * 2048.0F));
  play(buffers);
  const auto generation = source_->readerGeneration();

  // Pictures of 40 ms: 1920 frames per picture.
  source_->drainAudio(seconds(0.04), generation);
  ASSERT_EQ(received_.size(), 2U);
  EXPECT_EQ(received_[0].frames + received_[1].frames, 1920);
  EXPECT_EQ(received_[1].timestamp, MediaTime(1024, 48000));
  EXPECT_EQ(received_[1].channelCount, 2);
  EXPECT_EQ(received_[1].sampleRate, 48000);

  // The tail of the straddling buffer first, then on to the next end.
  source_->drainAudio(seconds(0.08), generation);
  ASSERT_EQ(received_.size(), 5U);
  EXPECT_EQ(received_[2].timestamp, MediaTime(1920, 48000));
  EXPECT_EQ(received_[2].firstValue, 1920.0F * 2);
  EXPECT_EQ(received_[2].frames + received_[3].frames + received_[4].frames, 1920);
}

TEST_F(FileAudioDrain, AReplacedRunReleasesNothingMore) {
  std::vector<FileAudioBuffer> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(countingBuffer(MediaTime(i * 480, 48000), 480));
  const auto output = play(buffers);
  const auto generation = source_->readerGeneration();

  // A seek on another thread while the buffers go out: the rest is dropped.
  onReceive_ = [&] { FilePlaybackSourceTesting::endRun(*source_); };
  source_->drainAudio(seconds(1), generation);
  EXPECT_EQ(received_.size(), 1U);

  // A drain of the old run after it ended reads nothing.
  const auto readsBefore = output->reads();
  onReceive_ = nullptr;
  source_->drainAudio(seconds(2), generation);
  EXPECT_EQ(received_.size(), 1U);
  EXPECT_EQ(output->reads(), readsBefore);
}

TEST_F(FileAudioDrain, ARebasedRunDropsTheSoundBeforeItsFirstPictureOnceAndStampsTheRestOnTheBroadcastTimeline) {
  // A seek to 5 s in streaming mode; the first picture of the new run is at
  // 5.2 s on the file and 61 s on the broadcast timeline.
  std::vector<FileAudioBuffer> buffers;
  for (int i = 0; i < 30; ++i) buffers.push_back(countingBuffer(MediaTime(240'000 + i * 480, 48000), 480));
  play(buffers);
  const MediaTime offset = seconds(61) - seconds(5.2);
  FilePlaybackSourceTesting::rebase(*source_, seconds(5.2), offset);
  const auto generation = source_->readerGeneration();

  source_->drainAudio(seconds(5.24), generation);
  // File time plus the offset lands on a timescale of its own (no common
  // one of 48 kHz and nanoseconds fits): within a nanosecond.
  ASSERT_EQ(received_.size(), 4U);
  EXPECT_NEAR(received_.front().timestamp.seconds(), 61.0, 1e-9);
  EXPECT_NEAR(received_.back().timestamp.seconds(), 61.03, 1e-9);

  // The floor was used once: the next picture's sound follows on.
  source_->drainAudio(seconds(5.28), generation);
  ASSERT_EQ(received_.size(), 8U);
  EXPECT_NEAR(received_[4].timestamp.seconds(), 61.04, 1e-9);
}

TEST_F(FileAudioDrain, SkipsBuffersWhoseRateNoBlockCanCarryAndRunsWithoutSoundQuietly) {
  // A rate past what a media timescale holds cannot be stamped by the
  // receiver; the next buffer still goes out.
  play({countingBuffer(seconds(0), 16, 3.0e9), countingBuffer(seconds(0.001), 16)});
  source_->drainAudio(seconds(1), source_->readerGeneration());
  ASSERT_EQ(received_.size(), 1U);
  EXPECT_EQ(received_.front().timestamp, seconds(0.001));

  // A run whose reader took no sound.
  FilePlaybackSourceTesting::endRun(*source_);
  FilePlaybackSourceTesting::publishAudioOutput(*source_, nullptr);
  source_->drainAudio(seconds(2), source_->readerGeneration());
  EXPECT_EQ(received_.size(), 1U);
}

}  // namespace file_audio_pacer_test
}  // namespace qel::capture
