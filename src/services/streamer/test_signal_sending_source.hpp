// The test signal as a sending session's source: a still test pattern at
// the size and rate asked for, drawn in the encoder's own pixel format, and
// when asked a steady tone beside it. It needs no hardware and never ends.
//
//   auto source = openTestSignalSendingSource({.pattern = "75% Bars", .width = 1280, .height = 720,
//                                             .frameRate = 50, .encoding = config, .tone = TestSignalTone{}});
//
// The pictures carry no colour of their own: the stream's colour is the
// encoding's.
//
// Threads: plain values; the opener starts nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_encoding_settings.hpp"
#include "core/video_encoder_config.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::services::streamer {

struct TestSignalTone {
  double frequency = 1000;        // Hz, on every channel
  float amplitude = 0.12589253F;  // -18 dBFS
};

struct TestSignalSendingSourceOptions {
  // One of testSignalPatternNames().
  std::string pattern = "SMPTE Bars";
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  double frameRate = 25;
  // What is asked of the encoder; its size and rate are the ones above.
  core::VideoEncoderConfig encoding;
  // None: no sound.
  std::optional<TestSignalTone> tone;
  // How the tone is encoded; its rate and channels are the tone's too.
  core::AudioEncodingSettings audio;
};

// "SMPTE Bars", "BT.2111 HDR", "75% Bars", "Ramp", "50% Gray".
std::vector<std::string_view> testSignalPatternNames();

// The error is one line: "cannot open test signal <pattern>: <reason>" for a
// pattern of another name, or a width too narrow for the pattern's bars.
std::expected<SendingSource, std::string> openTestSignalSendingSource(const TestSignalSendingSourceOptions& options);

}  // namespace qel::services::streamer
