#include "media/gpu_video_render_reference.hpp"

#include <algorithm>
#include <cmath>

#include "color/gpu/bt2390_tone_map.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::media::GpuVideoRenderReference {

namespace p = platform;

namespace {

double referenceSampleLE16(const std::uint8_t* at) { return static_cast<double>(at[0] | (at[1] << 8)); }

YCbCrCodes referenceEmptyCodes(int width, int height, int chromaWidth, int chromaHeight) {
  YCbCrCodes c;
  c.width = width;
  c.height = height;
  c.chromaWidth = chromaWidth;
  c.chromaHeight = chromaHeight;
  c.luma.resize(static_cast<std::size_t>(width) * height);
  c.cb.resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
  c.cr.resize(c.cb.size());
  return c;
}

double referencePower(double e, double gamma) { return e < 0 ? -std::pow(-e, gamma) : std::pow(e, gamma); }

double referenceSRGBToLinear(double e) {
  const double c = std::abs(e);
  const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return e < 0 ? -l : l;
}

double referenceHLGToScene(double e) {
  const double h = std::clamp(e, 0.0, 1.0);
  return h <= 0.5 ? h * h / 3.0 : (std::exp((h - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
}

double referenceSceneToHLG(double s) {
  const double h = std::max(s, 0.0);
  return h <= 1.0 / 12.0 ? std::sqrt(3.0 * h) : 0.17883277 * std::log(12.0 * h - 0.28466892) + 0.55991073;
}

Colour referenceGamut(const ConvertParamsStruct& params, const Colour& c) {
  Colour out{};
  for (int row = 0; row < 3; ++row) {
    const auto& g = params.gamut.columns;
    const float m0 = row == 0 ? g[0].x : row == 1 ? g[0].y : g[0].z;
    const float m1 = row == 0 ? g[1].x : row == 1 ? g[1].y : g[1].z;
    const float m2 = row == 0 ? g[2].x : row == 1 ? g[2].y : g[2].z;
    out[row] = m0 * c[0] + m1 * c[1] + m2 * c[2];
  }
  return out;
}

double referenceLuminance(const ConvertParamsStruct& params, const Colour& c) {
  return params.sourceLuma.x * c[0] + params.sourceLuma.y * c[1] + params.sourceLuma.z * c[2];
}

Colour referenceToneMapToSDR(const ConvertParamsStruct& params, const Colour& nits) {
  const double y = referenceLuminance(params, nits);
  Colour mapped{};
  if (y > 0) {
    const double ratio = color::BT2390ToneMap::toneMap(y, params.sourcePeakNits) / y;
    for (int i = 0; i < 3; ++i) mapped[i] = nits[i] * ratio / 100.0;
  }
  return referenceGamut(params, mapped);
}

double referencePQToNits(double e) { return color::BT2390ToneMap::pqInverse(std::clamp(e, 0.0, 1.0)); }

double referenceBilinear(const std::vector<double>& plane, int width, int height, double px, double py) {
  const double tx = px - 0.5;
  const double ty = py - 0.5;
  const double bx = std::floor(tx);
  const double by = std::floor(ty);
  const double fx = tx - bx;
  const double fy = ty - by;
  const auto at = [&](double x, double y) {
    const int ix = std::clamp(static_cast<int>(x), 0, width - 1);
    const int iy = std::clamp(static_cast<int>(y), 0, height - 1);
    return plane[static_cast<std::size_t>(iy) * width + ix];
  };
  const double top = at(bx, by) * (1 - fx) + at(bx + 1, by) * fx;
  const double bottom = at(bx, by + 1) * (1 - fx) + at(bx + 1, by + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

}  // namespace

std::expected<YCbCrCodes, std::string> codes(const p::PixelBuffer& buffer) {
  const p::FourCharCode f = buffer.pixelFormat();
  const int w = buffer.width();
  const int h = buffer.height();
  if (GpuVideoRenderParams::isBiPlanarYCbCr(f)) {
    const bool ten = GpuVideoRenderParams::yCbCrBitDepth(f) == 10;
    YCbCrCodes c = referenceEmptyCodes(w, h, buffer.planeWidth(1), buffer.planeHeight(1));
    for (int y = 0; y < h; ++y) {
      const auto row = buffer.row(0, y);
      for (int x = 0; x < w; ++x) {
        c.luma[static_cast<std::size_t>(y) * w + x] =
            ten ? std::floor(referenceSampleLE16(&row[2 * x]) / 64.0) : row[x];
      }
    }
    for (int y = 0; y < c.chromaHeight; ++y) {
      const auto row = buffer.row(1, y);
      for (int x = 0; x < c.chromaWidth; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * c.chromaWidth + x;
        c.cb[i] = ten ? std::floor(referenceSampleLE16(&row[4 * x]) / 64.0) : row[2 * x];
        c.cr[i] = ten ? std::floor(referenceSampleLE16(&row[4 * x + 2]) / 64.0) : row[2 * x + 1];
      }
    }
    return c;
  }
  if (f == p::fourCC("2vuy") || f == p::fourCC("yuvf")) {
    const bool yuyv = f == p::fourCC("yuvf");
    YCbCrCodes c = referenceEmptyCodes(w, h, (w + 1) / 2, h);
    for (int y = 0; y < h; ++y) {
      const auto row = buffer.row(0, y);
      for (int pair = 0; pair < c.chromaWidth; ++pair) {
        const std::uint8_t* q = &row[4 * pair];
        const std::size_t i = static_cast<std::size_t>(y) * c.chromaWidth + pair;
        c.cb[i] = yuyv ? q[1] : q[0];
        c.cr[i] = yuyv ? q[3] : q[2];
        c.luma[static_cast<std::size_t>(y) * w + 2 * pair] = yuyv ? q[0] : q[1];
        if (2 * pair + 1 < w) c.luma[static_cast<std::size_t>(y) * w + 2 * pair + 1] = yuyv ? q[2] : q[3];
      }
    }
    return c;
  }
  if (f == p::fourCC("v210")) {
    YCbCrCodes c = referenceEmptyCodes(w, h, (w + 1) / 2, h);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = buffer.baseAddress(0) + static_cast<std::size_t>(y) * buffer.bytesPerRow(0);
      for (int group = 0; group * 6 < w; ++group) {
        std::array<double, 12> s{};
        for (int word = 0; word < 4; ++word) {
          const std::uint8_t* q = row + 16 * group + 4 * word;
          const std::uint32_t v = q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
          for (int k = 0; k < 3; ++k) s[3 * word + k] = (v >> (10 * k)) & 1023u;
        }
        for (int i = 0; i < 6 && group * 6 + i < w; ++i) {
          c.luma[static_cast<std::size_t>(y) * w + group * 6 + i] = s[1 + 2 * i];
        }
        for (int i = 0; i < 3 && group * 3 + i < c.chromaWidth; ++i) {
          const std::size_t at = static_cast<std::size_t>(y) * c.chromaWidth + group * 3 + i;
          c.cb[at] = s[4 * i];
          c.cr[at] = s[4 * i + 2];
        }
      }
    }
    return c;
  }
  return std::unexpected("no Y'CbCr reference for pixel format " + p::fourCCText(f));
}

Colour yCbCrToRGB(const ConvertParamsStruct& params, double yCode, double cbCode, double crCode) {
  const bool ten = params.sourceBitDepth == 10;
  const double scale = ten ? 4.0 : 1.0;
  const double maxCode = ten ? 1023.0 : 255.0;
  double y, cb, cr;
  if (params.range == 1) {
    y = yCode / maxCode;
    cb = (cbCode - 128.0 * scale) / maxCode;
    cr = (crCode - 128.0 * scale) / maxCode;
  } else {
    y = (yCode - 16.0 * scale) / (219.0 * scale);
    cb = (cbCode - 128.0 * scale) / (224.0 * scale);
    cr = (crCode - 128.0 * scale) / (224.0 * scale);
  }
  const double kr = params.matrix == 1 ? 0.2627 : params.matrix == 2 ? 0.299 : 0.2126;
  const double kb = params.matrix == 1 ? 0.0593 : params.matrix == 2 ? 0.114 : 0.0722;
  const double kg = 1.0 - kr - kb;
  const double r = y + 2.0 * (1.0 - kr) * cr;
  const double b = y + 2.0 * (1.0 - kb) * cb;
  return {r, (y - kr * r - kb * b) / kg, b};
}

Colour present(const ConvertParamsStruct& params, const Colour& e) {
  switch (params.transferFunction) {
    case 0:
      return referenceToneMapToSDR(params, {referencePQToNits(e[0]), referencePQToNits(e[1]), referencePQToNits(e[2])});
    case 1: {
      const Colour scene{referenceHLGToScene(e[0]), referenceHLGToScene(e[1]), referenceHLGToScene(e[2])};
      const double ys = std::max(referenceLuminance(params, scene), 0.0);
      const double gain = 1000.0 * std::pow(ys, 0.2);
      return referenceToneMapToSDR(params, {scene[0] * gain, scene[1] * gain, scene[2] * gain});
    }
    case 3:
      return referenceGamut(params, {referencePower(e[0], 2.4), referencePower(e[1], 2.4), referencePower(e[2], 2.4)});
    case 4:
      return referenceGamut(params,
                            {referenceSRGBToLinear(e[0]), referenceSRGBToLinear(e[1]), referenceSRGBToLinear(e[2])});
    case 5:
      return referenceGamut(params, {referencePower(e[0], 2.6), referencePower(e[1], 2.6), referencePower(e[2], 2.6)});
    case 6: {
      const Colour nits =
          referenceGamut(params, {referencePQToNits(e[0]), referencePQToNits(e[1]), referencePQToNits(e[2])});
      Colour out{};
      for (int i = 0; i < 3; ++i) out[i] = color::BT2390ToneMap::pq(std::clamp(nits[i], 0.0, 10000.0));
      return out;
    }
    case 7: {
      const Colour scene =
          referenceGamut(params, {referenceHLGToScene(e[0]), referenceHLGToScene(e[1]), referenceHLGToScene(e[2])});
      return {referenceSceneToHLG(scene[0]), referenceSceneToHLG(scene[1]), referenceSceneToHLG(scene[2])};
    }
    default: return e;
  }
}

Colour yCbCrPixel(const ConvertParamsStruct& params, const YCbCrCodes& c, int x, int y) {
  const double px = x + 0.5;
  const double py = y + 0.5;
  const double sx = static_cast<double>(c.width) / c.chromaWidth;
  const double sy = static_cast<double>(c.height) / c.chromaHeight;
  const double cx = px / sx + params.chromaOffset.x;
  const double cy = py / sy + params.chromaOffset.y;
  const double luma = referenceBilinear(c.luma, c.width, c.height, px, py);
  const double cb = referenceBilinear(c.cb, c.chromaWidth, c.chromaHeight, cx, cy);
  const double cr = referenceBilinear(c.cr, c.chromaWidth, c.chromaHeight, cx, cy);
  return present(params, yCbCrToRGB(params, luma, cb, cr));
}

Colour rgbPixel(const ConvertParamsStruct& params, const std::array<double, 4>& rgba, bool premultiplied) {
  Colour rgb{rgba[0], rgba[1], rgba[2]};
  if (premultiplied) {
    for (double& v : rgb) v = rgba[3] > 0 ? v / rgba[3] : 0.0;
  }
  return present(params, rgb);
}

}  // namespace qel::media::GpuVideoRenderReference
