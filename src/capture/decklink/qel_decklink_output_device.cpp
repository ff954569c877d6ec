/*
 * Drives the control side of scheduled output on one card: finding a mode the card accepts,
 * starting, running the clock, stopping, and taking in completion results. startPlayback() enables
 * the output but leaves the clock still; startScheduledPlaybackIfReady() sets it going once enough
 * frames are queued, and stopPlayback() undoes both. isPlaying_ and playbackStarted_ mark these
 * two stages and gate the time queries. For 10-bit RGB a connector must be set first, and the
 * card's 4:4:4 setting is switched on for the run if it was off. Completion codes are counted,
 * failures go to the delegate, and the handler hears of each one.
 */
#include "capture/decklink/qel_decklink_output_device.hpp"

#include <bit>
#include <limits>
#include <string_view>

#include <spdlog/spdlog.h>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink/qel_decklink_output_callback.hpp"
#include "capture/decklink/qel_decklink_output_errors.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace bv = bridge_values;

const std::shared_ptr<spdlog::logger>& deckLinkBridgeLogger() {
  static const std::shared_ptr<spdlog::logger> log = platform::logger("qel.capture.decklink");
  return log;
}

std::shared_ptr<QELDeckLinkOutputDevice> QELDeckLinkOutputDevice::create(QELDeckLinkDevice device) {
  // The constructor is private, so make_shared cannot reach it. The callback is attached only
  // after this shared pointer exists, because a weak reference to the bridge cannot be taken
  // inside the constructor.
  std::shared_ptr<QELDeckLinkOutputDevice> bridge(new QELDeckLinkOutputDevice(std::move(device)));
  if (!bridge->deckLinkOutput_ || !bridge->deckLinkConfig_) {
    deckLinkBridgeLogger()->error("Failed to get output or configuration interface");
    return nullptr;
  }
  // The card may call while the bridge is being released: it then finds no
  // bridge and does nothing.
  bridge->callback_ = std::make_shared<QELDeckLinkOutputCallback>(
      [weak = std::weak_ptr<QELDeckLinkOutputDevice>(bridge)](std::uint32_t result) {
        if (auto strong = weak.lock()) strong->recordFrameCompletion(result);
      });
  deckLinkBridgeLogger()->info("QELDeckLinkOutputDevice initialized - HDR support: {}",
                               bridge->supportsHDR_ ? "YES" : "NO");
  return bridge;
}

QELDeckLinkOutputDevice::QELDeckLinkOutputDevice(QELDeckLinkDevice device)
    : device_(std::move(device)), deckLink_(device_.deckLinkInstance()), pixelFormat_(bv::kPixelFormat10BitYUV) {
  deckLinkOutput_ = deckLink_->QueryOutput();
  deckLinkConfig_ = deckLink_->QueryConfiguration();
  // Leaves the object half built; create() sees the missing interface and drops it, so later
  // methods can use the output without checking it.
  if (!deckLinkOutput_ || !deckLinkConfig_) return;
  supportsHDR_ = device_.supportsHDRMetadata();
  // The profile interface first, the older attribute interface where a
  // driver answers only that one.
  deckLinkAttributes_ = deckLink_->QueryProfileAttributes();
  bool flag = false;
  if (deckLinkAttributes_ &&
      deckLinkAttributes_->GetFlag(bv::kAttributeSupportsHighFrameRateTimecode, flag) == dl::kResultOk) {
    supportsHighFrameRateTimecode_ = flag;
  } else if (auto legacy = deckLink_->QueryLegacyAttributes()) {
    flag = false;
    supportsHighFrameRateTimecode_ =
        legacy->GetFlag(bv::kAttributeSupportsHighFrameRateTimecode, flag) == dl::kResultOk && flag;
  }
}

QELDeckLinkOutputDevice::~QELDeckLinkOutputDevice() {
  // The order the card expects its objects back in.
  lastScheduledBuffer_.reset();
  framePool_.clear();
  callback_.reset();
  deckLinkAttributes_.reset();
  deckLinkConfig_.reset();
  deckLinkOutput_.reset();
  deckLink_.reset();
}

