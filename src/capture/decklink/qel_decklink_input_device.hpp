// The bridge to the input side of one DeckLink card: opens capture in a
// display mode and pixel format (optionally with format detection and
// 32-bit audio), hands every captured frame and audio packet to its
// delegate, follows the input signal by restarting capture in the detected
// mode and pixel format (bursts of changes coalesced, three failed restarts
// in a row close capture and report one error), and answers questions about
// the input. RGB input reaches the delegate as Y'CbCr 4:4:4.
//
// Threads: open and close run on the bridge's own control queue; the public
// calls hand them over and wait, or run them directly when already on it.
// Detected changes are applied there too, and the delegate hears of format
// changes and errors there. Frames and audio reach the delegate on the
// card's capture thread. Queries and properties may be called from any
// thread. The card's sink holds the bridge weakly: a released bridge
// receives nothing more.
//
// Releasing a bridge with capture open closes capture on the control queue
// first (directly when the last owner lets go on that queue), so the card
// is never left streaming into a sink nobody reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/base/bridge_error.hpp"
#include "capture/base/capture_locked_box.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_input_conversion.hpp"
#include "capture/decklink/qel_decklink_input_delegate.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "platform/decklink/device_port.hpp"
#include "platform/decklink/input_port.hpp"

namespace qel::platform {
class RunLoop;
class SerialQueue;
}  // namespace qel::platform

namespace qel::capture {

class QELDeckLinkInputCallback;
class QELInputFormatChanges;
class QELGpuPreviewHelper;

// Where the bridge's surroundings come from. `api`: the card API's
// factories (the process's API when empty). `mainLoop`: where the late
// signal-lock line is logged (none: not logged); it must outlive the
// bridge. `gpuConverter`: the RGB converter (the shared one when empty).
struct QELDeckLinkInputEnvironment {
  std::shared_ptr<platform::decklink::Api> api;
  platform::RunLoop* mainLoop = nullptr;
  QELDeckLinkInputConversion::GpuConverterSource gpuConverter;
};

class QELDeckLinkInputDevice final : public std::enable_shared_from_this<QELDeckLinkInputDevice> {
 public:
  using Result = std::expected<void, BridgeError>;

  using Environment = QELDeckLinkInputEnvironment;

  static constexpr const char* kErrorDomain = "QELDeckLink";
  static constexpr const char* kControlQueueLabel = "com.qel.decklink.input.control";

  // Null when the card has no input or no configuration interface.
  static std::shared_ptr<QELDeckLinkInputDevice> create(QELDeckLinkDevice device, Environment environment = {});
  ~QELDeckLinkInputDevice();
  QELDeckLinkInputDevice(const QELDeckLinkInputDevice&) = delete;
  QELDeckLinkInputDevice& operator=(const QELDeckLinkInputDevice&) = delete;

  // Opens capture. `applyDetectedInputMode` is accepted for callers that
  // pass it and not consulted: with format detection on, detected changes
  // are always followed. Errors (domain "QELDeckLink"): 1 already open, 2
  // video input refused, 3 audio input refused, 4 streams would not start,
  // 12 a 12-bit RGB format or a mode the input cannot take.
  Result startCapture(std::int64_t displayMode, std::uint32_t pixelFormat, bool enableFormatDetection,
                      bool applyDetectedInputMode, bool enableAudio, std::int32_t sampleRate,
                      std::int32_t channelCount);
  Result startCapture(std::int64_t displayMode, std::uint32_t pixelFormat, bool enableFormatDetection, bool enableAudio,
                      std::int32_t sampleRate, std::int32_t channelCount);
  Result startCapture(std::int64_t displayMode, std::uint32_t pixelFormat, bool enableFormatDetection);
  void stopCapture();

  bool isCapturing() const { return isCapturing_; }
  std::uint32_t lastDetectedSignalFlags() const { return lastDetectedSignalFlags_; }
  // 12, 10 or 8 from the last detected change's depth bits; 0 before one.
  std::int32_t nativeSignalBitDepth() const;
  std::int32_t maximumAudioChannels() const;
  bool isVideoInputSignalLocked() const;
  std::int64_t currentVideoInputConnection() const;
  bool setVideoInputConnection(std::int64_t connection);
  std::vector<QELDisplayMode> getSupportedDisplayModes() const;
  bool doesSupportVideoMode(std::int64_t displayMode, std::uint32_t pixelFormat, std::int64_t connection) const;

