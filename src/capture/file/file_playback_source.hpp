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

#include "capture/file/file_audio_pacer.hpp"
#include "capture/file/file_audio_sample.hpp"
#include "capture/file/file_playback_state.hpp"
#include "capture/file/media_file_probe.hpp"
#include "capture/file/video_file_info.hpp"
#include "core/video_source_info.hpp"
#include "platform/data/uuid.hpp"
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

  // The file's sound. It is released in step with the pictures: after each
  // delivered picture, drainAudio() hands the receiver what starts before
  // that picture's end. Lock order: audioDrainLock_, then readerLock_, then
  // audioCallbackLock_; the receiver is called with none of them held.
 public:
  using AudioCallback = std::function<void(const FileAudioSample&)>;

  AudioCallback audioCallback() const;
  // Sets the receiver with no owner.
  void setAudioCallback(AudioCallback callback);
  // Sets the receiver on behalf of `owner`, replacing any earlier one.
  void setAudioCallback(platform::Uuid owner, AudioCallback callback);
  // Clears the receiver only while `owner` is the one that set it, so an
  // earlier registration's end never clears a later one.
  void clearAudioCallback(platform::Uuid owner);

  // Releases to the receiver the run's sound that starts before `upTo` (the
  // end of the picture just delivered, file time), at most 128 buffers;
  // nothing when `generation` is no longer the run's. Called on the thread
  // that pulls the pictures.
  void drainAudio(platform::MediaTime upTo, std::uint64_t generation);

 private:
  friend struct FilePlaybackSourceTesting;

  // A published run's sound (none when the file has none or the reader did
  // not take it) with a new pacer, and the audio floor forgotten; and the
  // same dropped when the run ends.
  void publishAudioOutputLocked(std::shared_ptr<FileAudioOutput> output);
  void releaseAudioOutputLocked();

  // Serialises drains, so the sound goes out in the file's order.
  std::mutex audioDrainLock_;
  // Guarded by readerLock_.
  std::shared_ptr<FileAudioOutput> audioOutput_;
  std::shared_ptr<FileAudioPacer> audioPacer_;
  // File time before which the next drain discards the run's sound, once:
  // set when a run's first picture rebases the broadcast timeline.
  std::optional<platform::MediaTime> audioFloor_;

  mutable std::mutex audioCallbackLock_;
  AudioCallback audioCallback_;                       // guarded by audioCallbackLock_
  std::optional<platform::Uuid> audioCallbackOwner_;  // guarded by audioCallbackLock_
};

}  // namespace qel::capture
