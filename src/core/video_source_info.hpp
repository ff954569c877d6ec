// What a video source reports about the signal it delivers: size, rate, the
// pixel format of its buffers and what it detected in the signal itself.
#pragma once

#include <cstdint>
#include <optional>

#include "core/codec_vocabulary.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::core {

struct VideoSourceInfo {
  std::int64_t width = 0;   // pixels
  std::int64_t height = 0;  // pixels
  double frameRate = 0;     // frames per second
  // Four-character pixel format code of the buffers the source delivers.
  platform::FourCharCode pixelFormat = 0;
  bool isHDR = false;
  std::optional<std::int64_t> detectedBitDepth{};
  std::optional<ChromaSubsampling> detectedChroma{};
  std::optional<std::int64_t> nativeBitDepth{};   // of the signal as it arrives
  std::optional<std::int64_t> storageBitDepth{};  // of the delivered pixel buffers
  bool alphaDiscarded = false;                    // the source had alpha and dropped it

  // More than 8 bits per component. What the source detected in the signal
  // wins over the buffer format: an 8-bit signal carried in a 10-bit buffer
  // is still 8-bit.
  bool isHighBitDepth() const;

  // The signal's chroma format: the detected one, else the one the pixel
  // format implies (RGB formats count as full-resolution chroma).
  ChromaSubsampling effectiveChroma() const;

  friend bool operator==(const VideoSourceInfo&, const VideoSourceInfo&) = default;
};

}  // namespace qel::core
