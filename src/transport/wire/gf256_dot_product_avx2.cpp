// The AVX2 kernel: 32-byte vectors, up to four outputs per pass (sixteen
// registers hold their accumulators, the nibbles and the tables). Compiled
// for AVX2 through function attributes only: it runs only where the processor
// reports AVX2, and nothing else in the build assumes it.
#include "transport/wire/gf256_dot_product.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define QEL_KERNEL_TARGET __attribute__((target("avx2")))

namespace qel::transport::detail {

namespace {

using Vector = __m256i;
constexpr std::size_t vectorBytes = 32;

QEL_KERNEL_TARGET inline Vector zero() { return _mm256_setzero_si256(); }
QEL_KERNEL_TARGET inline Vector load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QEL_KERNEL_TARGET inline void store(std::uint8_t* p, Vector v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
QEL_KERNEL_TARGET inline Vector xorOf(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
QEL_KERNEL_TARGET inline Vector nibbleMask() { return _mm256_set1_epi8(0x0F); }
QEL_KERNEL_TARGET inline Vector lowNibbles(Vector v, Vector mask) { return _mm256_and_si256(v, mask); }
QEL_KERNEL_TARGET inline Vector highNibbles(Vector v, Vector mask) {
  return _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
}
QEL_KERNEL_TARGET inline Vector loadTable(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
QEL_KERNEL_TARGET inline Vector lookup(Vector table, Vector indices) { return _mm256_shuffle_epi8(table, indices); }

}  // namespace

#include "transport/wire/gf256_dot_product_kernel.inc"

QEL_KERNEL_TARGET void gf256DotProductsAvx2(const GF256DotProducts& job) { runKernel<4>(job); }

}  // namespace qel::transport::detail

#else

namespace qel::transport::detail {

void gf256DotProductsAvx2(const GF256DotProducts& job) { gf256DotProductsScalar(job); }

}  // namespace qel::transport::detail

#endif
