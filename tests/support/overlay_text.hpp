// Reads the output test's overlay texts back from a picture: each glyph's
// 3 × 5 cells are sampled at their centres and matched against the
// overlay's own glyph table. A blank cell group reads as ' ' (so the
// drop-frame ";" comes back as a space), an unknown pattern as '?'.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "capture/output_test_motion_overlay.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::test_support {

inline bool overlayIsWide(const platform::PixelBuffer& buffer) {
  return buffer.formatInfo().storage == platform::SampleStorage::high10In16;
}

inline std::uint16_t overlayLuma(const platform::PixelBuffer& buffer, int x, int y) {
  const auto row = buffer.row(0, y);
  if (overlayIsWide(buffer)) return platform::loadHigh10(row.data() + 2 * x);
  return row[static_cast<std::size_t>(x)];
}

inline std::string readOverlayText(const platform::PixelBuffer& buffer, int left, int top, int cell, int count) {
  const std::uint16_t threshold = overlayIsWide(buffer) ? 502 : 125;
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::array<std::uint8_t, 5> rows{};
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        const int x = left + i * 4 * cell + column * cell + cell / 2;
        const int y = top + row * cell + cell / 2;
        if (overlayLuma(buffer, x, y) > threshold) rows[static_cast<std::size_t>(row)] |= 4 >> column;
      }
    }
    char found = '?';
    if (rows == std::array<std::uint8_t, 5>{}) found = ' ';
    for (char c : std::string("0123456789:")) {
      if (capture::motionOverlayGlyph(c) == rows) found = c;
    }
    text += found;
  }
  return text;
}

// The left (timecode) and right (ten-digit counter) texts of a picture.
inline std::string readOverlayTimecode(const platform::PixelBuffer& buffer) {
  const auto g = capture::motionOverlayGeometry(buffer.width(), buffer.height());
  return readOverlayText(buffer, g.margin, g.textTop, g.cellSize, 11);
}
inline std::string readOverlayCounter(const platform::PixelBuffer& buffer) {
  const auto g = capture::motionOverlayGeometry(buffer.width(), buffer.height());
  const int width = 4 * g.cellSize * 10 - g.cellSize;
  return readOverlayText(buffer, buffer.width() - g.margin - width, g.textTop, g.cellSize, 10);
}

}  // namespace qel::test_support
