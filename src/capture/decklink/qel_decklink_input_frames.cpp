// The input bridge's frame and audio arrival, on the card's capture thread.
#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

// Picks the frames that frameArrived() offers to the GPU conversion; the rest go to the SDK
// conversion or pass through unconverted.
bool isRGBFormat(std::uint32_t format) {
  return format == dl::kPixelFormat10BitRGB || format == dl::kPixelFormat12BitRGB ||
         format == dl::kPixelFormat8BitARGB || format == dl::kPixelFormat8BitBGRA;
}

}  // namespace

void QELDeckLinkInputDevice::frameArrived(const std::shared_ptr<dl::VideoInputFrame>& frame) {
  // Held for the whole call, so the delegate cannot go away between this check and the delivery.
  // Without one the frame is neither converted nor counted.
  auto delegate = this->delegate();
  if (!delegate) return;
  logFrame(*frame);
  std::shared_ptr<QELVideoFrame> delivered;
  {
    // Released before the delegate is called, so delegate code does not run under the conversion
    // lock.
    std::lock_guard guard(conversionLock_);
    if (isRGBFormat(frame->GetPixelFormat())) {
      delivered = conversion_->convertRGBFrameToYUV444(frame);
      if (delivered && ++deckLinkInputLogCounts().gpuConversionNotices <= 3) {
        deckLinkInputLogger()->info("[QELDeckLink] Using Metal GPU for RGB\u2192YUV 4:4:4 conversion");
      }
    }
    // Also the second try for an RGB frame for which the GPU conversion gave nothing; if this
    // gives nothing too, the frame is wrapped as it came.
    if (!delivered && useSDKFormatConversion_ && videoConverter_) {
      delivered = conversion_->convertFrameToTargetFormat(frame);
    }
  }
  if (!delivered) delivered = std::make_shared<QELVideoFrame>(frame);
  delegate->inputDeviceDidOutputVideoFrame(*this, delivered);
}

void QELDeckLinkInputDevice::logFrame(dl::VideoInputFrame& frame) {
  auto& counts = deckLinkInputLogCounts();
  const auto& log = deckLinkInputLogger();
  const int n = ++counts.handledFrames;
  const std::uint32_t format = frame.GetPixelFormat();
  // Stores the new format and reads the old one in one step. An old value of 0 logs no change but
  // still restarts the count.
  const std::uint32_t previous = counts.handledPixelFormat.exchange(format);
  if (previous != format) {
    if (previous != 0)
      log->info("[Blackmagic] Pixel format changed from 0x{:X} to 0x{:X} at frame {}", previous, format, n);
    counts.framesSincePixelFormatChange = 0;
  }
  // A change at frame 700 makes this 1 there, so frames 700 to 704 are logged, then nothing before
  // 3000 unless the format changes again.
  const int sinceChange = ++counts.framesSincePixelFormatChange;
  if (sinceChange <= 5 || n == 1 || n % 3000 == 0) {
    log->info("[Blackmagic] Frame {}: {}x{} '{}' (afterSwitch={})", n, frame.GetWidth(), frame.GetHeight(),
              platform::fourCCText(format), previous != 0 && sinceChange <= 5 ? 1 : 0);
  }
}

void QELDeckLinkInputDevice::audioArrived(dl::AudioInputPacket& packet) {
  auto delegate = this->delegate();
  if (!delegate) return;
  // A local object: the reference the delegate gets ends with the callback.
  const QELAudioPacket wrapped(packet, audioSampleRate_, audioChannelCount_);
  const int n = ++deckLinkInputLogCounts().handledAudioPackets;
  if (n == 1 || n % 500 == 0) {
    deckLinkInputLogger()->info("[QELDeckLink] Audio packet #{}: {} samples, {} ch, {} Hz, delegate={}", n,
                                wrapped.sampleFrameCount(), wrapped.channelCount(), wrapped.sampleRate(),
                                static_cast<const void*>(delegate.get()));
  }
  delegate->inputDeviceDidOutputAudioPacket(*this, wrapped);
}

}  // namespace qel::capture
