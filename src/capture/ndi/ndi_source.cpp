/*
 * Receives video and audio over NDI and hands them to pulling consumers through two buffers.
 * Discovery fills a cached source list, a source is selected from it, and startCapture() connects
 * a receiver whose delegate calls push into the buffers. After a lost connection, attempts on the
 * reconnect loop build a new receiver, and generation_ lets an attempt notice that capture was
 * stopped or restarted meanwhile. Separate locks cover the source list, the receiver with its
 * selection and generation, and the user callbacks. Receivers are released and callbacks called
 * after the lock is dropped.
 */
#include "capture/ndi/ndi_source.hpp"

#include <chrono>
#include <mutex>
#include <semaphore>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_source_defaults.hpp"
#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace {

constexpr auto kConsumerWait = std::chrono::milliseconds(100);

// The shortest text that reads back as the same double, with at least one
// fractional digit ("30.0").
std::string rateText(double rate) {
  // The library prints 30.0 as "30", which becomes "30.0", while 59.94 stays as it is. The search
  // for "e" and "n" spares exponents, "inf" and "nan" from a meaningless ".0".
  std::string text = fmt::format("{}", rate);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The id is built from the position in the list ("ndi-0" is the first), and selectSource() takes
// that same position. It names a place, not a source: after a discovery update the same id can
// stand for another source.
std::vector<NDISourceInfo> infoList(const std::vector<QELNDISource>& sources) {
  std::vector<NDISourceInfo> infos;
  infos.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    infos.emplace_back("ndi-" + std::to_string(i), sources[i].name(), sources[i].urlAddress().value_or(""));
  }
  return infos;
}

}  // namespace

// The source must be owned by a shared_ptr, because delegates and delayed attempts get it through
// weak_from_this().
std::shared_ptr<NDISource> NDISource::create(std::string name, platform::RunLoop& mainLoop,
                                             NDISourceEnvironment environment) {
  return std::make_shared<NDISource>(Token{}, std::move(name), mainLoop, std::move(environment));
}

// The initialisers read the member environment_, not the parameter it was moved from, so
// environment_ has to be declared before them. Likewise ownReconnectQueue_ must come before
// reconnectLoop_, which refers to it when the environment supplies no loop of its own.
NDISource::NDISource(Token, std::string name, platform::RunLoop& mainLoop, NDISourceEnvironment environment)
    : name_(std::move(name)),
      logger_(ndiInputLogger()),
      mainLoop_(mainLoop),
      environment_(std::move(environment)),
      manager_(environment_.manager != nullptr ? *environment_.manager : QELNDIManager::shared()),
      ownReconnectQueue_(environment_.reconnectLoop == nullptr
                             ? std::make_shared<platform::SerialQueue>("com.qel.ndi.reconnect", "qel.ndi.reconn")
                             : nullptr),
      reconnectLoop_(environment_.reconnectLoop != nullptr ? *environment_.reconnectLoop : *ownReconnectQueue_),
      detectedPixelFormat_(kNDISourceInitialDetectedPixelFormat) {
  // Without the runtime discovery_ stays empty. Discovery calls then do nothing or return an empty
  // list, and startCapture() reports the missing runtime as an error.
  if (manager_.initialize()) {
    logger_->info("NDI runtime loaded: {}", manager_.version().value_or("?"));
    // A copy is taken because it is moved into the discovery, while makeReceiver() still needs the
    // tables in environment_.
    auto tables = environment_.receiver.tables;
    discovery_ = tables ? QELNDIDiscovery::create(mainLoop_, std::move(tables)) : QELNDIDiscovery::create(mainLoop_);
  } else {
    logger_->error("NDI runtime not available: {}", manager_.loadError().value_or("unknown"));
  }
}

// Delayed attempts hold only weak pointers, so those still waiting on the loop find no source and
// do nothing.
NDISource::~NDISource() {
  running_.store(false);
  std::shared_ptr<QELNDIReceiver> receiver;
  {
    const std::lock_guard lock(receiverLock_);
    ++generation_;
    receiver = std::move(receiver_);
  }
  release(receiver);
  if (discovery_) discovery_->stop();
}

// --- Discovery ------------------------------------------------------------

