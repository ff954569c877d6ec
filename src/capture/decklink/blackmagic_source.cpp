/*
 * Carries frames and audio blocks from the bridge's callbacks to consumers that poll for them.
 * startCapture() resolves the stored selection, picks a mode, publishes the bridge in inputDevice_
 * and opens it; the delegate methods then queue under conditionLock_ and wake take(). inputDevice_
 * is the sign that capture is running: the delegate methods compare their caller with it and drop
 * what comes from another bridge, and detach() empties it together with both buffers.
 * lifecycleLock_ keeps start and stop from overlapping and is taken before conditionLock_.
 */
#include "capture/decklink/blackmagic_source.hpp"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "capture/decklink/resolve_blackmagic_device.hpp"
#include "core/shared_bytes.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace p = platform;

namespace {

constexpr std::uint32_t kCapturePixelFormat = dl::kPixelFormat10BitYUV;
constexpr auto kTakeTimeout = std::chrono::milliseconds(100);

// The shortest text that reads back as the same rate, with at least one
// fractional digit: "59.94", "25.0".
std::string formatChangeRateText(double rate) {
  std::string text = fmt::format("{}", rate);
  // fmt prints 25.0 as "25", which gains ".0" here. A point or an exponent leaves the text as it
  // is, and the "n" catches "nan" and "inf".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The fallback for cards that do not report their signal depth; a format not listed gives no depth
// rather than a guess.
std::optional<std::int64_t> bitDepthOfCaptureFormat(std::uint32_t format) {
  switch (format) {
    case dl::kPixelFormat12BitRGB:
    case dl::fourCC("R12L"): return 12;
    case dl::kPixelFormat10BitYUV:
    case dl::kPixelFormat10BitRGB: return 10;
    case dl::kPixelFormat8BitYUV:
    case dl::kPixelFormat8BitARGB:
    case dl::kPixelFormat8BitBGRA: return 8;
    default: return std::nullopt;
  }
}

bool isOneOf(p::FourCharCode format, std::initializer_list<p::FourCharCode> formats) {
  return std::ranges::find(formats, format) != formats.end();
}

}  // namespace

std::shared_ptr<BlackmagicSource> BlackmagicSource::create(std::string name, BlackmagicDisplayMode initialDisplayMode,
                                                           BlackmagicInputSelection selection,
                                                           Environment environment) {
  return std::make_shared<BlackmagicSource>(Token{}, std::move(name), initialDisplayMode, std::move(selection),
                                            std::move(environment));
}

BlackmagicSource::BlackmagicSource(Token, std::string name, BlackmagicDisplayMode initialDisplayMode,
                                   BlackmagicInputSelection selection, Environment environment)
    : name_(std::move(name)),
      logger_(p::logger("com.qel.capture.blackmagic")),
      environment_(std::move(environment)),
      selection_(std::move(selection)),
      initialDisplayMode_(initialDisplayMode) {}

// Closes a capture that is still running; with no bridge attached, stop() returns early.
BlackmagicSource::~BlackmagicSource() { stop(); }

void BlackmagicSource::startDiscovery() {
  discovery_ = QELDeckLinkDiscovery::create(environment_.mainLoop,
                                            environment_.api ? environment_.api : dl::DeckLinkRuntime::api());
  discovery_->start();
}

std::vector<BlackmagicDeviceInfo> BlackmagicSource::availableDevices() {
  // Before startDiscovery() has run, a temporary discovery without a loop answers this one call.
  auto discovery = discovery_ ? discovery_
                              : QELDeckLinkDiscovery::create(
                                    nullptr, environment_.api ? environment_.api : dl::DeckLinkRuntime::api());
  std::vector<BlackmagicDeviceInfo> devices;
  for (const QELDeckLinkDevice& device : discovery->getDevices()) {
    // A card without an identifier could not be named in a stored selection, so it is not offered.
    if (!device.deviceIdentifier()) continue;
    devices.push_back({*device.deviceIdentifier(), device.displayName(), device.modelName(), device.supportsInput(),
                       device.supportsOutput(), device.supportsFormatDetection(), device.detectsHDR()});
  }
  return devices;
}

std::expected<void, core::SourceError> BlackmagicSource::start() {
  auto started = startCapture();
  if (!started) return std::unexpected(started.error().sourceError());
  return {};
}

std::expected<void, BlackmagicError> BlackmagicSource::startCapture() {
  // Held to the end, so a concurrent stop() waits for a finished start. conditionLock_ is taken
  // only briefly, which leaves takers and callbacks free while the card opens.
  std::lock_guard lifecycle(lifecycleLock_);
  {
    std::lock_guard hold(conditionLock_);
    if (inputDevice_) return {};
  }
  auto discovery =
      QELDeckLinkDiscovery::create(nullptr, environment_.api ? environment_.api : dl::DeckLinkRuntime::api());
  std::vector<QELDeckLinkDevice> capable;
  for (QELDeckLinkDevice& device : discovery->getDevices()) {
    if (device.supportsInput()) capable.push_back(std::move(device));
  }
  auto chosen = resolveBlackmagicDevice(
      capable, [](const QELDeckLinkDevice& device) { return device.deviceIdentifier(); }, selection_);
  if (!chosen) return std::unexpected(chosen.error());

  auto bridge = QELDeckLinkInputDevice::create(*chosen, environment_);
  if (!bridge) return std::unexpected(BlackmagicError::of(BlackmagicError::Kind::selectedInputUnavailable));
  const std::optional<QELDisplayMode> mode = chooseMode(*bridge);
  if (!mode) {
    return std::unexpected(
        BlackmagicError::captureStartFailed("No supported Blackmagic input mode on " + chosen->displayName() + "."));
  }

  bridge->setDelegate(weak_from_this());
  const std::int32_t maximumChannels = bridge->maximumAudioChannels();
  // A card that reports no usable channel count is opened with two channels: 0 becomes 2, while 16
  // stays 16.
  channelCount_ = maximumChannels < 1 ? 2 : maximumChannels;
  std::shared_ptr<QELDeckLinkInputDevice> previous;
  {
    std::lock_guard hold(conditionLock_);
    // The bridge must be published before it opens, because the delegate methods discard whatever
    // comes from a device other than inputDevice_, and the first frames would be lost.
    previous = std::exchange(inputDevice_, bridge);
    frameCount_ = 0;
    // Zero means no frame yet and keeps sourceInfo() empty, although size and rate are already
    // filled in from the chosen mode.
    detectedPixelFormat_ = 0;
    detectedWidth_ = mode->width;
    detectedHeight_ = mode->height;
    detectedFrameRate_ = mode->frameRate();
  }
  const auto opened = bridge->startCapture(mode->displayMode, kCapturePixelFormat, true, true, true, 48000,
                                           static_cast<std::int32_t>(channelCount_.load()));
  if (!opened) {
    std::shared_ptr<QELDeckLinkInputDevice> detached;
    {
      std::lock_guard hold(conditionLock_);
      // Passing the bridge limits this to the one just opened; an error callback may have detached
      // it already, and then nothing is left to do.
      detached = detach(bridge.get());
    }
    bridge->setDelegate({});
    return std::unexpected(BlackmagicError::captureStartFailed(opened.error().description));
  }
  logger_->info("Blackmagic capture started: {}, audio channels: {}", chosen->displayName(), maximumChannels);
  return {};
}

// Each mode is tested against the card with the capture pixel format and the current connection,
// so a mode that is merely listed does not qualify.
std::optional<QELDisplayMode> BlackmagicSource::chooseMode(QELDeckLinkInputDevice& bridge) const {
  const std::vector<QELDisplayMode> modes = bridge.getSupportedDisplayModes();
  const std::int64_t connection = bridge.currentVideoInputConnection();
  auto usable = [&](const QELDisplayMode& mode) {
    return bridge.doesSupportVideoMode(mode.displayMode, kCapturePixelFormat, connection);
  };
  auto candidate = [&](const QELDisplayMode& mode) {
    return DeckLinkVideoFormat::fromDisplayMode(mode).matchesIgnoringScan(initialDisplayMode_.format);
  };
  // Scan type outranks list order: if an interlaced and a progressive mode both match the
  // preferred format and are usable, the progressive one wins even when listed later.
  for (const bool progressive : {true, false}) {
    for (const QELDisplayMode& mode : modes) {
      if (mode.isProgressive == progressive && candidate(mode) && usable(mode)) return mode;
    }
  }
  // Nothing usable matches the preferred format, so the first usable mode is taken whatever its
  // size or rate.
  for (const QELDisplayMode& mode : modes) {
    if (usable(mode)) return mode;
  }
  return std::nullopt;
}

// A null `expected` detaches whichever bridge is attached. An empty result means there was none,
// or a different one, so of two callers racing to end a capture only one gets the bridge.
std::shared_ptr<QELDeckLinkInputDevice> BlackmagicSource::detach(const QELDeckLinkInputDevice* expected) {
  if (!inputDevice_ || (expected && inputDevice_.get() != expected)) return nullptr;
  videoFrameBuffer_.clear();
  audioSampleBuffer_.clear();
  // Waking takers before the exchange is fine because the caller holds conditionLock_: they cannot
  // look until inputDevice_ is empty, and then they return nothing.
  condition_.notify_all();
  return std::exchange(inputDevice_, nullptr);
}

void BlackmagicSource::stop() {
  std::lock_guard lifecycle(lifecycleLock_);
  std::shared_ptr<QELDeckLinkInputDevice> detached;
  {
    std::lock_guard hold(conditionLock_);
    detached = detach(nullptr);
  }
  if (!detached) return;
  // Closed without conditionLock_, which the delegate methods need. Deliveries that arrive
  // meanwhile find no matching device and are dropped.
  detached->stopCapture();
  detached->setDelegate({});
}

template <class Entry>
std::optional<Entry> BlackmagicSource::take(std::deque<Entry>& buffer) {
  std::unique_lock hold(conditionLock_);
  // One deadline covers all the waits. Video and audio share condition_, so an audio block may
  // wake a frame taker after 40 ms; it then waits only the remaining 60 ms.
  const auto deadline = std::chrono::steady_clock::now() + kTakeTimeout;
  while (buffer.empty()) {
    if (!inputDevice_) return std::nullopt;
    // An entry queued just as the time ran out is still returned, hence the second look at the
    // buffer.
    if (condition_.wait_until(hold, deadline) == std::cv_status::timeout && buffer.empty()) return std::nullopt;
  }
  Entry oldest = std::move(buffer.front());
  buffer.pop_front();
  return oldest;
}

std::optional<core::CapturedVideoFrame> BlackmagicSource::captureFrame() { return take(videoFrameBuffer_); }

std::optional<core::CapturedAudioSamples> BlackmagicSource::nextSamples() { return take(audioSampleBuffer_); }

std::int64_t BlackmagicSource::channelCount() const { return channelCount_; }

std::optional<core::VideoSourceInfo> BlackmagicSource::sourceInfo() const {
  std::lock_guard hold(conditionLock_);
  if (!inputDevice_ || detectedPixelFormat_ == 0) return std::nullopt;
  const p::FourCharCode format = detectedPixelFormat_;
  // Formats missing from these two lists are reported as 8-bit and 4:2:2, so a new capture format
  // has to be added here.
  const bool tenBit = isOneOf(
      format, {p::kCVPixelFormatType_422YpCbCr10, p::fourCC("x422"), p::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange,
               p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange,
               p::fourCC("R10k")});
  const bool fullChroma = isOneOf(
      format, {p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, p::kCVPixelFormatType_444YpCbCr8BiPlanarFullRange,
               p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange,
               p::kCVPixelFormatType_32BGRA, p::kCVPixelFormatType_32ARGB, p::fourCC("R10k")});
  core::VideoSourceInfo info;
  info.width = detectedWidth_;
  info.height = detectedHeight_;
  info.frameRate = detectedFrameRate_;
  info.pixelFormat = format;
  info.isHDR = false;
  info.detectedBitDepth = tenBit ? 10 : 8;
  info.detectedChroma = fullChroma ? core::ChromaSubsampling::yuv444 : core::ChromaSubsampling::yuv422;
  info.nativeBitDepth = detectedNativeBitDepth_;
  // Storage depth is the room a sample takes, not its precision: "x422" reports 10 detected bits
  // in 16 stored, "R10k" 10 in 10.
  info.storageBitDepth =
      !tenBit ? 8 : (format == p::fourCC("R10k") || format == p::kCVPixelFormatType_422YpCbCr10 ? 10 : 16);
  info.alphaDiscarded = false;
  return info;
}

void BlackmagicSource::inputDeviceDidOutputVideoFrame(QELDeckLinkInputDevice& device,
                                                      const std::shared_ptr<QELVideoFrame>& frame) {
  if (!frame || !frame->pixelBuffer() || !frame->hasValidSource()) return;
  const std::int32_t signalDepth = device.nativeSignalBitDepth();
  // The card's own figure wins. A value below 1 counts as not reported, so a 10-bit YUV frame then
  // gives 10.
  const std::optional<std::int64_t> nativeDepth =
      signalDepth >= 1 ? std::optional<std::int64_t>(signalDepth) : bitDepthOfCaptureFormat(frame->rawPixelFormat());
  {
    std::lock_guard hold(conditionLock_);
    // A late frame from a bridge already detached or replaced must not enter the buffers or change
    // the detected format.
    if (inputDevice_.get() != &device) return;
    detectedNativeBitDepth_ = nativeDepth;
    const p::PixelBuffer& buffer = *frame->pixelBuffer();
    detectedPixelFormat_ = buffer.pixelFormat();
    detectedWidth_ = buffer.width();
    detectedHeight_ = buffer.height();
    // Counted before the oldest frame may be dropped, so numbers can skip: with 1, 2 and 3
    // waiting, frame 4 pushes out 1 and the consumer next sees 2.
    ++frameCount_;
    if (videoFrameBuffer_.size() >= kVideoBufferCapacity) videoFrameBuffer_.pop_front();
    videoFrameBuffer_.push_back({frame->pixelBuffer(), frame->timestamp(), frameCount_});
  }
  condition_.notify_all();
  // The lock is released by now, so a callback may call sourceInfo() without blocking on it.
  if (frame->timecode() && onTimecodeUpdate) onTimecodeUpdate(*frame->timecode());
  if (frame->hasHDRMetadata() && onHDRMetadata) {
    onHDRMetadata(frame->colorspace().empty() ? "Unknown" : frame->colorspace(),
                  frame->eotf().empty() ? "Unknown" : frame->eotf(), true);
  }
}

void BlackmagicSource::inputDeviceDidOutputAudioPacket(QELDeckLinkInputDevice& device, const QELAudioPacket& packet) {
  // Widened to 64 bits before multiplying, so large counts do not overflow. 1920 sample frames of
  // 2 channels at 32 bits make 1920 * 2 * 4 = 15360 bytes.
  const std::int64_t byteCount =
      static_cast<std::int64_t>(packet.sampleFrameCount()) * packet.channelCount() * (packet.bitsPerSample() / 8);
  if (byteCount <= 0 || !packet.audioData()) return;
  // Copied before the lock is taken, so takers do not wait for the copy.
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(byteCount));
  std::memcpy(copy.data(), packet.audioData(), copy.size());
  core::CapturedAudioSamples samples{
      core::makeSharedBytes(std::move(copy)), packet.sampleRate(), packet.channelCount(), packet.timestamp(),
      core::AudioSampleFormat::int32,         std::nullopt};
  {
    std::lock_guard hold(conditionLock_);
    if (inputDevice_.get() != &device) return;
    if (audioSampleBuffer_.size() >= kAudioBufferCapacity) audioSampleBuffer_.pop_front();
    audioSampleBuffer_.push_back(std::move(samples));
  }
  condition_.notify_all();
}

