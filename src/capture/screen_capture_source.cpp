/*
 * Runs one capture stream at a time and buffers what it delivers for consumers on other threads.
 * start() picks a display, builds a configuration and opens a stream whose samples arrive through
 * an output object that can be cut off from the source. Pictures pass a stream check, an HDR check
 * and an optional completeness check before they enter a small ring that captureFrame() empties;
 * sound goes to a queue read by nextSamples(). A halt on the service's thread clears running_ and
 * wakes the consumers but leaves the stream in place, to be released by the next start, by stop()
 * or by the destructor.
 */
#include "capture/screen_capture_source.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "capture/capture_source_defaults.hpp"
#include "capture/screen_capture_platform.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

namespace screen = platform::screen;

// Receives the stream's samples and its stop report for a source that may
// already be gone: detach() cuts the link, waiting for a call in progress.
class ScreenCaptureStreamOutput final : public screen::StreamOutput, public screen::StreamDelegate {
 public:
  explicit ScreenCaptureStreamOutput(ScreenCaptureSource* source) : source_(source) {}

  void didOutputSample(screen::CaptureStream& stream, const screen::StreamSample& sample,
                       screen::StreamOutputType type) override {
    // Held for the whole callback, which is what lets detach() wait for it. The mutex is not
    // recursive, so code run from a callback must not reach detach() on this output.
    std::lock_guard guard(lock_);
    if (!source_) return;
    if (type == screen::StreamOutputType::screen) {
      source_->handleVideoSample(sample, stream);
    } else {
      source_->handleAudioSample(sample);
    }
  }

  void didStopWithError(screen::CaptureStream& stream, const screen::StreamError& error) override {
    std::lock_guard guard(lock_);
    if (source_) source_->streamDidStopWithError(stream, error);
  }

  void detach() {
    std::lock_guard guard(lock_);
    source_ = nullptr;
  }

 private:
  std::mutex lock_;
  ScreenCaptureSource* source_;
};

namespace {

constexpr std::string_view kScreenCaptureDomain = "ScreenCaptureSource";
constexpr std::chrono::milliseconds kConsumerWait{100};

// Both sides must be at least 1 for the size to count: 1920x0 is treated as no size at all.
std::optional<ScreenCaptureSource::Size> givenSize(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) return std::nullopt;
  return ScreenCaptureSource::Size{width, height};
}

// The negated test sends NaN to 60 as well; 5000 is cut to 1000.
double givenFrameRate(double rate) {
  if (!(rate > 0)) return 60;
  return std::min(rate, ScreenCaptureSource::maximumFrameRate);
}

core::SourceError fromStream(const screen::StreamError& error) { return {error.domain, error.code, error.message}; }

