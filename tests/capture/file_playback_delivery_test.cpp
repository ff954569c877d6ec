// How the file playback source hands out pictures on scripted files: its
// pacing outside streaming mode, samples without a duration, the hold of a
// video track shorter than its file, hold frames while paused in streaming
// mode, and the broadcast timeline across seeks and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "scripted_file_media.hpp"

namespace qel::capture {
namespace file_playback_delivery_test {

using namespace scripted_file_media;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class FileDelivery : public ::testing::Test {
 protected:
  void open(Script script, bool streaming) {
    media = Media::make(std::move(script));
    source = std::make_unique<FilePlaybackSource>("File", media->backend());
    source->setStreamingMode(streaming);
    ASSERT_TRUE(load(*source, "/clips/take.mov").has_value());
    ASSERT_TRUE(source->start().has_value());
  }

  std::shared_ptr<Media> media;
  std::unique_ptr<FilePlaybackSource> source;
};

TEST_F(FileDelivery, PacesItselfAtTheFrameDurationOutsideStreamingMode) {
  Script script = lasting(10);
  script.frameRate = 50;
  const auto started = Clock::now();
  const double startedAt =
      std::chrono::duration<double>(platform::MonotonicClock::now().time_since_epoch()).count();
  open(script, false);
  for (int frame = 0; frame < 4; ++frame) ASSERT_TRUE(source->captureFrame());
  // The first read waits one frame after the run began, the others one
  // frame after the one before. The pace is kept where the source waits,
  // a moment before its read: a loaded machine may delay one read more
  // than the next, so two reads may be nearer than a frame, never the
  // k-th read earlier than k frames after the start.
  EXPECT_GE(secondsSince(started), 4 * 0.02);
  const auto reads = media->readTimes();
  ASSERT_EQ(reads.size(), 4u);
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_GE(reads[i] - startedAt, (i + 1) * 0.02 - 0.0005) << i;

  // The wait holds no lock: a pause from another thread goes through at
  // once and the waiting call gives nothing.
  Script slow = lasting(10);
  slow.frameRate = 2;
  open(slow, false);
  auto waiting = std::async(std::launch::async, [&] { return source->captureFrame(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto pausing = Clock::now();
  source->pause();
  EXPECT_LT(secondsSince(pausing), 0.2);
  EXPECT_FALSE(waiting.get().has_value());
}

TEST_F(FileDelivery, ASampleWithoutADurationLastsOneFrame) {
  Script script = lasting(10);
  script.samplesWithoutDuration = true;
  open(script, true);
  ASSERT_TRUE(source->captureFrame());
  source->pause();
  EXPECT_EQ(source->currentTime(), at(0.04));
}

TEST_F(FileDelivery, AShortVideoTrackHoldsItsLastPictureUpToTheDuration) {
  Script script = lasting(0.2);
  script.videoEnd = at(0.12);
  open(script, true);
  std::vector<double> stamps;
  while (const auto frame = source->captureFrame()) {
    EXPECT_EQ(frame->pixelBuffer, media->picture);
    stamps.push_back(frame->timestamp.seconds());
  }
  ASSERT_EQ(stamps.size(), 5u);
  for (std::size_t i = 0; i < stamps.size(); ++i) EXPECT_NEAR(stamps[i], 0.04 * static_cast<double>(i), 1e-9);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  EXPECT_EQ(source->currentTime(), at(0.2));
}

TEST_F(FileDelivery, PausedInStreamingModeRepeatsTheLastPictureOneFrameApart) {
  open(lasting(10), true);
  core::CapturedVideoFrame last;
  for (int frame = 0; frame < 3; ++frame) {
    auto captured = source->captureFrame();
    ASSERT_TRUE(captured);
    last = *captured;
  }
  source->pause();

  std::vector<core::CapturedVideoFrame> holds;
  std::vector<Clock::time_point> returned;
  const auto firstCall = Clock::now();
  for (int frame = 0; frame < 4; ++frame) {
    auto captured = source->captureFrame();
    ASSERT_TRUE(captured);
    holds.push_back(*captured);
    returned.push_back(Clock::now());
  }
  EXPECT_EQ(holds.front().pixelBuffer, last.pixelBuffer);
  EXPECT_GE(holds.front().timestamp, at(0.12));
  for (std::size_t i = 0; i < holds.size(); ++i) EXPECT_EQ(holds[i].frameNumber, i + 1);
  for (std::size_t i = 1; i < holds.size(); ++i) {
    // A late caller skips timestamps, so each step is a whole number of
    // frames; no frame comes before its time, counted on the host clock
    // from the first hold frame's call.
    const double step = (holds[i].timestamp - holds[i - 1].timestamp).seconds() / 0.04;
    EXPECT_GE(step, 1.0 - 1e-6) << i;
    EXPECT_NEAR(step, std::round(step), 1e-6) << i;
    EXPECT_GE(std::chrono::duration<double>(returned[i] - firstCall).count(),
              (holds[i].timestamp - holds[0].timestamp).seconds() - 0.001)
        << i;
  }

  // Without streaming mode a paused source gives nothing, at once.
  source->setStreamingMode(false);
  EXPECT_FALSE(source->captureFrame().has_value());
}

TEST_F(FileDelivery, SeeksAndRestartsContinueTheBroadcastTimeline) {
  open(lasting(100), true);
  ASSERT_TRUE(source->seek(at(60)).has_value());
  ASSERT_TRUE(source->captureFrame());
  const auto before = source->captureFrame();
  ASSERT_TRUE(before);
  EXPECT_EQ(source->currentTime(), at(60.04));

  // Back to 5 s: the new run's first picture follows the last frame on air.
  auto sought = Clock::now();
  ASSERT_TRUE(source->seek(at(5)).has_value());
  const auto after = source->captureFrame();
  ASSERT_TRUE(after);
  EXPECT_EQ(source->currentTime(), at(5));
  EXPECT_GE(after->timestamp, before->timestamp + at(0.04));
  EXPECT_LE(after->timestamp, before->timestamp + at(0.04 + secondsSince(sought) + 0.001));

  // A stop leaves nothing on air, and the next start goes on from there.
  source->stop();
  EXPECT_FALSE(source->captureFrame().has_value());
  sought = Clock::now();
  ASSERT_TRUE(source->start().has_value());
  const auto restarted = source->captureFrame();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(source->currentTime(), MediaTime::zero());
  EXPECT_GE(restarted->timestamp, after->timestamp + at(0.04));
  EXPECT_LE(restarted->timestamp, after->timestamp + at(0.04 + secondsSince(sought) + 0.5));
}

}  // namespace file_playback_delivery_test
}  // namespace qel::capture
