// An 8-bit RGBA picture in memory: the rendered scope plots and the stills
// the program writes out.
//
// Rows may be padded (bytesPerRow at least 4 × width); samples are R, G, B, A
// in that order, with straight (not premultiplied) alpha unless the image is
// tagged premultiplied (the GPU scope plots are drawn that way and kept as
// drawn). The image is tagged with the colour space its values are in, sRGB
// unless told otherwise. A
// plain value: copies are deep, and a shared picture is passed as
// std::shared_ptr<const Rgba8Image>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/media/color_space.hpp"

namespace qel::platform {

struct Rgba8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Rgba8&) const = default;
};

// How the colour samples relate to alpha.
enum class AlphaMode : std::uint8_t {
  straight,       // colour independent of alpha
  premultiplied,  // colour already multiplied by alpha
};

enum class Rgba8ImageError : std::uint8_t {
  invalidDimensions,  // width or height below 1 or above kMaximumPixelDimension
  invalidRowBytes,    // fewer row bytes than 4 × width
  sizeTooLarge,       // more than kMaximumPixelBufferBytes
  tooFewBytes,        // a copy's source shorter than the picture
};

std::string_view description(Rgba8ImageError error);

class Rgba8Image {
 public:
  // An empty image (0 × 0).
  Rgba8Image() = default;

  // A transparent-black image. `bytesPerRow` 0 means tightly packed.
  static std::expected<Rgba8Image, Rgba8ImageError> create(std::int64_t width, std::int64_t height,
                                                           ColorSpace colorSpace = ColorSpace::sRGB(),
                                                           std::size_t bytesPerRow = 0);

  // A tightly packed copy of `bytes` (4 × width × height of them, rows top
  // first); tooFewBytes when `bytes` is shorter than that.
  static std::expected<Rgba8Image, Rgba8ImageError> copyOf(std::int64_t width, std::int64_t height,
                                                           std::span<const std::uint8_t> bytes,
                                                           ColorSpace colorSpace = ColorSpace::sRGB(),
                                                           AlphaMode alphaMode = AlphaMode::straight);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  bool isEmpty() const { return width_ == 0 || height_ == 0; }

  const ColorSpace& colorSpace() const { return colorSpace_; }
  void setColorSpace(ColorSpace colorSpace) { colorSpace_ = std::move(colorSpace); }
  AlphaMode alphaMode() const { return alphaMode_; }
  void setAlphaMode(AlphaMode mode) { alphaMode_ = mode; }

  // Outside the image, pixel() gives transparent black and setPixel() does
  // nothing, so plotting code may draw marks that reach over the edges.
  Rgba8 pixel(int x, int y) const;
  void setPixel(int x, int y, Rgba8 value);
  void fill(Rgba8 value);

  // The 4 × width bytes of one row; empty for a row outside the image.
  std::span<std::uint8_t> row(int y);
  std::span<const std::uint8_t> row(int y) const;
  // All rows, padding included (bytesPerRow × height bytes).
  std::span<std::uint8_t> bytes() { return storage_; }
  std::span<const std::uint8_t> bytes() const { return storage_; }

  // Same size, colour space, alpha mode and visible pixels; row padding
  // plays no part.
  bool operator==(const Rgba8Image& other) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::size_t bytesPerRow_ = 0;
  ColorSpace colorSpace_ = ColorSpace::sRGB();
  AlphaMode alphaMode_ = AlphaMode::straight;
  std::vector<std::uint8_t> storage_;
};

}  // namespace qel::platform
