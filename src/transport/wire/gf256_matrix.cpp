#include "transport/wire/gf256_matrix.hpp"

#include <cstddef>
#include <utility>

#include "transport/wire/gf256.hpp"

namespace qel::transport {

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

    const std::uint8_t scale = gf256Inverse(work[c][c]);
    for (auto& entry : work[c]) entry = gf256Multiply(entry, scale);

    for (std::size_t t = 0; t < n; ++t) {
      const std::uint8_t factor = work[t][c];
      if (t == c || factor == 0) continue;
      for (std::size_t x = 0; x < 2 * n; ++x) work[t][x] ^= gf256Multiply(factor, work[c][x]);
    }
  }

  GF256Matrix inverse(n);
  for (std::size_t r = 0; r < n; ++r) inverse[r].assign(work[r].begin() + static_cast<std::ptrdiff_t>(n), work[r].end());
  return inverse;
}

}  // namespace qel::transport
