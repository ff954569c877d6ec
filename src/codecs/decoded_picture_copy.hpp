// The one copy of a decoded picture: from a decoder's planar frame (8 to 12
// bits per sample, any chroma subsampling, or monochrome) into a bi-planar
// pixel buffer ('420v' ... 'xf44'). Samples change depth on the way:
// 12-bit and 10-bit samples are rounded to 10 or 8 bits (floor(x / 2^n + 0.5),
// capped at the top code), 8-bit samples are widened; monochrome pictures get
// neutral chroma. A buffer whose chroma layout differs from the frame's takes
// the nearest chroma sample (the decoders only meet this when a format
// description promised another layout than the stream delivers).
//
// Thread note: stateless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::codecs {

struct DecodedPlane {
  const std::uint8_t* data = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
};

// A planar frame: samples of one byte at 8 bits, little-endian 16-bit words
// above.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  int bitDepth = 8;  // 8 to 12
  bool monochrome = false;
  int chromaShiftX = 1;  // log2 of the horizontal chroma subsampling
  int chromaShiftY = 1;
  std::array<DecodedPlane, 3> planes{};  // Y', Cb, Cr
};

// False (the buffer untouched) when the buffer is not a bi-planar Y'CbCr
// format of 8 or 10 bits, its size differs from the picture's, or the
// picture is malformed.
bool copyDecodedPicture(const DecodedPicture& picture, platform::PixelBuffer& destination);

}  // namespace qel::codecs