// The shortest text that reads back as the same double, always with a
// fraction: 60 is "60.0".
std::string rateText(double rate) {
  auto text = fmt::format("{}", rate);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Converts points to pixels, for example 1512 at scale 2 to 3024. A result of 0 means nothing
// usable: below 1, beyond the 32-bit range, or NaN, which the negated test catches.
std::int64_t roundedPixels(double points, double scale) {
  const double pixels = std::round(points * scale);
  if (!(pixels >= 1) || pixels > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return 0;
  return static_cast<std::int64_t>(pixels);
}

}  // namespace

ScreenCaptureSource::ScreenCaptureSource(std::uint32_t displayID, std::int64_t width, std::int64_t height,
                                         std::string colorSpaceName, bool tenBit, bool completeFramesOnly,
                                         bool requestHDR, double frameRate,
                                         std::shared_ptr<screen::ScreenCapturePort> port)
    : name_(kScreenCaptureSourceName),
      port_(port ? std::move(port) : defaultScreenCapturePort()),
      logger_(platform::logger(kScreenCaptureSourceLogLabel)),
      displayID_(displayID),
      targetSize_(givenSize(width, height)),
      targetFrameRate_(givenFrameRate(frameRate)),
      captureColorSpace_(std::move(colorSpaceName)),
      capturePixelFormat_(tenBit ? platform::fourCC("l10r") : platform::fourCC("BGRA")),
      completeFramesOnly_(completeFramesOnly),
      deliveredPixelFormat_(capturePixelFormat_) {
  captureMode_.requested = requestHDR;
}

// Clearing running_ first makes samples that arrive during the release fall through.
// releaseStream() then detaches the output, so no later callback can reach the destroyed object.
ScreenCaptureSource::~ScreenCaptureSource() {
  std::lock_guard guard(lifecycle_);
  running_ = false;
  releaseStream();
}

std::string ScreenCaptureSource::name() const { return name_; }

std::expected<void, core::SourceError> ScreenCaptureSource::start() { return start(true); }

// The permission is settled before lifecycle_ is taken, so a stop() on another thread is not held
// up while access is requested.
std::expected<void, core::SourceError> ScreenCaptureSource::start(bool requestPermission) {
  bool granted = port_->preflightAccess();
  if (!granted && requestPermission) granted = port_->preflightAccess() || port_->requestAccess();
  if (!granted) {
    logger_->warn("Screen recording permission not granted");
    return std::unexpected(core::SourceError{
        std::string(kScreenCaptureDomain), 2,
        "Screen Recording permission required. Grant in System Settings > Privacy & Security > Screen & System "
        "Audio Recording, then quit and relaunch the app."});
  }
  std::lock_guard guard(lifecycle_);
  return startLocked();
}

std::expected<void, core::SourceError> ScreenCaptureSource::startLocked() {
  if (running_) return {};
  // A halted stream (the service ended it, or the SDR fallback) still holds
  // its outputs and, on X, its capture thread and shared memory: stop it
  // before a new one replaces it.
  if (stream_) releaseStream();
  return startCapture();
}

std::expected<void, core::SourceError> ScreenCaptureSource::startCapture() {
  auto content = port_->shareableContent();
  if (!content) return std::unexpected(fromStream(content.error()));

  const auto mainID = port_->mainDisplayID();
  const auto targetID = displayID_ != 0 && port_->isDisplayActive(displayID_) ? displayID_ : mainID;
  const auto& displays = content->displays;
  // Tries the wanted display, then the main one, then the first listed; the error below remains
  // only for an empty list.
  auto chosen = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.displayID == targetID; });
  if (chosen == displays.end()) {
    chosen = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.displayID == mainID; });
  }
  if (chosen == displays.end()) chosen = displays.begin();
  if (chosen == displays.end()) {
    return std::unexpected(
        core::SourceError{std::string(kScreenCaptureDomain), 1, fmt::format("Display {} not found", displayID_)});
  }
  const screen::ContentDisplay display = *chosen;

  std::optional<screen::ContentApplication> excluded;
  if (excludeSelf_) {
    if (const auto own = port_->ownBundleIdentifier()) {
      const auto& apps = content->applications;
      const auto match =
          std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.bundleIdentifier == *own; });
      if (match != apps.end()) excluded = *match;
    }
    if (!port_->canExcludeApplications() && !excludeNoted_) {
      excludeNoted_ = true;
      logger_->info(
          "Screen capture cannot leave this application's windows out on this display server; they are "
          "captured");
    }
  }
  const auto filter = port_->makeFilter(display, excluded);
  const auto size = captureSize(display, filter);

  bool hdrWanted = false;
  {
    std::lock_guard guard(captureModeLock_);
    hdrWanted = captureMode_.requested && !captureMode_.hdrUnsupported;
  }
  const auto configuration = makeStreamConfiguration(size.width, size.height, hdrWanted);
  // HDR counts as active only if the port has a preset and that preset is not SDR itself;
  // otherwise handleVideoSample() would judge SDR pictures by the HDR rules.
  const bool hdrActive = hdrWanted && port_->hdrStreamingPreset().has_value() &&
                         configuration.captureDynamicRange != screen::CaptureDynamicRange::sdr;
  deliveredPixelFormat_.setValue(configuration.pixelFormat);
  if (hdrWanted && !hdrActive) logger_->info("HDR screen capture needs macOS 15; capturing SDR");

  auto output = std::make_shared<ScreenCaptureStreamOutput>(this);
  auto made = port_->makeStream(filter, configuration, output);
  if (!made) return std::unexpected(fromStream(made.error()));
  const auto stream = std::move(*made);
  std::shared_ptr<screen::CaptureStream> previous;
  {
    std::lock_guard guard(captureModeLock_);
    // The new stream must be known here before it starts, because handleVideoSample() drops
    // pictures from any other. The old reference moves to previous and is let go when the function
    // returns, outside captureModeLock_.
    previous = std::exchange(captureMode_.stream, stream);
    captureMode_.hdr = hdrActive;
  }
  // An output can be left over from an earlier start that failed after this point; cut it off
  // before it is replaced.
  if (streamOutput_) streamOutput_->detach();
  streamOutput_ = output;

  if (auto added = stream->addOutput(output, screen::StreamOutputType::screen); !added) {
    return std::unexpected(fromStream(added.error()));
  }
  if (captureSystemAudio_) {
    if (auto added = stream->addOutput(output, screen::StreamOutputType::audio); !added) {
      return std::unexpected(fromStream(added.error()));
    }
  }
  if (auto started = stream->startCapture(); !started) return std::unexpected(fromStream(started.error()));

  stream_ = stream;
  detectedSize_.setValue(size);
  running_ = true;
  logger_->info("Screen capture started: {}x{} @ {}fps, display={}", size.width, size.height,
                rateText(targetFrameRate_), display.displayID);
  return {};
}

