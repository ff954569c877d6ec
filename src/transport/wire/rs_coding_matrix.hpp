// The systematic Reed-Solomon coding matrix of a (data count k, parity count p)
// shape: p rows of k coefficients. Row i maps the k data symbols to parity
// symbol i; with the identity on top it generates a code in which any k of the
// k + p symbols determine the data.
//
// The matrix is the Vandermonde construction over the evaluation points
// 0 … k + p − 1 made systematic by the inverse of its top k × k block. Since
// that product maps the values of a polynomial of degree below k at 0 … k − 1
// to its value at k + i, it is computed directly as the Lagrange weights
// C[i][j] = Π_{l≠j} (x ⊕ l) / (j ⊕ l) at x = k + i, which gives the same bytes
// in O(k² + pk) instead of O(k³). Both ends derive it; it never travels.
//
// buildRSCodingMatrix keeps recently used shapes in a bounded process-wide
// cache, because a sender encodes and a receiver decodes the same few shapes
// frame after frame.
//
// Threads: RSCodingMatrix is immutable; buildRSCodingMatrix is safe from any
// thread (the cache has its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/wire/gf256_matrix.hpp"

namespace qel::transport {

class RSCodingMatrix {
 public:
  // Precondition: 1 <= dataCount and dataCount + parityCount <= 256.
  RSCodingMatrix(std::size_t dataCount, std::size_t parityCount);

  std::size_t dataCount() const { return dataCount_; }
  std::size_t parityCount() const { return rows_.size(); }
  // p rows of k coefficients.
  const GF256Matrix& rows() const { return rows_; }
  // The same coefficients row after row, as the kernels read them.
  std::span<const std::uint8_t> coefficients() const { return coefficients_; }

 private:
  std::size_t dataCount_;
  GF256Matrix rows_;
  std::vector<std::uint8_t> coefficients_;
};

// The coding matrix for k data and p parity symbols, shared from the cache.
// Null outside the shapes a code exists for (k = 0 or k + p > 256), which
// callers rule out beforehand.
std::shared_ptr<const RSCodingMatrix> buildRSCodingMatrix(std::size_t dataCount, std::size_t parityCount);

}  // namespace qel::transport
