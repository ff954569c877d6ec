// The file playback source's transport controls on scripted files and
// readers: the states and their callbacks, seeks, the reader's failures,
// the end of the file with and without looping, and runs of very long
// files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_file_media.hpp"

namespace qel::capture {
namespace file_playback_transport_test {

using namespace scripted_file_media;

class FileTransport : public ::testing::Test {
 protected:
  // A loaded source over `script`, in streaming mode so that reads do not
  // wait for the frame rate (their pacing is a case of its own).
  void open(Script script = {}) {
    media = Media::make(std::move(script));
    source = std::make_unique<FilePlaybackSource>("File", media->backend());
    source->setStreamingMode(true);
    ASSERT_TRUE(load(*source, "/clips/take.mov").has_value());
    observed.attach(*source);
  }

  // Reads until a call returns none (the end of the file), at most `limit`.
  int readToEnd(int limit = 1000) {
    int frames = 0;
    while (frames < limit && source->captureFrame()) ++frames;
    return frames;
  }

  std::string startError() {
    const auto started = source->start();
    return started ? std::string() : started.error().message;
  }

  std::shared_ptr<Media> media;
  std::unique_ptr<FilePlaybackSource> source;
  Observations observed;
};

TEST_F(FileTransport, StartNeedsALoadedFileEvenAfterAFailedLoad) {
  media = Media::make({});
  source = std::make_unique<FilePlaybackSource>("File", media->backend());
  EXPECT_EQ(startError(), "No file loaded");
  EXPECT_EQ(source->playbackState(), FilePlaybackState::idle);

  ASSERT_TRUE(load(*source, "/clips/first.mov").has_value());
  media->update([](Script& script) { script.probeFails = true; });
  ASSERT_FALSE(load(*source, "/clips/broken.mov").has_value());
  // The first file's tracks went with the failed load.
  EXPECT_EQ(startError(), "No file loaded");
  EXPECT_EQ(source->playbackState(), FilePlaybackState::loading);
  EXPECT_FALSE(source->sourceInfo().has_value());
  EXPECT_EQ(media->readers(), 0);
}

TEST_F(FileTransport, TransportControlsFollowTheStateTable) {
  open(lasting(0.2));
  ASSERT_EQ(startError(), "");
  EXPECT_EQ(observed.take(), (std::vector<std::string>{"state:playing"}));
  ASSERT_TRUE(source->captureFrame());
  ASSERT_TRUE(source->captureFrame());
  observed.take();

  // Pausing keeps the end of the last picture; pausing again does nothing.
  source->pause();
  EXPECT_EQ(observed.take(), (std::vector<std::string>{"state:paused", "time:0.08"}));
  source->pause();
  EXPECT_TRUE(observed.take().empty());
  EXPECT_FALSE(source->isPlaying());

  // Resuming reads on from there.
  ASSERT_EQ(startError(), "");
  EXPECT_EQ(media->startTimes().back(), at(0.08));
  const auto resumed = source->captureFrame();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->frameNumber, 1u);
  EXPECT_EQ(source->currentTime(), at(0.08));
  observed.take();

  // The end of the file, not looping: finished at the duration.
  readToEnd();
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  EXPECT_EQ(source->currentTime(), at(0.2));
  auto events = observed.take();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"time:0.2", "state:finished"}));

  // A finished file starts again from zero.
  ASSERT_EQ(startError(), "");
  EXPECT_EQ(media->startTimes().back(), MediaTime::zero());
  ASSERT_TRUE(source->captureFrame());
  observed.take();

  // Stopping a loaded file leaves it paused at zero.
  source->stop();
  EXPECT_EQ(observed.take(), (std::vector<std::string>{"state:paused", "time:0"}));
  EXPECT_EQ(source->playbackState(), FilePlaybackState::paused);
  EXPECT_FALSE(source->captureFrame().has_value());
}