// Only size and rate change here. Frames already waiting keep their old size and are still handed
// out, and the pixel format stays until the next frame brings its own.
void BlackmagicSource::inputDeviceDidDetectFormatChange(QELDeckLinkInputDevice& device, const QELDisplayMode& mode) {
  const double rate = mode.frameRate();
  {
    std::lock_guard hold(conditionLock_);
    if (inputDevice_.get() != &device) return;
    detectedWidth_ = mode.width;
    detectedHeight_ = mode.height;
    detectedFrameRate_ = rate;
  }
  logger_->info("Format change detected: {}x{} @ {}fps", mode.width, mode.height, formatChangeRateText(rate));
  if (onFormatChange) onFormatChange(mode.width, mode.height, rate);
}

// Does not take lifecycleLock_, which start or stop may be holding across a bridge call.
void BlackmagicSource::inputDeviceDidEncounterError(QELDeckLinkInputDevice& device, const BridgeError& error) {
  std::shared_ptr<QELDeckLinkInputDevice> detached;
  {
    std::lock_guard hold(conditionLock_);
    detached = detach(&device);
  }
  // After stop(), or a first error, the device is no longer attached, so onCaptureError runs at
  // most once for each capture.
  if (!detached) return;
  logger_->error("DeckLink capture stopped: {}", error.description);
  if (onCaptureError) onCaptureError(error.description);
}

}  // namespace qel::capture
