/*
 * Opens an X display and an optional sound source and bundles them as one sending source whose
 * encoder configuration takes the screen's size and rate. The display is probed first, then the
 * sound is opened, and only then is the capture source made, so a failure in the first two returns
 * a message with no capture source left behind. A lost stream is reported only after connect() has
 * been called, since that installs the error handler.
 */
#include "services/streamer/screen_sending_source.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/audio_input_source.hpp"
#include "capture/screen_capture_source.hpp"
#include "capture/system_audio_source.hpp"
#include "platform/media/color_space.hpp"
#include "platform/screen/x11_screen_capture_port.hpp"

namespace qel::services::streamer {

namespace {

constexpr std::int64_t kSoundRate = 48'000;
constexpr std::int64_t kSoundChannels = 2;

std::expected<std::shared_ptr<core::AudioSource>, std::string> openSound(const ScreenSendingSourceOptions& options) {
  const auto server = options.soundServer ? options.soundServer : platform::audio::sharedPulseCaptureBackend();
  switch (options.sound) {
    // A null source is a success without sound; the caller tells it apart from an error, which
    // comes back as the unexpected value.
    case ScreenSound::none: return nullptr;
    case ScreenSound::system: return std::make_shared<capture::SystemAudioSource>(kSoundRate, kSoundChannels, server);
    case ScreenSound::input: break;
  }
  if (options.inputDevice.empty()) {
    return std::make_shared<capture::AudioInputSource>(0, "default input", kSoundRate, kSoundChannels, server);
  }
  // The first exact match on either name or uid wins, so of two devices sharing a name only the
  // first can be chosen by it; the uid reaches the other.
  for (const auto& device : capture::AudioInputSource::inputDevices(true, *server)) {
    if (device.name == options.inputDevice || device.uid == options.inputDevice) {
      return std::make_shared<capture::AudioInputSource>(device.id, options.inputDevice, kSoundRate, kSoundChannels,
                                                         server);
    }
  }
  return std::unexpected(fmt::format("no sound input named \"{}\"", options.inputDevice));
}

}  // namespace

std::expected<SendingSource, std::string> openScreenSendingSource(const ScreenSendingSourceOptions& options) {
  std::string display = options.display;
  if (display.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    // An unset variable and an empty one are refused alike.
    if (!fromEnvironment || !*fromEnvironment) return std::unexpected("no X display: DISPLAY is not set");
    display = fromEnvironment;
  }
  // Native size: no scaler. The sound, when asked for, is a source of its
  // own, so the stream records none.
  const auto port = platform::screen::makeX11ScreenCapturePort({display, nullptr, nullptr});
  // The listing serves only as a probe: an unreachable display becomes an error here that names
  // it.
  if (auto content = port->shareableContent(); !content) {
    return std::unexpected(fmt::format("cannot open X display {}: {}", display, content.error().description()));
  }
  auto sound = openSound(options);
  if (!sound) return std::unexpected(std::move(sound.error()));

  // The main monitor (identifier 0), 8-bit sRGB, whole pictures only.
  auto screen = std::make_shared<capture::ScreenCaptureSource>(0, 0, 0, std::string(platform::kCGColorSpaceSRGB), false,
                                                               true, false, options.frameRate, port);
  const auto info = screen->sourceInfo();
  SendingSource source;
  source.videoConfig = options.video;
  // Without source information the size and rate asked for in the options stay in force.
  if (info) {
    source.videoConfig.width = info->width;
    source.videoConfig.height = info->height;
    source.videoConfig.frameRate = info->frameRate;
  }
  source.audio = std::move(*sound);
  if (source.audio) source.audioSettings = options.audio;
  source.description = "screen " + display;
  // Tells the road to drop pictures when the sender is full, instead of holding up the capture
  // thread.
  source.live = true;
  // The weak pointer keeps this function from prolonging the capture source's life; once the
  // source is gone, connecting does nothing. Of the signals only `lost` is used.
  source.connect = [weak = std::weak_ptr(screen)](SendingSourceSignals signals) {
    const auto screen = weak.lock();
    if (!screen) return;
    // A restarted stream could end again before the road has stopped.
    auto told = std::make_shared<std::atomic<bool>>(false);
    // exchange() returns the earlier value, so the first error finds false and reports, and later
    // ones find true and stay silent. The flag is shared because an atomic cannot be copied along
    // with the handler.
    screen->setOnStreamError([lost = std::move(signals.lost), told](const core::SourceError& error) {
      if (lost && !told->exchange(true)) lost(error.description());
    });
  };
  // Moved last, because the steps above still read `screen`; the weak pointer in connect stays
  // valid as ownership passes to source.video.
  source.video = std::move(screen);
  return source;
}

}  // namespace qel::services::streamer
