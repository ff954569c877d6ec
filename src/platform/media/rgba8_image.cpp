#include "platform/media/rgba8_image.hpp"

#include <algorithm>
#include <utility>

#include "platform/media/pixel_buffer.hpp"

namespace qel::platform {

std::string_view description(Rgba8ImageError error) {
  switch (error) {
    case Rgba8ImageError::invalidDimensions: return "invalid image dimensions";
    case Rgba8ImageError::invalidRowBytes: return "invalid image row bytes";
    case Rgba8ImageError::sizeTooLarge: return "image too large";
    case Rgba8ImageError::tooFewBytes: return "too few image bytes";
  }
  return "unknown image error";
}

std::expected<Rgba8Image, Rgba8ImageError> Rgba8Image::create(std::int64_t width, std::int64_t height,
                                                              ColorSpace colorSpace, std::size_t bytesPerRow) {
  if (width < 1 || height < 1 || width > kMaximumPixelDimension || height > kMaximumPixelDimension) {
    return std::unexpected(Rgba8ImageError::invalidDimensions);
  }
  // With both sides at most 32768 the tight row and the total below cannot
  // overflow; a caller's padded row can, hence the division test.
  const auto tightRow = static_cast<std::size_t>(width) * 4;
  const std::size_t rowBytes = bytesPerRow == 0 ? tightRow : bytesPerRow;
  if (rowBytes < tightRow) return std::unexpected(Rgba8ImageError::invalidRowBytes);
  if (rowBytes > kMaximumPixelBufferBytes / static_cast<std::size_t>(height)) {
    return std::unexpected(Rgba8ImageError::sizeTooLarge);
  }

  Rgba8Image image;
  image.width_ = static_cast<int>(width);
  image.height_ = static_cast<int>(height);
  image.bytesPerRow_ = rowBytes;
  image.colorSpace_ = std::move(colorSpace);
  image.storage_.assign(rowBytes * static_cast<std::size_t>(height), 0);
  return image;
}

std::expected<Rgba8Image, Rgba8ImageError> Rgba8Image::copyOf(std::int64_t width, std::int64_t height,
                                                              std::span<const std::uint8_t> bytes,
                                                              ColorSpace colorSpace, AlphaMode alphaMode) {
  if (width < 1 || height < 1 || width > kMaximumPixelDimension || height > kMaximumPixelDimension) {
    return std::unexpected(Rgba8ImageError::invalidDimensions);
  }
  const auto total = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
  if (total > kMaximumPixelBufferBytes) return std::unexpected(Rgba8ImageError::sizeTooLarge);
  if (bytes.size() < total) return std::unexpected(Rgba8ImageError::tooFewBytes);
  Rgba8Image image;
  image.width_ = static_cast<int>(width);
  image.height_ = static_cast<int>(height);
  image.bytesPerRow_ = static_cast<std::size_t>(width) * 4;
  image.colorSpace_ = std::move(colorSpace);
  image.alphaMode_ = alphaMode;
  // Straight from the source: no zero fill first.
  image.storage_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
  return image;
}

Rgba8 Rgba8Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const std::uint8_t* p = storage_.data() + std::size_t(y) * bytesPerRow_ + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Rgba8Image::setPixel(int x, int y, Rgba8 value) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::uint8_t* p = storage_.data() + std::size_t(y) * bytesPerRow_ + std::size_t(x) * 4;
  p[0] = value.r;
  p[1] = value.g;
  p[2] = value.b;
  p[3] = value.a;
}

void Rgba8Image::fill(Rgba8 value) {
  for (int y = 0; y < height_; ++y) {
    const auto line = row(y);
    for (std::size_t i = 0; i < line.size(); i += 4) {
      line[i] = value.r;
      line[i + 1] = value.g;
      line[i + 2] = value.b;
      line[i + 3] = value.a;
    }
  }
}

std::span<std::uint8_t> Rgba8Image::row(int y) {
  if (y < 0 || y >= height_) return {};
  return std::span(storage_).subspan(std::size_t(y) * bytesPerRow_, std::size_t(width_) * 4);
}

std::span<const std::uint8_t> Rgba8Image::row(int y) const { return const_cast<Rgba8Image*>(this)->row(y); }

bool Rgba8Image::operator==(const Rgba8Image& other) const {
  if (width_ != other.width_ || height_ != other.height_ || colorSpace_ != other.colorSpace_ ||
      alphaMode_ != other.alphaMode_) {
    return false;
  }
  for (int y = 0; y < height_; ++y) {
    if (!std::ranges::equal(row(y), other.row(y))) return false;
  }
  return true;
}

}  // namespace qel::platform
