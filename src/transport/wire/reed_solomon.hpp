// Reed-Solomon erasure coding over GF(2^8) for the video FEC: the k chunk
// payloads of a frame are the data symbols, the sender adds p parity symbols,
// and any k of the k + p symbols rebuild the data. Every byte position is an
// independent codeword. The code never locates errors; it only rebuilds
// symbols known to be missing.
//
// Both ends take the coding matrix from buildRSCodingMatrix for the same
// (k, p); callers keep 1 <= k, k + p <= 255 and a positive symbol size.
//
// Threads: pure functions over their arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire/rs_coding_matrix.hpp"

namespace qel::transport {

using RSSymbols = std::vector<std::vector<std::uint8_t>>;

// One share of a frame for decoding: index j < k is data symbol j (chunk j),
// index k + i parity symbol i; absent when it did not arrive.
using RSShare = std::optional<std::span<const std::uint8_t>>;

// The p parity symbols, `symbolSize` bytes each, of the k chunks. A chunk
// counts as its first `symbolSize` bytes, zero-padded when shorter. Empty when
// there are no chunks, or when the chunk count or the matrix's shape does not
// match (k, p).
RSSymbols encodeRSParity(std::span<const std::span<const std::uint8_t>> chunks, std::size_t symbolSize,
                         std::size_t dataCount, std::size_t parityCount, const RSCodingMatrix& codingMatrix);

// The k data symbols from k + p shares, or nothing when the share count is
// not k + p, fewer than k shares are present or the present ones cannot be
// solved. With every data share present they come back as they are (neither
// padded nor cut); otherwise each is exactly `symbolSize` bytes, a share's
// bytes beyond it ignored and its missing bytes counting as zero.
std::optional<RSSymbols> decodeRSData(std::span<const RSShare> shares, std::size_t symbolSize, std::size_t dataCount,
                                      std::size_t parityCount, const RSCodingMatrix& codingMatrix);

struct RSRecoveredSymbol {
  std::size_t index = 0;             // the data index, below k
  std::vector<std::uint8_t> symbol;  // symbolSize bytes

  bool operator==(const RSRecoveredSymbol&) const = default;
};

// Only the absent data symbols, in increasing index order (none when no data
// share is absent), with the same rules and results as decodeRSData. The
// receiver needs nothing else, so it does not copy the chunks it already
// holds.
std::optional<std::vector<RSRecoveredSymbol>> recoverMissingRSData(std::span<const RSShare> shares,
                                                                   std::size_t symbolSize, std::size_t dataCount,
                                                                   std::size_t parityCount,
                                                                   const RSCodingMatrix& codingMatrix);

}  // namespace qel::transport
