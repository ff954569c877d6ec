/*
 * Checks erasure coding of a frame cut into k data chunks with p parity symbols.
 * buildRSCodingMatrix hands out shared, cached matrices, encodeRSParity uses one to compute the
 * parity, and decodeRSData and recoverMissingRSData restore lost data from k or more remaining
 * shares. Two slow references, vandermondeCodingMatrix and literalDecode, follow the mathematical
 * definition and are compared byte for byte. Frame builds random test input and expectRecovery
 * runs both decoders on it, with fixed seeds so that failures repeat.
 */
#include "transport/wire/reed_solomon.hpp"

#include <gtest/gtest.h>

#include "support/byte_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "transport/wire/gf256.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::spans;

// The coding matrix the long way: the Vandermonde matrix over the points
// 0 … k + p − 1, its top k × k block inverted, the bottom rows times that
// inverse. The coder derives the same bytes by Lagrange interpolation.
GF256Matrix vandermondeCodingMatrix(std::size_t k, std::size_t p) {
  const auto exp = gf256ExpTable();
  const auto log = gf256LogTable();
  GF256Matrix v(k + p, Bytes(k, 0));
  for (std::size_t r = 0; r < k + p; ++r) {
    v[r][0] = 1;
    // Row r holds the powers r^0 to r^(k − 1), computed as exp[log(r) * c] with the exponent taken
    // modulo 255, the period of the powers. Point 0 has no logarithm, so its higher powers are set
    // to 0 directly. Points are single bytes, so k + p must not exceed 256.
    for (std::size_t c = 1; c < k; ++c) v[r][c] = r == 0 ? 0 : exp[(log[r] * c) % 255];
  }
  // Multiplying by this inverse would turn the top k rows into the identity, so data chunks are
  // sent unchanged and only the bottom p rows need computing. Distinct points guarantee that the
  // inverse exists.
  const auto topInverse = invertGF256Matrix(GF256Matrix(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)));
  EXPECT_TRUE(topInverse.has_value());
  GF256Matrix c(p, Bytes(k, 0));
  // For k = 2 and p = 1 the points are 0, 1, 2. The top block {1,0},{1,1} is its own inverse, and
  // the row {1,2} times it gives {1 ^ 2, 2} = {3, 2}, the first known shape below.
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t m = 0; m < k; ++m) c[i][j] ^= gf256Multiply(v[k + i][m], (*topInverse)[m][j]);
    }
  }
  return c;
}

// Erasure decoding exactly as the format defines it: the k × k matrix of the
// first k present shares inverted whole.
std::optional<RSSymbols> literalDecode(const std::vector<RSShare>& shares, std::size_t s, std::size_t k,
                                       const GF256Matrix& c) {
  // Shares are taken in index order, so data comes before parity. The caller must supply at least
  // k present shares; with fewer, the next loop would read past the end of chosen.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < shares.size() && chosen.size() < k; ++i) {
    if (shares[i]) chosen.push_back(i);
  }
  GF256Matrix d(k, Bytes(k, 0));
  // A present data chunk contributes a unit row, since it is the data itself. A parity share
  // contributes the coding row that produced it.
  for (std::size_t row = 0; row < k; ++row) {
    if (chosen[row] < k)
      d[row][chosen[row]] = 1;
    else
      d[row] = c[chosen[row] - k];
  }
  const auto inverse = invertGF256Matrix(d);
  if (!inverse) return std::nullopt;
  RSSymbols data(k, Bytes(s, 0));
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t col = 0; col < k; ++col) {
      const auto& share = *shares[chosen[col]];
      // Bytes missing from a short share count as zero and add nothing, so stopping early equals
      // padding. Bytes beyond s are ignored.
      for (std::size_t b = 0; b < std::min(share.size(), s); ++b)
        data[r][b] ^= gf256Multiply((*inverse)[r][col], share[b]);
    }
  }
  return data;
}