TEST_F(FileTransport, SeeksClampIntoTheFile) {
  struct Case {
    std::string name;
    std::function<std::expected<void, FileLoadError>(FilePlaybackSource&)> seek;
    double expected;
  };
  const std::vector<Case> cases{
      {"inside", [](FilePlaybackSource& s) { return s.seek(at(4)); }, 4},
      {"beyond the end", [](FilePlaybackSource& s) { return s.seek(at(12)); }, 10},
      {"negative", [](FilePlaybackSource& s) { return s.seek(at(-1)); }, 0},
      {"half", [](FilePlaybackSource& s) { return s.seek(0.5); }, 5},
      {"fraction 1.5", [](FilePlaybackSource& s) { return s.seek(1.5); }, 10},
      {"fraction -0.2", [](FilePlaybackSource& s) { return s.seek(-0.2); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(lasting(10));
    ASSERT_TRUE(c.seek(*source).has_value());
    // Paused: only the position changes.
    EXPECT_EQ(observed.take(), (std::vector<std::string>{"time:" + Observations::fmtSeconds(at(c.expected))}));
    EXPECT_EQ(source->currentTime(), at(c.expected));
    EXPECT_EQ(source->playbackState(), FilePlaybackState::paused);
    EXPECT_EQ(media->readers(), 0);
  }

  // Playing: the position is told before the new run starts there, and the
  // source counts as playing all along.
  open(lasting(10));
  ASSERT_EQ(startError(), "");
  observed.take();
  bool playingDuringPreparation = false;
  source->setBeforeReaderPublicationForTesting([&] { playingDuringPreparation = source->isPlaying(); });
  ASSERT_TRUE(source->seek(at(3)).has_value());
  EXPECT_TRUE(playingDuringPreparation);
  EXPECT_EQ(observed.take(), (std::vector<std::string>{"time:3", "state:playing"}));
  EXPECT_EQ(media->startTimes().back(), at(3));
  const auto frame = source->captureFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(source->currentTime(), at(3));
}

TEST_F(FileTransport, APauseDuringASeeksPreparationCancelsTheSeek) {
  open(lasting(10));
  ASSERT_EQ(startError(), "");
  source->setBeforeReaderPublicationForTesting([&] { source->pause(); });
  const auto sought = source->seek(at(6));
  ASSERT_FALSE(sought.has_value());
  EXPECT_EQ(description(sought.error()), "File startup was replaced by a stop or seek.");
  EXPECT_EQ(source->playbackState(), FilePlaybackState::paused);
  EXPECT_EQ(source->currentTime(), at(6));
  EXPECT_FALSE(source->isPlaying());
  EXPECT_FALSE(source->captureFrame().has_value());
}

TEST_F(FileTransport, AReaderThatCannotStartLeavesTheStateUnchanged) {
  struct Case {
    std::function<void(Script&)> fault;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](Script& s) {
         s.makeReaderError = MediaFileError{-2, "No such file or directory"};
       },
       "No such file or directory"},
      {[](Script& s) { s.addVideoOutputFails = true; }, "Cannot add video output to reader"},
      {[](Script& s) { s.startFails = std::optional<std::string>("Invalid data found"); },
       "Cannot start reading: Invalid data found"},
      {[](Script& s) { s.startFails = std::optional<std::string>(); }, "Cannot start reading: Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    open();
    media->update(c.fault);
    EXPECT_EQ(startError(), c.error);
    EXPECT_EQ(source->playbackState(), FilePlaybackState::paused);
    EXPECT_TRUE(observed.take().empty());
  }

  // A seek that interrupted playback and whose run fails stays paused at
  // its target, still counting as playing, and the next seek tries again.
  open();
  ASSERT_EQ(startError(), "");
  media->update([](Script& s) { s.addVideoOutputFails = true; });
  ASSERT_FALSE(source->seek(at(2)).has_value());
  EXPECT_EQ(source->playbackState(), FilePlaybackState::paused);
  EXPECT_TRUE(source->isPlaying());
  ASSERT_TRUE(source->seek(at(3)).has_value());
  EXPECT_EQ(source->playbackState(), FilePlaybackState::playing);
}

TEST_F(FileTransport, LoopingRestartsUntilARunFailsBeforeItsFirstPicture) {
  open(lasting(0.12));
  source->setLooping(true);
  ASSERT_EQ(startError(), "");
  EXPECT_EQ(readToEnd(), 3);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::playing);
  EXPECT_EQ(media->startTimes().size(), 2u);
  EXPECT_EQ(source->currentTime(), MediaTime::zero());

  // The loop's own run fails before any picture: no endless restarts.
  media->update([](Script& s) { s.failsBeforeAnyPicture = true; });
  EXPECT_EQ(readToEnd(), 3);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::playing);
  EXPECT_EQ(readToEnd(), 0);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  EXPECT_EQ(source->currentTime(), at(0.12));
  EXPECT_EQ(media->startTimes().size(), 3u);
}

TEST_F(FileTransport, EachStreamingLoopAddsTheDurationToTheTimeline) {
  open(lasting(0.12));
  source->setLooping(true);
  ASSERT_EQ(startError(), "");
  std::vector<MediaTime> stamps;
  for (int frame = 0; frame < 12; ++frame) {
    auto captured = source->captureFrame();
    if (!captured) captured = source->captureFrame();  // the call that makes the loop's transition
    ASSERT_TRUE(captured);
    stamps.push_back(captured->timestamp);
  }
  EXPECT_EQ(source->broadcastTimeOffset(), at(0.36));
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i] - stamps[i - 1], at(0.04)) << i;
  }
}

TEST_F(FileTransport, ASeekBeyondADayReadsToTheEndOfTheFile) {
  const MediaTime day = at(86400);
  open(lasting(90000));
  ASSERT_EQ(startError(), "");
  ASSERT_TRUE(source->seek(at(89999.9)).has_value());
  EXPECT_EQ(media->startTimes().back(), at(89999.9));
  const auto first = source->captureFrame();
  ASSERT_TRUE(first);
  EXPECT_GT(source->currentTime(), day);
  EXPECT_EQ(readToEnd(), 2);
  EXPECT_EQ(source->playbackState(), FilePlaybackState::finished);
  EXPECT_EQ(source->currentTime(), at(90000));
}

}  // namespace file_playback_transport_test
}  // namespace qel::capture
