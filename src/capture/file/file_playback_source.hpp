// A local video file played as a programme source of the sending side: load
// a file, then start, pause, seek, loop and stop it like a small player,
// while the video pipeline pulls its pictures with captureFrame().
//
// Opening: loadFile() inspects the file on a worker thread, with no lock
// held, describes it in a VideoFileInfo and chooses the pixel format the
// reader delivers in. A failed load leaves no file behind: the state stays
// `loading` and start() answers "No file loaded", so a run never reads one
// file under another's description.
//
// Runs: a run begins when a reader is published and ends when it is dropped
// (pause, stop, seek, end of the file, new file). Every change that ends a
// run moves readerGeneration on; every step done outside the lock compares
// the generation afterwards and gives up quietly when it has moved. That is
// the only cancellation there is.
//
// Delivery: outside streaming mode captureFrame() paces itself at the
// file's frame duration; in streaming mode the caller sets the pace and
// every picture goes onto one broadcast timeline that keeps rising through
// pauses, seeks and loops, with the last picture repeated as hold frames
// while paused. A video track shorter than the file is held on its last
// picture up to the file's duration.
//
// Thread note: every field below is guarded by readerLock_. Readers are
// made, started and cancelled, captureFrame() sleeps and every callback
// runs with readerLock_ released; callbacks come on the thread of the
// operation that caused them.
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

#include "capture/file/file_asset_reader.hpp"
#include "capture/file/file_audio_pacer.hpp"
#include "capture/file/file_audio_sample.hpp"
#include "capture/file/file_playback_state.hpp"
#include "capture/file/media_file_probe.hpp"
#include "capture/file/video_file_info.hpp"
#include "core/video_source.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/clocks.hpp"

namespace spdlog {
class logger;
}

namespace qel::capture {

// The demuxer and the decoders (libav_file_reader.hpp).
FileMediaBackend libavFileMediaBackend();

class FilePlaybackSource : public core::VideoSource {
 public:
  // The domain of start()'s errors. Their code is the demuxer's own
  // (negative) number for its errors, else 1 + the FilePlaybackError kind.
  static constexpr std::string_view errorDomain = "FilePlaybackSource";

  // The last frame put on the broadcast timeline.
  struct BroadcastOutput {
    struct Hold {
      platform::MediaTime pts;
      double wall = 0;
    };
    platform::MediaTime pts;  // broadcast time
    platform::MediaTime end;  // pts plus the frame's duration
    double wall = 0;          // host seconds at delivery
    std::shared_ptr<platform::PixelBuffer> picture;
    std::optional<Hold> hold;  // the anchor of hold frames; none for a frame read from the file
  };

  // `clocks` gives the host time and must outlive the source.
  explicit FilePlaybackSource(std::string name, FileMediaBackend backend = libavFileMediaBackend(),
                              const platform::Clocks& clocks = platform::SystemClocks::instance());
  ~FilePlaybackSource() override;

  std::string name() const override { return name_; }

  // Opens `url`: on success the source is paused at zero with fileInfo set.
  // Must be awaited on a run loop; the file is read on a worker thread.
  asio::awaitable<std::expected<void, FileLoadError>> loadFile(std::filesystem::path url);

  // Starts a run at the current position (at zero after the file finished).
  // Blocks while the reader opens the file. Errors (domain errorDomain): "No
  // file loaded", the demuxer's own, "Cannot add video output to reader",
  // "Cannot start reading: …", and "File startup was replaced by a stop or
  // seek." when another operation ended the run while it was prepared.
  std::expected<void, core::SourceError> start() override;
  // Ends the run and rewinds to zero.
  void stop() override;
  // Ends the run and keeps the position (the end of the last picture).
  void pause();
  // Moves to `target`, clamped into the file, resuming a run that was
  // active. Blocks while a resumed run's reader opens the file.
  std::expected<void, FileLoadError> seek(platform::MediaTime target);
  // Moves to `fraction` (clamped to 0...1) of the file's duration.
  std::expected<void, FileLoadError> seek(double fraction);

  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;

  // Playing, or between a seek that stopped a run and the run it resumes.
  bool isPlaying() const;
  FilePlaybackState playbackState() const;
  std::optional<VideoFileInfo> fileInfo() const;
  platform::MediaTime currentTime() const;
  // 1 / the loaded file's nominal frame rate (1/25 s before a file, or for a
  // file without a rate).
  double frameDuration() const;
  std::uint64_t readerGeneration() const;
  platform::MediaTime broadcastTimeOffset() const;