Bytes padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(RSCodingMatrixTest, KnownShapes) {
  struct Case {
    std::size_t k;
    std::size_t p;
    GF256Matrix rows;
  };
  // Each entry is a Lagrange weight. In 3+2, the second row evaluates at point 4, and its first
  // weight is (4^1)(4^2) / ((0^1)(0^2)) = 5 * 6 / 2 = 0x1E / 2 = 0x0F. With one data chunk the
  // polynomial is constant, so each weight is 1.
  const std::vector<Case> cases = {
      {2, 1, {{0x03, 0x02}}},
      {3, 2, {{0x01, 0x01, 0x01}, {0x0F, 0x08, 0x06}}},
      {1, 3, {{0x01}, {0x01}, {0x01}}},
  };
  for (const auto& c : cases) {
    const auto matrix = buildRSCodingMatrix(c.k, c.p);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(matrix->rows(), c.rows) << c.k << "+" << c.p;
    EXPECT_EQ(matrix->dataCount(), c.k);
    EXPECT_EQ(matrix->parityCount(), c.p);
  }
}

TEST(RSCodingMatrixTest, EqualsTheVandermondeConstruction) {
  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  for (std::size_t k = 1; k <= 24; ++k) {
    for (std::size_t p = 0; p <= 24; ++p) shapes.emplace_back(k, p);
  }
  // These reach the limit of 256 shares, as in 255+1, 1+255 and 128+128, where all byte values are
  // used as points.
  shapes.insert(shapes.end(), {{100, 10}, {170, 85}, {255, 1}, {1, 255}, {128, 128}});
  for (const auto& [k, p] : shapes) {
    EXPECT_EQ(RSCodingMatrix(k, p).rows(), vandermondeCodingMatrix(k, p)) << k << "+" << p;
  }
}

TEST(RSCodingMatrixTest, NoMatrixOutsideTheCodeShapes) {
  // A shape needs at least one data chunk and at most 256 shares in total: 200+57 is one too many,
  // 200+56 just fits.
  EXPECT_EQ(buildRSCodingMatrix(0, 1), nullptr);
  EXPECT_EQ(buildRSCodingMatrix(200, 57), nullptr);
  EXPECT_EQ(buildRSCodingMatrix(257, 0), nullptr);
  EXPECT_NE(buildRSCodingMatrix(200, 56), nullptr);
}

TEST(RSCodingMatrixTest, CacheSharesAndEvicts) {
  const auto first = buildRSCodingMatrix(3, 1);
  EXPECT_EQ(buildRSCodingMatrix(3, 1), first);

  // More shapes than the cache keeps push the oldest out; a fresh build has
  // the same contents.
  for (std::size_t k = 10; k < 150; ++k) ASSERT_NE(buildRSCodingMatrix(k, 2), nullptr);
  const auto again = buildRSCodingMatrix(3, 1);
  // The test still holds first, so its memory cannot be reused and a different address proves a
  // new object. Eviction leaves a matrix intact for those who hold it.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->rows(), first->rows());
  // The coefficients form one flat run of k * p values, here 3 * 1.
  EXPECT_EQ(again->coefficients().size(), 3U);
}

TEST(RSCodingMatrixTest, ConcurrentBuildsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread appends only to its own inner vector and
  // no lock is needed here.
  std::vector<std::vector<std::shared_ptr<const RSCodingMatrix>>> built(8);
  for (std::size_t t = 0; t < built.size(); ++t) {
    threads.emplace_back([&built, t] {
      for (std::size_t round = 0; round < 40; ++round) {
        // Over 40 rounds each thread goes through k = 20 to 59. Threads five apart, such as 0 and
        // 5, request the same shapes at different rounds, so lookups and builds of one shape can
        // overlap.
        built[t].push_back(buildRSCodingMatrix(20 + (round + t) % 40, 1 + round % 5));
      }
    });
  }
  // The results may be read only after all threads have finished.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < built.size(); ++t) {
    for (std::size_t round = 0; round < 40; ++round) {
      const auto& matrix = built[t][round];
      ASSERT_NE(matrix, nullptr);
      EXPECT_EQ(matrix->rows(), RSCodingMatrix(matrix->dataCount(), matrix->parityCount()).rows());
    }
  }
}

TEST(InvertGF256MatrixTest, RejectsWhatHasNoInverse) {
  // In the last two cases elimination runs out of pivots: a zero column never offers one, and
  // equal rows cancel to a zero row.
  const std::vector<std::pair<const char*, GF256Matrix>> cases = {
      {"empty", {}},
      {"not square", {{1, 2}}},
      {"ragged", {{1, 2}, {3}}},
      {"zero column", {{1, 0}, {2, 0}}},
      {"equal rows", {{5, 7}, {5, 7}}},
  };
  for (const auto& [name, matrix] : cases) EXPECT_FALSE(invertGF256Matrix(matrix).has_value()) << name;
}

