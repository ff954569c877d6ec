#include "platform/image/cpu_image_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform::image {
namespace {

std::array<float, 3> cpuRgb(const FloatPixel& p) { return {p[0], p[1], p[2]}; }

// ---- Pixel buffer sources -------------------------------------------------------

struct CpuYCbCrWeights {
  float kr = 0.2126f;
  float kb = 0.0722f;
};

CpuYCbCrWeights cpuWeightsOf(const PixelBuffer& buffer) {
  const auto matrix = buffer.attachments().text(kCVImageBufferYCbCrMatrixKey);
  if (matrix == kCVImageBufferYCbCrMatrix_ITU_R_601_4) return {0.299f, 0.114f};
  if (matrix == kCVImageBufferYCbCrMatrix_ITU_R_2020) return {0.2627f, 0.0593f};
  return {};
}

float cpuSample(const PixelFormatInfo& info, const std::uint8_t* row, std::size_t index) {
  if (info.storage == SampleStorage::high10In16) return float(loadHigh10(row + index * 2));
  return float(row[index]);
}

void cpuDecodeYCbCr(const PixelBuffer& buffer, FloatImage& out) {
  const PixelFormatInfo& info = buffer.formatInfo();
  const int depth = info.bitDepth;
  const float maximum = float((1 << depth) - 1);
  const float centre = float(1 << (depth - 1));
  const float scale = float(1 << (depth - 8));
  const CpuYCbCrWeights w = cpuWeightsOf(buffer);
  const int chromaWidth = buffer.planeWidth(1);
  const int chromaHeight = buffer.planeHeight(1);
  const int xDivisor = info.planes[1].widthDivisor;
  const int yDivisor = info.planes[1].heightDivisor;
  for (int y = 0; y < buffer.height(); ++y) {
    const auto luma = buffer.row(0, y);
    const auto chroma = buffer.row(1, std::min(y / yDivisor, chromaHeight - 1));
    for (int x = 0; x < buffer.width(); ++x) {
      const std::size_t cell = std::size_t(std::min(x / xDivisor, chromaWidth - 1));
      const float yCode = cpuSample(info, luma.data(), std::size_t(x));
      const float cbCode = cpuSample(info, chroma.data(), cell * 2);
      const float crCode = cpuSample(info, chroma.data(), cell * 2 + 1);
      float yv, cb, cr;
      if (info.isFullRange) {
        yv = yCode / maximum;
        cb = (cbCode - centre) / maximum;
        cr = (crCode - centre) / maximum;
      } else {
        yv = (yCode - 16 * scale) / (219 * scale);
        cb = (cbCode - centre) / (224 * scale);
        cr = (crCode - centre) / (224 * scale);
      }
      const float r = yv + 2 * (1 - w.kr) * cr;
      const float b = yv + 2 * (1 - w.kb) * cb;
      const float g = (yv - w.kr * r - w.kb * b) / (1 - w.kr - w.kb);
      out.setPixel(x, y, {r, g, b, 1});
    }
  }
}

void cpuDecodeRGB(const PixelBuffer& buffer, FloatImage& out) {
  const FourCharCode code = buffer.pixelFormat();
  for (int y = 0; y < buffer.height(); ++y) {
    const auto row = buffer.row(0, y);
    for (int x = 0; x < buffer.width(); ++x) {
      const std::uint8_t* p = row.data() + std::size_t(x) * buffer.formatInfo().planes[0].bytesPerGroup;
      FloatPixel pixel{};
      if (code == kCVPixelFormatType_64RGBAHalf) {
        for (int c = 0; c < 4; ++c) pixel[c] = gpu::halfToFloat(std::uint16_t(p[2 * c] | (p[2 * c + 1] << 8)));
      } else if (code == kCVPixelFormatType_ARGB2101010LEPacked) {
        const auto unpacked = unpackArgb2101010(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                                std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        pixel = {unpacked.red / 1023.0f, unpacked.green / 1023.0f, unpacked.blue / 1023.0f, unpacked.alpha / 3.0f};
      } else if (code == kCVPixelFormatType_32BGRA) {
        pixel = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
      } else if (code == kCVPixelFormatType_32RGBA) {
        pixel = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
      } else {  // 32-bit ARGB
        pixel = {p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f, p[0] / 255.0f};
      }
      out.setPixel(x, y, pixel);
    }
  }
}

// ---- Resampling -------------------------------------------------------------------

struct CpuTap {
  int index;
  float weight;
};

// The taps of every output sample along one axis: a tent as wide as the
// reduction (at least one source pixel), normalised; nearest takes the
// pixel the centre falls in.
std::vector<std::vector<CpuTap>> cpuAxisTaps(const ResampleAxis& axis, int outputCount, int sourceCount,
                                             ImageFilter filter) {
  std::vector<std::vector<CpuTap>> taps(static_cast<std::size_t>(outputCount));
  const double radius = std::max(1.0, std::abs(axis.step));
  for (int i = 0; i < outputCount; ++i) {
    const double centre = axis.origin + (i + 0.5) * axis.step;
    auto& list = taps[std::size_t(i)];
    if (filter == ImageFilter::nearest) {
      list.push_back({std::clamp(int(std::floor(centre)), 0, sourceCount - 1), 1.0f});
      continue;
    }
    const int first = int(std::floor(centre - radius - 0.5));
    const int last = int(std::ceil(centre + radius - 0.5));
    double total = 0;
    for (int k = first; k <= last; ++k) {
      const double weight = 1.0 - std::abs(k + 0.5 - centre) / radius;
      if (weight <= 0) continue;
      list.push_back({std::clamp(k, 0, sourceCount - 1), float(weight)});
      total += weight;
    }
    for (auto& tap : list) tap.weight = float(tap.weight / total);
  }
  return taps;
}

std::optional<FloatImage> cpuResample(const FloatImage& in, const op::Resample& r, int width, int height) {
  // Horizontal pass into width × source height, then vertical.
  auto wide = FloatImage::create(width, in.height(), in.colorSpace());
  auto out = FloatImage::create(width, height, in.colorSpace());
  if (!wide || !out) return std::nullopt;
  const auto xs = cpuAxisTaps(r.x, width, in.width(), r.filter);
  for (int y = 0; y < in.height(); ++y) {
    for (int x = 0; x < width; ++x) {
      FloatPixel sum{};
      for (const CpuTap& tap : xs[std::size_t(x)]) {
        const FloatPixel p = in.pixel(tap.index, y);
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * tap.weight;
      }
      wide->setPixel(x, y, sum);
    }
  }
  const auto ys = cpuAxisTaps(r.y, height, in.height(), r.filter);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      FloatPixel sum{};
      for (const CpuTap& tap : ys[std::size_t(y)]) {
        const FloatPixel p = wide->pixel(x, tap.index);
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * tap.weight;
      }
      out->setPixel(x, y, sum);
    }
  }
  return out;
}

