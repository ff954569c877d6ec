// The self-check of the output test's dynamic surface: patterns come out of
// the converter with the transfer asked for, and the overlay really changes
// the picture from one frame to the next (a frozen overlay would send the
// same picture every frame and a monitor could not tell).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::capture {

class QELGpuConverter;

struct OutputTestSignalOverlayProbe {
  using DrawOverlay = std::function<void(platform::PixelBuffer&, std::int64_t frameNumber, std::int32_t numerator,
                                         std::int32_t denominator)>;

  OutputTestSignalOverlayProbe() = delete;

  // On the shared converter with the real overlay.
  static bool verify();
  // On `converter` (none: false) with `draw` in place of the overlay.
  static bool verify(QELGpuConverter* converter, const DrawOverlay& draw);

  // A 64-bit FNV-1a-style hash over every third 16-bit luma sample of every
  // third row of the bottom 48 rows; 0 for a buffer without samples.
  static std::uint64_t lumaFingerprint(const platform::PixelBuffer& buffer);
};

}  // namespace qel::capture