// Order of preference: the size asked for, the pixels of the display's current mode, the filter's
// area in pixels, the listed display size, displayPixelSize(), and finally 1920x1080. The mode is
// looked up after the filter but wins over it when both are usable.
ScreenCaptureSource::Size ScreenCaptureSource::captureSize(const screen::ContentDisplay& display,
                                                           const screen::ContentFilter& filter) {
  if (targetSize_) return *targetSize_;
  Size size{display.width, display.height};
  const auto filterWidth = roundedPixels(filter.contentWidth, filter.pointPixelScale);
  const auto filterHeight = roundedPixels(filter.contentHeight, filter.pointPixelScale);
  if (filterWidth >= 1 && filterHeight >= 1) size = {filterWidth, filterHeight};
  const auto mode = port_->currentMode(display.displayID);
  if (mode && mode->pixelWidth >= 1 && mode->pixelHeight >= 1) return {mode->pixelWidth, mode->pixelHeight};
  if (size.width < 1 || size.height < 1) {
    const auto pixels = port_->displayPixelSize(display.displayID);
    size = pixels.pixelWidth > 0 && pixels.pixelHeight > 0 ? Size{pixels.pixelWidth, pixels.pixelHeight}
                                                           : Size{1920, 1080};
  }
  return size;
}

screen::StreamConfiguration ScreenCaptureSource::makeStreamConfiguration(std::int64_t width, std::int64_t height,
                                                                         bool hdr) {
  screen::StreamConfiguration configuration;
  const auto preset = hdr ? port_->hdrStreamingPreset() : std::nullopt;
  if (preset) {
    configuration = *preset;
  } else {
    configuration.pixelFormat = capturePixelFormat_;
    configuration.colorSpaceName = captureColorSpace_;
  }
  configuration.width = width;
  configuration.height = height;
  // The rate is at most 1000, so the timescale fits.
  configuration.minimumFrameInterval = {1'000'000, static_cast<std::int32_t>(targetFrameRate_ * 1'000'000)};
  configuration.showsCursor = true;
  configuration.queueDepth = 4;
  configuration.scalesToFit = true;
  if (captureSystemAudio_) {
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = audioSampleRate_;
    configuration.channelCount = audioChannelCount_;
  }
  return configuration;
}

