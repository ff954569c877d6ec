// The bulk operation under Reed-Solomon encoding and decoding: several
// GF(2^8) dot products over byte regions at once,
//
//   outputs[r][b] = XOR over s of coefficients[r][s] · sources[s][b],  b < length.
//
// Internal to the coder. The scalar kernel follows the field's definition with
// logarithm tables and is the authority the vector kernels are tested against;
// the SSSE3 and AVX2 kernels split every byte into nibbles and look both up in
// 16-entry product tables with PSHUFB. Which ones run is decided at run time
// from the processor, so the build stays generic x86-64.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::transport::detail {

// The nibble tables of coefficient c, 32 bytes: c·n for n = 0..15, then
// c·(n << 4) for n = 0..15. All 256 of them (8 KiB) are built once per process,
// so the kernels index them by coefficient and no call expands tables of its
// own.
inline constexpr std::size_t gf256NibbleTableSize = 32;

const std::uint8_t* gf256NibbleTable(std::uint8_t coefficient);

enum class GF256Kernel : std::uint8_t { scalar, ssse3, avx2, avx512 };

std::string_view name(GF256Kernel kernel);

// Every kernel this processor runs, scalar first, fastest last.
std::vector<GF256Kernel> supportedGF256Kernels();

GF256Kernel fastestGF256Kernel();

// One batch of dot products. Every source and output holds at least `length`
// bytes; outputs are overwritten and must not overlap the sources.
struct GF256DotProducts {
  std::span<const std::uint8_t> coefficients;  // outputs.size() × sources.size(), row-major
  std::span<const std::uint8_t* const> sources;
  std::span<std::uint8_t* const> outputs;
  std::size_t length = 0;
};

// With the fastest kernel.
void runGF256DotProducts(const GF256DotProducts& job);
void runGF256DotProducts(GF256Kernel kernel, const GF256DotProducts& job);

// The kernels themselves; the vector ones only where the processor has them.
void gf256DotProductsScalar(const GF256DotProducts& job);
void gf256DotProductsSsse3(const GF256DotProducts& job);
void gf256DotProductsAvx2(const GF256DotProducts& job);
void gf256DotProductsAvx512(const GF256DotProducts& job);

// Bytes from..length-1 of outputs [firstOutput, firstOutput + outputCount),
// from the nibble tables: a region too short for one vector.
void gf256DotProductsTail(const GF256DotProducts& job, std::size_t firstOutput, std::size_t outputCount,
                          std::size_t from);

}  // namespace qel::transport::detail
