// A local video file played as a programme source of the sending side: load
// a file, then start, pause, seek, loop and stop it like a small player.
//
// Opening: loadFile() inspects the file on a worker thread, with no lock
// held, describes it in a VideoFileInfo and chooses the pixel format the
// reader delivers in. A failed load leaves no file behind: the state stays
// `loading` and start() answers "No file loaded", so a run never reads one
// file under another's description.
//
// Thread note: every field below is guarded by readerLock_; onStateChange
// is called on the thread of the operation that caused the change, always
// after readerLock_ has been released.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/file/file_playback_state.hpp"
#include "capture/file/media_file_probe.hpp"
#include "capture/file/video_file_info.hpp"
#include "core/video_source_info.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

class FilePlaybackSource {
 public:
  explicit FilePlaybackSource(std::string name);
  FilePlaybackSource(const FilePlaybackSource&) = delete;
  FilePlaybackSource& operator=(const FilePlaybackSource&) = delete;
  ~FilePlaybackSource();

  const std::string& name() const { return name_; }

  // Opens `url`: on success the source is paused at zero with fileInfo set.
  // Must be awaited on a run loop; the file is read on a worker thread.
  asio::awaitable<std::expected<void, FileLoadError>> loadFile(std::filesystem::path url);

  std::optional<core::VideoSourceInfo> sourceInfo() const;

  FilePlaybackState playbackState() const;
  std::optional<VideoFileInfo> fileInfo() const;
  platform::MediaTime currentTime() const;
  // 1 / the loaded file's nominal frame rate (1/25 s before a file, or for a
  // file without a rate).
  double frameDuration() const;
  std::uint64_t readerGeneration() const;

  void setOnStateChange(std::function<void(FilePlaybackState)> observer);

 private:
  void resetForNewFileLocked();
  void notifyState(FilePlaybackState state) const;

  const std::string name_;
  const std::shared_ptr<spdlog::logger> logger_;

  mutable std::mutex readerLock_;
  std::optional<VideoFileInfo> fileInfo_;
  FilePlaybackState playbackState_ = FilePlaybackState::idle;
  // The loaded file and its first video and audio tracks.
  std::optional<MediaFileTracks> asset_;
  std::uint64_t readerGeneration_ = 0;
  std::shared_ptr<platform::PixelBuffer> heldPicture_;
  std::optional<platform::MediaTime> videoHorizon_;
  bool videoEnded_ = false;
  platform::MediaTime broadcastTimeOffset_ = platform::MediaTime::zero();
  bool rebaseBroadcastClock_ = false;
  bool resumeAfterSeek_ = false;
  std::uint64_t frameCount_ = 0;
  double frameDuration_;
  platform::MediaTime currentTime_ = platform::MediaTime::zero();
  std::function<void(FilePlaybackState)> onStateChange_;
};

}  // namespace qel::capture
