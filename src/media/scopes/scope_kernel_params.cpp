#include "media/scopes/scope_kernel_params.hpp"

#include "color/scopes/video_scope_math.hpp"

namespace qel::media {

namespace gpu = platform::gpu;
using color::VideoScopeKind;

namespace {

std::uint32_t narrow(std::int64_t value) { return static_cast<std::uint32_t>(value); }

ScopeUVec2 narrow(ScopeIntPair pair) { return {narrow(pair.x), narrow(pair.y)}; }

gpu::GlslVec4 xyzRow(const std::array<double, 3>& values) {
  return {static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]), 0.0f};
}

constexpr gpu::GlslVec4 kWhite{1, 1, 1, 1};

}  // namespace

std::uint32_t scopeCodeBins(const color::VideoScopeSignal& signal) { return signal.depth < 10 ? 256u : 1024u; }

std::uint32_t scopeKindBit(VideoScopeKind kind) { return 1u << static_cast<std::uint32_t>(kind); }

ScopeSampleParams sampleParameters(const VideoScopeLayout& layout, const color::VideoScopeSignal& signal,
                                   const std::set<VideoScopeKind>& visibleKinds) {
  ScopeSampleParams params;
  const auto matrix = color::VideoScopeMath::rgbToXYZ(signal.primaries, signal.white.x, signal.white.y);
  params.xyzRowX = xyzRow(matrix[0]);
  params.xyzRowY = xyzRow(matrix[1]);
  params.xyzRowZ = xyzRow(matrix[2]);
  params.chroma = narrow(layout.chroma);
  params.luma = narrow(layout.luma);
  params.lumaPerChroma = narrow(layout.lumaPerChroma);
  params.step = narrow(layout.step);
  params.sampled = narrow(layout.sampled);
  params.codeDepth = signal.depth < 10 ? 8 : 10;
  params.fullRange = signal.fullRange ? 1 : 0;
  for (const auto kind : visibleKinds) params.kindMask |= scopeKindBit(kind);
  using Kind = color::VideoScopeSignal::Transfer::Kind;
  switch (signal.transfer.kind) {
    case Kind::pq:
      params.transfer = static_cast<std::uint32_t>(ScopeTransferCode::pq);
      params.gammaExponent = 2.4f;
      break;
    case Kind::hlg:
      params.transfer = static_cast<std::uint32_t>(ScopeTransferCode::hlg);
      params.gammaExponent = 2.4f;
      break;
    case Kind::gamma:
      params.transfer = static_cast<std::uint32_t>(ScopeTransferCode::gamma);
      params.gammaExponent = static_cast<float>(signal.transfer.exponent);
      break;
  }
  params.waveColumns = narrow(layout.waveColumns);
  params.samplesPerColumn = narrow(layout.samplesPerColumn);
  params.paradeColumns = narrow(layout.paradeColumns);
  params.columnsPerParade = narrow(layout.columnsPerParade);
  params.lumaWeights = {static_cast<float>(signal.kr), static_cast<float>(signal.kb)};
  return params;
}

std::optional<ScopeResolveParams> resolveParameters(VideoScopeKind kind, const VideoScopeLayout& layout,
                                                    const color::VideoScopeSignal& signal,
                                                    color::VideoScopeTrace trace) {
  ScopeResolveParams params;
  params.colours = {kWhite, kWhite, kWhite};
  params.gain = color::gain(trace);
  // The expected count of a lit cell: integer products first, then float.
  const std::int64_t area = layout.sampled.x * layout.sampled.y;
  const auto cells = [&](std::uint32_t first, std::uint32_t width, std::uint32_t height, ScopeResolveMode mode) {
    params.mode = static_cast<std::uint32_t>(mode);
    params.first = first;
    params.width = width;
    params.height = height;
    params.scale = static_cast<float>(area) / 1024.0f;
  };
  switch (kind) {
    case VideoScopeKind::waveform:
      params.mode = static_cast<std::uint32_t>(ScopeResolveMode::codeColumns);
      params.first = kWaveformFirstCounter;
      params.width = narrow(layout.waveColumns);
      params.height = 256;
      params.columns = narrow(layout.waveColumns);
      params.codeBins = scopeCodeBins(signal);
      params.scale = static_cast<float>(layout.samplesPerColumn * layout.sampled.y) / 32.0f;
      return params;
    case VideoScopeKind::parade:
      params.colours = {gpu::GlslVec4{1, 0.3f, 0.3f, 1}, gpu::GlslVec4{0.3f, 1, 0.3f, 1},
                        gpu::GlslVec4{0.35f, 0.45f, 1, 1}};
      params.mode = static_cast<std::uint32_t>(ScopeResolveMode::codeColumns);
      params.first = kParadeFirstCounter;
      params.width = narrow(3 * layout.paradeColumns);
      params.height = 256;
      params.columns = narrow(layout.paradeColumns);
      params.codeBins = scopeCodeBins(signal);
      params.scale = static_cast<float>(layout.samplesPerColumn * layout.sampled.y * layout.columnsPerParade) / 32.0f;
      return params;
    case VideoScopeKind::vectorscope: cells(kVectorscopeFirstCounter, 256, 256, ScopeResolveMode::cells); return params;
    case VideoScopeKind::cie: cells(kCIEFirstCounter, 256, 256, ScopeResolveMode::cie); return params;
    case VideoScopeKind::diamond: cells(kDiamondFirstCounter, 256, 512, ScopeResolveMode::cells); return params;
    case VideoScopeKind::histogram: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qel::media
