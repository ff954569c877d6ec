#include "platform/capture/capture_devices.hpp"

#include <atomic>

#include "platform/capture/pulse_microphone_source.hpp"
#include "platform/capture/synthetic_audio_source.hpp"
#include "platform/capture/synthetic_video_source.hpp"
#include "platform/capture/v4l2_camera_source.hpp"
#include "platform/capture/x11_screen_source.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform::capture {

namespace {

// Once per kind of source for the process: a call switched on and off does
// not repeat it.
void logAbsentOnce(std::atomic<bool>& logged, const char* what, const std::string& why) {
  if (logged.exchange(true)) return;
  logger("qel.platform.capture")->info("{}: {}; using the synthetic one", what, why);
}

std::atomic<bool> cameraLogged{false};
std::atomic<bool> microphoneLogged{false};
std::atomic<bool> screenLogged{false};

}  // namespace

std::unique_ptr<VideoCaptureSource> openCamera(const VideoCaptureSettings& settings) {
  if (!settings.synthetic) {
    auto camera = V4l2CameraSource::open(settings);
    if (camera) return std::move(*camera);
    logAbsentOnce(cameraLogged, "camera", camera.error());
  }
  return std::make_unique<SyntheticVideoSource>(settings, "synthetic camera");
}

std::unique_ptr<AudioCaptureSource> openMicrophone(const AudioCaptureSettings& settings) {
  if (!settings.synthetic) {
    auto microphone = PulseMicrophoneSource::open(settings);
    if (microphone) return std::move(*microphone);
    logAbsentOnce(microphoneLogged, "microphone", microphone.error());
  }
  return std::make_unique<SyntheticAudioSource>(settings);
}

std::unique_ptr<VideoCaptureSource> openScreen(const VideoCaptureSettings& settings) {
  if (!settings.synthetic) {
    auto screen = X11ScreenSource::open(settings);
    if (screen) return std::move(*screen);
    logAbsentOnce(screenLogged, "screen", screen.error());
  }
  return std::make_unique<SyntheticVideoSource>(settings, "synthetic screen");
}

}  // namespace qel::platform::capture
