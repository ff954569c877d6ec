#include "media/managed_colour_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/gpu_frame_processor.hpp"
#include "color/gpu/bt2390_tone_map.hpp"
#include "color/managed_colour_grade.hpp"
#include "platform/gpu/half_float.hpp"

namespace qel::media::ManagedColourReference {

namespace p = platform;

namespace {

float mixf(float a, float b, float t) { return a + (b - a) * t; }

float dot3(const RGB& a, const platform::gpu::GlslVec4& b) { return a[0] * b.x + a[1] * b.y + a[2] * b.z; }

// The code the kernel derives from its normalised texel.
float planeCode(const ManagedColourParams& params, const p::PixelBuffer& source, std::size_t plane, int x, int y,
                int channel) {
  const auto row = source.row(plane, y);
  const int channels = plane == 0 ? 1 : 2;
  const std::size_t index = static_cast<std::size_t>(x) * channels + channel;
  if (params.depth == 10) {
    return static_cast<float>(p::loadHigh10(row.data() + index * 2));
  }
  return static_cast<float>(row[index]);
}

RGB rgbTexel(const p::PixelBuffer& source, int x, int y) {
  const auto row = source.row(0, y);
  if (source.pixelFormat() == p::kCVPixelFormatType_64RGBAHalf) {
    std::uint16_t halves[4];
    std::memcpy(halves, row.data() + static_cast<std::size_t>(x) * 8, sizeof halves);
    return {p::gpu::halfToFloat(halves[0]), p::gpu::halfToFloat(halves[1]), p::gpu::halfToFloat(halves[2])};
  }
  const std::uint8_t* bgra = row.data() + static_cast<std::size_t>(x) * 4;
  return {bgra[2] / 255.0f, bgra[1] / 255.0f, bgra[0] / 255.0f};
}

std::array<float, 2> chromaCodes(const ManagedColourParams& params, const p::PixelBuffer& source, int x, int y) {
  x = std::clamp(x, 0, source.planeWidth(1) - 1);
  y = std::clamp(y, 0, source.planeHeight(1) - 1);
  return {planeCode(params, source, 1, x, y, 0), planeCode(params, source, 1, x, y, 1)};
}

codecs::KernelImage halfRounded(codecs::KernelImage image) {
  for (float& value : image.floats) value = toHalfPrecision(value);
  return image;
}

// manage_colour over a whole target: from a prefiltered light image, or
// from the source (same size, or bilinear in light when enlarging).
codecs::KernelImage manageImage(const ManagedColourParams& params, const p::PixelBuffer& source,
                                const color::CubeLUT* lut, int width, int height,
                                const codecs::KernelImage* prefiltered) {
  codecs::KernelImage out = codecs::KernelImage::makeFloats(width, height, 4);
  const int lumaWidth = source.width(), lumaHeight = source.height();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      RGB light;
      if (prefiltered != nullptr) {
        for (int c = 0; c < 3; ++c) {
          light[c] = prefiltered->floats[(static_cast<std::size_t>(y) * width + x) * 4 + c];
        }
      } else if (width == lumaWidth && height == lumaHeight) {
        light = linearPixel(params, source, x, y);
      } else {
        const float lx =
            (static_cast<float>(x) + 0.5f) * static_cast<float>(lumaWidth) / static_cast<float>(width) - 0.5f;
        const float ly =
            (static_cast<float>(y) + 0.5f) * static_cast<float>(lumaHeight) / static_cast<float>(height) - 0.5f;
        const float bx = std::floor(lx), by = std::floor(ly);
        const float wx = lx - bx, wy = ly - by;
        const int ix = static_cast<int>(bx), iy = static_cast<int>(by);
        const RGB a = linearPixel(params, source, ix, iy), b = linearPixel(params, source, ix + 1, iy);
        const RGB c = linearPixel(params, source, ix, iy + 1), d = linearPixel(params, source, ix + 1, iy + 1);
        for (int k = 0; k < 3; ++k) light[k] = mixf(mixf(a[k], b[k], wx), mixf(c[k], d[k], wx), wy);
      }
      const RGB code = manageLight(params, light, lut);
      float* texel = &out.floats[(static_cast<std::size_t>(y) * width + x) * 4];
      texel[0] = code[0];
      texel[1] = code[1];
      texel[2] = code[2];
      texel[3] = 1.0f;
    }
  }
  return halfRounded(std::move(out));
}

}  // namespace

float toHalfPrecision(float value) { return p::gpu::halfToFloat(p::gpu::floatToHalf(value)); }

