// Source pictures and comparisons shared by the managed colour tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/frame_conversion_kernels.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::media::managed_colour_testing {

// A deterministic picture in `code`: smooth gradients with a little noise,
// codes over the whole range the format stores (super-whites and
// sub-blacks included), so that clamps and chroma reconstruction are
// exercised.
inline std::shared_ptr<platform::PixelBuffer> managedColourSource(platform::FourCharCode code, int width, int height,
                                                                  std::uint32_t seed = 1) {
  auto made = platform::PixelBuffer::create(code, width, height);
  if (!made) return nullptr;
  auto buffer = *made;
  std::uint32_t state = seed * 2654435761u + 12345u;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 16) % 9) - 4;
  };
  const auto* info = platform::pixelFormatInfo(code);
  if (code == platform::kCVPixelFormatType_64RGBAHalf) {
    for (int y = 0; y < height; ++y) {
      auto* halves = reinterpret_cast<std::uint16_t*>(buffer->row(0, y).data());
      for (int x = 0; x < width; ++x) {
        const float base = -0.1f + 1.3f * static_cast<float>(x + y) / static_cast<float>(width + height);
        for (int c = 0; c < 3; ++c) {
          halves[x * 4 + c] = platform::gpu::floatToHalf(base + 0.01f * static_cast<float>(noise() + c * 3));
        }
        halves[x * 4 + 3] = platform::gpu::floatToHalf(1.0f);
      }
    }
    return buffer;
  }
  if (code == platform::kCVPixelFormatType_32BGRA) {
    for (int y = 0; y < height; ++y) {
      auto row = buffer->row(0, y);
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          row[x * 4 + c] = static_cast<std::uint8_t>(std::clamp((x * 255) / width + c * 40 + y + noise(), 0, 255));
        }
        row[x * 4 + 3] = 255;
      }
    }
    return buffer;
  }
  const bool ten = info->storage == platform::SampleStorage::high10In16;
  const int maximum = ten ? 1023 : 255;
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const int channels = plane == 0 ? 1 : 2;
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      auto row = buffer->row(plane, y);
      for (int x = 0; x < buffer->planeWidth(plane); ++x) {
        for (int c = 0; c < channels; ++c) {
          int value = plane == 0 ? (x * maximum) / buffer->planeWidth(plane)
                                 : maximum / 2 + ((c == 0 ? x - y : y * 2 - x) * maximum) / (4 * width);
          value = std::clamp(value + noise() * (ten ? 4 : 1), 0, maximum);
          const std::size_t index = static_cast<std::size_t>(x) * channels + c;
          if (ten) {
            platform::storeHigh10(row.data() + index * 2, static_cast<std::uint16_t>(value));
          } else {
            row[index] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
  }
  return buffer;
}

// The largest deviation of an 'RGhA' picture from reference floats, in
// units of the stated tolerance: |gpu − cpu| ≤ 2⁻⁸·|cpu| + 2⁻⁹, that is
// four half-float steps at every magnitude plus two 10-bit code steps.
// The absolute part covers codes just above black, where the gamma curves
// are steepest and a light difference of a few millionths (float
// transcendentals on the driver against the CPU, after reduction of
// large PQ values) moves the code by about a 10-bit step. Alpha is ignored.
inline double managedColourWorstDeviation(const platform::PixelBuffer& frame, const codecs::KernelImage& expected,
                                          std::string* where = nullptr) {
  double worst = 0;
  for (int y = 0; y < frame.height(); ++y) {
    const auto* halves = reinterpret_cast<const std::uint16_t*>(frame.row(0, y).data());
    for (int x = 0; x < frame.width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        const double gpu = platform::gpu::halfToFloat(halves[x * 4 + c]);
        const double cpu = expected.floats[(static_cast<std::size_t>(y) * frame.width() + x) * 4 + c];
        const double allowed = std::ldexp(std::fabs(cpu), -8) + std::ldexp(1.0, -9);
        const double deviation = std::isfinite(gpu) && std::isfinite(cpu) ? std::fabs(gpu - cpu) / allowed : 1e9;
        if (deviation > worst) {
          worst = deviation;
          if (where != nullptr) {
            *where = "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(c) + ") gpu " +
                     std::to_string(gpu) + " cpu " + std::to_string(cpu);
          }
        }
      }
    }
  }
  return worst;
}

}  // namespace qel::media::managed_colour_testing