void NDISource::startDiscovery() {
  const std::lock_guard lock(discoveryLock_);
  // A second start while discovery runs is ignored, as is one without a runtime.
  if (discoveryRunning_ || !discovery_) return;
  discoveryRunning_ = true;
  discovery_->setDelegate(weak_from_this());
  discovery_->start();
}

void NDISource::stopDiscovery() {
  // The cached list is kept, so sources found earlier can still be listed and selected.
  const std::lock_guard lock(discoveryLock_);
  discoveryRunning_ = false;
  if (discovery_) discovery_->stop();
}

std::vector<NDISourceInfo> NDISource::availableSources() const {
  std::vector<QELNDISource> sources;
  {
    // Only the copy is made under the lock; the public list is built after it is released.
    const std::lock_guard lock(discoveryLock_);
    sources = cachedSources_;
  }
  return infoList(sources);
}

void NDISource::ndiDiscoveryDidUpdateSources(const std::vector<QELNDISource>& sources) {
  {
    // The cache is updated before the callback runs, so a callback that selects by index works on
    // the new list or a later one.
    const std::lock_guard lock(discoveryLock_);
    cachedSources_ = sources;
  }
  const auto infos = infoList(sources);
  logger_->info("NDI discovery updated: {} source(s)", infos.size());
  std::function<void(const std::vector<NDISourceInfo>&)> callback;
  {
    // The callback is copied out and called without the lock, so it may itself replace the
    // callback without blocking on callbackLock_.
    const std::lock_guard lock(callbackLock_);
    callback = onSourcesUpdated_;
  }
  if (callback) callback(infos);
}

// Blocks until the first update or the timeout, whichever comes first, then returns the cached
// list either way. Discovery is left running, and the caller's own callback is set aside during
// the wait.
std::vector<NDISourceInfo> NDISource::discoverSources(double timeoutSeconds) {
  if (!discovery_) return {};
  // An update may already have copied the temporary callback when the wait ends. Shared ownership
  // keeps the semaphore alive until that late call has released it.
  auto updated = std::make_shared<std::counting_semaphore<>>(0);
  std::function<void(const std::vector<NDISourceInfo>&)> saved;
  {
    const std::lock_guard lock(callbackLock_);
    saved = std::exchange(onSourcesUpdated_, [updated](const std::vector<NDISourceInfo>&) { updated->release(); });
  }
  startDiscovery();
  (void)updated->try_acquire_for(platform::durationFromSeconds(timeoutSeconds));
  {
    const std::lock_guard lock(callbackLock_);
    onSourcesUpdated_ = std::move(saved);
  }
  return availableSources();
}

std::optional<QELNDISource> NDISource::source(std::int64_t index) const {
  const std::lock_guard lock(discoveryLock_);
  // With three cached sources only 0 to 2 are valid. The sign is tested before the cast to
  // unsigned, and the result is a copy that later updates don't touch.
  if (index < 0 || static_cast<std::uint64_t>(index) >= cachedSources_.size()) return std::nullopt;
  return cachedSources_[static_cast<std::size_t>(index)];
}

std::expected<void, NDIError> NDISource::selectSource(std::int64_t index) {
  auto chosen = source(index);
  if (!chosen) return std::unexpected(NDIError::of(NDIError::Kind::noSourceSelected));
  selectSource(std::move(*chosen));
  return {};
}

// Only the choice is stored, and a connected receiver keeps its source. The next startCapture() or
// attemptReconnect() picks up the new one.
void NDISource::selectSource(QELNDISource chosen) {
  const std::lock_guard lock(receiverLock_);
  selectedNDISource_ = std::move(chosen);
}

void NDISource::setOnSourcesUpdated(std::function<void(const std::vector<NDISourceInfo>&)> callback) {
  const std::lock_guard lock(callbackLock_);
  onSourcesUpdated_ = std::move(callback);
}

void NDISource::setOnTimecodeUpdate(std::function<void(const std::string&)> callback) {
  const std::lock_guard lock(callbackLock_);
  onTimecodeUpdate_ = std::move(callback);
}

// --- Capture --------------------------------------------------------------