void ScreenCaptureSource::handleVideoSample(const screen::StreamSample& sample, screen::CaptureStream& stream) {
  if (!running_ || !sample.imageBuffer) return;
  bool hdr = false;
  {
    std::lock_guard guard(captureModeLock_);
    // Compared by address: a picture from a replaced stream, or one that comes after the fallback
    // took the pointer out, ends here.
    if (captureMode_.stream.get() != &stream) return;
    hdr = captureMode_.hdr;
  }
  if (hdr && !isSupportedHDRSignal(*sample.imageBuffer)) {
    fallBackToSDR(stream, *sample.imageBuffer);
    return;
  }
  if (completeFramesOnly_) {
    const auto& info = sample.frameInfo;
    // Missing or empty frame info counts as incomplete, and only the first entry is read.
    if (!info || info->empty() || info->front().status != screen::kFrameStatusComplete) return;
  }
  {
    std::lock_guard guard(videoLock_);
    // Counts each accepted picture, also those later pushed out of the ring, so a consumer that
    // gets 4 and then 7 knows that two were discarded.
    ++frameNumber_;
    // A full ring gives up its oldest picture. With frames 1 to 4 in slots 0 to 3, frame 5 empties
    // slot 0, moves the tail to 1, takes slot 0 and leaves the head at 1 with four entries again.
    if (videoCount_ == videoCapacity) {
      videoRing_[videoTail_].reset();
      videoTail_ = (videoTail_ + 1) % videoCapacity;
      --videoCount_;
    }
    videoRing_[videoHead_] = core::CapturedVideoFrame{sample.imageBuffer, sample.presentationTime, frameNumber_};
    videoHead_ = (videoHead_ + 1) % videoCapacity;
    ++videoCount_;
  }
  videoChanged_.notify_one();
}

bool ScreenCaptureSource::isSupportedHDRSignal(const platform::PixelBuffer& picture) {
  using namespace platform;
  const auto& attachments = picture.attachments();
  const auto transfer = attachments.text(kCVImageBufferTransferFunctionKey);
  // An absent transfer or primaries tag compares unequal to each constant, so an untagged picture
  // is rejected.
  if (transfer != kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ &&
      transfer != kCVImageBufferTransferFunction_ITU_R_2100_HLG) {
    return false;
  }
  const auto primaries = attachments.text(kCVImageBufferColorPrimariesKey);
  if (primaries != kCVImageBufferColorPrimaries_P3_D65 && primaries != kCVImageBufferColorPrimaries_ITU_R_2020 &&
      primaries != kCVImageBufferColorPrimaries_ITU_R_709_2) {
    return false;
  }
  const auto format = picture.pixelFormat();
  if (format == fourCC("l10r") || format == fourCC("RGhA")) return true;
  static constexpr FourCharCode kTenBitBiPlanar[] = {fourCC("x420"), fourCC("xf20"), fourCC("x422"),
                                                     fourCC("xf22"), fourCC("x444"), fourCC("xf44")};
  if (std::find(std::begin(kTenBitBiPlanar), std::end(kTenBitBiPlanar), format) == std::end(kTenBitBiPlanar)) {
    return false;
  }
  // Unlike the tags above, a missing matrix is accepted; only a matrix outside the three listed
  // fails.
  const auto matrix = attachments.text(kCVImageBufferYCbCrMatrixKey);
  return !matrix || matrix == kCVImageBufferYCbCrMatrix_ITU_R_709_2 ||
         matrix == kCVImageBufferYCbCrMatrix_ITU_R_601_4 || matrix == kCVImageBufferYCbCrMatrix_ITU_R_2020;
}

