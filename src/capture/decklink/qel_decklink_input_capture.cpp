// The input bridge's capture lifecycle: open, close, and following the
// signal when the card detects a new format. Everything here runs on the
// control queue.
#include <chrono>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_decklink_input_callback.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "capture/decklink/qel_input_format_changes.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

constexpr dl::ItemId kDetectedVideoInputMode = dl::item::kDetectedVideoInputMode;
constexpr dl::ItemId kDetectedVideoInputFormatFlags = dl::item::kDetectedVideoInputFormatFlags;
constexpr std::uint32_t kVideoInputDualStream3D = 2;

// The fixed codes in this file are 1 to 4, 12 and 13; a failed restart passes the card's own
// result as the code instead.
BridgeError inputBridgeError(std::int64_t code, std::string text) {
  return BridgeError{QELDeckLinkInputDevice::kErrorDomain, code, std::move(text)};
}

// As an unsigned value a result can be matched against the 0x8000000x cases and printed in hex
// without a sign.
std::uint32_t resultCode(dl::DeckLinkResult result) { return static_cast<std::uint32_t>(result); }

const char* lockedText(bool value) { return value ? "YES" : "NO"; }

// Adds detail to the log only: open() returns the same error 2 whatever the cause.
void explainEnableFailure(dl::DeckLinkResult result) {
  const auto& log = deckLinkInputLogger();
  switch (resultCode(result)) {
    case 0x80000002u: log->error("   Error: E_OUTOFMEMORY - Out of memory"); break;
    case 0x80000003u:
      log->error("   Error: E_INVALIDARG - Invalid argument (display mode or pixel format not supported)");
      break;
    case 0x80000008u: log->error("   Error: E_FAIL - General failure"); break;
    case 0x80000009u: log->error("   Error: E_ACCESSDENIED - Access denied (device already in use?)"); break;
    default: log->error("   Error: Unknown HRESULT 0x{:X}", resultCode(result)); break;
  }
}

// The capture format for a detected signal; none for signals the pipeline
// does not follow (12-bit Y'CbCr, or flags without a depth or colour).
std::optional<std::uint32_t> pixelFormatForSignal(std::uint32_t flags) {
  // RGB is tested before Y'CbCr, and 8-bit before the deeper formats. RGB with the 12-bit flag is
  // captured as 10-bit RGB, while Y'CbCr with only the 12-bit flag gives none.
  const bool rgb = (flags & dl::kDetectedVideoInputRGB444) != 0;
  const bool ycbcr = (flags & dl::kDetectedVideoInputYCbCr422) != 0;
  const bool twelve = (flags & dl::kDetectedVideoInput12BitDepth) != 0;
  const bool ten = (flags & dl::kDetectedVideoInput10BitDepth) != 0;
  const bool eight = (flags & dl::kDetectedVideoInput8BitDepth) != 0;
  if (rgb) {
    if (eight) return dl::kPixelFormat8BitARGB;
    if (ten || twelve) return dl::kPixelFormat10BitRGB;
    return std::nullopt;
  }
  if (!ycbcr) return std::nullopt;
  if (eight) return dl::kPixelFormat8BitYUV;
  if (ten) return dl::kPixelFormat10BitYUV;
  return std::nullopt;
}

}  // namespace