TEST(InvertGF256MatrixTest, InverseTimesMatrixIsTheIdentity) {
  std::mt19937 random(7);
  for (std::size_t n : {1U, 2U, 3U, 8U, 30U}) {
    for (int round = 0; round < 5; ++round) {
      GF256Matrix a(n, Bytes(n));
      for (auto& row : a) {
        for (auto& entry : row) entry = static_cast<std::uint8_t>(random());
      }
      const auto inverse = invertGF256Matrix(a);
      if (!inverse) continue;  // a random singular matrix
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
          std::uint8_t sum = 0;
          // An entry of the matrix product, with XOR as the field's addition.
          for (std::size_t m = 0; m < n; ++m) sum ^= gf256Multiply((*inverse)[r][m], a[m][c]);
          ASSERT_EQ(sum, r == c ? 1 : 0) << n;
        }
      }
    }
  }
}

TEST(EncodeRSParityTest, KnownParity) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::size_t symbolSize;
    std::size_t p;
    RSSymbols parity;
  };
  // In the first case 0x03 * 0x61 ^ 0x02 * 0x63 = 0x65, and the second byte is 0x03 * 0x62 = 0xA6
  // because the short chunk is padded with zero. An empty expected symbol means that only the size
  // is checked.
  const std::vector<Case> cases = {
      {"two chunks, short one padded", {{0x61, 0x62}, {0x63}}, 2, 1, {{0x65, 0xA6}}},
      {"first row of 3+2 is plain XOR", {{0x01, 0x10}, {0x02, 0x20}, {0x04, 0x40}}, 2, 2, {{0x07, 0x70}, {}}},
      {"one chunk: parity is the padded data", {{0x09, 0x08}}, 3, 2, {{0x09, 0x08, 0x00}, {0x09, 0x08, 0x00}}},
      {"a chunk longer than the symbol is cut", {{0x61, 0x62, 0xFF}, {0x63}}, 2, 1, {{0x65, 0xA6}}},
  };
  for (const auto& c : cases) {
    const auto matrix = buildRSCodingMatrix(c.chunks.size(), c.p);
    const auto parity = encodeRSParity(spans(c.chunks), c.symbolSize, c.chunks.size(), c.p, *matrix);
    ASSERT_EQ(parity.size(), c.p) << c.name;
    for (std::size_t i = 0; i < c.p; ++i) {
      EXPECT_EQ(parity[i].size(), c.symbolSize) << c.name;
      if (!c.parity[i].empty()) {
        EXPECT_EQ(parity[i], c.parity[i]) << c.name;
      }
    }
  }
}

TEST(EncodeRSParityTest, NothingForNoChunksOrAMismatchedShape) {
  const auto matrix = buildRSCodingMatrix(2, 1);
  const std::vector<Bytes> two = {{1}, {2}};
  const std::vector<Bytes> three = {{1}, {2}, {3}};
  EXPECT_TRUE(encodeRSParity({}, 4, 2, 1, *matrix).empty());
  // The chunks agree with k = 3 here, but the matrix was built for 2+1. In the next call the chunk
  // count differs from k too.
  EXPECT_TRUE(encodeRSParity(spans(three), 1, 3, 1, *matrix).empty());
  EXPECT_TRUE(encodeRSParity(spans(two), 1, 3, 1, *matrix).empty());
  EXPECT_EQ(encodeRSParity(spans(two), 1, 2, 1, *matrix).size(), 1U);
}

// A frame of k chunks of random lengths (the longest is the symbol size),
// with its parity.
struct Frame {
  std::size_t k;
  std::size_t p;
  std::size_t symbolSize;
  std::vector<Bytes> chunks;
  RSSymbols parity;
  std::shared_ptr<const RSCodingMatrix> matrix;

  // Chunk lengths run from 1 to maxLength. The symbol size is the longest of them, so it is final
  // only after the loop and the parity has to be computed last.
  Frame(std::mt19937& random, std::size_t k, std::size_t p, std::size_t maxLength) : k(k), p(p), symbolSize(0) {
    for (std::size_t j = 0; j < k; ++j) {
      Bytes chunk(1 + random() % maxLength);
      for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
      symbolSize = std::max(symbolSize, chunk.size());
      chunks.push_back(std::move(chunk));
    }
    matrix = buildRSCodingMatrix(k, p);
    parity = encodeRSParity(spans(chunks), symbolSize, k, p, *matrix);
  }

