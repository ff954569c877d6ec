// Small Y'CbCr test pictures for the scope kernels: planes as a renderer's
// textures hold them (8-bit codes, or 10-bit codes in the high bits of
// 16-bit words), made from a code callback or from R'G'B' values.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "color/scopes/video_scope_signal.hpp"
#include "media/scopes/video_scope_reference.hpp"

namespace qel::media::scope_test {

enum class Subsampling : std::uint8_t { s420, s422, s444 };

struct Codes {
  int y = 0, cb = 0, cr = 0;
};

struct Planes {
  std::uint32_t width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
  bool sixteenBit = false;
  std::vector<std::uint16_t> luma, chroma;  // storage values, chroma as Cb, Cr pairs

  ScopeReferencePlane lumaPlane() const { return {width, height, 1, sixteenBit, luma}; }
  ScopeReferencePlane chromaPlane() const { return {chromaWidth, chromaHeight, 2, sixteenBit, chroma}; }
};

// Codes of every pixel; chroma is taken at the top-left pixel it covers.
inline Planes makePlanes(Subsampling subsampling, std::uint32_t width, std::uint32_t height, int depth,
                         const std::function<Codes(std::uint32_t x, std::uint32_t y)>& codesAt) {
  Planes planes;
  planes.width = width;
  planes.height = height;
  const std::uint32_t sx = subsampling == Subsampling::s444 ? 1 : 2;
  const std::uint32_t sy = subsampling == Subsampling::s420 ? 2 : 1;
  planes.chromaWidth = (width + sx - 1) / sx;
  planes.chromaHeight = (height + sy - 1) / sy;
  planes.sixteenBit = depth >= 10;
  const int maximum = planes.sixteenBit ? 1023 : 255;
  const auto store = [&](int code) {
    const int clamped = std::clamp(code, 0, maximum);
    return static_cast<std::uint16_t>(planes.sixteenBit ? clamped << 6 : clamped);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) planes.luma.push_back(store(codesAt(x, y).y));
  }
  for (std::uint32_t y = 0; y < planes.chromaHeight; ++y) {
    for (std::uint32_t x = 0; x < planes.chromaWidth; ++x) {
      const auto codes = codesAt(x * sx, y * sy);
      planes.chroma.push_back(store(codes.cb));
      planes.chroma.push_back(store(codes.cr));
    }
  }
  return planes;
}

// The codes of an R'G'B' triple under the signal's weights, depth and range.
inline Codes encode(const color::VideoScopeSignal& signal, double r, double g, double b) {
  const double kg = 1.0 - signal.kr - signal.kb;
  const double y = signal.kr * r + kg * g + signal.kb * b;
  const double cb = (b - y) / (2 * (1 - signal.kb));
  const double cr = (r - y) / (2 * (1 - signal.kr));
  const double top = signal.depth >= 10 ? 1023 : 255;
  const double s = signal.depth >= 10 ? 4 : 1;
  if (signal.fullRange) {
    const double mid = (top + 1) / 2;
    return {static_cast<int>(std::lround(y * top)), static_cast<int>(std::lround(mid + cb * top)),
            static_cast<int>(std::lround(mid + cr * top))};
  }
  return {static_cast<int>(std::lround(16 * s + 219 * s * y)), static_cast<int>(std::lround(128 * s + 224 * s * cb)),
          static_cast<int>(std::lround(128 * s + 224 * s * cr))};
}

// White, yellow, cyan, green, magenta, red, blue, black at `level`.
inline constexpr std::array<std::array<double, 3>, 8> kBarColours{
    {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

enum class Pattern : std::uint8_t { ramp, bars, noise };

inline std::function<Codes(std::uint32_t, std::uint32_t)> pattern(Pattern kind, const color::VideoScopeSignal& signal,
                                                                  std::uint32_t width, std::uint32_t height) {
  const int top = signal.depth >= 10 ? 1023 : 255;
  switch (kind) {
    case Pattern::ramp:
      // Every code from 0 to the top across, chroma ramps down the picture.
      return [=](std::uint32_t x, std::uint32_t y) {
        const int across = static_cast<int>(x * static_cast<std::uint32_t>(top) / std::max(width - 1, 1u));
        const int down = static_cast<int>(y * static_cast<std::uint32_t>(top) / std::max(height - 1, 1u));
        return Codes{across, down, top - down};
      };
    case Pattern::bars:
      return [=](std::uint32_t x, std::uint32_t) {
        const auto& c = kBarColours[std::min<std::size_t>(x * 8 / width, 7)];
        return encode(signal, 0.75 * c[0], 0.75 * c[1], 0.75 * c[2]);
      };
    case Pattern::noise: {
      auto codes = std::make_shared<std::vector<Codes>>();
      std::mt19937 random(static_cast<std::uint32_t>(width * 7919 + height));
      std::uniform_int_distribution<int> code(0, top);
      for (std::uint32_t i = 0; i < width * height; ++i) codes->push_back({code(random), code(random), code(random)});
      return [codes, width](std::uint32_t x, std::uint32_t y) { return (*codes)[y * width + x]; };
    }
  }
  return {};
}

}  // namespace qel::media::scope_test
