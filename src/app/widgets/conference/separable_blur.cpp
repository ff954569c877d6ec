/*
 * Blurs an image in place by running a box average three times along each row, then three times
 * along each column. The passes go from the image to one scratch line, to the other, and back, so
 * no pass reads the buffer it writes. Both scratch lines are as long as the longer side, which
 * lets them serve rows and columns alike.
 */
#include "app/widgets/conference/separable_blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qel::app {

namespace {

// One box pass of half-width `k` over `count` pixels, read `sourceStride`
// apart and written `targetStride` apart (distinct buffers).
void boxPass(const std::uint32_t* source, std::ptrdiff_t sourceStride, std::uint32_t* target,
             std::ptrdiff_t targetStride, int count, int k) {
  const int window = 2 * k + 1;
  std::array<int, 4> sum{};
  const auto add = [&sum](std::uint32_t pixel, int sign) {
    for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<int>((pixel >> (8 * c)) & 0xFF);
  };
  // Loads pixels 0 to k - 1. The loop adds pixel i + k before writing pixel i, so the sum then
  // covers i - k to i + k, less what lies outside the line.
  for (int i = 0; i < std::min(k, count); ++i) add(source[i * sourceStride], 1);
  for (int i = 0; i < count; ++i) {
    if (i + k < count) add(source[(i + k) * sourceStride], 1);
    std::uint32_t out = 0;
    // Adding half the window rounds to nearest: with k = 1, a sum of 200 gives (200 + 1) / 3 = 67.
    // The result stays within 255, so no channel spills into the next.
    for (int c = 0; c < 4; ++c) out |= static_cast<std::uint32_t>((sum[c] + window / 2) / window) << (8 * c);
    target[i * targetStride] = out;
    if (i - k >= 0) add(source[(i - k) * sourceStride], -1);
  }
}

}  // namespace

void blurPremultiplied(QImage& image, double sigma) {
  // The negated comparison also returns for a NaN sigma.
  if (!(sigma >= 0.5) || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Three boxes of width w have the variance of a Gaussian of sigma when
  // w² = 4σ² + 1.
  const int k = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  const int width = image.width();
  const int height = image.height();
  const auto rowPixels = static_cast<std::ptrdiff_t>(image.bytesPerLine() / 4);
  // bits() detaches, so other QImage copies that shared these pixels stay unblurred.
  auto* pixels = reinterpret_cast<std::uint32_t*>(image.bits());
  std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(width, height)));
  std::vector<std::uint32_t> other(line.size());
  for (int y = 0; y < height; ++y) {
    std::uint32_t* row = pixels + y * rowPixels;
    boxPass(row, 1, line.data(), 1, width, k);
    boxPass(line.data(), 1, other.data(), 1, width, k);
    boxPass(other.data(), 1, row, 1, width, k);
  }
  for (int x = 0; x < width; ++x) {
    std::uint32_t* column = pixels + x;
    boxPass(column, rowPixels, line.data(), 1, height, k);
    boxPass(line.data(), 1, other.data(), 1, height, k);
    boxPass(other.data(), 1, column, rowPixels, height, k);
  }
}

}  // namespace qel::app