  std::vector<RSShare> sharesWithout(const std::vector<bool>& erased) const {
    // Shares start out absent, and erased ones stay that way. The others are views into chunks and
    // parity, so the frame must outlive them. Data chunks are passed at their true length, without
    // padding.
    std::vector<RSShare> shares(k + p);
    for (std::size_t i = 0; i < k + p; ++i) {
      if (!erased[i])
        shares[i] = i < k ? std::span<const std::uint8_t>(chunks[i]) : std::span<const std::uint8_t>(parity[i - k]);
    }
    return shares;
  }

  RSSymbols paddedData() const {
    RSSymbols data;
    for (const auto& chunk : chunks) data.push_back(padded(chunk, symbolSize));
    return data;
  }
};

// Decodes `frame` with `erased` shares missing and checks the result: the
// data when at most p are missing, nothing beyond that.
void expectRecovery(const Frame& frame, const std::vector<bool>& erased) {
  const auto shares = frame.sharesWithout(erased);
  const auto missing = static_cast<std::size_t>(std::count(erased.begin(), erased.end(), true));
  // Only the first k flags concern data; lost parity alone needs no reconstruction.
  const bool dataMissing = std::find(erased.begin(), erased.begin() + static_cast<std::ptrdiff_t>(frame.k), true) !=
                           erased.begin() + static_cast<std::ptrdiff_t>(frame.k);
  const auto decoded = decodeRSData(shares, frame.symbolSize, frame.k, frame.p, *frame.matrix);
  const auto recovered = recoverMissingRSData(shares, frame.symbolSize, frame.k, frame.p, *frame.matrix);
  // More than p missing out of k + p leaves fewer than k shares, too few to determine the data, so
  // both decoders must return nothing.
  if (missing > frame.p) {
    EXPECT_FALSE(decoded.has_value());
    EXPECT_FALSE(recovered.has_value());
    return;
  }
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(recovered.has_value());
  // With all data present the chunks come back at their original lengths. Once one has to be
  // rebuilt, the whole result is padded to the symbol size, because the shares do not carry the
  // true lengths.
  EXPECT_EQ(*decoded, dataMissing ? frame.paddedData() : frame.chunks);
  std::vector<RSRecoveredSymbol> expected;
  for (std::size_t j = 0; j < frame.k; ++j) {
    // The recovery variant reports only the erased data chunks, each with its index and in
    // ascending order. Lost parity is not listed.
    if (erased[j]) expected.push_back({j, padded(frame.chunks[j], frame.symbolSize)});
  }
  EXPECT_EQ(*recovered, expected);
}

TEST(DecodeRSDataTest, EveryErasurePatternOfSmallShapes) {
  std::mt19937 random(11);
  for (std::size_t k = 1; k <= 6; ++k) {
    for (std::size_t p = 1; p <= 4; ++p) {
      const Frame frame(random, k, p, 40);
      const std::size_t n = k + p;
      for (unsigned mask = 0; mask < (1U << n); ++mask) {
        // One erasure beyond p is enough to show the refusal; patterns with still more are
        // skipped.
        if (static_cast<std::size_t>(__builtin_popcount(mask)) > p + 1) continue;
        std::vector<bool> erased(n);
        for (std::size_t i = 0; i < n; ++i) erased[i] = ((mask >> i) & 1U) != 0;
        // The assertions sit in a shared helper, so the trace is what names the failing shape and
        // pattern.
        SCOPED_TRACE(testing::Message() << k << "+" << p << " erased mask " << mask);
        expectRecovery(frame, erased);
      }
    }
  }
}