// Runs inside the output's callback with its lock held, so calling releaseStream() here would
// block in detach(). It therefore only marks the state and leaves stream_ for startLocked() or
// stop() to release.
void ScreenCaptureSource::fallBackToSDR(screen::CaptureStream& stream, const platform::PixelBuffer& picture) {
  // The owner's stream_ still holds the stream, so this reference is never
  // the last: a stream is never destroyed on its own thread.
  std::shared_ptr<screen::CaptureStream> current;
  {
    std::lock_guard guard(captureModeLock_);
    if (captureMode_.stream.get() != &stream || !captureMode_.hdr) return;
    current = std::move(captureMode_.stream);
    captureMode_.hdrUnsupported = true;
  }
  const auto transfer = picture.attachments().text(platform::kCVImageBufferTransferFunctionKey);
  logger_->error(
      "HDR screen capture delivered unsupported signal (format {}, transfer {}); capture stopped, next start uses SDR",
      picture.pixelFormat(), transfer.value_or("none"));
  running_ = false;
  wakeConsumers();
}

// Has no stream check of its own; samples from a replaced stream are kept out by the detached
// output.
void ScreenCaptureSource::handleAudioSample(const screen::StreamSample& sample) {
  if (!running_ || !captureSystemAudio_) return;
  if (!sample.audioData || sample.audioData->empty()) return;
  std::int64_t rate = audioSampleRate_;
  std::int64_t channels = audioChannelCount_;
  // What the block says about itself wins over the configured values, but a rate below 1, above
  // the 32-bit range or NaN is ignored, as is a channel count of 0. Fractions are cut, 44100.5
  // becoming 44100.
  if (const auto& format = sample.audioFormat) {
    if (format->sampleRate >= 1 && format->sampleRate <= std::numeric_limits<std::int32_t>::max()) {
      rate = static_cast<std::int64_t>(format->sampleRate);
    }
    if (format->channelsPerFrame != 0) channels = format->channelsPerFrame;
  }
  core::CapturedAudioSamples samples;
  samples.data = core::makeSharedBytes(std::vector<std::uint8_t>(*sample.audioData));
  samples.sampleRate = rate;
  samples.channelCount = channels;
  samples.timestamp = sample.presentationTime;
  samples.format = core::AudioSampleFormat::float32;
  audioRing_.push(std::move(samples));
}

void ScreenCaptureSource::noteHDRInputOverrideIgnored() {
  {
    std::lock_guard guard(captureModeLock_);
    if (std::exchange(captureMode_.overrideNoted, true)) return;
  }
  logger_->warn("Ignoring the HDR input colour override: this screen source now captures SDR");
}

// Consumers are released before the owner's handler runs. stream_ stays in place for the next
// start or stop to release, since the output's lock is held during this call.
void ScreenCaptureSource::streamDidStopWithError(screen::CaptureStream&, const screen::StreamError& error) {
  logger_->error("Screen capture stream error: {}", error.description());
  running_ = false;
  wakeConsumers();
  if (onStreamError_) onStreamError_(fromStream(error));
}

// running_ changes without videoLock_, so a consumer may have read it as true and not be waiting
// yet. Taking the lock once makes sure that it is waiting, or will read the new value, before the
// notification goes out; otherwise it could miss the wake-up and sleep through kConsumerWait.
void ScreenCaptureSource::wakeConsumers() {
  { std::lock_guard guard(videoLock_); }
  videoChanged_.notify_all();
  audioRing_.wake();
}

void ScreenCaptureSource::stop() {
  std::lock_guard guard(lifecycle_);
  stopLocked();
}

// running_ goes first so that new samples are turned away while the stream is taken down; the ring
// is emptied only afterwards, when no callback can refill it. The local current keeps the stream
// alive until the function returns.
void ScreenCaptureSource::stopLocked() {
  running_ = false;
  std::shared_ptr<screen::CaptureStream> current;
  {
    std::lock_guard guard(captureModeLock_);
    current = std::move(captureMode_.stream);
    captureMode_.hdr = false;
  }
  releaseStream();
  detectedSize_.setValue(std::nullopt);
  std::uint64_t frames = 0;
  {
    std::lock_guard guard(videoLock_);
    for (auto& slot : videoRing_) slot.reset();
    videoHead_ = videoTail_ = videoCount_ = 0;
    // frameNumber_ runs on across restarts, so the logged total covers the whole life of the
    // source.
    frames = frameNumber_;
  }
  videoChanged_.notify_all();
  audioRing_.clear();
  logger_->info("Screen capture stopped. Total frames: {}", frames);
}