float inverseTransfer(float code, std::uint32_t transfer, float white) {
  const float c = std::fabs(code);
  const float s = code < 0.0f ? -1.0f : 1.0f;
  switch (transfer) {
    case 0:
    case 2: return s * std::pow(c, 2.4f) * white;
    case 1: return s * (c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f)) * white;
    case 3: return s * std::pow(c, 2.6f) * white;
    case 4: {
      const float v = std::pow(std::clamp(code, 0.0f, 1.0f), 1.0f / 78.84375f);
      return 10000.0f * std::pow(std::max(v - 0.8359375f, 0.0f) / std::max(18.8515625f - 18.6875f * v, 1e-8f),
                                 1.0f / 0.1593017578125f);
    }
    default: break;
  }
  const float h = std::max(code, 0.0f);
  return h <= 0.5f ? h * h / 3.0f : (std::exp((h - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
}

float forwardTransfer(float light, std::uint32_t transfer, float white) {
  const float n = std::fabs(light) / white;
  const float s = light < 0.0f ? -1.0f : 1.0f;
  switch (transfer) {
    case 0:
    case 2: return s * std::pow(n, 1.0f / 2.4f);
    case 1: return s * (n <= 0.0031308f ? 12.92f * n : 1.055f * std::pow(n, 1.0f / 2.4f) - 0.055f);
    case 3: return s * std::pow(n, 1.0f / 2.6f);
    case 4: {
      const float v = std::pow(std::max(light, 0.0f) / 10000.0f, 0.1593017578125f);
      return std::pow((0.8359375f + 18.8515625f * v) / (1.0f + 18.6875f * v), 78.84375f);
    }
    default: break;
  }
  const float h = std::max(light, 0.0f);
  return h <= 1.0f / 12.0f ? std::sqrt(3.0f * h) : 0.17883277f * std::log(12.0f * h - 0.28466892f) + 0.55991073f;
}

float hlgGamma(float hlgPeakNits) { return 1.2f + 0.42f * std::log10(hlgPeakNits / 1000.0f); }

RGB sourceRGB(const ManagedColourParams& params, const p::PixelBuffer& source, int x, int y) {
  if (params.rgb != 0) return rgbTexel(source, x, y);
  const float maximum = std::exp2(static_cast<float>(params.depth)) - 1.0f;
  const float centre = std::exp2(static_cast<float>(params.depth - 1));
  const float scale = std::exp2(static_cast<float>(params.depth) - 8.0f);
  const float luma = planeCode(params, source, 0, x, y, 0);

  const float stepX = static_cast<float>(params.horizontal), stepY = static_cast<float>(params.vertical);
  const float atX = (static_cast<float>(x) - params.siteX * (stepX - 1.0f)) / stepX;
  const float atY = (static_cast<float>(y) - params.siteY * (stepY - 1.0f)) / stepY;
  const float cellX = std::floor(atX), cellY = std::floor(atY);
  const float fx = atX - cellX, fy = atY - cellY;
  const int cx = static_cast<int>(cellX), cy = static_cast<int>(cellY);
  const auto c00 = chromaCodes(params, source, cx, cy), c10 = chromaCodes(params, source, cx + 1, cy);
  const auto c01 = chromaCodes(params, source, cx, cy + 1), c11 = chromaCodes(params, source, cx + 1, cy + 1);
  float chroma[2];
  for (int k = 0; k < 2; ++k) chroma[k] = mixf(mixf(c00[k], c10[k], fx), mixf(c01[k], c11[k], fx), fy);

  float yn, cb, cr;
  if (params.full != 0) {
    yn = luma / maximum;
    cb = (chroma[0] - centre) / maximum;
    cr = (chroma[1] - centre) / maximum;
  } else {
    yn = (luma - 16.0f * scale) / (219.0f * scale);
    cb = (chroma[0] - centre) / (224.0f * scale);
    cr = (chroma[1] - centre) / (224.0f * scale);
  }
  const float kr = params.matrix == 1 ? 0.299f : (params.matrix == 2 ? 0.2627f : 0.2126f);
  const float kb = params.matrix == 1 ? 0.114f : (params.matrix == 2 ? 0.0593f : 0.0722f);
  const float r = yn + 2.0f * (1.0f - kr) * cr;
  const float b = yn + 2.0f * (1.0f - kb) * cb;
  const float g = (yn - kr * r - kb * b) / (1.0f - kr - kb);
  return {r, g, b};
}

RGB linearPixel(const ManagedColourParams& params, const p::PixelBuffer& source, int x, int y) {
  x = std::clamp(x, 0, source.width() - 1);
  y = std::clamp(y, 0, source.height() - 1);
  const RGB code = sourceRGB(params, source, x, y);
  RGB light;
  for (int c = 0; c < 3; ++c) light[c] = inverseTransfer(code[c], params.sourceTransfer, params.sdrWhite);
  if (params.sourceTransfer == 5) {
    const float ys = std::max(dot3(light, params.sourceLuma), 0.0f);
    const float gain = params.hlgPeak * std::pow(std::max(ys, 1e-12f), hlgGamma(params.hlgPeak) - 1.0f);
    for (float& channel : light) channel *= gain;
  }
  const auto& m = params.transform.columns;
  return {m[0].x * light[0] + m[1].x * light[1] + m[2].x * light[2],
          m[0].y * light[0] + m[1].y * light[1] + m[2].y * light[2],
          m[0].z * light[0] + m[1].z * light[1] + m[2].z * light[2]};
}

RGB manageLight(const ManagedColourParams& params, RGB light, const color::CubeLUT* lut) {
  if (params.toneMap != 0) {
    const float y = std::max(dot3(light, params.targetLuma), 0.0f);
    const float mapped = static_cast<float>(color::BT2390ToneMap::toneMap(y, params.hdrPeak) / 100.0) * params.sdrWhite;
    const float gain = y > 1e-12f ? mapped / y : 0.0f;
    for (float& channel : light) channel = std::clamp(channel * gain, 0.0f, params.sdrWhite);
  }
  if (params.targetTransfer == 5) {
    const float gamma = hlgGamma(params.hlgPeak);
    const float yd = std::max(dot3(light, params.targetLuma) / params.hlgPeak, 0.0f);
    const float gain = std::pow(std::max(yd, 1e-12f), (1.0f - gamma) / gamma) / params.hlgPeak;
    for (float& channel : light) channel *= gain;
  }
  RGB code;
  for (int c = 0; c < 3; ++c) code[c] = forwardTransfer(light[c], params.targetTransfer, params.sdrWhite);
  if (params.grade != 0) {
    const color::VideoCDL cdl{{params.slope.x, params.slope.y, params.slope.z},
                              {params.offset.x, params.offset.y, params.offset.z},
                              {params.power.x, params.power.y, params.power.z},
                              params.saturation};
    code = color::manageColourGrade(code, &cdl, params.lutSize > 0 ? lut : nullptr);
  }
  return code;
}

std::pair<codecs::ResampleAxis, codecs::ResampleAxis> reductionAxes(int sourceWidth, int sourceHeight, int outWidth,
                                                                    int outHeight, int factorX, int factorY) {
  return {codecs::GpuFrameProcessor::resampleAxis(sourceWidth, outWidth, sourceWidth, 1, factorX, 0, 0),
          codecs::GpuFrameProcessor::resampleAxis(sourceHeight, outHeight, sourceHeight, 1, factorY, 0, 0.5)};
}

Frames render(const ManagedColourParams& params, const p::PixelBuffer& source, const color::CubeLUT* lut, int width,
              int height, int factorX, int factorY) {
  const int lumaWidth = source.width(), lumaHeight = source.height();
  if (width >= lumaWidth && height >= lumaHeight) {
    return {manageImage(params, source, lut, width, height, nullptr), std::nullopt};
  }
  codecs::KernelImage linear = codecs::KernelImage::makeFloats(lumaWidth, lumaHeight, 4);
  for (int y = 0; y < lumaHeight; ++y) {
    for (int x = 0; x < lumaWidth; ++x) {
      const RGB light = linearPixel(params, source, x, y);
      float* texel = &linear.floats[(static_cast<std::size_t>(y) * lumaWidth + x) * 4];
      for (int c = 0; c < 3; ++c) texel[c] = std::clamp(light[c], -65504.0f, 65504.0f);
      texel[3] = 1.0f;
    }
  }
  linear = halfRounded(std::move(linear));
  auto target = [&](int factorX_, int factorY_) {
    const int targetWidth = width / factorX_, targetHeight = height / factorY_;
    const auto [horizontal, vertical] = reductionAxes(lumaWidth, lumaHeight, width, height, factorX_, factorY_);
    const auto across = codecs::resampleReference(linear, targetWidth, lumaHeight, horizontal, false);
    const auto filtered = codecs::resampleReference(across, targetWidth, targetHeight, vertical, true);
    ManagedColourParams prefiltered = params;
    prefiltered.prefiltered = 1;
    return manageImage(prefiltered, source, lut, targetWidth, targetHeight, &filtered);
  };
  Frames frames{target(1, 1), std::nullopt};
  if (factorX != 1 || factorY != 1) frames.chroma = target(factorX, factorY);
  return frames;
}

}  // namespace qel::media::ManagedColourReference