TEST(DecodeRSDataTest, RandomErasuresOfLargerShapes) {
  std::mt19937 random(12);
  for (int round = 0; round < 40; ++round) {
    const std::size_t k = 1 + random() % 200;
    // The upper bound keeps k + p at 255 or less: k = 200 allows at most 55 parity symbols.
    const std::size_t p = 1 + random() % std::min<std::size_t>(60, 255 - k);
    const Frame frame(random, k, p, 300);
    std::vector<std::size_t> order(k + p);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Taking the first entries of a shuffled index list gives distinct shares, so exactly count of
    // them are erased.
    std::shuffle(order.begin(), order.end(), random);
    std::vector<bool> erased(k + p);
    const std::size_t count = random() % (p + 2);  // sometimes one too many
    for (std::size_t i = 0; i < count; ++i) erased[order[i]] = true;
    SCOPED_TRACE(testing::Message() << k << "+" << p << " with " << count << " erased");
    expectRecovery(frame, erased);
  }
}

TEST(DecodeRSDataTest, AllDataErasedAndAllParityPresent) {
  std::mt19937 random(13);
  const Frame frame(random, 5, 5, 64);
  std::vector<bool> erased(10, false);
  for (std::size_t j = 0; j < 5; ++j) erased[j] = true;
  expectRecovery(frame, erased);
}

TEST(DecodeRSDataTest, SameBytesAsInvertingTheWholeShareMatrix) {
  // Shares that are no codeword (corrupted parity) still decode to the one
  // solution of the system: the same bytes the full inversion gives.
  std::mt19937 random(14);
  for (int round = 0; round < 30; ++round) {
    const std::size_t k = 1 + random() % 12;
    const std::size_t p = 1 + random() % 6;
    Frame frame(random, k, p, 50);
    // The parity no longer belongs to the data, so the result cannot be checked against the
    // original chunks, only against the reference decoder.
    for (auto& symbol : frame.parity) {
      for (auto& byte : symbol) byte = static_cast<std::uint8_t>(random());
    }
    std::vector<bool> erased(k + p);
    for (std::size_t i = 0; i < k + p; ++i) erased[i] = random() % 3 == 0;
    const auto shares = frame.sharesWithout(erased);
    const std::size_t present = static_cast<std::size_t>(std::count(erased.begin(), erased.end(), false));
    // Skipped are cases with fewer than k shares, which literalDecode cannot handle, and cases
    // with all data present, where decodeRSData returns the chunks unpadded while literalDecode
    // pads them.
    if (present < k || std::find(erased.begin(), erased.begin() + static_cast<std::ptrdiff_t>(k), true) ==
                           erased.begin() + static_cast<std::ptrdiff_t>(k)) {
      continue;
    }
    EXPECT_EQ(decodeRSData(shares, frame.symbolSize, k, p, *frame.matrix),
              literalDecode(shares, frame.symbolSize, k, frame.matrix->rows()));
  }
}

TEST(DecodeRSDataTest, WrongShareCountOrTooFewShares) {
  std::mt19937 random(15);
  const Frame frame(random, 4, 2, 16);
  std::vector<bool> none(6, false);
  auto shares = frame.sharesWithout(none);
  // Five shares are still more than the four needed, so the refusal is due to the list not having
  // k + p entries.
  shares.pop_back();
  EXPECT_FALSE(decodeRSData(shares, frame.symbolSize, 4, 2, *frame.matrix).has_value());

  std::vector<bool> three(6, false);
  three[0] = three[4] = three[5] = true;  // k − 1 = 3 shares present
  EXPECT_FALSE(decodeRSData(frame.sharesWithout(three), frame.symbolSize, 4, 2, *frame.matrix).has_value());
}

TEST(DecodeRSDataTest, AllDataPresentComesBackUnpaddedAndUncut) {
  const auto matrix = buildRSCodingMatrix(2, 1);
  const Bytes shortChunk = {1};
  const Bytes longChunk = {2, 3, 4, 5};
  const std::vector<RSShare> shares = {std::span<const std::uint8_t>(shortChunk),
                                       std::span<const std::uint8_t>(longChunk), std::nullopt};
  // The symbol size is 2, yet the one-byte chunk is not padded and the four-byte chunk is not cut.
  const auto decoded = decodeRSData(shares, 2, 2, 1, *matrix);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (RSSymbols{shortChunk, longChunk}));
  const auto recovered = recoverMissingRSData(shares, 2, 2, 1, *matrix);
  // An empty list means that nothing was missing, which is different from no value, the answer
  // when recovery is impossible.
  ASSERT_TRUE(recovered.has_value());
  EXPECT_TRUE(recovered->empty());
}

}  // namespace
}  // namespace qel::transport
