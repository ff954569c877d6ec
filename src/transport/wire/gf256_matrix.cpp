#include "transport/wire/gf256_matrix.hpp"

#include <cstddef>
#include <utility>

#include "transport/wire/gf256.hpp"
#include "transport/wire/gf256_dot_product.hpp"

namespace qel::transport {

namespace {

// A product by the coefficient whose nibble tables are given: the row
// operations run n² times per inversion, so they avoid the logarithm path.
inline std::uint8_t multiply(const std::uint8_t* nibbleTable, std::uint8_t value) {
  return nibbleTable[value & 0x0F] ^ nibbleTable[16 + (value >> 4)];
}

}  // namespace

std::optional<GF256Matrix> invertGF256Matrix(const GF256Matrix& matrix) {
  const std::size_t n = matrix.size();
  if (n == 0) return std::nullopt;
  for (const auto& row : matrix) {
    if (row.size() != n) return std::nullopt;
  }

  // [A | I], reduced until the left half is I; the right half is then A^-1.
  GF256Matrix work(n, std::vector<std::uint8_t>(2 * n, 0));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) work[r][c] = matrix[r][c];
    work[r][n + r] = 1;
  }

  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    while (pivot < n && work[pivot][c] == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    if (pivot != c) std::swap(work[pivot], work[c]);

    // Left of column c the pivot row is already zero, so the row
    // operations start at c; the result is that of whole-row operations.
    std::uint8_t* pivotRow = work[c].data();
    const std::uint8_t* scale = detail::gf256NibbleTable(gf256Inverse(pivotRow[c]));
    for (std::size_t x = c; x < 2 * n; ++x) pivotRow[x] = multiply(scale, pivotRow[x]);

    for (std::size_t t = 0; t < n; ++t) {
      if (t == c || work[t][c] == 0) continue;
      const std::uint8_t* factor = detail::gf256NibbleTable(work[t][c]);
      std::uint8_t* row = work[t].data();
      for (std::size_t x = c; x < 2 * n; ++x) row[x] ^= multiply(factor, pivotRow[x]);
    }
  }

  GF256Matrix inverse(n);
  for (std::size_t r = 0; r < n; ++r)
    inverse[r].assign(work[r].begin() + static_cast<std::ptrdiff_t>(n), work[r].end());
  return inverse;
}

}  // namespace qel::transport
