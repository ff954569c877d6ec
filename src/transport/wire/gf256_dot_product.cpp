/*
 * Computes batches of field dot products with a kernel picked from what the processor supports.
 * Callers enter through runGF256DotProducts, which dispatches to one kernel for the whole batch.
 * The scalar kernel here works from the logarithm tables, while the tail routine uses the nibble
 * tables, which are built from repeated doubling and XOR without the logarithms.
 */
#include "transport/wire/gf256_dot_product.hpp"

#include <cstring>

#include "transport/wire/gf256.hpp"

namespace qel::transport::detail {

namespace {

// Multiplication by 2: a shift, reduced by the low byte of 0x11D.
constexpr std::uint8_t times2(std::uint8_t a) {
  // The cast drops the bit shifted out, so only the low byte of the polynomial is needed: 0x80
  // gives 0x1D.
  return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1D : 0x00));
}

// The 16 products of `base` with 0..15, by linearity: c·n for n in
// [2^i, 2^(i+1)) is c·2^i XOR the product of the lower bits, already filled.
void fillNibbleProducts(std::uint8_t base, std::uint8_t* out) {
  out[0] = 0;
  std::uint8_t power = base;
  for (unsigned top = 1; top < 16; top <<= 1) {
    // For example, out[5] is filled with top = 4 and low = 1, as base·4 XOR base·1.
    for (unsigned low = 0; low < top; ++low) out[top + low] = static_cast<std::uint8_t>(power ^ out[low]);
    power = times2(power);
  }
}

struct alignas(64) NibbleTables {
  std::uint8_t bytes[256][gf256NibbleTableSize];
};

NibbleTables buildNibbleTables() {
  NibbleTables tables{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto coefficient = static_cast<std::uint8_t>(c);
    fillNibbleProducts(coefficient, tables.bytes[c]);
    // Four doublings multiply by 16, so entry 16 + n holds the product for a high nibble n.
    fillNibbleProducts(times2(times2(times2(times2(coefficient)))), tables.bytes[c] + 16);
  }
  return tables;
}

}  // namespace

const std::uint8_t* gf256NibbleTable(std::uint8_t coefficient) {
  // Built once by the first caller on any thread; read-only afterwards.
  static const NibbleTables tables = buildNibbleTables();
  return tables.bytes[coefficient];
}

std::string_view name(GF256Kernel kernel) {
  switch (kernel) {
    case GF256Kernel::scalar: return "scalar";
    case GF256Kernel::ssse3: return "ssse3";
    case GF256Kernel::avx2: return "avx2";
    case GF256Kernel::avx512: return "avx512";
  }
  return "unknown";
}

std::vector<GF256Kernel> supportedGF256Kernels() {
  std::vector<GF256Kernel> kernels{GF256Kernel::scalar};
#if defined(__x86_64__) || defined(__i386__)
  // The order of these checks matters, because fastestGF256Kernel takes the last entry.
  if (__builtin_cpu_supports("ssse3")) kernels.push_back(GF256Kernel::ssse3);
  if (__builtin_cpu_supports("avx2")) kernels.push_back(GF256Kernel::avx2);
  if (__builtin_cpu_supports("avx512bw")) kernels.push_back(GF256Kernel::avx512);
#endif
  return kernels;
}

GF256Kernel fastestGF256Kernel() {
  static const GF256Kernel fastest = supportedGF256Kernels().back();
  return fastest;
}

void runGF256DotProducts(const GF256DotProducts& job) { runGF256DotProducts(fastestGF256Kernel(), job); }

// The kernel is not checked against the processor, so it must come from supportedGF256Kernels;
// running an unsupported one can raise an illegal instruction.
void runGF256DotProducts(GF256Kernel kernel, const GF256DotProducts& job) {
  switch (kernel) {
    case GF256Kernel::scalar: gf256DotProductsScalar(job); return;
    case GF256Kernel::ssse3: gf256DotProductsSsse3(job); return;
    case GF256Kernel::avx2: gf256DotProductsAvx2(job); return;
    case GF256Kernel::avx512: gf256DotProductsAvx512(job); return;
  }
}

void gf256DotProductsScalar(const GF256DotProducts& job) {
  const auto exp = gf256ExpTable();
  const auto log = gf256LogTable();
  const std::size_t sourceCount = job.sources.size();
  for (std::size_t r = 0; r < job.outputs.size(); ++r) {
    std::uint8_t* out = job.outputs[r];
    // memset must not be given a null pointer even for zero bytes, so an empty region skips it.
    if (job.length > 0) std::memset(out, 0, job.length);
    for (std::size_t s = 0; s < sourceCount; ++s) {
      const std::uint8_t coefficient = job.coefficients[r * sourceCount + s];
      // Zero has no logarithm: its table entry holds 0, which would make it act like 1. The test
      // on in[b] below is there for the same reason.
      if (coefficient == 0) continue;
      const std::size_t logCoefficient = log[coefficient];
      const std::uint8_t* in = job.sources[s];
      for (std::size_t b = 0; b < job.length; ++b) {
        if (in[b] != 0) out[b] ^= exp[logCoefficient + log[in[b]]];
      }
    }
  }
}

// Bytes before `from` are left as they are, so a kernel can finish its own output with this;
// nothing happens when `from` is at or past the length.
void gf256DotProductsTail(const GF256DotProducts& job, std::size_t firstOutput, std::size_t outputCount,
                          std::size_t from) {
  const std::size_t sourceCount = job.sources.size();
  for (std::size_t r = firstOutput; r < firstOutput + outputCount; ++r) {
    std::uint8_t* out = job.outputs[r];
    for (std::size_t b = from; b < job.length; ++b) out[b] = 0;
    for (std::size_t s = 0; s < sourceCount; ++s) {
      const std::uint8_t* table = gf256NibbleTable(job.coefficients[r * sourceCount + s]);
      const std::uint8_t* in = job.sources[s];
      // A byte is the XOR of its two nibble parts: 0xA7 looks up entry 7 and entry 16 + 10, giving
      // c·0x07 XOR c·0xA0. Zeros need no special case, as their entries are 0.
      for (std::size_t b = from; b < job.length; ++b) out[b] ^= table[in[b] & 0x0F] ^ table[16 + (in[b] >> 4)];
    }
  }
}

}  // namespace qel::transport::detail
