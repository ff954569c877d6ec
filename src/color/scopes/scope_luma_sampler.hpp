// Reads the coded luma of a Y'CbCr pixel buffer, one sample at a time, as
// the sampling callback of ScopeLumaHistogram::counts:
//
//   if (auto luma = ScopeLumaSampler::make(*buffer))
//     grid = ScopeLumaHistogram::counts(luma->width(), luma->height(), luma->depth(), 4, 4, *luma);
//
// Every read is checked against the row the buffer reports, so odd sizes,
// padded rows and wrapped foreign memory never lead outside the picture.
// The buffer must outlive the sampler; its pixels are read, never locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/media/pixel_buffer.hpp"

namespace qel::color {

class ScopeLumaSampler {
 public:
  // A sampler for a buffer whose format carries coded luma
  // (pixelFormatTraits gives codedLuma); no value for RGB or unknown formats.
  static std::optional<ScopeLumaSampler> make(const platform::PixelBuffer& buffer);

  int width() const { return buffer_->width(); }
  int height() const { return buffer_->height(); }
  int depth() const { return depth_; }  // 8 or 10

  // The luma code at (x, y), 0 outside the picture.
  int code(int x, int y) const;

  // The code scaled to 0...1 (code / 255 or code / 1023), so that
  // ScopeLumaHistogram::level gives the code back.
  float operator()(int x, int y) const;

 private:
  enum class Layout : std::uint8_t {
    planar8,   // one byte per luma sample in plane 0
    planar10,  // 10 bits high in a little-endian 16-bit word, plane 0
    cbYCrY8,   // '2vuy'
    yCbYCr8,   // 'yuvf'
    v210,      // six pixels per 16-byte group
  };

  ScopeLumaSampler(const platform::PixelBuffer& buffer, Layout layout, int depth)
      : buffer_(&buffer), layout_(layout), depth_(depth) {}

  const platform::PixelBuffer* buffer_;
  Layout layout_;
  int depth_;
};

}  // namespace qel::color
