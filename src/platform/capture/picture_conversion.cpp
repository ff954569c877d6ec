#include "platform/capture/picture_conversion.hpp"

#include <algorithm>
#include <array>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform::capture {

namespace {

bool fits(std::span<const std::uint8_t> bytes, int width, int height, std::size_t bytesPerRow, int bytesPerSample,
          int outWidth, int outHeight) {
  if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0) return false;
  if (bytesPerRow < static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerSample)) return false;
  return bytes.size() >= bytesPerRow * static_cast<std::size_t>(height - 1) +
                             static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerSample);
}

// Fills a '420v' picture from a sampler giving Y', Cb, Cr (video range) of
// the source at (x, y).
template <class Sample>
std::shared_ptr<PixelBuffer> fill(int width, int height, int outWidth, int outHeight, Sample sample) {
  auto buffer = PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, outWidth, outHeight);
  if (!buffer) return nullptr;
  auto& out = **buffer;
  const auto sourceX = [&](int x) { return std::min(width - 1, static_cast<int>(std::int64_t{x} * width / outWidth)); };
  const auto sourceY = [&](int y) {
    return std::min(height - 1, static_cast<int>(std::int64_t{y} * height / outHeight));
  };
  for (int y = 0; y < outHeight; ++y) {
    auto* row = out.baseAddress(0) + static_cast<std::size_t>(y) * out.bytesPerRow(0);
    for (int x = 0; x < outWidth; ++x) row[x] = sample(sourceX(x), sourceY(y))[0];
  }
  for (int y = 0; y < (outHeight + 1) / 2; ++y) {
    auto* row = out.baseAddress(1) + static_cast<std::size_t>(y) * out.bytesPerRow(1);
    for (int x = 0; x < (outWidth + 1) / 2; ++x) {
      const auto yuv = sample(sourceX(std::min(outWidth - 1, 2 * x)), sourceY(std::min(outHeight - 1, 2 * y)));
      row[2 * x] = yuv[1];
      row[2 * x + 1] = yuv[2];
    }
  }
  return std::move(*buffer);
}

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

std::shared_ptr<PixelBuffer> pictureFromYuyv(std::span<const std::uint8_t> bytes, int width, int height,
                                             std::size_t bytesPerRow, int outWidth, int outHeight) {
  if (!fits(bytes, width, height, bytesPerRow, 2, outWidth, outHeight)) return nullptr;
  return fill(width, height, outWidth, outHeight, [&](int x, int y) {
    const auto* pair = bytes.data() + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x / 2) * 4;
    // Cameras send video-range samples already.
    return std::array<std::uint8_t, 3>{pair[(x % 2) * 2], pair[1], pair[3]};
  });
}

std::shared_ptr<PixelBuffer> pictureFromBgra(std::span<const std::uint8_t> bytes, int width, int height,
                                             std::size_t bytesPerRow, int outWidth, int outHeight) {
  if (!fits(bytes, width, height, bytesPerRow, 4, outWidth, outHeight)) return nullptr;
  return fill(width, height, outWidth, outHeight, [&](int x, int y) {
    const auto* p = bytes.data() + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * 4;
    const int b = p[0];
    const int g = p[1];
    const int r = p[2];
    // BT.709, video range, in integers scaled by 2^16.
    const int luma = 16 + ((11966 * r + 40254 * g + 4064 * b + 32768) >> 16);
    const int cb = 128 + ((-6596 * r - 22189 * g + 28784 * b + 32768) >> 16);
    const int cr = 128 + ((28784 * r - 26145 * g - 2639 * b + 32768) >> 16);
    return std::array<std::uint8_t, 3>{clampByte(luma), clampByte(cb), clampByte(cr)};
  });
}

}  // namespace qel::platform::capture