// --- configuration ---

std::vector<QELDisplayMode> QELDeckLinkOutputDevice::getSupportedDisplayModes() {
  std::vector<QELDisplayMode> modes;
  std::shared_ptr<dl::DisplayModeIterator> iterator;
  if (deckLinkOutput_->GetDisplayModeIterator(iterator) != dl::kResultOk || !iterator) return modes;
  std::shared_ptr<dl::DisplayMode> mode;
  while (iterator->Next(mode) == dl::kResultOk && mode) modes.push_back(QELDisplayMode::snapshot(*mode));
  return modes;
}

std::int64_t QELDeckLinkOutputDevice::currentOutputConnection() const {
  std::int64_t connection = 0;
  if (!deckLinkConfig_ || deckLinkConfig_->GetInt(bv::kConfigVideoOutputConnection, connection) != dl::kResultOk) {
    return 0;
  }
  return connection;
}

bool QELDeckLinkOutputDevice::supportsDisplayMode(std::int64_t displayMode, std::uint32_t pixelFormat,
                                                  std::int64_t connection) {
  if (!deckLinkOutput_) return false;
  // Still 0 when the card cannot tell, which for RGB means a refusal below, since neither SDI bit
  // is set.
  if (connection == 0) connection = currentOutputConnection();
  std::uint32_t linkFlag = 0;
  const bool rgb = pixelFormat == bv::kPixelFormat10BitRGB;
  if (rgb) {
    // 10-bit RGB exists only on SDI, and whether it fits the mode depends on
    // how many links carry it.
    if ((connection & bv::kConnectionSDI) != 0) {
      connection = bv::kConnectionSDI;
    } else if ((connection & bv::kConnectionOpticalSDI) != 0) {
      connection = bv::kConnectionOpticalSDI;
    } else {
      return false;
    }
    std::int64_t link = 0;
    // An unreadable or unlisted link setting leaves linkFlag at 0, so the card is asked without
    // naming a link count.
    if (deckLinkConfig_ && deckLinkConfig_->GetInt(bv::kConfigSDIOutputLinkConfiguration, link) == dl::kResultOk) {
      if (link == bv::kLinkSingle) linkFlag = bv::kSupportedModeSingleLinkSDI;
      if (link == bv::kLinkDual) linkFlag = bv::kSupportedModeDualLinkSDI;
      if (link == bv::kLinkQuad) linkFlag = bv::kSupportedModeQuadLinkSDI;
    }
  } else if (std::popcount(static_cast<std::uint64_t>(connection)) > 1) {
    // The mask names several connectors, for instance binary 101 with two bits set, so the card is
    // asked with 0, no particular connector.
    connection = 0;
  }
  std::int64_t actualMode = displayMode;
  bool supported = false;
  const auto result = deckLinkOutput_->DoesSupportVideoMode(connection, displayMode, pixelFormat,
                                                            bv::kVideoConversionNone, linkFlag, actualMode, supported);
  // The card may answer with another mode than the one asked for. RGB counts as supported only
  // when the mode comes back unchanged; other formats take the card's yes.
  return result == dl::kResultOk && supported && (!rgb || actualMode == displayMode);
}

bool QELDeckLinkOutputDevice::setVideoOutputConnection(std::int64_t connection) {
  if (!deckLinkConfig_ || deckLinkConfig_->SetInt(bv::kConfigVideoOutputConnection, connection) != dl::kResultOk) {
    return false;
  }
  // Remembered only after the card took it. startPlayback() relies on this value, so it stays at
  // the last accepted connector when a change is refused.
  videoOutputConnection_ = connection;
  return true;
}

void QELDeckLinkOutputDevice::setRec709TransformEnabled(bool enabled) { rec709TransformEnabled_ = enabled; }

void QELDeckLinkOutputDevice::setEmbeddedTimecodeMode(std::int32_t mode) { timecodeMode_ = mode; }

bool QELDeckLinkOutputDevice::setRec2020OutputEnabled(bool enabled) {
  return deckLinkConfig_ && deckLinkConfig_->SetFlag(bv::kConfigRec2020Output, enabled) == dl::kResultOk;
}