// Removes the outputs, stops capture (errors change nothing) and lets the
// stream go; lifecycle_ held.
void ScreenCaptureSource::releaseStream() {
  if (stream_ && streamOutput_) {
    (void)stream_->removeOutput(streamOutput_, screen::StreamOutputType::screen);
    if (captureSystemAudio_) (void)stream_->removeOutput(streamOutput_, screen::StreamOutputType::audio);
  }
  if (stream_) (void)stream_->stopCapture();
  // Comes after the stop, and also when stream_ is empty after a failed start; it waits for a
  // callback still in progress.
  if (streamOutput_) streamOutput_->detach();
  stream_.reset();
  streamOutput_.reset();
}

// Pictures already queued are still handed out after a halt, and nullopt comes only once the ring
// is empty; stop() empties it at once.
std::optional<core::CapturedVideoFrame> ScreenCaptureSource::captureFrame() {
  std::unique_lock guard(videoLock_);
  while (true) {
    if (videoCount_ > 0) {
      auto frame = std::move(videoRing_[videoTail_]);
      // A moved-from optional still holds a value, so the slot is emptied explicitly.
      videoRing_[videoTail_].reset();
      videoTail_ = (videoTail_ + 1) % videoCapacity;
      --videoCount_;
      return frame;
    }
    if (!running_) return std::nullopt;
    videoChanged_.wait_until(guard, std::chrono::steady_clock::now() + kConsumerWait);
  }
}

std::optional<core::CapturedAudioSamples> ScreenCaptureSource::nextSamples() {
  return audioRing_.pop(kConsumerWait, [this] { return running_.load(); });
}

// Picks the display as startCapture() does at first, but without the content list, so it can
// answer before any start.
ScreenCaptureSource::Size ScreenCaptureSource::targetDisplayPixelSize() const {
  const auto id = displayID_ != 0 && port_->isDisplayActive(displayID_) ? displayID_ : port_->mainDisplayID();
  if (const auto mode = port_->currentMode(id); mode && mode->pixelWidth > 0 && mode->pixelHeight > 0) {
    return {mode->pixelWidth, mode->pixelHeight};
  }
  if (const auto pixels = port_->displayPixelSize(id); pixels.pixelWidth > 0 && pixels.pixelHeight > 0) {
    return {pixels.pixelWidth, pixels.pixelHeight};
  }
  return {1920, 1080};
}

std::optional<core::VideoSourceInfo> ScreenCaptureSource::sourceInfo() const {
  Size size;
  if (const auto detected = detectedSize_.value()) {
    size = *detected;
  } else if (targetSize_) {
    size = *targetSize_;
  } else {
    size = targetDisplayPixelSize();
  }
  core::VideoSourceInfo info;
  info.width = size.width;
  info.height = size.height;
  info.frameRate = targetFrameRate_;
  info.pixelFormat = deliveredPixelFormat_.value();
  {
    // Each value is fetched under its own lock, so a start on another thread may fall between
    // them.
    std::lock_guard guard(captureModeLock_);
    info.isHDR = captureMode_.hdr;
  }
  info.detectedChroma = core::ChromaSubsampling::yuv444;
  info.alphaDiscarded = false;
  return info;
}

bool ScreenCaptureSource::hdrCaptureUnsupported() const {
  std::lock_guard guard(captureModeLock_);
  return captureMode_.hdrUnsupported;
}

bool ScreenCaptureSource::stoppedForSDRFallback() const {
  // Reads running_ before the flag, the reverse of the order in which fallBackToSDR() writes them,
  // so a fallback halt seen here comes with its flag already set.
  if (running_) return false;
  return hdrCaptureUnsupported();
}

}  // namespace qel::capture
