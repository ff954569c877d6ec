/*
 * Builds the bridge, starts and stops capture through it and answers questions about the card.
 * create() works in a fixed order: card interfaces, control queue, audio and EDID setup,
 * converters, then the callback handlers. The startCapture() overloads end in one request that
 * open() handles on the control queue, where stopCapture() and the destructor also run close(), so
 * opening and closing take turns. Captured frames and audio come in through the handlers, which
 * hold the bridge weakly. The queries run on the calling thread without that queue and turn a
 * failed card call into a plain default such as 0, 2, false or an empty list.
 */
#include "capture/decklink/qel_decklink_input_device.hpp"

#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/decklink_video_connection.hpp"
#include "capture/decklink/qel_decklink_input_callback.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

constexpr dl::ItemId kInputMaximumAudioChannels = dl::fourCC("mach");
// Means that the card named no particular mode; doesSupportVideoMode() starts from it and accepts
// it as an answer.
constexpr std::int64_t kInputModeUnknown = dl::fourCC("iunk");
constexpr std::int64_t kMode1080p2398 = dl::fourCC("23ps");
constexpr std::uint32_t kNoInputConversion = dl::fourCC("none");

}  // namespace

// Setup is split from the constructor because the handlers need a weak pointer to the bridge,
// which exists once a shared_ptr owns it. Missing card interfaces end in null, while a missing
// video converter is just logged: the bridge still works, and its conversion_ answers none on the
// API route.
std::shared_ptr<QELDeckLinkInputDevice> QELDeckLinkInputDevice::create(QELDeckLinkDevice device,
                                                                       Environment environment) {
  auto bridge = std::make_shared<QELDeckLinkInputDevice>(Token{}, std::move(device), std::move(environment));
  // Later methods use both pointers without checking them, so a bridge lacking either must not
  // leave this function.
  if (!bridge->deckLinkInput_ || !bridge->deckLinkConfig_) {
    deckLinkInputLogger()->error("Failed to get input or configuration interface");
    return nullptr;
  }
  bridge->captureQueue_ = std::make_shared<platform::SerialQueue>(kControlQueueLabel, "decklink.input");
  const std::int32_t channels = bridge->maximumAudioChannels();
  // A card that reports no usable count gets stereo: 0 becomes 2, while 16 stays 16.
  bridge->audioChannelCount_ = channels < 1 ? 2 : channels;
  deckLinkInputLogger()->info("[Blackmagic] Device initialized - preview callback must be set before capture");
  bridge->configureHDMIEDID();

  // An API given by the caller wins; the process's API fills in when there is none, and even that
  // may be empty, hence the second test.
  if (!bridge->environment_.api) bridge->environment_.api = dl::DeckLinkRuntime::api();
  if (bridge->environment_.api) bridge->videoConverter_ = bridge->environment_.api->CreateVideoConversionInstance();
  deckLinkInputLogger()->info(bridge->videoConverter_
                                  ? "[QELDeckLinkInput] SDK video converter created successfully"
                                  : "[QELDeckLinkInput] Warning: Failed to create SDK video converter");
  // Comes after the converter has been created, because the conversion receives the pointer at
  // construction and would otherwise be left with null.
  bridge->conversion_ =
      std::make_unique<QELDeckLinkInputConversion>(bridge->videoConverter_, bridge->environment_.gpuConverter);

  bridge->callback_ = std::make_shared<QELDeckLinkInputCallback>();
  // The bridge owns callback_, and callback_ owns these handlers. A strong pointer in them would
  // close a cycle and the bridge would never be destroyed.
  const std::weak_ptr<QELDeckLinkInputDevice> weak = bridge;
  bridge->callback_->setFrameHandler([weak](std::shared_ptr<dl::VideoInputFrame> frame) {
    // lock() keeps the bridge alive until frameArrived() returns; once the bridge is gone, the
    // frame is dropped.
    if (auto strong = weak.lock()) strong->frameArrived(frame);
  });
  bridge->callback_->setAudioHandler([weak](std::shared_ptr<dl::AudioInputPacket> packet) {
    auto strong = weak.lock();
    // Covers both a released bridge and one without a live delegate. The pointer in the message
    // tells them apart, being null in the first case, and the exchange keeps the warning to a
    // single line.
    if (!strong || !strong->delegate()) {
      if (!deckLinkInputLogCounts().audioWithoutDelegate.exchange(true)) {
        deckLinkInputLogger()->warn("[QELDeckLink] Audio packet received but delegate is nil (strongSelf={})",
                                    static_cast<const void*>(strong.get()));
      }
      return;
    }
    strong->audioArrived(*packet);
  });
  return bridge;
}