void QELDeckLinkOutputDevice::restore444SDIOutput() {
  if (!restore444SDIOutput_) return;
  if (!deckLinkConfig_ || deckLinkConfig_->SetFlag(bv::kConfig444SDIVideoOutput, false) != dl::kResultOk) {
    deckLinkBridgeLogger()->warn("[QELDeckLink] Could not restore the previous SDI 4:4:4 setting");
  }
  // Cleared even when the write failed, so the restore is tried once per switch and later calls do
  // nothing.
  restore444SDIOutput_ = false;
}

// --- start and stop ---

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::startPlayback(std::int64_t displayMode,
                                                                       std::uint32_t pixelFormat) {
  // Each failure below undoes what the steps before it changed: the 4:4:4 setting, and the
  // callback once it is registered. A new step that can fail needs the same undo.
  if (isPlaying()) return bridge_errors::fail(1, bridge_errors::kAlreadyRunning);
  pixelFormat_ = pixelFormat;
  const bool rgb = pixelFormat == bv::kPixelFormat10BitRGB;
  if (rgb) {
    if (auto switched = require444SDIOutput(); !switched) return switched;
  }
  // Runs after the 4:4:4 switch, so the card answers with the setting that the run will have.
  if (!supportsDisplayMode(displayMode, pixelFormat, videoOutputConnection_)) {
    restore444SDIOutput();
    return bridge_errors::fail(4, rgb ? bridge_errors::kRGBModeUnsupported : bridge_errors::kYUVModeUnsupported);
  }
  deckLinkOutput_->SetScheduledFrameCompletionCallback(callback_);
  if (!readRunningMode(displayMode)) {
    restore444SDIOutput();
    unregisterCallback();
    return bridge_errors::fail(9, bridge_errors::kNoFrameRate);
  }
  const std::uint32_t flags = timecodeMode_ == kTimecodeRP188  ? bv::kVideoOutputRP188
                              : timecodeMode_ == kTimecodeVITC ? bv::kVideoOutputVITC
                                                               : bv::kVideoOutputFlagDefault;
  if (deckLinkOutput_->EnableVideoOutput(displayMode, flags) != dl::kResultOk) {
    restore444SDIOutput();
    unregisterCallback();
    return bridge_errors::fail(2, bridge_errors::kEnableVideoFailed);
  }
  frameIndex_ = 0;
  totalFramesScheduled_ = 0;
  playbackStarted_.store(false, std::memory_order_release);
  // Reset at start and not at stop, so the totals of a finished run can still be read until the
  // next one.
  framesCompletedOnAir_.store(0, std::memory_order_relaxed);
  framesLate_.store(0, std::memory_order_relaxed);
  framesDroppedOnAir_.store(0, std::memory_order_relaxed);
  emptyPool();
  // Set last, with release order: a thread that reads true through isPlaying() also sees the frame
  // rate and the zeroed counters written before.
  isPlaying_.store(true, std::memory_order_release);
  return {};
}

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::require444SDIOutput() {
  // Tests the connector set through setVideoOutputConnection(), not the one the card has in use;
  // as it starts at 0, RGB output needs that call first.
  if (videoOutputConnection_ != bv::kConnectionSDI && videoOutputConnection_ != bv::kConnectionOpticalSDI) {
    return bridge_errors::fail(4, bridge_errors::kSelectSDIConnector);
  }
  bool on = false;
  if (!deckLinkConfig_ || deckLinkConfig_->GetFlag(bv::kConfig444SDIVideoOutput, on) != dl::kResultOk) {
    return bridge_errors::fail(4, bridge_errors::kCannotEnable444);
  }
  if (on) {
    // Someone else's setting: leave it as found.
    restore444SDIOutput_ = false;
    return {};
  }
  if (deckLinkConfig_->SetFlag(bv::kConfig444SDIVideoOutput, true) != dl::kResultOk) {
    return bridge_errors::fail(4, bridge_errors::kCannotEnable444);
  }
  restore444SDIOutput_ = true;
  return {};
}

