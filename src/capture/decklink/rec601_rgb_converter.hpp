// RGB from a capture card to Y'CbCr 4:4:4 with the BT.601 matrix, video
// range, on the CPU: the path for inputs that declare Rec.601, which the
// GPU converter (BT.709 and BT.2020 only) does not take.
//
// 'r210' becomes 'x444' (10-bit), 32-bit ARGB and 'BGRA' become '444v'
// (8-bit). 'r210' is read as the cards send it and the GPU converter reads
// it, with black at 64 and white at 940; the 8-bit formats use 0 to 255. Each output code is floor(x + 0.5) of the exact value, clamped
// to the code range; the arithmetic runs in 20-bit fixed point, whose error
// (below 0.002 of a code) can move a value lying that close to a half.
//
// Threads: stateless; any thread.
#pragma once

#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

class Rec601RgbConverter {
 public:
  // The output format for a source format; 0 for a source it does not read.
  static platform::FourCharCode outputFormatFor(platform::FourCharCode sourceFormat);

  // False, with the destination untouched, for an unreadable source or a
  // destination of another format or size.
  static bool convert(const platform::PixelBuffer& source, platform::PixelBuffer& destination);
};

}  // namespace qel::capture
