#include "capture/file/file_playback_source.hpp"

#include <spdlog/logger.h>

#include <sys/stat.h>

#include <cmath>
#include <thread>
#include <utility>

#include "capture/capture_source_defaults.hpp"
#include "platform/data/double_text.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {
namespace {

using ProbeResult = std::expected<MediaFileProbe, FileLoadError>;

// The file's size in bytes; 0 when it cannot be read.
std::int64_t fileSizeAt(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

// The demuxer blocks on the file, so it runs on a thread of its own and the
// caller's loop only waits for the answer.
asio::awaitable<ProbeResult> probeOnWorker(std::filesystem::path path) {
  auto probe = platform::awaitCompletion<ProbeResult>(
      [path = std::move(path)](platform::Completer<ProbeResult> done) -> platform::CompletionCleanup {
        std::thread([path, done = std::move(done)]() mutable { done(probeMediaFile(path)); }).detach();
        return {};
      });
  co_return co_await std::move(probe);
}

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

}  // namespace

FilePlaybackSource::FilePlaybackSource(std::string name)
    : name_(std::move(name)),
      logger_(platform::logger(kFilePlaybackSourceLogLabel)),
      frameDuration_(kFilePlaybackInitialFrameDuration) {}

FilePlaybackSource::~FilePlaybackSource() = default;

asio::awaitable<std::expected<void, FileLoadError>> FilePlaybackSource::loadFile(std::filesystem::path url) {
  logger_->info("Loading video file: {}", url.filename().string());
  {
    const std::lock_guard lock(readerLock_);
    playbackState_ = FilePlaybackState::loading;
  }
  notifyState(FilePlaybackState::loading);
  {
    const std::lock_guard lock(readerLock_);
    resetForNewFileLocked();
  }

  auto probing = probeOnWorker(url);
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

void FilePlaybackSource::resetForNewFileLocked() {
  heldPicture_.reset();
  videoHorizon_.reset();
  videoEnded_ = false;
  broadcastTimeOffset_ = platform::MediaTime::zero();
  rebaseBroadcastClock_ = false;
  resumeAfterSeek_ = false;
  ++readerGeneration_;
  currentTime_ = platform::MediaTime::zero();
  frameCount_ = 0;
}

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

FilePlaybackState FilePlaybackSource::playbackState() const {
  const std::lock_guard lock(readerLock_);
  return playbackState_;
}

std::optional<VideoFileInfo> FilePlaybackSource::fileInfo() const {
  const std::lock_guard lock(readerLock_);
  return fileInfo_;
}

platform::MediaTime FilePlaybackSource::currentTime() const {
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

void FilePlaybackSource::setOnStateChange(std::function<void(FilePlaybackState)> observer) {
  const std::lock_guard lock(readerLock_);
  onStateChange_ = std::move(observer);
}

void FilePlaybackSource::notifyState(FilePlaybackState state) const {
  std::function<void(FilePlaybackState)> observer;
  {
    const std::lock_guard lock(readerLock_);
    observer = onStateChange_;
  }
  if (observer) observer(state);
}

namespace {

// Most buffers released after one picture; what remains before its end
// follows with the next picture.
constexpr std::int64_t kMaxAudioBuffersPerPicture = 128;
constexpr double kMaxAudioSampleRate = 2147483647.0;

}  // namespace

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
  if (audioCallbackOwner_ != owner) return;
  audioCallbackOwner_.reset();
  audioCallback_ = nullptr;
}

void FilePlaybackSource::publishAudioOutputLocked(std::shared_ptr<FileAudioOutput> output) {
  audioOutput_ = std::move(output);
  audioPacer_ = std::make_shared<FileAudioPacer>();
  audioFloor_.reset();
}

void FilePlaybackSource::releaseAudioOutputLocked() {
  audioOutput_.reset();
  audioPacer_.reset();
}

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
    callback = audioCallback();
    // Outside streaming mode the offset is zero: setting the mode resets it
    // and only streaming mode moves it.
    offset = broadcastTimeOffset_;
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
      const std::lock_guard lock(readerLock_);
      if (readerGeneration_ != generation) return;
    }
    const auto& format = buffer.formatDescription();
    if (!format || format->channelCount < 1 ||
        !(format->sampleRate >= 1 && format->sampleRate <= kMaxAudioSampleRate)) {
      continue;
    }
    const platform::MediaTime timestamp = buffer.presentationTime() + offset;
    const auto channels = static_cast<std::int64_t>(format->channelCount);
    const double rate = format->sampleRate;
    if (callback) callback(FileAudioSample{std::move(buffer), timestamp, channels, rate});
  }
}

}  // namespace qel::capture