bool QELDeckLinkOutputDevice::readRunningMode(std::int64_t displayMode) {
  // Zeroed first, so a mode that is not listed or gives no rate fails the range check at the end
  // instead of running with the last run's rate.
  frameDuration_ = 0;
  frameTimescale_ = 0;
  std::shared_ptr<dl::DisplayModeIterator> iterator;
  if (deckLinkOutput_->GetDisplayModeIterator(iterator) == dl::kResultOk && iterator) {
    std::shared_ptr<dl::DisplayMode> mode;
    while (iterator->Next(mode) == dl::kResultOk && mode) {
      if (mode->GetDisplayMode() != displayMode) continue;
      std::int64_t duration = 0, timescale = 0;
      if (mode->GetFrameRate(duration, timescale) == dl::kResultOk) {
        frameDuration_ = duration;
        frameTimescale_ = timescale;
      }
      progressiveMode_ = mode->GetFieldDominance() == bv::kFieldDominanceProgressive;
      break;
    }
  }
  // Media times carry a 32-bit time scale: a wider one could not be
  // converted to, and would put frames in the wrong slots.
  return frameDuration_ >= 1 && frameTimescale_ >= 1 && frameTimescale_ <= std::numeric_limits<std::int32_t>::max();
}

void QELDeckLinkOutputDevice::unregisterCallback() { deckLinkOutput_->SetScheduledFrameCompletionCallback(nullptr); }

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::startScheduledPlaybackIfReady() {
  // Too few frames is a success, not an error, so this can be called after each scheduled frame.
  // With a target of 3, calls after frames one and two do nothing and the third goes on.
  if (playbackStarted_.load(std::memory_order_acquire) || totalFramesScheduled_ < prerollTarget_) return {};
  if (audioPrerolling_) {
    if (deckLinkOutput_->EndAudioPreroll() != dl::kResultOk) {
      stopPlayback();
      return bridge_errors::fail(10, bridge_errors::kEndPrerollFailed);
    }
    audioPrerolling_ = false;
  }
  // Time 0 is slot 0, counted in the mode's own time scale, so slot n is due at n times
  // frameDuration_; 1.0 is normal speed.
  if (deckLinkOutput_->StartScheduledPlayback(0, frameTimescale_, 1.0) != dl::kResultOk) {
    stopPlayback();
    return bridge_errors::fail(8, bridge_errors::kStartScheduledFailed);
  }
  playbackStarted_.store(true, std::memory_order_release);
  return {};
}

void QELDeckLinkOutputDevice::stopPlayback() {
  if (!isPlaying()) return;
  // The clock is stopped only if it ran: a start that failed in preroll comes here with the output
  // enabled but no playback to stop.
  if (playbackStarted_.load(std::memory_order_acquire)) {
    deckLinkOutput_->StopScheduledPlayback(0, nullptr, 0);
    playbackStarted_.store(false, std::memory_order_release);
  }
  deckLinkOutput_->DisableVideoOutput();
  if (audioEnabled_) {
    deckLinkOutput_->DisableAudioOutput();
    audioEnabled_ = false;
    audioPrerolling_ = false;
  }
  restore444SDIOutput();
  // Unregistered only after the output is disabled, so results the card reports while it shuts
  // down still reach recordFrameCompletion().
  unregisterCallback();
  lastScheduledBuffer_.reset();
  emptyPool();
  frameIndex_ = 0;
  totalFramesScheduled_ = 0;
  isPlaying_.store(false, std::memory_order_release);
}

void QELDeckLinkOutputDevice::emptyPool() {
  framePool_.clear();
  framePoolIndex_ = 0;
  poolWidth_ = 0;
  poolHeight_ = 0;
}

// --- clock ---

std::uint32_t QELDeckLinkOutputDevice::bufferedVideoFrameCount() {
  std::uint32_t count = 0;
  if (deckLinkOutput_->GetBufferedVideoFrameCount(count) != dl::kResultOk) return 0;
  return count;
}

