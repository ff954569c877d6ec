// Packed card rows back to samples, for tests that check what the output
// converter or a card simulator was given: 'v210' rows to an 'x422'
// bi-planar buffer, '2vuy' rows to a '422v' one (so the picture helpers,
// test_support::readFrameNumber among them, read them as any decoded
// picture), and 'r210' rows to three planes of 10-bit R', G', B'.
//
// Header only, built on the pixel layer's own group and word helpers.
// Rows shorter than the width needs give no value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::test_support {

inline bool holdsRows(std::span<const std::uint8_t> rows, std::size_t rowBytes, int width, int height,
                      std::size_t neededRowBytes) {
  return width >= 1 && height >= 1 && rowBytes >= neededRowBytes &&
         rows.size() >= rowBytes * static_cast<std::size_t>(height);
}

// 'v210' rows (rowBytes apart) as an 'x422' buffer of width × height.
inline std::shared_ptr<platform::PixelBuffer> unpackV210Rows(std::span<const std::uint8_t> rows, std::size_t rowBytes,
                                                             int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t groups = (w + platform::kV210GroupPixels - 1) / platform::kV210GroupPixels;
  if (!holdsRows(rows, rowBytes, width, height, groups * platform::kV210GroupBytes)) return nullptr;
  auto created =
      platform::PixelBuffer::create(platform::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, width, height);
  if (!created) return nullptr;
  std::shared_ptr<platform::PixelBuffer> buffer = std::move(*created);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows.data() + rowBytes * static_cast<std::size_t>(y);
    std::uint8_t* luma = buffer->row(0, y).data();
    std::uint8_t* chroma = buffer->row(1, y).data();
    for (std::size_t g = 0; g < groups; ++g) {
      const auto group = platform::unpackV210Group(std::span<const std::uint8_t, platform::kV210GroupBytes>(
          row + g * platform::kV210GroupBytes, platform::kV210GroupBytes));
      for (std::size_t i = 0; i < 6 && 6 * g + i < w; ++i) platform::storeHigh10(luma + 2 * (6 * g + i), group.y[i]);
      for (std::size_t i = 0; i < 3 && 2 * (3 * g + i) < w; ++i) {
        platform::storeHigh10(chroma + 4 * (3 * g + i), group.cb[i]);
        platform::storeHigh10(chroma + 4 * (3 * g + i) + 2, group.cr[i]);
      }
    }
  }
  return buffer;
}

// '2vuy' rows as a '422v' buffer; an odd width's last pixel (which the rows
// do not carry) is left black with neutral chroma.
inline std::shared_ptr<platform::PixelBuffer> unpackUYVYRows(std::span<const std::uint8_t> rows, std::size_t rowBytes,
                                                             int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  if (!holdsRows(rows, rowBytes, width, height, w / 2 * 4)) return nullptr;
  auto created =
      platform::PixelBuffer::create(platform::kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange, width, height);
  if (!created) return nullptr;
  std::shared_ptr<platform::PixelBuffer> buffer = std::move(*created);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows.data() + rowBytes * static_cast<std::size_t>(y);
    std::uint8_t* luma = buffer->row(0, y).data();
    std::uint8_t* chroma = buffer->row(1, y).data();
    if (w % 2 != 0) {
      luma[w - 1] = 16;
      chroma[w - 1] = 128;
      chroma[w] = 128;
    }
    for (std::size_t k = 0; k < w / 2; ++k) {
      chroma[2 * k] = row[4 * k];
      luma[2 * k] = row[4 * k + 1];
      chroma[2 * k + 1] = row[4 * k + 2];
      luma[2 * k + 1] = row[4 * k + 3];
    }
  }
  return buffer;
}

// Three planes of 10-bit codes, row-major, width × height each.
struct PlanarRGB10 {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> red, green, blue;
  platform::Rgb10 at(int x, int y) const {
    const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    return {red[i], green[i], blue[i]};
  }
};

inline std::optional<PlanarRGB10> unpackR210Rows(std::span<const std::uint8_t> rows, std::size_t rowBytes, int width,
                                                 int height) {
  const auto w = static_cast<std::size_t>(width);
  if (!holdsRows(rows, rowBytes, width, height, 4 * w)) return std::nullopt;
  PlanarRGB10 planes{width, height, {}, {}, {}};
  const std::size_t count = w * static_cast<std::size_t>(height);
  planes.red.resize(count);
  planes.green.resize(count);
  planes.blue.resize(count);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto pixel = platform::unpackR210(std::span<const std::uint8_t, 4>(rows.data() + rowBytes * y + 4 * x, 4));
      planes.red[y * w + x] = pixel.red;
      planes.green[y * w + x] = pixel.green;
      planes.blue[y * w + x] = pixel.blue;
    }
  }
  return planes;
}

}  // namespace qel::test_support
