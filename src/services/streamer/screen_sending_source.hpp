// The X screen of a display as a sending source: its main monitor at its
// own size, at the asked rate, with no sound, the machine's sound (the
// monitor of the sound server's default output) or one input device.
//
// The source is lost when the X server ends the capture stream (the server
// went away, the monitor was removed). A stop for the SDR fallback never
// reaches the road: X pictures are never HDR, and were one to come, the
// video pipeline restarts a source that stopped delivering, which is the
// restart that fallback asks its owner for.
//
// Threads: open on any thread; `lost` comes on the capture stream's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/audio_encoding_settings.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/audio/audio_capture_backend.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::services::streamer {

enum class ScreenSound : std::uint8_t { none, system, input };

struct ScreenSendingSourceOptions {
  // An X display name (":1"); empty: $DISPLAY.
  std::string display;
  double frameRate = 30;
  ScreenSound sound = ScreenSound::none;
  // With ScreenSound::input: the device's description or the server's name
  // of it; empty: the default input.
  std::string inputDevice;
  // The sound server recorded from; null: the machine's.
  std::shared_ptr<platform::audio::AudioCaptureBackend> soundServer;
  // The encoding asked for; its size and rate are the screen's.
  core::VideoEncoderConfig video;
  // Used when the source has sound.
  core::AudioEncodingSettings audio;
};

std::expected<SendingSource, std::string> openScreenSendingSource(const ScreenSendingSourceOptions& options);

}  // namespace qel::services::streamer