// Checks the request, wires up the handlers, enables video and then audio, and starts the streams
// last. A set formatChanges_ marks the bridge as open. It is created before the card is changed,
// so each later failure can call close() to undo whatever has been done so far.
QELDeckLinkInputDevice::Result QELDeckLinkInputDevice::open(const OpenRequest& request) {
  const auto& log = deckLinkInputLogger();
  if (formatChanges_) return std::unexpected(inputBridgeError(1, "Capture already running"));
  // Twelve-bit RGB is refused whatever the card supports. The refusal comes before any handler or
  // card state changes, so there is nothing to undo.
  if (request.pixelFormat == dl::kPixelFormat12BitRGB || request.pixelFormat == dl::fourCC("R12L") ||
      !doesSupportVideoMode(request.displayMode, request.pixelFormat, currentVideoInputConnection())) {
    return std::unexpected(
        inputBridgeError(12, "Requested capture mode/format is unsupported; 12-bit preservation is not enabled"));
  }
  log->info("[Blackmagic] Starting capture: mode=0x{:X}, format=0x{:X}, detectFormat={}",
            static_cast<std::uint64_t>(request.displayMode), request.pixelFormat,
            (request.inputFlags & dl::kVideoInputEnableFormatDetection) != 0 ? 1 : 0);
  logSignalAtOpen();

  // The bridge owns the coalescer and the sink that store these callables, so a strong reference
  // in them would keep it alive in a cycle. When a format change fails, capture is closed before
  // the delegate hears of it, and `strong` keeps the bridge alive across both calls.
  const std::weak_ptr<QELDeckLinkInputDevice> weak = weak_from_this();
  formatChanges_ = QELInputFormatChanges::create(*captureQueue_, [weak](const BridgeError& error) {
    auto strong = weak.lock();
    if (!strong) return;
    strong->close();
    if (auto delegate = strong->delegate()) delegate->inputDeviceDidEncounterError(*strong, error);
  });
  callback_->setFormatHandler([weak](std::uint32_t, std::shared_ptr<dl::DisplayMode> mode, std::uint32_t flags) {
    if (auto strong = weak.lock()) strong->formatChanged(std::move(mode), flags);
  });

  // A missing or refused preview callback is only logged, and capture goes on without it.
  if (auto preview = screenPreviewCallback_.value()) {
    const dl::DeckLinkResult result = deckLinkInput_->SetScreenPreviewCallback(preview);
    if (result == dl::kResultOk) {
      log->info("[Blackmagic] Screen preview callback set successfully (before EnableVideoInput) - callback={}",
                static_cast<const void*>(preview.get()));
    } else {
      log->error("[Blackmagic] ERROR: Failed to set screen preview callback: 0x{:X}", resultCode(result));
    }
  } else {
    log->warn("[Blackmagic] WARNING: No screen preview callback set");
    log->warn("[Blackmagic] WARNING: Frames may have bmdFrameHasNoInputSource flag");
  }

  // Installed before video is enabled, so the sink is in place for the first frame or format
  // change.
  deckLinkInput_->SetCallback(callback_);
  if (const dl::DeckLinkResult result =
          deckLinkInput_->EnableVideoInput(request.displayMode, request.pixelFormat, request.inputFlags);
      result != dl::kResultOk) {
    log->error("[Blackmagic] ERROR: Failed to enable video input: 0x{:X}", resultCode(result));
    explainEnableFailure(result);
    close();
    return std::unexpected(inputBridgeError(2, "Failed to enable video input"));
  }
  // close() disables only what these flags record as enabled. If audio fails further down, video
  // is turned off again and audio is left alone.
  videoEnabled_ = true;
  log->info("[Blackmagic] Video input enabled");
  log->info("[Blackmagic] Video input signal locked (immediate): {}", lockedText(isVideoInputSignalLocked()));
  // The delayed check holds the card's status object, not the bridge, so it can still run after
  // the bridge has been closed or released. It then reports the lock at that moment, not the state
  // of the capture.
  if (environment_.mainLoop) {
    environment_.mainLoop->after(std::chrono::milliseconds(500), [status = deckLink_->QueryStatus()] {
      bool locked = false;
      locked = status && status->GetFlag(dl::item::kVideoInputSignalLocked, locked) == dl::kResultOk && locked;
      deckLinkInputLogger()->info("[Blackmagic] Video input signal locked (after 500ms): {}", lockedText(locked));
    });
  }
  // For the log only: a value that cannot be read is left out and does not fail the opening.
  if (auto status = deckLink_->QueryStatus()) {
    std::int64_t value = 0;
    if (status->GetInt(kDetectedVideoInputMode, value) == dl::kResultOk) {
      log->info("[Blackmagic] Detected video input mode: 0x{:X}", static_cast<std::uint64_t>(value));
    }
    if (status->GetInt(kDetectedVideoInputFormatFlags, value) == dl::kResultOk) {
      log->info("[Blackmagic] Detected format flags: 0x{:X}", static_cast<std::uint64_t>(value));
    }
  }

  if (request.enableAudio) {
    audioSampleRate_ = request.sampleRate;
    audioChannelCount_ = request.channelCount;
    log->info("[Blackmagic] Enabling audio input: {} Hz, {} channels, 32-bit", request.sampleRate,
              static_cast<std::uint32_t>(request.channelCount));
    if (const dl::DeckLinkResult result = deckLinkInput_->EnableAudioInput(
            static_cast<std::uint32_t>(request.sampleRate), dl::kAudioSampleType32BitInteger,
            static_cast<std::uint32_t>(request.channelCount));
        result != dl::kResultOk) {
      log->error("[Blackmagic] Failed to enable audio input: HRESULT=0x{:X}", resultCode(result));
      close();
      return std::unexpected(inputBridgeError(3, "Failed to enable audio input"));
    }
    audioEnabled_ = true;
    log->info("[Blackmagic] Audio input enabled successfully");
  } else {
    audioEnabled_ = false;
    log->info("[Blackmagic] Audio input disabled (not requested)");
  }

  // If this fails, isCapturing_ is still false, so close() skips StopStreams() but disables video
  // and any audio by their flags.
  if (deckLinkInput_->StartStreams() != dl::kResultOk) {
    close();
    return std::unexpected(inputBridgeError(4, "Failed to start streams"));
  }
  // applyDetectedMode() compares a detected signal with these values, so a detection that matches
  // the request in mode, pixel format and flags causes no restart.
  isCapturing_ = true;
  currentPixelFormat_ = request.pixelFormat;
  currentDisplayMode_ = request.displayMode;
  currentInputFlags_ = request.inputFlags;
  return {};
}