std::shared_ptr<QELNDIReceiver> NDISource::makeReceiver() {
  // The delegate is set before the receiver is handed out, so it is in place when the caller
  // connects.
  auto receiver = QELNDIReceiver::create(kReceiverName, mainLoop_, environment_.receiver);
  receiver->setDelegate(weak_from_this());
  return receiver;
}

// Its disconnect notification then finds no delegate.
void NDISource::release(const std::shared_ptr<QELNDIReceiver>& receiver) {
  // Null is accepted, so callers can pass on whatever they took out of receiver_.
  if (!receiver) return;
  // The delegate has to go first. Otherwise a deliberate disconnect while running would look like
  // a lost connection and start a reconnect.
  receiver->setDelegate({});
  receiver->disconnect();
}

bool NDISource::hasReceiver() const {
  const std::lock_guard lock(receiverLock_);
  return receiver_ != nullptr;
}

// The enumerator's number becomes the error code, from 0 for connectionFailed to 3 for
// discoveryFailed, so reordering the enum changes the codes callers see.
std::expected<void, core::SourceError> NDISource::start() {
  auto started = startCapture();
  if (!started) {
    return std::unexpected(core::SourceError{kErrorDomain, static_cast<std::int64_t>(started.error().kind),
                                             started.error().description()});
  }
  return {};
}

std::expected<void, NDIError> NDISource::startCapture() {
  // The runtime and the selection are checked before anything is changed, so these two failures
  // leave a capture already under way as it was.
  if (!manager_.isAvailable()) return std::unexpected(NDIError::of(NDIError::Kind::bridgeNotAvailable));
  std::optional<QELNDISource> selected;
  {
    const std::lock_guard lock(receiverLock_);
    selected = selectedNDISource_;
  }
  if (!selected) return std::unexpected(NDIError::of(NDIError::Kind::noSourceSelected));
  emptyBuffers();
  frameCount_.store(0);
  // With the size back at 0, sourceInfo() reports nothing until a picture arrives, and that
  // picture is logged as a new signal.
  detectedWidth_.store(0);
  detectedHeight_.store(0);
  detectedFrameRate_.store(0);

  auto receiver = makeReceiver();
  std::shared_ptr<QELNDIReceiver> previous;
  {
    const std::lock_guard lock(receiverLock_);
    // The new generation and the new receiver are set under one lock, so a reconnect attempt
    // checking there can't see one without the other.
    ++generation_;
    previous = std::exchange(receiver_, receiver);
  }
  release(previous);
  if (receiver->connectToSource(*selected)) {
    // Frames are dropped while running_ is false, so on a first start none is queued before this
    // point.
    running_.store(true);
    logger_->info("NDI receiver connected to: {}", selected->name());
    return {};
  }
  receiver->setDelegate({});
  {
    const std::lock_guard lock(receiverLock_);
    // Another call may have put in its own receiver meanwhile, so only the one made here is
    // cleared.
    if (receiver_ == receiver) receiver_.reset();
  }
  return std::unexpected(NDIError::connectionFailed(selected->name()));
}

// Wakes waiting consumers too.
void NDISource::emptyBuffers() {
  videoFrameBuffer_.clear();
  audioSampleBuffer_.clear();
}

void NDISource::stop() {
  // This comes before the buffers are emptied, so a consumer woken by the clearing finds its wait
  // condition false.
  running_.store(false);
  std::shared_ptr<QELNDIReceiver> receiver;
  {
    const std::lock_guard lock(receiverLock_);
    ++generation_;  // attempts under way give up their receivers
    receiver = std::move(receiver_);
  }
  release(receiver);
  emptyBuffers();
  logger_->info("NDI receiver stopped. Total frames: {}", frameCount_.load());
}

// One wait of at most 100 ms while running, not a loop.
std::optional<core::CapturedVideoFrame> NDISource::captureFrame() {
  // The condition is passed along so that the wait depends on running_. Callers must expect an
  // empty result and call again while capture runs.
  return videoFrameBuffer_.pop(kConsumerWait, [this] { return running_.load(); });
}

std::optional<core::CapturedAudioSamples> NDISource::nextSamples() {
  return audioSampleBuffer_.pop(kConsumerWait, [this] { return running_.load(); });
}

