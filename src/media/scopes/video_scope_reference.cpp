#include "media/scopes/video_scope_reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qel::media {

namespace {

using Row = std::array<float, 3>;

// XYZ to linear BT.709 and to linear Display P3, both D65: the kernel's
// constants.
constexpr std::array<Row, 3> kXYZTo709{{
    {3.2409699f, -1.5373832f, -0.4986108f},
    {-0.9692436f, 1.8759675f, 0.0415551f},
    {0.0556301f, -0.2039770f, 1.0569715f},
}};
constexpr std::array<Row, 3> kXYZToP3{{
    {2.4934969f, -0.9313836f, -0.4027108f},
    {-0.8294890f, 1.7626641f, 0.0236247f},
    {0.0358458f, -0.0761724f, 0.9568845f},
}};

std::uint32_t toBin(float floored, std::uint32_t lastBin) {
  if (!(floored > 0.0f)) return 0;
  return std::min(static_cast<std::uint32_t>(std::min(floored, static_cast<float>(lastBin))), lastBin);
}

void add(std::span<std::uint32_t> words, std::uint64_t index, std::uint32_t amount = 1) {
  if (index < words.size()) words[index] += amount;
}

float planeTexel(const ScopeReferencePlane& plane, std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  const std::uint64_t at = (std::uint64_t{y} * plane.width + x) * plane.channels + channel;
  const std::uint16_t value = at < plane.values.size() ? plane.values[at] : 0;
  return static_cast<float>(value) / (plane.sixteenBit ? 65535.0f : 255.0f);
}

std::uint32_t codeOf(float value, bool sixteenBit) {
  if (sixteenBit) return static_cast<std::uint32_t>(std::floor(value * 65535.0f + 0.5f)) >> 6;
  return static_cast<std::uint32_t>(std::floor(value * 255.0f + 0.5f));
}

float linearLight(float v, const ScopeSampleParams& params) {
  if (params.transfer == static_cast<std::uint32_t>(ScopeTransferCode::pq)) {
    const float e = std::clamp(v, 0.0f, 1.0f);
    const float p = std::pow(e, 1.0f / 78.84375f);
    const float num = std::max(p - 0.8359375f, 0.0f);
    const float den = 18.8515625f - 18.6875f * p;
    return std::pow(num / den, 1.0f / 0.1593017578125f);
  }
  if (params.transfer == static_cast<std::uint32_t>(ScopeTransferCode::hlg)) {
    const float e = std::clamp(v, 0.0f, 1.0f);
    if (e <= 0.5f) return e * e / 3.0f;
    return (std::exp((e - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
  }
  return std::pow(std::max(v, 0.0f), params.gammaExponent);
}

float rowTimes(const Row& row, float a, float b, float c) { return row[0] * a + row[1] * b + row[2] * c; }

float rowTimes(const platform::gpu::GlslVec4& row, float a, float b, float c) {
  return row.x * a + row.y * b + row.z * c;
}

bool outsideGamut(const std::array<Row, 3>& matrix, float X, float Y, float Z) {
  const float r = rowTimes(matrix[0], X, Y, Z);
  const float g = rowTimes(matrix[1], X, Y, Z);
  const float b = rowTimes(matrix[2], X, Y, Z);
  return r < -0.001f || g < -0.001f || b < -0.001f || r > 1.001f || g > 1.001f || b > 1.001f;
}

bool hasKind(const ScopeSampleParams& params, color::VideoScopeKind kind) {
  return (params.kindMask & scopeKindBit(kind)) != 0;
}

void sampleOne(const ScopeReferencePlane& luma, const ScopeReferencePlane& chroma, const ScopeSampleParams& p,
               std::uint32_t sx, std::uint32_t sy, std::span<std::uint32_t> bins, std::span<std::uint32_t> stats) {
  using color::VideoScopeKind;
  const std::uint32_t codes = p.codeDepth >= 10 ? 1024u : 256u;
  const std::uint32_t lastCode = codes - 1;
  // Unsigned wrap-around as in the kernel (a zero size clamps to 2^32 - 1).
  const std::uint32_t chromaX = std::min(sx * p.step.x, p.chroma.x - 1u);
  const std::uint32_t chromaY = std::min(sy * p.step.y, p.chroma.y - 1u);
  const std::uint32_t lumaX = std::min(chromaX * p.lumaPerChroma.x, p.luma.x - 1u);
  const std::uint32_t lumaY = std::min(chromaY * p.lumaPerChroma.y, p.luma.y - 1u);
  const std::uint32_t lumaCode = std::min(codeOf(planeTexel(luma, lumaX, lumaY, 0), luma.sixteenBit), lastCode);
  const std::uint32_t cbCode = std::min(codeOf(planeTexel(chroma, chromaX, chromaY, 0), chroma.sixteenBit), lastCode);
  const std::uint32_t crCode = std::min(codeOf(planeTexel(chroma, chromaX, chromaY, 1), chroma.sixteenBit), lastCode);

  add(stats, lumaCode);
  const std::uint32_t waveColumn = std::min(sx / p.samplesPerColumn, p.waveColumns - 1u);
  if (hasKind(p, VideoScopeKind::waveform)) add(bins, std::uint64_t{p.waveformFirst} + waveColumn * codes + lumaCode);

  const float codeScale = static_cast<float>(codes / 256u);
  const bool full = p.fullRange != 0;
  float y = 0, cb = 0, cr = 0;
  if (full) {
    const float top = static_cast<float>(lastCode);
    const float mid = static_cast<float>(codes / 2u);
    y = static_cast<float>(lumaCode) / top;
    cb = (static_cast<float>(cbCode) - mid) / top;
    cr = (static_cast<float>(crCode) - mid) / top;
  } else {
    y = (static_cast<float>(lumaCode) - 16.0f * codeScale) / (219.0f * codeScale);
    cb = (static_cast<float>(cbCode) - 128.0f * codeScale) / (224.0f * codeScale);
    cr = (static_cast<float>(crCode) - 128.0f * codeScale) / (224.0f * codeScale);
    const std::uint32_t low = 16u * (codes / 256u);
    const std::uint32_t high = 240u * (codes / 256u);
    const std::uint32_t outside = (cbCode < low || cbCode > high ? 1u : 0u) + (crCode < low || crCode > high ? 1u : 0u);
    if (outside != 0) add(stats, kStatsChromaOutside, outside);
  }
  const float kr = p.lumaWeights.x;
  const float kb = p.lumaWeights.y;
  const float redOffset = 2.0f * (1.0f - kr) * cr;
  const float blueOffset = 2.0f * (1.0f - kb) * cb;
  const float r = y + redOffset;
  const float b = y + blueOffset;
  const float g = y - (kr * redOffset + kb * blueOffset) / (1.0f - kr - kb);

  if (hasKind(p, VideoScopeKind::parade)) {
    const std::uint32_t column = std::min(waveColumn / p.columnsPerParade, p.paradeColumns - 1u);
    const float span = full ? static_cast<float>(lastCode) : 219.0f * codeScale;
    const float base = full ? 0.0f : 16.0f * codeScale;
    const std::uint32_t red = toBin(std::floor(r * span + base + 0.5f), lastCode);
    const std::uint32_t green = toBin(std::floor(g * span + base + 0.5f), lastCode);
    const std::uint32_t blue = toBin(std::floor(b * span + base + 0.5f), lastCode);
    const std::uint64_t first = p.paradeFirst;
    add(bins, first + std::uint64_t{column} * codes + red);
    add(bins, first + (std::uint64_t{p.paradeColumns} + column) * codes + green);
    add(bins, first + (2 * std::uint64_t{p.paradeColumns} + column) * codes + blue);
  }
  if (hasKind(p, VideoScopeKind::histogram)) {
    add(stats, kStatsRedFirst + toBin(std::floor(std::clamp(r, 0.0f, 1.0f) * 255.0f + 0.5f), 255));
    add(stats, kStatsRedFirst + 256 + toBin(std::floor(std::clamp(g, 0.0f, 1.0f) * 255.0f + 0.5f), 255));
    add(stats, kStatsRedFirst + 512 + toBin(std::floor(std::clamp(b, 0.0f, 1.0f) * 255.0f + 0.5f), 255));
  }
  if (hasKind(p, VideoScopeKind::vectorscope)) {
    const std::uint32_t x = toBin(std::floor((cb + 0.5f) * 256.0f), 255);
    const std::uint32_t v = toBin(std::floor((0.5f - cr) * 256.0f), 255);
    add(bins, std::uint64_t{p.vectorscopeFirst} + v * 256u + x);
  }
  if (hasKind(p, VideoScopeKind::diamond)) {
    const std::uint32_t upperX = toBin(std::floor(((b - g) / 2.5f + 0.5f) * 256.0f), 255);
    const std::uint32_t upperY = toBin(std::floor((0.5f - (b + g) / 5.0f) * 512.0f), 511);
    const std::uint32_t lowerX = toBin(std::floor(((r - g) / 2.5f + 0.5f) * 256.0f), 255);
    const std::uint32_t lowerY = toBin(std::floor((0.5f + (r + g) / 5.0f) * 512.0f), 511);
    add(bins, std::uint64_t{p.diamondFirst} + upperY * 256u + upperX);
    add(bins, std::uint64_t{p.diamondFirst} + lowerY * 256u + lowerX);
  }
  if (p.transfer == static_cast<std::uint32_t>(ScopeTransferCode::pq)) {
    const float peak = std::clamp(std::max(r, std::max(g, b)), 0.0f, 1.0f);
    add(stats, kStatsLightFirst + toBin(std::floor(peak * 1023.0f + 0.5f), 1023));
  }
  if (hasKind(p, VideoScopeKind::cie)) {
    const float lr = linearLight(r, p);
    const float lg = linearLight(g, p);
    const float lb = linearLight(b, p);
    const float X = rowTimes(p.xyzRowX, lr, lg, lb);
    const float Y = rowTimes(p.xyzRowY, lr, lg, lb);
    const float Z = rowTimes(p.xyzRowZ, lr, lg, lb);
    const float sum = X + Y + Z;
    if (sum > 1e-6f) {
      add(stats, kStatsGamutTested);
      if (outsideGamut(kXYZTo709, X, Y, Z)) add(stats, kStatsOutside709);
      if (outsideGamut(kXYZToP3, X, Y, Z)) add(stats, kStatsOutsideP3);
      const float cx = std::floor(X / sum / 0.8f * 256.0f);
      const float cy = std::floor((1.0f - Y / sum / 0.9f) * 256.0f);
      if (cx >= 0.0f && cx < 256.0f && cy >= 0.0f && cy < 256.0f) {
        add(bins, std::uint64_t{p.cieFirst} + static_cast<std::uint32_t>(cy) * 256u + static_cast<std::uint32_t>(cx));
      }
    }
  }
}

}  // namespace

void scopeSampleReference(const ScopeReferencePlane& luma, const ScopeReferencePlane& chroma,
                          const ScopeSampleParams& params, std::span<std::uint32_t> bins,
                          std::span<std::uint32_t> stats) {
  // The kernel divides by these; the engine never sets them to 0.
  if (params.samplesPerColumn == 0 || params.columnsPerParade == 0) return;
  for (std::uint32_t sy = 0; sy < params.sampled.y; ++sy) {
    for (std::uint32_t sx = 0; sx < params.sampled.x; ++sx) sampleOne(luma, chroma, params, sx, sy, bins, stats);
  }
}

void scopeResolveReference(std::span<const std::uint32_t> bins, const ScopeResolveParams& params,
                           std::span<std::uint32_t> pixels) {
  const auto counter = [&](std::uint64_t index) { return index < bins.size() ? bins[index] : 0u; };
  for (std::uint32_t py = 0; py < params.height; ++py) {
    for (std::uint32_t px = 0; px < params.width; ++px) {
      platform::gpu::GlslVec4 colour = params.colours[0];
      std::uint32_t count = 0;
      if (params.mode == static_cast<std::uint32_t>(ScopeResolveMode::codeColumns)) {
        const std::uint32_t channel = std::min(px / std::max(params.columns, 1u), 2u);
        colour = params.colours[channel];
        const std::uint32_t perRow = params.codeBins / 256u;
        const std::uint32_t row = params.height - 1u - py;
        const std::uint64_t at = params.first + std::uint64_t{px} * params.codeBins + std::uint64_t{row} * perRow;
        for (std::uint32_t i = 0; i < perRow; ++i) count += counter(at + i);
      } else {
        count = counter(params.first + std::uint64_t{py} * params.width + px);
      }
      const float intensity = 1.0f - std::exp(-params.gain * static_cast<float>(count) / params.scale);
      const std::array<float, 4> premultiplied{colour.x * intensity, colour.y * intensity, colour.z * intensity,
                                               intensity};
      std::uint32_t word = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const auto byte =
            static_cast<std::uint32_t>(std::floor(std::clamp(premultiplied[k], 0.0f, 1.0f) * 255.0f + 0.5f));
        word |= byte << (8 * k);
      }
      const std::uint64_t at = std::uint64_t{py} * params.width + px;
      if (at < pixels.size()) pixels[at] = word;
    }
  }
}

}  // namespace qel::media