// Token is private, so outside code cannot build a bridge directly, yet the constructor is public
// as make_shared needs. deckLink_ is read from device_ and not from the moved-from parameter,
// which relies on device_ being declared first.
QELDeckLinkInputDevice::QELDeckLinkInputDevice(Token, QELDeckLinkDevice device, Environment environment)
    : device_(std::move(device)),
      environment_(std::move(environment)),
      deckLink_(device_.deckLinkInstance()),
      currentPixelFormat_(dl::kPixelFormat10BitYUV),
      currentDisplayMode_(kMode1080p2398) {
  deckLinkInput_ = deckLink_->QueryInput();
  deckLinkConfig_ = deckLink_->QueryConfiguration();
}

QELDeckLinkInputDevice::~QELDeckLinkInputDevice() {
  // The card must not go on streaming into a sink whose bridge is gone; on
  // the control queue itself sync() runs the close in place.
  if (captureQueue_) captureQueue_->sync([this] { close(); });
}

void QELDeckLinkInputDevice::configureHDMIEDID() {
  hdmiInputEDID_ = deckLink_->QueryHDMIInputEDID();
  // No EDID interface means nothing to configure, and the bridge carries on without a log line.
  if (!hdmiInputEDID_) return;
  // The && makes the order count: the range is set first, and the EDID is written only if that
  // succeeded. Failure of either step is a warning and does not stop create().
  const bool configured =
      hdmiInputEDID_->SetInt(dl::item::kHDMIInputEDIDDynamicRange,
                             dl::kDynamicRangeHDRStaticPQ | dl::kDynamicRangeHDRStaticHLG) == dl::kResultOk &&
      hdmiInputEDID_->WriteToEDID() == dl::kResultOk;
  if (configured) {
    deckLinkInputLogger()->info("[QELDeckLinkInput] HDMI EDID configured for SDR/HDR support");
  } else {
    deckLinkInputLogger()->warn("[QELDeckLinkInput] HDMI HDR EDID configuration failed; no HDR handshake guarantee");
  }
}

QELDeckLinkInputDevice::Result QELDeckLinkInputDevice::startCapture(std::int64_t displayMode, std::uint32_t pixelFormat,
                                                                    bool enableFormatDetection,
                                                                    bool /*applyDetectedInputMode*/, bool enableAudio,
                                                                    std::int32_t sampleRate,
                                                                    std::int32_t channelCount) {
  const OpenRequest request{displayMode,
                            pixelFormat,
                            enableFormatDetection ? dl::kVideoInputEnableFormatDetection : dl::kVideoInputFlagDefault,
                            enableAudio,
                            sampleRate,
                            channelCount};
  // Capturing request by reference is sound because sync() returns after open() has finished, and
  // open()'s result becomes the caller's.
  return captureQueue_->sync([&] { return open(request); });
}

QELDeckLinkInputDevice::Result QELDeckLinkInputDevice::startCapture(std::int64_t displayMode, std::uint32_t pixelFormat,
                                                                    bool enableFormatDetection, bool enableAudio,
                                                                    std::int32_t sampleRate,
                                                                    std::int32_t channelCount) {
  // The false here fills applyDetectedInputMode.
  return startCapture(displayMode, pixelFormat, enableFormatDetection, false, enableAudio, sampleRate, channelCount);
}

QELDeckLinkInputDevice::Result QELDeckLinkInputDevice::startCapture(std::int64_t displayMode, std::uint32_t pixelFormat,
                                                                    bool enableFormatDetection) {
  // This goes to the six-argument overload, so here false means no audio; the 48000 and 2 merely
  // fill the request.
  return startCapture(displayMode, pixelFormat, enableFormatDetection, false, 48000, 2);
}

void QELDeckLinkInputDevice::stopCapture() {
  // Waits for close(), so capture has been closed by the time the caller continues.
  captureQueue_->sync([this] { close(); });
}

std::int32_t QELDeckLinkInputDevice::nativeSignalBitDepth() const {
  // One read of the atomic, so that the three tests judge the same value even if a format change
  // arrives meanwhile. The deepest bit wins: flags with both the 10-bit and 8-bit marks give 10.
  const std::uint32_t flags = lastDetectedSignalFlags_;
  if ((flags & dl::kDetectedVideoInput12BitDepth) != 0) return 12;
  if ((flags & dl::kDetectedVideoInput10BitDepth) != 0) return 10;
  if ((flags & dl::kDetectedVideoInput8BitDepth) != 0) return 8;
  return 0;
}

