// What the two scope kernels are given: where each scope's counters lie in a
// slot's bins, and the two uniform blocks (std140, binding 2 in both
// kernels), mirrored member for member with every offset pinned.
//
// Kernel bindings: scopeSample reads the luma texture on unit 0 and the
// chroma texture (Cb, Cr) on unit 1 and adds to the bins (storage binding 0)
// and the statistics (storage binding 1); scopeResolve reads the bins
// (binding 0) and writes one image (binding 1), 32-bit RGBA words with red
// in the low byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "color/scopes/video_scope_kind.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "color/scopes/video_scope_signal.hpp"
#include "media/scopes/video_scope_layout.hpp"
#include "platform/gpu/glsl_layout.hpp"

namespace qel::media {

// One scope's counters in the bins, in 32-bit counters from the start.
struct ScopeBinRegion {
  color::VideoScopeKind kind;
  std::uint32_t first = 0;
  std::uint32_t maxCounters = 0;  // the room the region has
};

inline constexpr std::uint32_t kScopeBinCounters = 1'572'864;
inline constexpr std::uint32_t kWaveformFirstCounter = 0;
inline constexpr std::uint32_t kParadeFirstCounter = 524'288;
inline constexpr std::uint32_t kVectorscopeFirstCounter = 1'310'720;
inline constexpr std::uint32_t kCIEFirstCounter = 1'376'256;
inline constexpr std::uint32_t kDiamondFirstCounter = 1'441'792;

// In the order the passes visit them. The histogram has no region: its
// counts are in the statistics.
inline constexpr std::array<ScopeBinRegion, 5> kScopeBinRegions{{
    {color::VideoScopeKind::waveform, kWaveformFirstCounter, 524'288},
    {color::VideoScopeKind::parade, kParadeFirstCounter, 786'432},
    {color::VideoScopeKind::vectorscope, kVectorscopeFirstCounter, 65'536},
    {color::VideoScopeKind::cie, kCIEFirstCounter, 65'536},
    {color::VideoScopeKind::diamond, kDiamondFirstCounter, 131'072},
}};

// Words of the statistics buffer.
inline constexpr std::uint32_t kStatsWords = 2824;
inline constexpr std::uint32_t kStatsLightFirst = 1024;
inline constexpr std::uint32_t kStatsRedFirst = 2048;
inline constexpr std::uint32_t kStatsChromaOutside = 2816;
inline constexpr std::uint32_t kStatsGamutTested = 2817;
inline constexpr std::uint32_t kStatsOutside709 = 2818;
inline constexpr std::uint32_t kStatsOutsideP3 = 2819;

struct alignas(8) ScopeUVec2 {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const ScopeUVec2&, const ScopeUVec2&) = default;
};

// Transfer codes of the sample block.
enum class ScopeTransferCode : std::uint32_t { pq = 0, hlg = 1, gamma = 2 };

// Resolve modes.
enum class ScopeResolveMode : std::uint32_t { codeColumns = 0, cells = 1, cie = 2 };

struct ScopeSampleParams {
  platform::gpu::GlslVec4 xyzRowX;  // RGB → XYZ of the signal, one row each
  platform::gpu::GlslVec4 xyzRowY;
  platform::gpu::GlslVec4 xyzRowZ;
  ScopeUVec2 chroma;
  ScopeUVec2 luma;
  ScopeUVec2 lumaPerChroma;
  ScopeUVec2 step;
  ScopeUVec2 sampled;
  std::uint32_t codeDepth = 8;  // 8 below depth 10, else 10
  std::uint32_t fullRange = 0;
  std::uint32_t kindMask = 0;  // bit per VideoScopeKind, in its order
  std::uint32_t transfer = 2;  // ScopeTransferCode
  std::uint32_t waveColumns = 1;
  std::uint32_t samplesPerColumn = 1;
  std::uint32_t paradeColumns = 1;
  std::uint32_t columnsPerParade = 1;
  std::uint32_t waveformFirst = kWaveformFirstCounter;
  std::uint32_t paradeFirst = kParadeFirstCounter;
  std::uint32_t vectorscopeFirst = kVectorscopeFirstCounter;
  std::uint32_t cieFirst = kCIEFirstCounter;
  platform::gpu::GlslVec2 lumaWeights;  // Kr, Kb
  float gammaExponent = 2.4f;
  std::uint32_t diamondFirst = kDiamondFirstCounter;
  std::uint32_t padding[2] = {0, 0};
};

static_assert(offsetof(ScopeSampleParams, xyzRowY) == 16);
static_assert(offsetof(ScopeSampleParams, xyzRowZ) == 32);
static_assert(offsetof(ScopeSampleParams, chroma) == 48);
static_assert(offsetof(ScopeSampleParams, luma) == 56);
static_assert(offsetof(ScopeSampleParams, lumaPerChroma) == 64);
static_assert(offsetof(ScopeSampleParams, step) == 72);
static_assert(offsetof(ScopeSampleParams, sampled) == 80);
static_assert(offsetof(ScopeSampleParams, codeDepth) == 88);
static_assert(offsetof(ScopeSampleParams, fullRange) == 92);
static_assert(offsetof(ScopeSampleParams, kindMask) == 96);
static_assert(offsetof(ScopeSampleParams, transfer) == 100);
static_assert(offsetof(ScopeSampleParams, waveColumns) == 104);
static_assert(offsetof(ScopeSampleParams, samplesPerColumn) == 108);
static_assert(offsetof(ScopeSampleParams, paradeColumns) == 112);
static_assert(offsetof(ScopeSampleParams, columnsPerParade) == 116);
static_assert(offsetof(ScopeSampleParams, waveformFirst) == 120);
static_assert(offsetof(ScopeSampleParams, paradeFirst) == 124);
static_assert(offsetof(ScopeSampleParams, vectorscopeFirst) == 128);
static_assert(offsetof(ScopeSampleParams, cieFirst) == 132);
static_assert(offsetof(ScopeSampleParams, lumaWeights) == 136);
static_assert(offsetof(ScopeSampleParams, gammaExponent) == 144);
static_assert(offsetof(ScopeSampleParams, diamondFirst) == 148);
static_assert(sizeof(ScopeSampleParams) == 160 && alignof(ScopeSampleParams) == 16);

struct ScopeResolveParams {
  std::array<platform::gpu::GlslVec4, 3> colours{};  // trace colours, RGBA
  std::uint32_t mode = 0;                            // ScopeResolveMode
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t first = 0;     // first counter of the kind's region
  std::uint32_t columns = 0;   // waveform and parade only
  std::uint32_t codeBins = 0;  // K, waveform and parade only
  float scale = 1;             // expected count
  float gain = 1;              // trace gain
};

static_assert(offsetof(ScopeResolveParams, colours) == 0);
static_assert(offsetof(ScopeResolveParams, mode) == 48);
static_assert(offsetof(ScopeResolveParams, width) == 52);
static_assert(offsetof(ScopeResolveParams, height) == 56);
static_assert(offsetof(ScopeResolveParams, first) == 60);
static_assert(offsetof(ScopeResolveParams, columns) == 64);
static_assert(offsetof(ScopeResolveParams, codeBins) == 68);
static_assert(offsetof(ScopeResolveParams, scale) == 72);
static_assert(offsetof(ScopeResolveParams, gain) == 76);
static_assert(sizeof(ScopeResolveParams) == 80);

// K: 256 code bins a column below depth 10, else 1024.
std::uint32_t scopeCodeBins(const color::VideoScopeSignal& signal);

// The bit of a kind in the sample block's mask.
std::uint32_t scopeKindBit(color::VideoScopeKind kind);

ScopeSampleParams sampleParameters(const VideoScopeLayout& layout, const color::VideoScopeSignal& signal,
                                   const std::set<color::VideoScopeKind>& visibleKinds);

// The block of a kind with an image (none for the histogram).
std::optional<ScopeResolveParams> resolveParameters(color::VideoScopeKind kind, const VideoScopeLayout& layout,
                                                    const color::VideoScopeSignal& signal,
                                                    color::VideoScopeTrace trace);

}  // namespace qel::media