  bool preserveNativeFormat() const { return preserveNativeFormat_; }
  void setPreserveNativeFormat(bool preserve) { preserveNativeFormat_ = preserve; }
  bool forceBGRAFormat() const { return forceBGRAFormat_; }
  void setForceBGRAFormat(bool force) { forceBGRAFormat_ = force; }
  bool useSDKFormatConversion() const { return useSDKFormatConversion_; }
  void setUseSDKFormatConversion(bool use) { useSDKFormatConversion_ = use; }

  std::shared_ptr<QELDeckLinkInputDelegate> delegate() const { return delegate_.value().lock(); }
  void setDelegate(std::weak_ptr<QELDeckLinkInputDelegate> delegate) { delegate_.setValue(std::move(delegate)); }
  const QELDeckLinkDevice& device() const { return device_; }

  // The screen preview. A GPU preview helper's callback is installed on the
  // input at every open (at once when capture is already open); any other
  // object is accepted and changes nothing. There is no window-system view
  // on this platform: a view, or a helper without a callback, is refused.
  enum class PreviewTarget { view, other };
  bool setScreenPreviewCallback(const std::shared_ptr<QELGpuPreviewHelper>& helper);
  bool setScreenPreviewCallback(PreviewTarget target, void* view = nullptr);
  bool setPreviewView(void* view);

 private:
  struct Token {};

 public:
  QELDeckLinkInputDevice(Token, QELDeckLinkDevice device, Environment environment);

 private:
  struct OpenRequest {
    std::int64_t displayMode = 0;
    std::uint32_t pixelFormat = 0;
    std::uint32_t inputFlags = 0;
    bool enableAudio = false;
    std::int32_t sampleRate = 48000;
    std::int32_t channelCount = 2;
  };

  void configureHDMIEDID();
  Result open(const OpenRequest& request);
  void logSignalAtOpen();
  void close();
  platform::decklink::DeckLinkResult installPreviewWhileCapturing(const char* warning);
  std::optional<BridgeError> applyDetectedMode(const QELDisplayMode& mode, std::uint32_t pixelFormat,
                                               std::uint32_t detectedSignalFlags);
  void formatChanged(std::shared_ptr<platform::decklink::DisplayMode> mode, std::uint32_t detectedSignalFlags);
  void frameArrived(const std::shared_ptr<platform::decklink::VideoInputFrame>& frame);
  void audioArrived(platform::decklink::AudioInputPacket& packet);
  void logFrame(platform::decklink::VideoInputFrame& frame);

  QELDeckLinkDevice device_;
  Environment environment_;
  std::shared_ptr<platform::decklink::Device> deckLink_;
  std::shared_ptr<platform::decklink::Input> deckLinkInput_;
  std::shared_ptr<platform::decklink::Configuration> deckLinkConfig_;
  std::shared_ptr<QELDeckLinkInputCallback> callback_;
  std::atomic<bool> isCapturing_{false};
  std::shared_ptr<platform::SerialQueue> captureQueue_;
  // On the control queue only.
  std::shared_ptr<QELInputFormatChanges> formatChanges_;
  std::uint32_t currentInputFlags_ = 0;
  std::uint32_t currentPixelFormat_ = 0;
  std::int64_t currentDisplayMode_ = 0;
  std::atomic<std::int32_t> audioSampleRate_{48000};
  std::atomic<std::int32_t> audioChannelCount_{2};
  bool videoEnabled_ = false;
  bool audioEnabled_ = false;
  std::atomic<std::uint32_t> lastDetectedSignalFlags_{0};
  std::atomic<bool> preserveNativeFormat_{false};
  std::atomic<bool> forceBGRAFormat_{false};
  std::atomic<bool> useSDKFormatConversion_{false};
  std::shared_ptr<platform::decklink::HDMIInputEDID> hdmiInputEDID_;
  std::shared_ptr<platform::decklink::VideoConversion> videoConverter_;
  // Set by callers, installed and removed on the control queue.
  CaptureLockedBox<std::shared_ptr<platform::decklink::ScreenPreviewSink>> screenPreviewCallback_{nullptr};
  // Used on the card's capture thread and released on the control queue
  // when capture closes; the lock keeps a close from releasing the pool
  // under a frame still being converted.
  std::mutex conversionLock_;
  std::unique_ptr<QELDeckLinkInputConversion> conversion_;
  CaptureLockedBox<std::weak_ptr<QELDeckLinkInputDelegate>> delegate_{{}};
};

}  // namespace qel::capture