std::int32_t QELDeckLinkInputDevice::maximumAudioChannels() const {
  auto attributes = deckLink_->QueryProfileAttributes();
  std::int64_t channels = 0;
  // Stereo is assumed when the card cannot be asked. A count that was read is returned as it is,
  // even below 1; create() does its own correction.
  if (!attributes || attributes->GetInt(kInputMaximumAudioChannels, channels) != dl::kResultOk) return 2;
  return static_cast<std::int32_t>(channels);
}

bool QELDeckLinkInputDevice::isVideoInputSignalLocked() const {
  auto status = deckLink_->QueryStatus();
  bool locked = false;
  // A missing status interface or a failed read counts as unlocked, the same answer as a real loss
  // of signal.
  return status && status->GetFlag(dl::item::kVideoInputSignalLocked, locked) == dl::kResultOk && locked;
}

std::int64_t QELDeckLinkInputDevice::currentVideoInputConnection() const {
  std::int64_t connection = 0;
  const dl::DeckLinkResult result = deckLinkConfig_->GetInt(dl::item::kVideoInputConnection, connection);
  // Drops whatever a failed call may have left in connection, so 0 stands for unknown.
  if (result != dl::kResultOk) connection = 0;
  deckLinkInputLogger()->info("[Blackmagic] Video input connection: 0x{:X} (GetInt HRESULT=0x{:X})",
                              static_cast<std::uint64_t>(connection), static_cast<std::uint32_t>(result));
  return connection;
}

bool QELDeckLinkInputDevice::setVideoInputConnection(std::int64_t connection) {
  const dl::DeckLinkResult result = deckLinkConfig_->SetInt(dl::item::kVideoInputConnection, connection);
  deckLinkInputLogger()->info("[QELDeckLink] SetInt(VideoInputConnection, 0x{:X}) -> 0x{:X} ({})",
                              static_cast<std::uint64_t>(connection), static_cast<std::uint32_t>(result),
                              result == dl::kResultOk ? "SUCCESS" : "FAILED");
  // The read-back serves the log alone. The return value comes from SetInt(), so a differing
  // read-back does not turn success into failure.
  std::int64_t readBack = 0;
  if (deckLinkConfig_->GetInt(dl::item::kVideoInputConnection, readBack) != dl::kResultOk) readBack = 0;
  deckLinkInputLogger()->info("[QELDeckLink] Verified connection is now: 0x{:X}", static_cast<std::uint64_t>(readBack));
  return result == dl::kResultOk;
}

std::vector<QELDisplayMode> QELDeckLinkInputDevice::getSupportedDisplayModes() const {
  std::vector<QELDisplayMode> modes;
  std::shared_ptr<dl::DisplayModeIterator> iterator;
  if (deckLinkInput_->GetDisplayModeIterator(iterator) != dl::kResultOk || !iterator) return modes;
  std::shared_ptr<dl::DisplayMode> mode;
  while (iterator->Next(mode) == dl::kResultOk && mode) {
    modes.push_back(QELDisplayMode::snapshot(*mode));
    // Cleared so that the loop test judges what the next call to Next() delivers and not the mode
    // from the previous turn.
    mode.reset();
  }
  return modes;
}

bool QELDeckLinkInputDevice::doesSupportVideoMode(std::int64_t displayMode, std::uint32_t pixelFormat,
                                                  std::int64_t connection) const {
  std::int64_t actualMode = kInputModeUnknown;
  bool supported = false;
  const dl::DeckLinkResult result = deckLinkInput_->DoesSupportVideoMode(
      videoConnectionForAPI(connection), displayMode, pixelFormat, kNoInputConversion, 0, actualMode, supported);
  if (result != dl::kResultOk) {
    deckLinkInputLogger()->error("DoesSupportVideoMode SDK call failed: 0x{:X}", static_cast<std::uint32_t>(result));
    return false;
  }
  // The card may say yes while naming another mode than the one asked for. That counts as no:
  // asking for '23ps' and getting a different mode back gives false, while the same mode or 'iunk'
  // gives true.
  return supported && (actualMode == kInputModeUnknown || actualMode == displayMode);
}

}  // namespace qel::capture
