/*
 * Loads a video file, prepares and publishes readers for it, and ends their runs on pause, stop,
 * seek or end of video. Operations share one pattern: change the state under readerLock_, move
 * readerGeneration_ on, then drop the old reader and notify observers with the lock released.
 * start(), a resuming seek() and a loop all go through prepareReader(), which opens a reader
 * without the lock and publishes it only if the generation has not moved. drainAudio() uses the
 * same generation to stop handing out sound of an ended run.
 */
#include "capture/file/file_playback_source.hpp"

#include <spdlog/logger.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <variant>

#include "capture/capture_source_defaults.hpp"
#include "platform/data/double_text.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {
namespace {

using platform::MediaTime;
using ProbeResult = std::expected<MediaFileProbe, FileLoadError>;

// The file's size in bytes; 0 when it cannot be read.
std::int64_t fileSizeAt(const std::filesystem::path& path) {
  // The word `struct` is needed because the function of the same name hides the type.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

// The demuxer blocks on the file, so it runs on a thread of its own and the
// caller's loop only waits for the answer.
asio::awaitable<ProbeResult> probeOnWorker(FileMediaBackend::ProbeFunction probe, std::filesystem::path path) {
  auto probing =
      platform::awaitCompletion<ProbeResult>([probe = std::move(probe), path = std::move(path)](
                                                 platform::Completer<ProbeResult> done) -> platform::CompletionCleanup {
        // The thread is detached, so it must own everything it uses: it holds its own copies of
        // the probe and path, and the completer.
        std::thread([probe, path, done = std::move(done)]() mutable { done(probe(path)); }).detach();
        // The cleanup is empty, so a probe that has begun is not interrupted.
        return {};
      });
  co_return co_await std::move(probing);
}

// Settles everything later calls need to know about the file, including the pixel format that
// prepareReader() requests and sourceInfo() reports. Without an audio stream the channel count is
// 0 and the rate 48000, whatever the probe holds.
VideoFileInfo describe(const std::filesystem::path& url, const MediaFileProbe& probe) {
  VideoFileInfo info;
  info.url = url;
  info.fileName = url.filename().string();
  info.duration = probe.duration;
  const auto [bitDepth, isHDR] = detectBitDepthAndHDR(probe.videoDescriptions);
  info.bitDepth = bitDepth;
  info.isHDR = isHDR;
  info.codec = codecName(probe.videoDescriptions);
  info.fileSize = fileSizeAt(url);
  info.hasAudio = probe.tracks.audioStream.has_value();
  info.audioChannels = info.hasAudio ? probe.audioChannels : 0;
  info.audioSampleRate = info.hasAudio ? probe.audioSampleRate : 48000.0;
  info.width = probe.width;
  info.height = probe.height;
  info.frameRate = probe.frameRate;
  info.decodedPixelFormat = chooseDecodedPixelFormat(bitDepth, isHDR, probe.videoDescriptions);
  return info;
}

// The playback source's own kinds become codes from 1 upwards, so noFileLoaded, the fourth kind,
// gives 4. A demuxer error keeps its own code and message.
core::SourceError sourceError(const FileLoadError& error) {
  if (const auto* own = std::get_if<FilePlaybackError>(&error)) {
    return {std::string(FilePlaybackSource::errorDomain), 1 + static_cast<std::int64_t>(own->kind()),
            own->description()};
  }
  const auto& demuxer = std::get<MediaFileError>(error);
  return {std::string(FilePlaybackSource::errorDomain), demuxer.code, demuxer.message};
}

}  // namespace

FilePlaybackSource::FilePlaybackSource(std::string name, FileMediaBackend backend, const platform::Clocks& clocks)
    : name_(std::move(name)),
      logger_(platform::logger(kFilePlaybackSourceLogLabel)),
      backend_(std::move(backend)),
      clocks_(clocks),
      frameDuration_(kFilePlaybackInitialFrameDuration) {}

FilePlaybackSource::~FilePlaybackSource() = default;

// Ends the old run first, probes the file off the loop, then installs the result. No lock is held
// across the co_await: the coroutine would keep the mutex locked while suspended and block every
// other operation.
asio::awaitable<std::expected<void, FileLoadError>> FilePlaybackSource::loadFile(std::filesystem::path url) {
  logger_->info("Loading video file: {}", url.filename().string());
  {
    const std::lock_guard lock(readerLock_);
    playbackState_ = FilePlaybackState::loading;
  }
  notifyState(FilePlaybackState::loading);
  // Declared outside the locked block so that the old reader is destroyed after the lock is
  // released.
  std::shared_ptr<FileAssetReader> dropped;
  {
    const std::lock_guard lock(readerLock_);
    dropped = std::move(assetReader_);
    releaseAudioOutputLocked();
    // Also moves the generation on, so a reader still being prepared for the old file is never
    // published.
    resetForNewFileLocked();
  }
  dropped.reset();

  auto probing = probeOnWorker(backend_.probe, url);
  ProbeResult probe = co_await std::move(probing);
  if (!probe) {
    // Nothing of an earlier file may outlive a failed load: a later start()
    // would read the old tracks under the old description.
    const std::lock_guard lock(readerLock_);
    asset_.reset();
    fileInfo_.reset();
    frameDuration_ = kFilePlaybackInitialFrameDuration;
    co_return std::unexpected(std::move(probe.error()));
  }

  VideoFileInfo info = describe(url, *probe);
  {
    const std::lock_guard lock(readerLock_);
    // The tracks and their description change under one lock, so prepareReader() cannot pair one
    // file's tracks with another's pixel format. The frame duration follows the rate: 25 frames a
    // second gives 0.04 s.
    asset_ = probe->tracks;
    fileInfo_ = info;
    // A file without a usable rate plays at the rate held before a file.
    frameDuration_ = (info.frameRate > 0 && std::isfinite(info.frameRate)) ? 1.0 / info.frameRate
                                                                           : kFilePlaybackInitialFrameDuration;
    playbackState_ = FilePlaybackState::paused;
  }
  notifyState(FilePlaybackState::paused);
  logger_->info("Loaded: {}x{} @ {}fps, {}, HDR={}, Audio: {}", info.width, info.height,
                platform::doubleText(info.frameRate), info.durationText(), info.isHDR ? "true" : "false",
                info.hasAudio ? std::to_string(info.audioChannels) + "ch" : std::string("none"));
  co_return std::expected<void, FileLoadError>{};
}

// Goes further than stop(): the broadcast offset and the last broadcast frame are forgotten as
// well, so the new file starts a fresh timeline. The caller holds readerLock_.
void FilePlaybackSource::resetForNewFileLocked() {
  heldPicture_.reset();
  videoHorizon_.reset();
  videoEnded_ = false;
  broadcastTimeOffset_ = MediaTime::zero();
  lastBroadcast_.reset();
  rebaseBroadcastClock_ = false;
  resumeAfterSeek_ = false;
  pausedTail_.reset();
  ++readerGeneration_;
  currentTime_ = MediaTime::zero();
  frameCount_ = 0;
}

// Takes the generation and position together, then prepares a reader without the lock. If two
// starts overlap with the same generation, the first to publish moves it on and the other returns
// startCancelled.
std::expected<void, core::SourceError> FilePlaybackSource::start() {
  std::uint64_t generation = 0;
  MediaTime from;
  {
    const std::lock_guard lock(readerLock_);
    generation = readerGeneration_;
    // After the end currentTime_ is the file's duration, so continuing from there would have
    // nothing left to play.
    from = playbackState_ == FilePlaybackState::finished ? MediaTime::zero() : currentTime_;
  }
  const auto prepared = prepareReader(generation, from, false);
  if (!prepared) return std::unexpected(sourceError(prepared.error()));
  if (!*prepared) return std::unexpected(sourceError(FilePlaybackError::startCancelled()));
  return {};
}

// Works in three steps: check and copy under the lock, open the reader without it, then check
// again and publish. `requirePlaying` is set only for a loop, whose state is already playing;
// start() and seek() pass false because theirs becomes playing here.
std::expected<bool, FileLoadError> FilePlaybackSource::prepareReader(std::uint64_t expectedGeneration,
                                                                     MediaTime seekTime, bool requirePlaying) {
  MediaFileTracks tracks;
  platform::FourCharCode pixelFormat = platform::kCVPixelFormatType_32BGRA;
  {
    const std::lock_guard lock(readerLock_);
    // An early check that spares opening the file for a request already superseded; the check
    // before publication is the one that decides.
    if (readerGeneration_ != expectedGeneration || (requirePlaying && playbackState_ != FilePlaybackState::playing)) {
      return false;
    }
    if (!asset_) return std::unexpected(FilePlaybackError::noFileLoaded());
    // A copy, so the reader can be opened without the lock while another operation replaces
    // asset_.
    tracks = *asset_;
    if (fileInfo_) pixelFormat = fileInfo_->decodedPixelFormat;
  }

  auto made = backend_.makeReader(tracks);
  if (!made) return std::unexpected(std::move(made.error()));
  std::shared_ptr<FileAssetReader> reader = std::move(*made);
  if (!reader->addVideoOutput(pixelFormat)) return std::unexpected(FilePlaybackError::cannotAddOutput());
  // Sound the reader cannot decode only leaves the run silent.
  const bool hasAudio = tracks.audioStream && reader->addAudioOutput();
  // The run reads to the end of the file, however long it is: a fixed end
  // would stop playback after a day, and a seek beyond it would start after
  // its own end.
  if (seekTime > MediaTime::zero()) reader->setStartTime(seekTime);
  // The outputs and the start time are set before reading begins. A run from zero sets no start
  // time.
  if (!reader->startReading()) {
    return std::unexpected(FilePlaybackError::cannotStartReading(reader->errorDescription().value_or("Unknown error")));
  }

  // Copied under the lock and called outside it, so the hook can itself call pause() or seek();
  // readerLock_ is not recursive and would deadlock.
  std::function<void()> hook;
  {
    const std::lock_guard lock(readerLock_);
    hook = beforeReaderPublicationForTesting_;
  }
  if (hook) hook();

  {
    std::unique_lock lock(readerLock_);
    // Opening took time without the lock, and a pause, stop, seek or load may have moved the
    // generation meanwhile. The new reader is then cancelled, after unlocking, and the state left
    // to that other operation.
    if (readerGeneration_ != expectedGeneration || (requirePlaying && playbackState_ != FilePlaybackState::playing)) {
      lock.unlock();
      reader->cancelReading();
      return false;
    }
    // Must come before the move below, because the audio output is a second shared pointer to the
    // same reader.
    publishAudioOutputLocked(hasAudio ? std::shared_ptr<FileAudioOutput>(reader) : nullptr);
    assetReader_ = std::move(reader);
    // A start or resumed seek asks for the broadcast clock to be rebased, but only when an earlier
    // frame gives it something to follow. A loop does not ask, since handleEndOfVideo() has
    // advanced the offset, though it keeps a request still pending.
    rebaseBroadcastClock_ = (rebaseBroadcastClock_ || !requirePlaying) && lastBroadcast_.has_value();
    resumeAfterSeek_ = false;
    // Resuming exactly where pause() stopped, say at 4.0 s, restores the picture held then, with
    // the horizon at 4.0 s. If the video has no further pictures, handleEndOfVideo() still finds a
    // held picture and can loop. At another position that picture would be wrong.
    if (pausedTail_ && pausedTail_->at == seekTime) {
      heldPicture_ = pausedTail_->picture;
      videoHorizon_ = pausedTail_->at;
    } else {
      heldPicture_.reset();
      videoHorizon_.reset();
    }
    pausedTail_.reset();
    videoEnded_ = false;
    // Publication moves the generation too, which voids any other preparation begun under the old
    // one.
    ++readerGeneration_;
    frameCount_ = 0;
    lastWallTime_ = hostNow();
    playbackState_ = FilePlaybackState::playing;
  }
  notifyState(FilePlaybackState::playing);
  logger_->info("File playback started from {}s", platform::doubleText(seekTime.seconds()));
  return true;
}

// Acts in every state, so it also cancels a start still being prepared. The file stays loaded, and
// a later start() plays it from zero.
void FilePlaybackSource::stop() {
  std::shared_ptr<FileAssetReader> dropped;
  FilePlaybackState state = FilePlaybackState::idle;
  {
    const std::lock_guard lock(readerLock_);
    dropped = std::move(assetReader_);
    releaseAudioOutputLocked();
    heldPicture_.reset();
    videoHorizon_.reset();
    videoEnded_ = false;
    // The timeline's times stay so that the next start continues it; with
    // no picture, no hold frames come while stopped.
    if (lastBroadcast_) lastBroadcast_->picture.reset();
    resumeAfterSeek_ = false;
    pausedTail_.reset();
    ++readerGeneration_;
    currentTime_ = MediaTime::zero();
    frameCount_ = 0;
    // With a file loaded the source is ready to start again, hence paused; idle means there is
    // none.
    playbackState_ = fileInfo_ ? FilePlaybackState::paused : FilePlaybackState::idle;
    state = playbackState_;
  }
  dropped.reset();
  notifyState(state);
  notifyTime(MediaTime::zero());
}

// Shared by pause() and applySeekLocked(). It clears the held picture and horizon, so a caller
// that needs them must read them first. The last broadcast frame keeps its picture, unlike in
// stop(), so it can be repeated while paused. The caller holds readerLock_.
std::shared_ptr<FileAssetReader> FilePlaybackSource::releaseReaderLocked() {
  std::shared_ptr<FileAssetReader> dropped = std::move(assetReader_);
  releaseAudioOutputLocked();
  heldPicture_.reset();
  videoHorizon_.reset();
  videoEnded_ = false;
  ++readerGeneration_;
  frameCount_ = 0;
  playbackState_ = FilePlaybackState::paused;
  return dropped;
}

void FilePlaybackSource::pause() {
  std::shared_ptr<FileAssetReader> dropped;
  MediaTime position;
  {
    const std::lock_guard lock(readerLock_);
    // A seek that is reopening its reader leaves the state paused with resumeAfterSeek_ set;
    // pausing must cancel that resumption as well. The seek then returns startCancelled.
    if (playbackState_ != FilePlaybackState::playing && !resumeAfterSeek_) return;
    resumeAfterSeek_ = false;
    // The position moves to the end of the last picture: with the horizon at 2.04 s, the next
    // start begins at 2.04 s. This has to precede the release, which clears both the horizon and
    // the held picture.
    if (videoHorizon_) currentTime_ = *videoHorizon_;
    if (heldPicture_) pausedTail_ = TailHold{heldPicture_, currentTime_};
    dropped = releaseReaderLocked();
    position = currentTime_;
  }
  dropped.reset();
  notifyState(FilePlaybackState::paused);
  notifyTime(position);
}

// Moves the position and, for an active run, drops its reader and asks for a new one. The caller
// holds readerLock_ and destroys `dropped` after releasing it.
FilePlaybackSource::SeekPlan FilePlaybackSource::applySeekLocked(MediaTime target,
                                                                 std::shared_ptr<FileAssetReader>& dropped) {
  SeekPlan plan;
  // The second condition lets a seek that overtakes another inherit its resumption: the first has
  // already set the state to paused, yet playback should continue at the newer target.
  if (playbackState_ == FilePlaybackState::playing || resumeAfterSeek_) {
    dropped = releaseReaderLocked();
    plan.resume = true;
  }
  resumeAfterSeek_ = plan.resume;
  pausedTail_.reset();
  currentTime_ = target;
  // Left as finished, the next start() would begin at zero and ignore the target.
  if (playbackState_ == FilePlaybackState::finished) playbackState_ = FilePlaybackState::paused;
  // When a run was dropped the generation has now moved twice. The plan takes the final value,
  // which is the one prepareReader() compares.
  plan.generation = ++readerGeneration_;
  return plan;
}

std::expected<void, FileLoadError> FilePlaybackSource::seek(MediaTime target) {
  MediaTime duration;
  {
    const std::lock_guard lock(readerLock_);
    if (!fileInfo_) return std::unexpected(FilePlaybackError::noFileLoaded());
    // Keeps handleEndOfVideo() from finishing or looping the run while the seek is replacing it.
    isSeeking_ = true;
    duration = fileInfo_->duration;
  }
  // In a 60 s file a target of -3 s becomes 0 and one of 90 s becomes 60 s.
  const MediaTime clamped = MediaTime::minimum(MediaTime::maximum(target, MediaTime::zero()), duration);
  std::shared_ptr<FileAssetReader> dropped;
  SeekPlan plan;
  {
    const std::lock_guard lock(readerLock_);
    plan = applySeekLocked(clamped, dropped);
  }
  dropped.reset();
  // Observers learn the new position before the reader opens, which may take a while.
  notifyTime(clamped);
  // Nothing was playing, so no reader is opened; the next start() reads from the stored position.
  if (!plan.resume) {
    const std::lock_guard lock(readerLock_);
    isSeeking_ = false;
    return {};
  }
  const auto prepared = prepareReader(plan.generation, clamped, false);
  {
    const std::lock_guard lock(readerLock_);
    isSeeking_ = false;
  }
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return std::unexpected(FilePlaybackError::startCancelled());
  return {};
}

std::expected<void, FileLoadError> FilePlaybackSource::seek(double fraction) {
  MediaTime duration;
  {
    const std::lock_guard lock(readerLock_);
    if (!fileInfo_) return std::unexpected(FilePlaybackError::noFileLoaded());
    duration = fileInfo_->duration;
  }
  // NaN is caught first because it has no place in the range; it seeks to the start. Otherwise
  // -0.5 becomes 0 and 1.5 becomes 1.
  const double clamped = std::isnan(fraction) ? 0.0 : std::max(std::min(fraction, 1.0), 0.0);
  // The full fraction uses the duration itself, avoiding rounding through seconds. A quarter of a
  // 60 s file gives 15 s, in the duration's own timescale.
  const MediaTime target = clamped >= 1.0 ? duration
                                          : MediaTime::fromSeconds(duration.seconds() * clamped,
                                                                   duration.isNumeric() ? duration.timescale : 600);
  return seek(target);
}

// Closes the run whose video has ended, then either reopens the file from zero or finishes.
// `generation` names the run the caller saw ending; if another operation has replaced it, nothing
// happens.
void FilePlaybackSource::handleEndOfVideo(std::uint64_t generation) {
  std::shared_ptr<FileAssetReader> old;
  bool loop = false;
  std::uint64_t newGeneration = 0;
  MediaTime position;
  {
    const std::lock_guard lock(readerLock_);
    if (readerGeneration_ != generation || playbackState_ != FilePlaybackState::playing || !assetReader_ ||
        isSeeking_) {
      return;
    }
    // A run that failed, or gave no picture at all, would fail again from
    // the top: it finishes instead of looping for ever.
    loop = isLooping_ && heldPicture_ && assetReader_->status() != FileAssetReaderStatus::failed;
    // Each pass moves the timeline on by the file's length: with a 10 s file and an offset of
    // zero, sound at 0.5 s of the second pass is stamped 10.5 s. Without this the timestamps would
    // fall back at every loop.
    if (loop && streamingMode_ && fileInfo_ && fileInfo_->duration.isNumeric() &&
        fileInfo_->duration > MediaTime::zero()) {
      broadcastTimeOffset_ = broadcastTimeOffset_ + fileInfo_->duration;
    }
    old = std::move(assetReader_);
    releaseAudioOutputLocked();
    heldPicture_.reset();
    videoHorizon_.reset();
    videoEnded_ = false;
    // Taken under the same lock as the change, so prepareReader() notices any operation that comes
    // in between.
    newGeneration = ++readerGeneration_;
    frameCount_ = 0;
    if (loop) {
      // The state stays playing between passes, so observers see no finish, and prepareReader()
      // can require it.
      playbackState_ = FilePlaybackState::playing;
      currentTime_ = MediaTime::zero();
    } else {
      playbackState_ = FilePlaybackState::finished;
      // The position goes to the file's end even if its video track stopped earlier.
      if (fileInfo_) currentTime_ = fileInfo_->duration;
    }
    position = currentTime_;
  }
  old->cancelReading();
  old.reset();

  if (!loop) {
    notifyTime(position);
    notifyState(FilePlaybackState::finished);
    return;
  }
  // Tests for an error only. A result of false also returns here, because the operation that
  // superseded the loop has set the state itself.
  if (prepareReader(newGeneration, MediaTime::zero(), true)) return;
  // The loop's run could not start: the file ends here, at its end.
  bool finished = false;
  {
    const std::lock_guard lock(readerLock_);
    // Only the run prepared above may be finished; a stop or seek since then would have moved the
    // generation.
    if (readerGeneration_ == newGeneration && playbackState_ == FilePlaybackState::playing) {
      playbackState_ = FilePlaybackState::finished;
      if (fileInfo_) currentTime_ = fileInfo_->duration;
      position = currentTime_;
      finished = true;
    }
  }
  if (finished) {
    notifyTime(position);
    notifyState(FilePlaybackState::finished);
  }
}

// Gives nothing until a file is loaded. The two depths can differ: a 10-bit source read as half
// floats has a detected depth of 10 and a storage depth of 16.
std::optional<core::VideoSourceInfo> FilePlaybackSource::sourceInfo() const {
  const std::lock_guard lock(readerLock_);
  if (!fileInfo_) return std::nullopt;
  core::VideoSourceInfo info;
  info.width = fileInfo_->width;
  info.height = fileInfo_->height;
  info.frameRate = fileInfo_->frameRate;
  info.pixelFormat = fileInfo_->decodedPixelFormat;
  info.isHDR = fileInfo_->isHDR;
  info.detectedBitDepth = fileInfo_->bitDepth;
  info.storageBitDepth = storageBitDepth(fileInfo_->decodedPixelFormat);
  return info;
}

bool FilePlaybackSource::isPlaying() const {
  const std::lock_guard lock(readerLock_);
  return playbackState_ == FilePlaybackState::playing || resumeAfterSeek_;
}

FilePlaybackState FilePlaybackSource::playbackState() const {
  const std::lock_guard lock(readerLock_);
  return playbackState_;
}

// Returns a copy, since a reference would be read after the lock is gone.
std::optional<VideoFileInfo> FilePlaybackSource::fileInfo() const {
  const std::lock_guard lock(readerLock_);
  return fileInfo_;
}

MediaTime FilePlaybackSource::currentTime() const {
  const std::lock_guard lock(readerLock_);
  return currentTime_;
}

double FilePlaybackSource::frameDuration() const {
  const std::lock_guard lock(readerLock_);
  return frameDuration_;
}

std::uint64_t FilePlaybackSource::readerGeneration() const {
  const std::lock_guard lock(readerLock_);
  return readerGeneration_;
}

MediaTime FilePlaybackSource::broadcastTimeOffset() const {
  const std::lock_guard lock(readerLock_);
  return broadcastTimeOffset_;
}

bool FilePlaybackSource::streamingMode() const {
  const std::lock_guard lock(readerLock_);
  return streamingMode_;
}

// Restarts the timeline even when the mode does not change. The zero offset matters to
// drainAudio(), which adds it in both modes.
void FilePlaybackSource::setStreamingMode(bool on) {
  const std::lock_guard lock(readerLock_);
  streamingMode_ = on;
  broadcastTimeOffset_ = MediaTime::zero();
  lastBroadcast_.reset();
  rebaseBroadcastClock_ = false;
}

bool FilePlaybackSource::isLooping() const {
  const std::lock_guard lock(readerLock_);
  return isLooping_;
}

// Read only when the video ends, so a change during a run takes effect at its next end.
void FilePlaybackSource::setLooping(bool on) {
  const std::lock_guard lock(readerLock_);
  isLooping_ = on;
}

// A notification that has already copied the previous observer may still call it after this
// returns, so what that observer uses must live long enough.
void FilePlaybackSource::setOnStateChange(std::function<void(FilePlaybackState)> observer) {
  const std::lock_guard lock(readerLock_);
  onStateChange_ = std::move(observer);
}

void FilePlaybackSource::setOnTimeUpdate(std::function<void(MediaTime)> observer) {
  const std::lock_guard lock(readerLock_);
  onTimeUpdate_ = std::move(observer);
}

void FilePlaybackSource::setBeforeEOFTransitionForTesting(std::function<void()> hook) {
  const std::lock_guard lock(readerLock_);
  beforeEOFTransitionForTesting_ = std::move(hook);
}

void FilePlaybackSource::setBeforeReaderPublicationForTesting(std::function<void()> hook) {
  const std::lock_guard lock(readerLock_);
  beforeReaderPublicationForTesting_ = std::move(hook);
}

// The observer is copied and called without the lock, so it can call back into the source. The
// state passed is the one its caller set, and may already be out of date.
void FilePlaybackSource::notifyState(FilePlaybackState state) const {
  std::function<void(FilePlaybackState)> observer;
  {
    const std::lock_guard lock(readerLock_);
    observer = onStateChange_;
  }
  if (observer) observer(state);
}

void FilePlaybackSource::notifyTime(MediaTime time) const {
  std::function<void(MediaTime)> observer;
  {
    const std::lock_guard lock(readerLock_);
    observer = onTimeUpdate_;
  }
  if (observer) observer(time);
}

// Monotonic time, so setting the system clock does not disturb the intervals measured with it.
double FilePlaybackSource::hostNow() const {
  return std::chrono::duration<double>(clocks_.monotonicNow().time_since_epoch()).count();
}

namespace {

// Most buffers released after one picture; what remains before its end
// follows with the next picture.
constexpr std::int64_t kMaxAudioBuffersPerPicture = 128;
// The highest rate drainAudio() passes on, inclusive.
constexpr double kMaxAudioSampleRate = 2147483647.0;

}  // namespace

// drainAudio() calls this while holding readerLock_, so code holding audioCallbackLock_ must never
// take readerLock_.
FilePlaybackSource::AudioCallback FilePlaybackSource::audioCallback() const {
  const std::lock_guard lock(audioCallbackLock_);
  return audioCallback_;
}

void FilePlaybackSource::setAudioCallback(AudioCallback callback) {
  const std::lock_guard lock(audioCallbackLock_);
  audioCallback_ = std::move(callback);
  audioCallbackOwner_.reset();
}

void FilePlaybackSource::setAudioCallback(platform::Uuid owner, AudioCallback callback) {
  const std::lock_guard lock(audioCallbackLock_);
  audioCallbackOwner_ = owner;
  audioCallback_ = std::move(callback);
}

void FilePlaybackSource::clearAudioCallback(platform::Uuid owner) {
  const std::lock_guard lock(audioCallbackLock_);
  // An empty owner never equals a given one, so a receiver set without an owner is not cleared
  // here.
  if (audioCallbackOwner_ != owner) return;
  audioCallbackOwner_.reset();
  audioCallback_ = nullptr;
}

// The pacer is new for each run, so nothing it holds carries over, and a floor left from an
// earlier run is dropped. The caller holds readerLock_.
void FilePlaybackSource::publishAudioOutputLocked(std::shared_ptr<FileAudioOutput> output) {
  audioOutput_ = std::move(output);
  audioPacer_ = std::make_shared<FileAudioPacer>();
  audioFloor_.reset();
}

// The output shares ownership of the reader, so it must go whenever assetReader_ does, or the
// reader would outlive its run. Callers still hold the reader, so it is not destroyed here under
// the lock.
void FilePlaybackSource::releaseAudioOutputLocked() {
  audioOutput_.reset();
  audioPacer_.reset();
}

// Collects the due buffers under the drain lock, then hands them out with no lock held, checking
// before each that the run still stands.
void FilePlaybackSource::drainAudio(platform::MediaTime upTo, std::uint64_t generation) {
  std::unique_lock drain(audioDrainLock_);
  std::shared_ptr<FileAudioOutput> output;
  std::shared_ptr<FileAudioPacer> pacer;
  AudioCallback callback;
  platform::MediaTime offset;
  std::optional<platform::MediaTime> floor;
  {
    const std::lock_guard lock(readerLock_);
    if (readerGeneration_ != generation || !audioOutput_ || !audioPacer_) return;
    // Held beyond the lock: a seek may drop the run meanwhile, and the
    // generation checks below then stop the release.
    output = audioOutput_;
    pacer = audioPacer_;
    // Fetched once for the whole batch: a receiver replaced meanwhile still gets the rest of these
    // buffers.
    callback = audioCallback();
    // Outside streaming mode the offset is zero: setting the mode resets it
    // and only streaming mode moves it.
    offset = broadcastTimeOffset_;
    // Taken and cleared in one step, so only this drain discards sound before the floor.
    floor = std::exchange(audioFloor_, std::nullopt);
  }
  if (floor) {
    // The sound before the first picture of a rebased run, dropped once.
    while (!pacer->take(*floor, kMaxAudioBuffersPerPicture, *output).empty()) {}
  }
  auto buffers = pacer->take(upTo, kMaxAudioBuffersPerPicture, *output);
  drain.unlock();

  for (auto& buffer : buffers) {
    {
      // A seek or pause during the previous callback ends the run; the remaining buffers belong to
      // the old position and are dropped.
      const std::lock_guard lock(readerLock_);
      if (readerGeneration_ != generation) return;
    }
    const auto& format = buffer.formatDescription();
    // The rate test is written as a negated range so that NaN is skipped too, as every comparison
    // with it is false.
    if (!format || format->channelCount < 1 ||
        !(format->sampleRate >= 1 && format->sampleRate <= kMaxAudioSampleRate)) {
      continue;
    }
    const platform::MediaTime timestamp = buffer.presentationTime() + offset;
    // Channel count and rate are copied out before the buffer, which holds their description, is
    // moved into the sample.
    const auto channels = static_cast<std::int64_t>(format->channelCount);
    const double rate = format->sampleRate;
    // Without a receiver the buffers are still used up, so one set later begins with current sound
    // and gets no backlog.
    if (callback) callback(FileAudioSample{std::move(buffer), timestamp, channels, rate});
  }
}

}  // namespace qel::capture
