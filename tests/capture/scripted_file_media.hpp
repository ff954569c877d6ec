// A file playback backend whose files and readers are scripted: the probe
// describes a file of the test's choosing, and each reader delivers one
// picture per frame from its start time up to where the video ends. The
// knobs make a run fail at each step a real reader can fail at.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/file/file_asset_reader.hpp"
#include "capture/file/file_playback_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::capture::scripted_file_media {

using platform::MediaTime;

inline MediaTime at(double seconds) { return MediaTime::fromSeconds(seconds, 1'000'000); }

struct Script {
  // The file.
  MediaTime duration = at(10);
  double frameRate = 25;
  bool probeFails = false;
  // Where the video track ends; the file's duration when none.
  std::optional<MediaTime> videoEnd;
  // Samples say nothing of how long they last.
  bool samplesWithoutDuration = false;
  // The next reader's failures (each applies to one reader, then clears).
  std::optional<MediaFileError> makeReaderError;
  bool addVideoOutputFails = false;
  std::optional<std::optional<std::string>> startFails;  // with the reason the reader gives
  bool failsBeforeAnyPicture = false;
};

// A file of `seconds`, everything else as the script's defaults.
inline Script lasting(double seconds) {
  Script script;
  script.duration = at(seconds);
  return script;
}

class Media;

class Reader final : public FileAssetReader {
 public:
  Reader(std::shared_ptr<Media> media, Script script) : media_(std::move(media)), script_(std::move(script)) {}

  bool addVideoOutput(platform::FourCharCode) override { return !script_.addVideoOutputFails; }
  bool addAudioOutput() override { return true; }
  void setStartTime(MediaTime start) override { next_ = start; }
  bool startReading() override;
  FileAssetReaderStatus status() const override {
    const std::lock_guard lock(mutex_);
    return status_;
  }
  std::optional<std::string> errorDescription() const override {
    return script_.startFails ? *script_.startFails : std::nullopt;
  }
  std::optional<FileVideoSample> copyNextVideoSample() override;
  std::optional<FileAudioBuffer> copyNextSampleBuffer() override { return std::nullopt; }
  void cancelReading() override {
    const std::lock_guard lock(mutex_);
    status_ = FileAssetReaderStatus::cancelled;
  }

 private:
  std::shared_ptr<Media> media_;
  const Script script_;
  mutable std::mutex mutex_;
  FileAssetReaderStatus status_ = FileAssetReaderStatus::unknown;
  MediaTime next_ = MediaTime::zero();
};

// Shared by the backend and its readers; what the readers did is recorded
// here for the test to read.
class Media : public std::enable_shared_from_this<Media> {
 public:
  static std::shared_ptr<Media> make(Script script) {
    auto media = std::make_shared<Media>();
    media->script = std::move(script);
    return media;
  }

  FileMediaBackend backend() {
    std::weak_ptr<Media> weak = weak_from_this();
    FileMediaBackend made;
    made.probe = [weak](const std::filesystem::path& path) -> std::expected<MediaFileProbe, FileLoadError> {
      const auto media = weak.lock();
      const std::lock_guard lock(media->mutex);
      if (media->script.probeFails) return std::unexpected(MediaFileError{-1094995529, "Invalid data"});
      MediaFileProbe probe;
      probe.tracks = MediaFileTracks{path, 0, 1};
      probe.duration = media->script.duration;
      probe.width = 160;
      probe.height = 90;
      probe.frameRate = media->script.frameRate;
      probe.audioChannels = 2;
      return probe;
    };
    made.makeReader =
        [weak](const MediaFileTracks&) -> std::expected<std::shared_ptr<FileAssetReader>, MediaFileError> {
      const auto media = weak.lock();
      const std::lock_guard lock(media->mutex);
      Script script = media->script;
      media->script.makeReaderError.reset();
      media->script.addVideoOutputFails = false;
      media->script.startFails.reset();
      media->script.failsBeforeAnyPicture = false;
      if (script.makeReaderError) return std::unexpected(*script.makeReaderError);
      ++media->readersMade;
      return std::make_shared<Reader>(media, std::move(script));
    };
    return made;
  }

  void update(const std::function<void(Script&)>& change) {
    const std::lock_guard lock(mutex);
    change(script);
  }
  std::vector<MediaTime> startTimes() const {
    const std::lock_guard lock(mutex);
    return startTimes_;
  }
  std::vector<double> readTimes() const {
    const std::lock_guard lock(mutex);
    return readTimes_;
  }
  int readers() const {
    const std::lock_guard lock(mutex);
    return readersMade;
  }

  std::shared_ptr<platform::PixelBuffer> picture =
      *platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 2, 2);

 private:
  friend class Reader;
  mutable std::mutex mutex;
  Script script;
  int readersMade = 0;
  std::vector<MediaTime> startTimes_;
  std::vector<double> readTimes_;

  void recordStart(MediaTime start) {
    const std::lock_guard lock(mutex);
    startTimes_.push_back(start);
  }
  void recordRead() {
    const std::lock_guard lock(mutex);
    readTimes_.push_back(std::chrono::duration<double>(platform::MonotonicClock::now().time_since_epoch()).count());
  }
};

inline bool Reader::startReading() {
  if (script_.startFails) return false;
  media_->recordStart(next_);
  const std::lock_guard lock(mutex_);
  status_ = script_.failsBeforeAnyPicture ? FileAssetReaderStatus::failed : FileAssetReaderStatus::reading;
  return true;
}

inline std::optional<FileVideoSample> Reader::copyNextVideoSample() {
  media_->recordRead();
  const std::lock_guard lock(mutex_);
  if (status_ != FileAssetReaderStatus::reading) return std::nullopt;
  const MediaTime end = script_.videoEnd.value_or(script_.duration);
  if (next_ >= end) {
    status_ = FileAssetReaderStatus::completed;
    return std::nullopt;
  }
  const MediaTime frame = MediaTime::fromSeconds(1.0 / script_.frameRate, 1'000'000);
  FileVideoSample sample{media_->picture, next_, script_.samplesWithoutDuration ? MediaTime::zero() : frame};
  next_ = next_ + frame;
  return sample;
}

// Loads `path` through the source's coroutine on a loop of its own.
inline std::expected<void, FileLoadError> load(FilePlaybackSource& source, const std::filesystem::path& path) {
  platform::SerialQueue queue("qel.tests.file-load");
  auto loading = source.loadFile(path);
  auto task = platform::spawn(queue, std::move(loading));
  task.join();
  return *task.result();
}

// What a source told its observers, in order: "state:playing", "time:0.12".
struct Observations {
  std::mutex mutex;
  std::vector<std::string> events;

  void attach(FilePlaybackSource& source) {
    source.setOnStateChange([this](FilePlaybackState state) { add("state:" + std::string(rawValue(state))); });
    source.setOnTimeUpdate([this](MediaTime time) { add("time:" + fmtSeconds(time)); });
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  static std::string fmtSeconds(MediaTime time) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", time.seconds());
    return text;
  }

 private:
  void add(std::string event) {
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

}  // namespace qel::capture::scripted_file_media
