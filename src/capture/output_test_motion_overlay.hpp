// The moving overlay of the output test: a band along the bottom of the
// picture with a luma ramp, a white marker that sweeps the ramp once every
// four seconds, the frame's timecode on the left and its ten-digit frame
// number on the right, drawn in a 3 × 5 cell font. A monitor shows at a
// glance that frames advance, in order and without repeats.
//
// Drawn on the CPU into two-plane Y'CbCr buffers: 16-bit samples for the
// 10-bit formats ('x420' ... 'xf44'), bytes for the others. Only the band is
// written. Threads: one buffer at a time, by its owner.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::capture {

// Where the overlay goes in a picture of luma size width × height.
struct MotionOverlayGeometry {
  int bandHeight = 0;  // g, the bottom g rows
  int bandTop = 0;
  int margin = 0;      // m, left and right
  int rampHeight = 0;  // r, the band's first r rows
  int rampSpan = 0;    // C = max(1, W - 2m - 1)
  int cellSize = 0;    // s, one glyph cell is s × s pixels
  int textTop = 0;     // y, the glyphs' first row

  friend bool operator==(const MotionOverlayGeometry&, const MotionOverlayGeometry&) = default;
};

MotionOverlayGeometry motionOverlayGeometry(int width, int height);

// The five rows of a glyph, top first; bits 4, 2, 1 are the left, middle and
// right cells. Unknown characters (the drop-frame ";" too) are blank.
std::array<std::uint8_t, 5> motionOverlayGlyph(char character);

// The column of the sweep marker for frame `frameNumber` at N/D.
int motionOverlayMarkerColumn(const MotionOverlayGeometry& geometry, std::int64_t frameNumber,
                              std::int32_t frameRateNumerator, std::int32_t frameRateDenominator);

// Drop-frame counting applies to the 1001 rates of nominal 30 and 60.
bool outputTestUsesDropFrame(std::int32_t frameRateNumerator, std::int32_t frameRateDenominator);

// The left and right texts of frame `frameNumber`.
std::string motionOverlayTimecodeText(std::int64_t frameNumber, std::int32_t frameRateNumerator,
                                      std::int32_t frameRateDenominator);
std::string motionOverlayCounterText(std::int64_t frameNumber);

// Nothing for a buffer with fewer than two planes or an empty one.
void drawMotionOverlay(platform::PixelBuffer& buffer, std::int64_t frameNumber, std::int32_t frameRateNumerator,
                       std::int32_t frameRateDenominator);

}  // namespace qel::capture
