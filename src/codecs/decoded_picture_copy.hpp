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
  // The decoder wrote the luma straight into the destination's first plane
  // (8-bit samples, the same rows): only the chroma is copied.
  bool lumaInPlace = false;
};

// Whether the copy can be made: the buffer is a bi-planar Y'CbCr format of
// 8 or 10 bits of the picture's size, and the picture is well formed (with
// its luma in place: 8-bit samples in the buffer's 8-bit first plane).
bool canCopyDecodedPicture(const DecodedPicture& picture, const platform::PixelBuffer& destination);

// The copy, or, with a band count above 1, the rows of one of that many
// horizontal bands of both planes: bands touch disjoint rows, so they may be
// copied on several threads at once. False (the buffer untouched) when
// canCopyDecodedPicture says no or the band does not exist.
bool copyDecodedPicture(const DecodedPicture& picture, platform::PixelBuffer& destination, int band = 0,
                        int bandCount = 1);

}  // namespace qel::codecs
