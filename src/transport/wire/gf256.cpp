/*
 * Turns field multiplication into addition of logarithms, and inversion into subtraction from 255,
 * using tables shared by all callers.
 */
#include "transport/wire/gf256.hpp"

#include <array>
#include <cstddef>

namespace qel::transport {

namespace {

constexpr unsigned primitivePolynomial = 0x11D;

struct GF256Tables {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
};

GF256Tables buildTables() {
  GF256Tables tables;
  unsigned x = 1;
  for (unsigned e = 0; e < 255; ++e) {
    tables.exp[e] = static_cast<std::uint8_t>(x);
    tables.log[x] = static_cast<std::uint8_t>(e);
    x <<= 1;
    // Brings the value back to 8 bits: 0x80 doubled is 0x100, which becomes 0x1D.
    if (x & 0x100) x ^= primitivePolynomial;
  }
  // Ascending order matters: the last step copies exp[255], which the first step filled from
  // exp[0].
  for (std::size_t i = 0; i < 256; ++i) tables.exp[255 + i] = tables.exp[i];
  tables.exp[511] = tables.exp[256];
  return tables;
}

// A function-local static is the one-time initialiser: the first caller on
// any thread builds the tables, every other waits for it.
const GF256Tables& tables() {
  static const GF256Tables built = buildTables();
  return built;
}

}  // namespace

std::span<const std::uint8_t, 512> gf256ExpTable() { return tables().exp; }

std::span<const std::uint8_t, 256> gf256LogTable() { return tables().log; }

std::uint8_t gf256Multiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const GF256Tables& t = tables();
  // Logarithms reach 254, so the largest index is 508.
  return t.exp[static_cast<std::size_t>(t.log[a]) + t.log[b]];
}

std::uint8_t gf256Inverse(std::uint8_t a) {
  if (a == 0) return 0;
  const GF256Tables& t = tables();
  // For a = 1 the index is 255, where the repeated period holds 1 again.
  return t.exp[255 - static_cast<std::size_t>(t.log[a])];
}

}  // namespace qel::transport
