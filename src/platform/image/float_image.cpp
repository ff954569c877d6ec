#include "platform/image/float_image.hpp"

#include <algorithm>
#include <utility>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform::image {

FloatImage::FloatImage(int width, int height, ColorSpace colorSpace)
    : width_(width),
      height_(height),
      colorSpace_(std::move(colorSpace)),
      samples_(std::size_t(width) * std::size_t(height) * 4, 0.0f) {}

std::optional<FloatImage> FloatImage::create(std::int64_t width, std::int64_t height, ColorSpace colorSpace) {
  if (width < 1 || height < 1 || width > kMaximumPixelDimension || height > kMaximumPixelDimension) {
    return std::nullopt;
  }
  if (std::uint64_t(width) * std::uint64_t(height) * 4 * sizeof(float) > kMaximumPixelBufferBytes) {
    return std::nullopt;
  }
  return FloatImage(int(width), int(height), std::move(colorSpace));
}

FloatPixel FloatImage::pixel(int x, int y) const {
  if (samples_.empty()) return {};
  const auto cx = std::size_t(std::clamp(x, 0, width_ - 1));
  const auto cy = std::size_t(std::clamp(y, 0, height_ - 1));
  const float* at = &samples_[(cy * std::size_t(width_) + cx) * 4];
  return {at[0], at[1], at[2], at[3]};
}

void FloatImage::setPixel(int x, int y, const FloatPixel& value) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::ranges::copy(value,
                    samples_.begin() + std::ptrdiff_t((std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 4));
}

void FloatImage::fill(const FloatPixel& value) {
  for (std::size_t i = 0; i < samples_.size(); i += 4) std::ranges::copy(value, samples_.begin() + std::ptrdiff_t(i));
}

}  // namespace qel::platform::image
