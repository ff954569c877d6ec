// The parameter blocks the converter hands its back ends, laid out as the
// compute kernels read them (std430: 4-byte fields, no padding), so the CPU
// back end and the GL kernels read one and the same struct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::capture {

// Row formats of a pack.
enum class PackFormat : std::int32_t { v210 = 0, uyvy = 1, r210 = 2 };

// The colour codes of a pack source, read from its attachments.
namespace colour_code {
inline constexpr std::int32_t kMatrixBT709 = 0, kMatrixBT2020 = 1, kMatrixBT601 = 2;
inline constexpr std::int32_t kTransferBT709 = 0, kTransferSRGB = 1, kTransferPQ = 2, kTransferHLG = 3,
                              kTransferST428 = 4;
inline constexpr std::int32_t kPrimariesBT709 = 0, kPrimariesBT2020 = 1, kPrimariesP3D65 = 2, kPrimariesDCIP3 = 3,
                              kPrimariesSMPTEC = 4, kPrimariesEBU3213 = 5;
}  // namespace colour_code

struct PackParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t wordsPerRow = 0;  // destination bytes per row / 4
  std::uint32_t fullRange = 0;
  std::uint32_t tenBit = 0;
  std::uint32_t transformToRec709 = 0;
  std::int32_t matrix = 0;
  std::int32_t transfer = 0;
  std::int32_t primaries = 0;
  std::uint32_t sequence = 0;
  float peakLuminance = 1000.0f;  // cd/m²
};
static_assert(sizeof(PackParams) == 44);
static_assert(offsetof(PackParams, wordsPerRow) == 8);
static_assert(offsetof(PackParams, transformToRec709) == 20);
static_assert(offsetof(PackParams, matrix) == 24);
static_assert(offsetof(PackParams, sequence) == 36);
static_assert(offsetof(PackParams, peakLuminance) == 40);

struct TestPatternParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pattern = 0;
  std::uint32_t bt2020 = 0;
  std::uint32_t fullRange = 0;
  std::uint32_t tenBit = 0;
  std::uint32_t hdrTransfer = 0;  // 0 SDR, 2 PQ, 3 HLG
};
static_assert(sizeof(TestPatternParams) == 28);
static_assert(offsetof(TestPatternParams, pattern) == 8);
static_assert(offsetof(TestPatternParams, hdrTransfer) == 24);

struct R12BParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowBytes = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(R12BParams) == 16);
static_assert(offsetof(R12BParams, rowBytes) == 8);

// What the GL pack kernels' transform derives from a pack block on the host
// (so that both back ends use one set of constants): the source primaries
// to BT.709 in linear light, row-major; the source's luminance weights; the
// HLG system gamma less one at the block's peak.
struct PackColour {
  float gamut[9] = {};
  float sourceLuma[3] = {};
  float hlgGammaMinusOne = 0.0f;
};
static_assert(sizeof(PackColour) == 52);
static_assert(offsetof(PackColour, sourceLuma) == 36);
static_assert(offsetof(PackColour, hlgGammaMinusOne) == 48);

// Which of the optional kernels a back end runs itself (the required ones,
// the RGB conversions, always).
struct ConverterKernels {
  bool r12b = true;
  bool v210 = true;
  bool uyvy = true;
  bool pattern = true;
  bool rp219 = true;
  bool operator==(const ConverterKernels&) const = default;
};

}  // namespace qel::capture
