// Display capture on an X server: the RandR 1.5 monitors are the displays
// (identifier: the monitor's name atom; main: the primary one, else the
// first; one point is one pixel), and a stream is a thread "qel.capture.scr"
// that reads the monitor's rectangle of the root window through MIT-SHM at
// the configured minimum frame interval into a small pool of segments. A
// picture wraps its segment without a copy, and the segment returns to the
// pool when the picture is released; with every segment lent out the read
// is skipped. Depth-24 TrueColor screens give 'BGRA', depth-30 ones 'l10r'
// (the same 2:10:10:10 word); other visuals fail the start.
//
// Everything goes through XCB, so a lost server is an error value (the
// stream's delegate is told, and the stream ends), never an exit.
//
// What X cannot do: no permission is needed (any client may read the
// screen, so preflight and request say yes), windows of one application
// cannot be left out without a compositor, and pictures are never HDR.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/screen/screen_capture_port.hpp"

namespace qel::platform::screen {

// Resizes a picture to the configured size (scale to fit); null when it
// cannot.
using FrameScaler =
    std::function<std::shared_ptr<PixelBuffer>(const std::shared_ptr<PixelBuffer>& picture, int width, int height)>;

// The machine's sound, for streams that capture audio: blocks of 32-bit
// float at the asked rate and channel count, delivered as audio samples.
class SystemAudioTap {
 public:
  virtual ~SystemAudioTap() = default;
  // After it returns no block is delivered.
  virtual void stop() = 0;
};
using SystemAudioTapFactory = std::function<std::expected<std::unique_ptr<SystemAudioTap>, StreamError>(
    std::int64_t sampleRate, std::int64_t channelCount, std::function<void(const StreamSample&)> deliver)>;

struct X11ScreenCaptureOptions {
  std::string displayName;      // empty: $DISPLAY
  FrameScaler scaler;           // none: pictures keep the monitor's size
  SystemAudioTapFactory audio;  // none: audio outputs get nothing
};

inline constexpr std::string_view kX11ScreenCaptureDomain = "X11ScreenCapture";

std::shared_ptr<ScreenCapturePort> makeX11ScreenCapturePort(X11ScreenCaptureOptions options);

}  // namespace qel::platform::screen
