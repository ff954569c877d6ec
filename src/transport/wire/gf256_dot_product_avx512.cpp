// The AVX-512 kernel (AVX-512BW's byte shuffles): 64-byte vectors, up to
// eight outputs per pass (thirty-two registers). Where a processor has it,
// it does the same lookups as the AVX2 kernel on twice the bytes per
// instruction. Compiled through function attributes only: it runs only where
// the processor reports AVX-512BW, and nothing else in the build assumes it.
#include "transport/wire/gf256_dot_product.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// g++ 12 at -O1 warns inside its own AVX-512 intrinsic headers (the
// undefined-vector idiom of _mm512_setzero and friends); nothing of ours is
// uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QEL_KERNEL_TARGET __attribute__((target("avx512f,avx512bw")))

namespace qel::transport::detail {

namespace {

using Vector = __m512i;
constexpr std::size_t vectorBytes = 64;

QEL_KERNEL_TARGET inline Vector zero() { return _mm512_setzero_si512(); }
QEL_KERNEL_TARGET inline Vector load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
QEL_KERNEL_TARGET inline void store(std::uint8_t* p, Vector v) { _mm512_storeu_si512(p, v); }
QEL_KERNEL_TARGET inline Vector xorOf(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
QEL_KERNEL_TARGET inline Vector nibbleMask() { return _mm512_set1_epi8(0x0F); }
QEL_KERNEL_TARGET inline Vector lowNibbles(Vector v, Vector mask) { return _mm512_and_si512(v, mask); }
QEL_KERNEL_TARGET inline Vector highNibbles(Vector v, Vector mask) {
  return _mm512_and_si512(_mm512_srli_epi64(v, 4), mask);
}
QEL_KERNEL_TARGET inline Vector loadTable(const std::uint8_t* p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
QEL_KERNEL_TARGET inline Vector lookup(Vector table, Vector indices) { return _mm512_shuffle_epi8(table, indices); }

}  // namespace

#include "transport/wire/gf256_dot_product_kernel.inc"

QEL_KERNEL_TARGET void gf256DotProductsAvx512(const GF256DotProducts& job) { runKernel<8>(job); }

}  // namespace qel::transport::detail

#else

namespace qel::transport::detail {

void gf256DotProductsAvx512(const GF256DotProducts& job) { gf256DotProductsScalar(job); }

}  // namespace qel::transport::detail

#endif
