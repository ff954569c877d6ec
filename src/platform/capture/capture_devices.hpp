// The call's sources as a program gets them: the device when there is one,
// else its synthetic twin, with the reason logged once per kind of source
// ("qel.platform.capture").
//
//   camera        Video4Linux2, the first capture device (or the one named)
//   microphone    the sound server's default input (libpulse)
//   screen        the X root window of $DISPLAY (or the display named)
#pragma once

#include <memory>

#include "platform/capture/capture_source.hpp"

namespace qel::platform::capture {

std::unique_ptr<VideoCaptureSource> openCamera(const VideoCaptureSettings& settings);
std::unique_ptr<AudioCaptureSource> openMicrophone(const AudioCaptureSettings& settings);
std::unique_ptr<VideoCaptureSource> openScreen(const VideoCaptureSettings& settings);

}  // namespace qel::platform::capture
