// Arithmetic in GF(2^8) over the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11D) with generator 2: the field of the video Reed-Solomon code. Both ends
// of a stream must use this exact field, or parity rebuilds garbage.
//
// The exponent and logarithm tables are built once per process on first use
// and only read afterwards.
//
// Threads: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qel::transport {

// Entry i is 2^(i mod 255); twice the period long, so the sum of two
// logarithms indexes it without a reduction.
std::span<const std::uint8_t, 512> gf256ExpTable();

// Entry x (x != 0) is the e in 0..254 with 2^e = x; entry 0 means nothing and
// holds 0.
std::span<const std::uint8_t, 256> gf256LogTable();

// The field product; 0 when either factor is 0.
std::uint8_t gf256Multiply(std::uint8_t a, std::uint8_t b);

// The multiplicative inverse of a non-zero element. 0 has none; it gives 0
// rather than reading a meaningless table entry.
std::uint8_t gf256Inverse(std::uint8_t a);

}  // namespace qel::transport
