// What a stream description shows once it reached the main loop: the
// stream's video labels and description and its audio labels, as the
// session's pipeline start hands them to its host for publication.
//
// Threads: plain values; made on the receiver's callback thread, published
// on the main loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/wire/stream_description_enums.hpp"

namespace qel::app {

// A stream's frame rate as shown: "%.4g" and "fps" (59.94fps, 50fps).
std::string streamFrameRateLabel(double frameRate);

// The stream's video labels and description (codec, width, height).
struct StreamVideoLabels {
  std::optional<std::string> resolution;
  std::optional<std::string> fps;
  std::optional<std::string> codecName;
  std::optional<std::int64_t> bitDepth;
  std::optional<std::string> chroma;
  std::optional<transport::SMVideoCodec> codec;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct StreamAudioLabels {
  std::optional<std::string> codecName;
  std::optional<std::int64_t> channels;
  std::optional<std::int64_t> sampleRate;
};

}  // namespace qel::app