// ---- Per-pixel operations -------------------------------------------------------

template <class F>
void cpuEachPixel(FloatImage& image, F&& f) {
  auto samples = image.samples();
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    FloatPixel p{samples[i], samples[i + 1], samples[i + 2], samples[i + 3]};
    p = f(p);
    for (std::size_t c = 0; c < 4; ++c) samples[i + c] = p[c];
  }
}

float cpuDot4(const std::array<float, 4>& a, const FloatPixel& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

FloatPixel cpuToneMap(const op::ToneMap& t, FloatPixel p) {
  const auto linear = applyColorMatch(t.toLinear, cpuRgb(p));
  const float y = std::max(linear[0] * t.luma[0] + linear[1] * t.luma[1] + linear[2] * t.luma[2], 0.0f);
  const float mapped = float(t.curve->map(double(y * t.inputScale), double(t.sourcePeakNits)) / 100.0);
  const float gain = y > 1e-12f ? mapped / y : 0.0f;
  for (int c = 0; c < 3; ++c) p[c] = std::clamp(linear[c] * gain, 0.0f, 1.0f);
  return p;
}

std::optional<FloatImage> cpuEvaluate(const ImageNode& node);

std::optional<FloatImage> cpuEvaluateSource(const ImageNode& node) {
  if (const auto* pixels = std::get_if<op::SourcePixels>(&node.operation)) return *pixels->pixels;
  const auto& buffer = *std::get<op::SourceBuffer>(node.operation).buffer;
  auto out = FloatImage::create(buffer.width(), buffer.height(), node.colorSpace);
  if (!out) return std::nullopt;
  if (buffer.formatInfo().isRGB) {
    cpuDecodeRGB(buffer, *out);
  } else {
    cpuDecodeYCbCr(buffer, *out);
  }
  return out;
}

std::optional<FloatImage> cpuEvaluate(const ImageNode& node) {
  if (node.input == nullptr) return cpuEvaluateSource(node);
  auto image = cpuEvaluate(*node.input);
  if (!image) return std::nullopt;
  image->setColorSpace(node.colorSpace);

  if (const auto* r = std::get_if<op::Resample>(&node.operation))
    return cpuResample(*image, *r, node.width, node.height);
  if (const auto* mix = std::get_if<op::Mix>(&node.operation)) {
    const auto background = cpuEvaluate(*node.background);
    if (!background) return std::nullopt;
    for (int y = 0; y < image->height(); ++y) {
      for (int x = 0; x < image->width(); ++x) {
        FloatPixel p = image->pixel(x, y);
        const FloatPixel b = background->pixel(x, y);
        for (int c = 0; c < 4; ++c) p[c] = b[c] + (p[c] - b[c]) * mix->amount;
        image->setPixel(x, y, p);
      }
    }
    return image;
  }

  std::visit(
      [&](const auto& operation) {
        using Op = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Op, op::Matrix>) {
          const ColorMatrix& m = operation.matrix;
          cpuEachPixel(*image, [&](FloatPixel p) {
            return FloatPixel{cpuDot4(m.r, p) + m.bias[0], cpuDot4(m.g, p) + m.bias[1], cpuDot4(m.b, p) + m.bias[2],
                              cpuDot4(m.a, p) + m.bias[3]};
          });
        } else if constexpr (std::is_same_v<Op, op::Clamp>) {
          cpuEachPixel(*image, [&](FloatPixel p) {
            for (int c = 0; c < 4; ++c) p[c] = std::min(std::max(p[c], operation.minimum[c]), operation.maximum[c]);
            return p;
          });
        } else if constexpr (std::is_same_v<Op, op::Gamma>) {
          cpuEachPixel(*image, [&](FloatPixel p) {
            for (int c = 0; c < 3; ++c) p[c] = std::pow(std::max(p[c], 0.0f), operation.power);
            return p;
          });
        } else if constexpr (std::is_same_v<Op, op::Cube>) {
          cpuEachPixel(*image, [&](FloatPixel p) {
            const auto rgb = lookUpColorCube(operation.cube, cpuRgb(p));
            return FloatPixel{rgb[0], rgb[1], rgb[2], p[3]};
          });
        } else if constexpr (std::is_same_v<Op, op::Match>) {
          cpuEachPixel(*image, [&](FloatPixel p) {
            const auto rgb = applyColorMatch(operation.match, cpuRgb(p));
            return FloatPixel{rgb[0], rgb[1], rgb[2], p[3]};
          });
        } else if constexpr (std::is_same_v<Op, op::ToneMap>) {
          cpuEachPixel(*image, [&](FloatPixel p) { return cpuToneMap(operation, p); });
        }
      },
      node.operation);
  return image;
}

}  // namespace