platform::MediaTime QELDeckLinkOutputDevice::scheduledStreamTime(std::int32_t timescale) {
  if (timescale <= 0 || !playbackStarted_.load(std::memory_order_acquire)) return platform::MediaTime::invalid();
  std::int64_t streamTime = 0;
  double speed = 0;
  if (deckLinkOutput_->GetScheduledStreamTime(timescale, streamTime, speed) != dl::kResultOk) {
    return platform::MediaTime::invalid();
  }
  return {streamTime, timescale};
}

platform::MediaTime QELDeckLinkOutputDevice::frameDuration() const {
  if (!isPlaying()) return platform::MediaTime::invalid();
  return {frameDuration_, static_cast<std::int32_t>(frameTimescale_)};
}

platform::MediaTime QELDeckLinkOutputDevice::nextVideoFrameTime() const {
  if (!isPlaying()) return platform::MediaTime::invalid();
  // At 30000/1001 frames per second the duration is 1001 and the scale 30000, so slot 90 gives
  // 90090 / 30000, or 3.003 s. The cast keeps the value, since readRunningMode() refuses scales
  // beyond 32 bits.
  return {frameIndex_ * frameDuration_, static_cast<std::int32_t>(frameTimescale_)};
}

// --- completions ---

void QELDeckLinkOutputDevice::recordFrameCompletion(std::uint32_t result) {
  // Both are copied out as owning pointers, so they outlive a replacement during the calls below,
  // and either may call the setters here without blocking on handlerMutex_.
  std::shared_ptr<QELDeckLinkOutputDelegate> delegate;
  std::shared_ptr<const FrameCompletionHandler> handler;
  {
    std::lock_guard lock(handlerMutex_);
    delegate = delegate_.lock();
    handler = completionHandler_;
  }
  if (result == dl::kFrameCompleted) {
    framesCompletedOnAir_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Any other code, such as that of a flushed frame, adds to no counter but still reaches the
    // delegate, with the not-completed text.
    if (result == dl::kFrameDisplayedLate) framesLate_.fetch_add(1, std::memory_order_relaxed);
    if (result == dl::kFrameDropped) framesDroppedOnAir_.fetch_add(1, std::memory_order_relaxed);
    if (delegate) {
      const std::string_view text = result == dl::kFrameDisplayedLate ? bridge_errors::kFrameLate
                                    : result == dl::kFrameDropped     ? bridge_errors::kFrameDropped
                                                                      : bridge_errors::kFrameNotCompleted;
      delegate->outputDeviceDidEncounterError(*this, bridge_errors::make(5, text));
    }
  }
  if (handler && *handler) (*handler)(result);
}

std::shared_ptr<QELDeckLinkOutputDelegate> QELDeckLinkOutputDevice::delegate() const {
  std::lock_guard lock(handlerMutex_);
  return delegate_.lock();
}

void QELDeckLinkOutputDevice::setDelegate(const std::shared_ptr<QELDeckLinkOutputDelegate>& delegate) {
  // Only a weak reference is kept, so the caller must keep the delegate alive; once it is gone, or
  // after null is set, completions skip it.
  std::lock_guard lock(handlerMutex_);
  delegate_ = delegate;
}

QELDeckLinkOutputDevice::FrameCompletionHandler QELDeckLinkOutputDevice::frameCompletionHandler() const {
  std::lock_guard lock(handlerMutex_);
  return completionHandler_ ? *completionHandler_ : FrameCompletionHandler{};
}

void QELDeckLinkOutputDevice::setFrameCompletionHandler(FrameCompletionHandler handler) {
  // Made outside the lock; the old one is released outside it too, since
  // dropping a callable may run anything its captures own.
  std::shared_ptr<const FrameCompletionHandler> replacement;
  // An empty callable is stored as null, which clears the slot. A completion that already copied
  // the old handler may still call it after this method returns.
  if (handler) replacement = std::make_shared<const FrameCompletionHandler>(std::move(handler));
  {
    std::lock_guard lock(handlerMutex_);
    completionHandler_.swap(replacement);
  }
}

}  // namespace qel::capture