void QELDeckLinkInputDevice::logSignalAtOpen() {
  const auto& log = deckLinkInputLogger();
  log->info("[Blackmagic] Current video input connection at capture start: 0x{:X} (1=SDI, 2=HDMI)",
            static_cast<std::uint64_t>(currentVideoInputConnection()));
  if (auto status = deckLink_->QueryStatus()) {
    bool locked = false;
    if (status->GetFlag(dl::item::kVideoInputSignalLocked, locked) == dl::kResultOk) {
      log->info("[Blackmagic] Video input signal locked: {}", lockedText(locked));
    }
  }
}

// Does nothing when the bridge is not open, so the failure paths of open() and the format error
// handler can call it without checking. The coalescer goes first: a detection still waiting on the
// queue then finds formatChanges_ null and is dropped, and cannot restart what is being shut down.
// Streams stop before the inputs are disabled, and the conversion is closed after the card's
// callbacks have been removed.
void QELDeckLinkInputDevice::close() {
  if (!formatChanges_) return;
  formatChanges_->cancel();
  formatChanges_.reset();
  if (isCapturing_) deckLinkInput_->StopStreams();
  if (videoEnabled_) deckLinkInput_->DisableVideoInput();
  if (audioEnabled_) deckLinkInput_->DisableAudioInput();
  videoEnabled_ = false;
  audioEnabled_ = false;
  deckLinkInput_->SetCallback(nullptr);
  deckLinkInput_->SetScreenPreviewCallback(nullptr);
  // A late detection call finds an empty handler and does nothing. The frame and audio handlers
  // are left as they are.
  callback_->setFormatHandler({});
  {
    // Locked for this call alone, so none of the card calls above runs with conversionLock_ held.
    std::lock_guard guard(conversionLock_);
    conversion_->close();
  }
  isCapturing_ = false;
}

