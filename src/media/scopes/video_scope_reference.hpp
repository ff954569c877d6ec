// The scope kernels on the CPU, operation for operation in float as
// resources/shaders/scopes/VideoScopes.comp writes them: the authority the
// GPU kernels are tested against, and the baseline of the scope benchmark.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "media/scopes/scope_kernel_params.hpp"

namespace qel::media {

// A plane as a texture holds it: rows top first, `channels` values a texel
// (1 for luma, 2 for Cb and Cr), 8-bit (0...255) or 16-bit (0...65535)
// storage values.
struct ScopeReferencePlane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 1;
  bool sixteenBit = false;
  std::span<const std::uint16_t> values;
};

// Adds the samples of one frame to `bins` (kScopeBinCounters counters) and
// `stats` (kStatsWords words), as scopeSample does; the caller clears them.
// Planes shorter than their size claims are read as 0 where they end.
void scopeSampleReference(const ScopeReferencePlane& luma, const ScopeReferencePlane& chroma,
                          const ScopeSampleParams& params, std::span<std::uint32_t> bins,
                          std::span<std::uint32_t> stats);

// Writes one image (width × height RGBA words, red in the low byte) from
// `bins`, as scopeResolve does. Reads of counters past the end give 0.
void scopeResolveReference(std::span<const std::uint32_t> bins, const ScopeResolveParams& params,
                           std::span<std::uint32_t> pixels);

}  // namespace qel::media