std::uint8_t quantizeUnit8(float value) {
  if (std::isnan(value)) return 0;
  return std::uint8_t(std::floor(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f));
}

namespace CpuImageRenderer {

std::optional<FloatImage> render(const Image& image) { return cpuEvaluate(*image.node()); }

std::optional<FloatImage> render(const ImageNode& node) { return cpuEvaluate(node); }

bool renderToPixelBuffer(const Image& image, PixelBuffer& buffer, const ColorSpace& outputSpace) {
  if (buffer.width() != image.width() || buffer.height() != image.height()) return false;
  const auto matched = image.matchingColorSpace(outputSpace);
  if (!matched) return false;
  const auto pixels = render(*matched);
  return pixels && storeInPixelBuffer(*pixels, buffer);
}

std::optional<Rgba8Image> renderToRgba8(const Image& image) {
  const auto matched = image.matchingColorSpace(ColorSpace::sRGB());
  if (!matched) return std::nullopt;
  const auto pixels = render(*matched);
  if (!pixels) return std::nullopt;
  return storeAsRgba8(*pixels);
}

}  // namespace CpuImageRenderer

bool storeInPixelBuffer(const FloatImage& pixels, PixelBuffer& buffer) {
  const FourCharCode code = buffer.pixelFormat();
  if (code != kCVPixelFormatType_32BGRA && code != kCVPixelFormatType_64RGBAHalf) return false;
  if (buffer.width() != pixels.width() || buffer.height() != pixels.height()) return false;
  for (int y = 0; y < buffer.height(); ++y) {
    auto row = buffer.row(0, y);
    for (int x = 0; x < buffer.width(); ++x) {
      const FloatPixel p = pixels.pixel(x, y);
      if (code == kCVPixelFormatType_32BGRA) {
        std::uint8_t* at = row.data() + std::size_t(x) * 4;
        at[0] = quantizeUnit8(p[2]);
        at[1] = quantizeUnit8(p[1]);
        at[2] = quantizeUnit8(p[0]);
        at[3] = quantizeUnit8(p[3]);
      } else {
        std::uint8_t* at = row.data() + std::size_t(x) * 8;
        for (std::size_t c = 0; c < 4; ++c) {
          const std::uint16_t half = gpu::floatToHalf(p[c]);
          at[2 * c] = std::uint8_t(half & 0xFF);
          at[2 * c + 1] = std::uint8_t(half >> 8);
        }
      }
    }
  }
  return true;
}

std::optional<Rgba8Image> storeAsRgba8(const FloatImage& pixels) {
  auto out = Rgba8Image::create(pixels.width(), pixels.height(), pixels.colorSpace());
  if (!out) return std::nullopt;
  for (int y = 0; y < pixels.height(); ++y) {
    auto row = out->row(y);
    for (int x = 0; x < pixels.width(); ++x) {
      const FloatPixel p = pixels.pixel(x, y);
      for (std::size_t c = 0; c < 4; ++c) row[std::size_t(x) * 4 + c] = quantizeUnit8(p[c]);
    }
  }
  return std::move(*out);
}

}  // namespace qel::platform::image