std::optional<core::VideoSourceInfo> NDISource::sourceInfo() const {
  // Nothing is reported until a picture has given a width, since the other values would still be
  // defaults or left from an earlier run.
  if (!running_.load() || detectedWidth_.load() < 1) return std::nullopt;
  core::VideoSourceInfo info;
  info.width = detectedWidth_.load();
  info.height = detectedHeight_.load();
  info.frameRate = detectedFrameRate_.load();
  info.pixelFormat = detectedPixelFormat_.load();
  info.isHDR = false;
  info.detectedBitDepth = detectedBitDepth_.load();
  // Chroma is derived from the pixel format alone. Anything other than the two 4:2:0 formats and
  // BGRA counts as 4:2:2, including the 0 stored for a frame without a buffer.
  switch (info.pixelFormat) {
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      info.detectedChroma = core::ChromaSubsampling::yuv420;
      break;
    case platform::kCVPixelFormatType_32BGRA: info.detectedChroma = core::ChromaSubsampling::yuv444; break;
    default: info.detectedChroma = core::ChromaSubsampling::yuv422;
  }
  const std::int64_t storage = detectedStorageBitDepth_.load();
  // Storage of 16 bits leaves the native depth at its initial value; other depths report 8.
  if (storage != 16) info.nativeBitDepth = 8;
  info.storageBitDepth = storage;
  info.alphaDiscarded = detectedAlphaDiscarded_.load();
  return info;
}

void NDISource::ndiReceiverDidReceiveVideoFrame(QELNDIReceiver&, std::shared_ptr<const NDIReceiverVideoFrame> frame) {
  // Frames still arriving after stop() are dropped here.
  if (!running_.load() || !frame) return;
  detectedStorageBitDepth_.store(frame->storageBitDepth);
  detectedAlphaDiscarded_.store(frame->alphaDiscarded);
  const std::int64_t width = frame->width;
  const std::int64_t height = frame->height;
  const std::int64_t bitDepth = frame->bitDepth > 0 ? frame->bitDepth : 8;
  const std::uint32_t pixelFormat = frame->pixelBuffer ? frame->pixelBuffer->pixelFormat() : 0;
  // The rate comes as a fraction, so 30000 over 1001 gives about 29.97. A denominator below 1
  // gives 0 instead of a division by zero.
  const double rate = frame->frameRateD < 1 ? 0.0 : double(frame->frameRateN) / double(frame->frameRateD);
  if (width != detectedWidth_.load() || height != detectedHeight_.load() ||
      frame->bitDepth != detectedBitDepth_.load() || pixelFormat != detectedPixelFormat_.load() ||
      rate != detectedFrameRate_.load()) {
    detectedWidth_.store(width);
    detectedHeight_.store(height);
    detectedBitDepth_.store(bitDepth);
    detectedPixelFormat_.store(pixelFormat);
    detectedFrameRate_.store(rate);
    logger_->info("NDI signal: {}x{} @ {}fps {}-bit fmt={}", width, height, rateText(rate), bitDepth,
                  fmt::format("0x{:08x}", pixelFormat));
  }
  // fetch_add returns the value before the addition, so the first picture is number 1. A reconnect
  // doesn't reset the count, so numbers go on across it; only startCapture() begins again.
  const std::uint64_t number = frameCount_.fetch_add(1) + 1;
  // The timecode callback runs before the picture is queued, on the thread that delivers the
  // frame, so a slow callback delays the picture.
  if (frame->timecode) {
    std::function<void(const std::string&)> callback;
    {
      const std::lock_guard lock(callbackLock_);
      callback = onTimecodeUpdate_;
    }
    if (callback) callback(*frame->timecode);
  }
  videoFrameBuffer_.push(core::CapturedVideoFrame{frame->pixelBuffer, frame->timestamp, number});
}

