// A drawable's texture read back to the CPU as RGB values, and the frame
// number (with its check byte) burnt into the test pattern read from it.
// Shared by the tests that put the pattern through the GPU renderer.
//
// Header only: it reads through the GPU layer and the pattern library,
// which both users link anyway.
//
// Thread note: plain functions; the read runs on the texture's queue.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/half_float.hpp"
#include "publish/frame_pattern.hpp"

namespace qel::test_support {

struct DrawablePixels {
  int width = 0;
  int height = 0;
  bool unorm = true;  // stored as [0, 1] codes; else half floats, unclamped
  std::vector<std::array<double, 3>> rgb;

  const std::array<double, 3>& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

// Empty pixels (no rgb values) when the texture cannot be read.
inline DrawablePixels readDrawablePixels(platform::gpu::GpuCommandQueue& queue,
                                         const platform::gpu::GpuTexture& texture) {
  namespace gpu = platform::gpu;
  DrawablePixels pixels{
      static_cast<int>(texture.width()),
      static_cast<int>(texture.height()),
      texture.format() == gpu::GpuTextureFormat::rgba8 || texture.format() == gpu::GpuTextureFormat::rgb10a2,
      {}};
  auto bytes = queue.sync([&] { return texture.read(); });
  if (!bytes) return pixels;
  const std::size_t count = static_cast<std::size_t>(pixels.width) * pixels.height;
  pixels.rgb.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<double, 3> c{};
    switch (texture.format()) {
      case gpu::GpuTextureFormat::rgba8:
        for (int k = 0; k < 3; ++k) c[k] = std::to_integer<int>((*bytes)[4 * i + k]) / 255.0;
        break;
      case gpu::GpuTextureFormat::rgb10a2: {
        std::uint32_t word = 0;
        std::memcpy(&word, &(*bytes)[4 * i], 4);
        for (int k = 0; k < 3; ++k) c[k] = ((word >> (10 * k)) & 1023u) / 1023.0;
        break;
      }
      default: {
        std::uint16_t half[4];
        std::memcpy(half, &(*bytes)[8 * i], 8);
        for (int k = 0; k < 3; ++k) c[k] = gpu::halfToFloat(half[k]);
        break;
      }
    }
    pixels.rgb.push_back(c);
  }
  return pixels;
}

// The 8-bit BT.709 luma of a drawn sample: the code's blocks are black or
// white, so it tells them apart whatever the chroma under them and the
// transfer they were shown through.
inline int drawableLuma(const DrawablePixels& pixels, int x, int y) {
  const auto& c = pixels.at(x, y);
  return static_cast<int>(std::lround(255 * (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2])));
}

inline std::optional<std::uint32_t> drawableFrameCode(const DrawablePixels& pixels) {
  if (pixels.rgb.empty()) return std::nullopt;
  return publish::readFrameCode(pixels.width, pixels.height, 8,
                                [&](int x, int y) { return drawableLuma(pixels, x, y); });
}

inline std::optional<publish::FrameCodeReading> drawableCheckedFrameCode(const DrawablePixels& pixels) {
  if (pixels.rgb.empty()) return std::nullopt;
  return publish::readCheckedFrameCode(pixels.width, pixels.height, 8,
                                       [&](int x, int y) { return drawableLuma(pixels, x, y); });
}

}  // namespace qel::test_support