  bool streamingMode() const;
  // Also starts the broadcast timeline afresh.
  void setStreamingMode(bool on);
  bool isLooping() const;
  void setLooping(bool on);

  void setOnStateChange(std::function<void(FilePlaybackState)> observer);
  void setOnTimeUpdate(std::function<void(platform::MediaTime)> observer);

  // Called just before the end-of-video transition, and after a new reader
  // has started but before it is published.
  void setBeforeEOFTransitionForTesting(std::function<void()> hook);
  void setBeforeReaderPublicationForTesting(std::function<void()> hook);

 private:
  struct SeekPlan {
    bool resume = false;
    std::uint64_t generation = 0;
  };
  struct TailHold {
    std::shared_ptr<platform::PixelBuffer> picture;
    platform::MediaTime at;
  };

  // True when it published a new run, false when another operation
  // superseded it.
  std::expected<bool, FileLoadError> prepareReader(std::uint64_t expectedGeneration, platform::MediaTime seekTime,
                                                   bool requirePlaying);
  // Each hands back the reader it dropped, to be destroyed once the lock is
  // released.
  std::shared_ptr<FileAssetReader> releaseReaderLocked();
  SeekPlan applySeekLocked(platform::MediaTime target, std::shared_ptr<FileAssetReader>& dropped);
  void resetForNewFileLocked();
  void handleEndOfVideo(std::uint64_t generation);

  std::optional<core::CapturedVideoFrame> readFrame(std::unique_lock<std::mutex>& lock);
  std::optional<core::CapturedVideoFrame> holdFrame(std::unique_lock<std::mutex>& lock);
  // A picture that leaves the source: the position, and the run's audio up
  // to its end.
  std::optional<core::CapturedVideoFrame> deliver(std::shared_ptr<platform::PixelBuffer> picture,
                                                  platform::MediaTime pts, platform::MediaTime end,
                                                  platform::MediaTime timestamp, std::uint64_t frameNumber,
                                                  std::uint64_t generation);
  platform::MediaTime broadcastTimestampLocked(platform::MediaTime pts, platform::MediaTime end,
                                               const std::shared_ptr<platform::PixelBuffer>& picture);
  // Where the broadcast timeline stands now: right after the last frame, or
  // later by the host time that has passed since it.
  platform::MediaTime expectedBroadcastTimeLocked(double now) const;
  double hostNow() const;

  void notifyState(FilePlaybackState state) const;
  void notifyTime(platform::MediaTime time) const;

  const std::string name_;
  const std::shared_ptr<spdlog::logger> logger_;
  const FileMediaBackend backend_;
  const platform::Clocks& clocks_;

  mutable std::mutex readerLock_;
  std::optional<VideoFileInfo> fileInfo_;
  FilePlaybackState playbackState_ = FilePlaybackState::idle;
  // The loaded file and its first video and audio tracks.
  std::optional<MediaFileTracks> asset_;
  // The current run's reader; its video output is part of it.
  std::shared_ptr<FileAssetReader> assetReader_;
  std::uint64_t readerGeneration_ = 0;
  std::shared_ptr<platform::PixelBuffer> heldPicture_;
  std::optional<platform::MediaTime> videoHorizon_;
  bool videoEnded_ = false;
  platform::MediaTime broadcastTimeOffset_ = platform::MediaTime::zero();
  std::optional<BroadcastOutput> lastBroadcast_;
  bool rebaseBroadcastClock_ = false;
  bool resumeAfterSeek_ = false;
  std::optional<TailHold> pausedTail_;
  std::function<void()> beforeEOFTransitionForTesting_;
  std::function<void()> beforeReaderPublicationForTesting_;
  std::uint64_t frameCount_ = 0;
  double lastWallTime_ = 0;
  double frameDuration_;
  bool streamingMode_ = false;
  bool isLooping_ = false;
  platform::MediaTime currentTime_ = platform::MediaTime::zero();
  std::function<void(platform::MediaTime)> onTimeUpdate_;
  std::function<void(FilePlaybackState)> onStateChange_;
  bool isSeeking_ = false;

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