void NDISource::ndiReceiverDidReceiveAudioFrame(QELNDIReceiver&, std::shared_ptr<const QELNDIAudioFrame> frame) {
  if (!running_.load() || !frame) return;
  const std::int64_t rate = frame->sampleRate();
  const std::int64_t channels = frame->channelCount();
  const std::int64_t oldRate = sampleRate_.load();
  const std::int64_t oldChannels = channelCount_.load();
  // The format is recorded even when the block turns out to be empty, so the stored rate and
  // channel count follow the latest block.
  if (rate != oldRate || channels != oldChannels) {
    logger_->info("NDI audio format: {}ch @ {}Hz (was {}ch @ {}Hz)", channels, rate, oldChannels, oldRate);
    sampleRate_.store(rate);
    channelCount_.store(channels);
  }
  // Blocks without samples or channels are not queued. The count is widened first so that the
  // product is formed in 64 bits.
  if (std::int64_t(frame->sampleCount()) * channels < 1) return;
  core::CapturedAudioSamples samples;
  // Shared with the receiver's block, not copied: the bytes live while
  // either holds them.
  samples.data = frame->interleavedBytes();
  samples.sampleRate = rate;
  samples.channelCount = channels;
  samples.timestamp = frame->timestamp();
  samples.format = core::AudioSampleFormat::float32;
  audioSampleBuffer_.push(std::move(samples));
}

// --- Notifications and reconnection ---------------------------------------

void NDISource::ndiReceiverDidConnect(QELNDIReceiver&) { logger_->info("NDI receiver connected"); }

void NDISource::ndiReceiverDidDisconnect(QELNDIReceiver&) {
  logger_->info("NDI receiver disconnected");
  // release() clears the delegate before disconnecting, so a receiver dropped on purpose doesn't
  // lead here.
  if (running_.load()) attemptReconnect();
}

void NDISource::ndiReceiverDidEncounterError(QELNDIReceiver&, const BridgeError& error) {
  logger_->error("NDI error: {}", error.description);
  if (running_.load()) attemptReconnect();
}

void NDISource::attemptReconnect() {
  std::optional<QELNDISource> selected;
  std::shared_ptr<QELNDIReceiver> current;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(receiverLock_);
    selected = selectedNDISource_;
    // The receiver is taken out together with the generation under one lock. A later stop() or
    // start raises the generation and so voids the attempt scheduled below.
    if (selected) current = std::move(receiver_);
    generation = generation_;
  }
  if (!selected) {
    // With nothing selected there is nothing to reconnect to, so capture ends here instead of
    // retrying.
    running_.store(false);
    return;
  }
  release(current);
  reconnectLoop_.after(environment_.reconnectDelay,
                       [weak = weak_from_this(), source = std::move(*selected), generation]() mutable {
                         if (const auto self = weak.lock()) self->runAttempt(std::move(source), generation);
                       });
}

void NDISource::runAttempt(QELNDISource source, std::uint64_t generation) {
  {
    const std::lock_guard lock(receiverLock_);
    // An attempt that is already outdated ends here, before it builds a receiver.
    if (!running_.load() || generation_ != generation) return;
  }
  auto receiver = makeReceiver();
  // Connecting happens without the lock, so stop() needn't wait for it. The state can change
  // meanwhile and is therefore checked again below.
  auto connected = receiver->connectToSource(source);
  if (connected) {
    std::shared_ptr<QELNDIReceiver> replaced;
    bool kept = false;
    {
      const std::lock_guard lock(receiverLock_);
      // If the attempt carries generation 4 and capture is stopped and started during the connect,
      // generation_ is 6 by now and the new receiver is given up.
      if (running_.load() && generation_ == generation) {
        // attemptReconnect() doesn't raise the generation, so two attempts can both succeed. The
        // exchange hands back the earlier receiver so that it is released.
        replaced = std::exchange(receiver_, receiver);
        kept = true;
      }
    }
    if (kept) {
      release(replaced);
      logger_->info("NDI reconnected to: {}", source.name());
    } else {
      release(receiver);  // stopped or restarted meanwhile
    }
    return;
  }
  logger_->warn("NDI reconnect failed: {}, retrying in 3s", connected.error().description);
  receiver->setDelegate({});
  // The retry goes through attemptReconnect(), so it reads the selection afresh, and that call's
  // own delay is added to this one.
  reconnectLoop_.after(environment_.retryDelay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && self->running_.load()) self->attemptReconnect();
  });
}

}  // namespace qel::capture
