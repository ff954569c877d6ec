// A picture of float RGBA samples in memory, tagged with the colour space
// its values are encoded in: what the CPU reference evaluator of the image
// layer produces and what tests compare.
//
// Samples are R, G, B, A per pixel, rows top to bottom, tightly packed.
// Values outside [0, 1] are kept: extended-range and HDR pictures need them.
//
// Thread note: a plain value; copies are deep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/color_space.hpp"

namespace qel::platform::image {

using FloatPixel = std::array<float, 4>;

class FloatImage {
 public:
  FloatImage() = default;

  // A transparent-black picture; none for a size outside 1 to
  // kMaximumPixelDimension or one whose samples would pass
  // kMaximumPixelBufferBytes.
  static std::optional<FloatImage> create(std::int64_t width, std::int64_t height,
                                          ColorSpace colorSpace = ColorSpace::sRGB());

  int width() const { return width_; }
  int height() const { return height_; }
  const ColorSpace& colorSpace() const { return colorSpace_; }
  void setColorSpace(ColorSpace colorSpace) { colorSpace_ = std::move(colorSpace); }

  // The pixel at (x, y); positions outside are clamped to the nearest edge
  // pixel, as every filter of the layer reads them.
  FloatPixel pixel(int x, int y) const;
  void setPixel(int x, int y, const FloatPixel& value);
  void fill(const FloatPixel& value);

  bool operator==(const FloatImage&) const = default;

  std::span<float> samples() { return samples_; }
  std::span<const float> samples() const { return samples_; }

 private:
  FloatImage(int width, int height, ColorSpace colorSpace);

  int width_ = 0;
  int height_ = 0;
  ColorSpace colorSpace_ = ColorSpace::sRGB();
  std::vector<float> samples_;
};

}  // namespace qel::platform::image
