// Matrices over GF(2^8) and their inversion.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::transport {

// An array of rows, all of one length.
using GF256Matrix = std::vector<std::vector<std::uint8_t>>;

// Gauss-Jordan inversion. Nothing when the matrix is empty, not square (some
// row's length differs from the row count) or singular.
std::optional<GF256Matrix> invertGF256Matrix(const GF256Matrix& matrix);

}  // namespace qel::transport
