// The SSSE3 kernel: 16-byte vectors, up to four outputs per pass (sixteen
// registers hold their accumulators, the nibbles and the tables). Compiled
// for SSSE3 through function attributes only: it runs only where the
// processor reports SSSE3, and nothing else in the build assumes it.
#include "transport/wire/gf256_dot_product.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define QEL_KERNEL_TARGET __attribute__((target("ssse3")))

namespace qel::transport::detail {

namespace {

using Vector = __m128i;
constexpr std::size_t vectorBytes = 16;

QEL_KERNEL_TARGET inline Vector zero() { return _mm_setzero_si128(); }
QEL_KERNEL_TARGET inline Vector load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QEL_KERNEL_TARGET inline void store(std::uint8_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
QEL_KERNEL_TARGET inline Vector xorOf(Vector a, Vector b) { return _mm_xor_si128(a, b); }
QEL_KERNEL_TARGET inline Vector nibbleMask() { return _mm_set1_epi8(0x0F); }
QEL_KERNEL_TARGET inline Vector lowNibbles(Vector v, Vector mask) { return _mm_and_si128(v, mask); }
QEL_KERNEL_TARGET inline Vector highNibbles(Vector v, Vector mask) { return _mm_and_si128(_mm_srli_epi64(v, 4), mask); }
QEL_KERNEL_TARGET inline Vector loadTable(const std::uint8_t* p) { return load(p); }
QEL_KERNEL_TARGET inline Vector lookup(Vector table, Vector indices) { return _mm_shuffle_epi8(table, indices); }

}  // namespace

#include "transport/wire/gf256_dot_product_kernel.inc"

QEL_KERNEL_TARGET void gf256DotProductsSsse3(const GF256DotProducts& job) { runKernel<4>(job); }

}  // namespace qel::transport::detail

#else

namespace qel::transport::detail {

void gf256DotProductsSsse3(const GF256DotProducts& job) { gf256DotProductsScalar(job); }

}  // namespace qel::transport::detail

#endif
