// What the capture thread does to a root-window image before handing it
// on: marked opaque (X leaves the alpha bits undefined), the cursor drawn in,
// the other 4-byte layout when the configuration asks for it, and the
// colour attachments of the configured colour space.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform::screen {

// A cursor image as the X server gives it: premultiplied ARGB words, row
// by row, placed with its top-left corner at (x, y) of the picture.
struct CursorImage {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::span<const std::uint32_t> pixels;  // width × height words
};

// Marks a picture whose alpha bits carry nothing: a screen has no alpha.
// The bits stay as X left them (0 on a 24- or 30-bit visual); writing them
// would cost a pass over every picture's bytes, which at 1080p takes as
// long as the server's copy, and no consumer of a screen picture reads them
// (encoders take colour only, the renderer honours the mark).
void markOpaque(PixelBuffer& picture);

// Draws the cursor over a 'BGRA' or 'l10r' picture; parts outside it are
// left out.
void blendCursor(PixelBuffer& picture, const CursorImage& cursor);

// A copy of a 'BGRA' picture as 'l10r' or the reverse (8-bit samples
// widened by repeating their top bits, 10-bit ones cut to their top 8);
// null when the formats are not those two or memory is short.
std::shared_ptr<PixelBuffer> convertRgbLayout(const PixelBuffer& picture, FourCharCode target);

// The primaries and transfer function of a kCG colour-space name as
// attachments, with the space itself; unknown names attach nothing.
void attachColorSpace(PixelBuffer& picture, std::string_view colorSpaceName);

}  // namespace qel::platform::screen