// Takes a detection from the card's thread to the control queue. A signal without a capture format
// is dropped here, without an error, and the running format stays. The bridge is looked up again
// at each later step, because it may be closed or released between them.
void QELDeckLinkInputDevice::formatChanged(std::shared_ptr<dl::DisplayMode> mode, std::uint32_t detectedSignalFlags) {
  const std::optional<std::uint32_t> pixelFormat = pixelFormatForSignal(detectedSignalFlags);
  if (!pixelFormat || !mode) return;
  // Read on the card's thread, where the mode object is valid; applied on
  // the control queue, where the coalescer lives.
  captureQueue_->post([weak = weak_from_this(), snapshot = QELDisplayMode::snapshot(*mode), format = *pixelFormat,
                       detectedSignalFlags] {
    auto strong = weak.lock();
    if (!strong || !strong->formatChanges_) return;
    // The change holds the queue: the bridge it applies to may be released
    // inside it, and the coalescer still reads the queue's clock after.
    strong->formatChanges_->submit(
        [weak, queue = strong->captureQueue_, snapshot, format, detectedSignalFlags]() -> std::optional<BridgeError> {
          auto bridge = weak.lock();
          // With the bridge gone there is nothing to change, so this counts as success.
          if (!bridge) return std::nullopt;
          return bridge->applyDetectedMode(snapshot, format, detectedSignalFlags);
        });
  });
}

// Brings the capture in line with a detected signal and returns an error, or nothing on success. A
// restart stops the streams, enables video in the new format and starts again; audio is not
// touched. An error leaves the sequence where it stands, and the handler installed in open()
// closes the rest.
std::optional<BridgeError> QELDeckLinkInputDevice::applyDetectedMode(const QELDisplayMode& mode,
                                                                     std::uint32_t pixelFormat,
                                                                     std::uint32_t detectedSignalFlags) {
  // Otherwise 12-bit RGB is captured as 10-bit RGB. With preserveNativeFormat_ set, that loss of
  // depth is reported as an error.
  if ((detectedSignalFlags & dl::kDetectedVideoInput12BitDepth) != 0 && preserveNativeFormat_) {
    return inputBridgeError(12, "12-bit input preservation is unsupported by the 10-bit capture/encode pipeline");
  }
  // Format detection stays on in each restart, so that the next signal change is reported too.
  const std::uint32_t inputFlags = (detectedSignalFlags & dl::kDetectedVideoInputDualStream3D) != 0
                                       ? dl::kVideoInputEnableFormatDetection | kVideoInputDualStream3D
                                       : dl::kVideoInputEnableFormatDetection;
  // The flags are compared as well, so a change between 2D and dual-stream 3D restarts the capture
  // even when mode and pixel format stay the same.
  const bool unchanged = isCapturing_ && mode.displayMode == currentDisplayMode_ &&
                         pixelFormat == currentPixelFormat_ && inputFlags == currentInputFlags_;
  if (!unchanged) {
    if (!doesSupportVideoMode(mode.displayMode, pixelFormat, currentVideoInputConnection())) {
      return inputBridgeError(13,
                              fmt::format("The Blackmagic input does not support the detected format {}.", mode.name));
    }
    auto restartError = [&](dl::DeckLinkResult result) {
      return inputBridgeError(result, fmt::format("Could not restart Blackmagic capture at {} (HRESULT 0x{:X}).",
                                                  mode.name, resultCode(result)));
    };
    if (isCapturing_) {
      if (const dl::DeckLinkResult result = deckLinkInput_->StopStreams(); result != dl::kResultOk) {
        return restartError(result);
      }
      // Cleared as soon as the stop succeeds. If a step below fails, close() then does not stop
      // the streams a second time, but still disables video because videoEnabled_ remains set.
      isCapturing_ = false;
    }
    if (const dl::DeckLinkResult result = deckLinkInput_->EnableVideoInput(mode.displayMode, pixelFormat, inputFlags);
        result != dl::kResultOk) {
      return restartError(result);
    }
    if (const dl::DeckLinkResult result = deckLinkInput_->StartStreams(); result != dl::kResultOk) {
      return restartError(result);
    }
    // Written only after the start succeeds, so these values describe a format that has really
    // been started.
    currentPixelFormat_ = pixelFormat;
    currentDisplayMode_ = mode.displayMode;
    currentInputFlags_ = inputFlags;
    isCapturing_ = true;
  }
  // Reached without a restart too, because signals can differ while the capture format does not:
  // 10-bit and 12-bit RGB share one. The new flags are stored before the delegate is called, so it
  // finds them up to date.
  lastDetectedSignalFlags_ = detectedSignalFlags;
  if (auto delegate = this->delegate()) delegate->inputDeviceDidDetectFormatChange(*this, mode);
  return std::nullopt;
}

}  // namespace qel::capture
