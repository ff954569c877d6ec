// A captured picture as 8-bit RGBA for the input preview: the GL preview
// cannot sample the card's packed Y'CbCr formats, so the picture is turned
// into RGB on the CPU once when it is set, and the draw only uploads it.
//
// Reads 'v210', '2vuy', the bi-planar Y'CbCr formats, 'BGRA', 32-bit ARGB,
// 'RGBA' and 'r210'. Y'CbCr uses the matrix the buffer's attachments name
// (BT.709 when they name none) and the buffer's range; values are rounded to
// the nearest code. Any other format gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

struct QELGpuPreviewImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // tight rows, first row first

  static std::optional<QELGpuPreviewImage> fromPixelBuffer(const platform::PixelBuffer& buffer);
};

}  // namespace qel::capture
