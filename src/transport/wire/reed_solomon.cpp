#include "transport/wire/reed_solomon.hpp"

#include <algorithm>

#include "transport/wire/gf256.hpp"
#include "transport/wire/gf256_dot_product.hpp"

namespace qel::transport {

namespace {

// Byte runs of any length seen as symbols of exactly `symbolSize` bytes: runs
// at least that long are read in place (their tail is never read), shorter
// ones are copied with zero padding.
class SymbolSources {
 public:
  SymbolSources(std::size_t symbolSize, std::size_t count) : symbolSize_(symbolSize) { pointers_.reserve(count); }

  void add(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= symbolSize_) {
      pointers_.push_back(bytes.data());
      return;
    }
    // Moving the outer vector keeps each copy's buffer where it is.
    auto& copy = padded_.emplace_back(symbolSize_, std::uint8_t{0});
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    pointers_.push_back(copy.data());
  }

  std::span<const std::uint8_t* const> pointers() const { return pointers_; }

 private:
  std::size_t symbolSize_;
  std::vector<const std::uint8_t*> pointers_;
  std::vector<std::vector<std::uint8_t>> padded_;
};

// `count` symbols of `symbolSize` bytes and the pointers the kernels write
// through.
struct SymbolOutputs {
  SymbolOutputs(std::size_t count, std::size_t symbolSize) : symbols(count, std::vector<std::uint8_t>(symbolSize)) {
    pointers.reserve(count);
    for (auto& symbol : symbols) pointers.push_back(symbol.data());
  }

  RSSymbols symbols;
  std::vector<std::uint8_t*> pointers;
};

bool matches(const RSCodingMatrix& codingMatrix, std::size_t dataCount, std::size_t parityCount) {
  return codingMatrix.dataCount() == dataCount && codingMatrix.parityCount() == parityCount;
}

}  // namespace

RSSymbols encodeRSParity(std::span<const std::span<const std::uint8_t>> chunks, std::size_t symbolSize,
                         std::size_t dataCount, std::size_t parityCount, const RSCodingMatrix& codingMatrix) {
  if (chunks.empty() || chunks.size() != dataCount || !matches(codingMatrix, dataCount, parityCount)) return {};

  SymbolSources sources(symbolSize, dataCount);
  for (const auto chunk : chunks) sources.add(chunk);
  SymbolOutputs parity(parityCount, symbolSize);
  detail::runGF256DotProducts({.coefficients = codingMatrix.coefficients(),
                               .sources = sources.pointers(),
                               .outputs = parity.pointers,
                               .length = symbolSize});
  return std::move(parity.symbols);
}

std::optional<std::vector<RSRecoveredSymbol>> recoverMissingRSData(std::span<const RSShare> shares,
                                                                   std::size_t symbolSize, std::size_t dataCount,
                                                                   std::size_t parityCount,
                                                                   const RSCodingMatrix& codingMatrix) {
  if (shares.size() != dataCount + parityCount || !matches(codingMatrix, dataCount, parityCount)) return std::nullopt;
  const auto presentCount = static_cast<std::size_t>(
      std::count_if(shares.begin(), shares.end(), [](const RSShare& s) { return s.has_value(); }));
  if (presentCount < dataCount) return std::nullopt;

  std::vector<std::size_t> presentData;
  std::vector<std::size_t> missingData;
  for (std::size_t j = 0; j < dataCount; ++j) (shares[j] ? presentData : missingData).push_back(j);
  if (missingData.empty()) return std::vector<RSRecoveredSymbol>{};

  // The data symbols present and the first m parity symbols present are the
  // k shares to solve from. Present data symbols stand for themselves, so of
  // the k × k system only the m × m block A = C[chosen parity][missing data]
  // needs inverting: missing = A⁻¹ · (parity ⊕ C[chosen parity][present] · present).
  // The rows this yields are those of the full inverse, and the full system
  // is singular exactly when A is.
  const std::size_t missingCount = missingData.size();
  std::vector<std::size_t> chosenParity;
  for (std::size_t i = 0; i < parityCount && chosenParity.size() < missingCount; ++i) {
    if (shares[dataCount + i]) chosenParity.push_back(i);
  }

  const GF256Matrix& c = codingMatrix.rows();
  GF256Matrix block(missingCount, std::vector<std::uint8_t>(missingCount));
  for (std::size_t q = 0; q < missingCount; ++q) {
    for (std::size_t a = 0; a < missingCount; ++a) block[q][a] = c[chosenParity[q]][missingData[a]];
  }
  const auto inverse = invertGF256Matrix(block);
  if (!inverse) return std::nullopt;

  // Row a solves missing symbol a from the present data, then the chosen
  // parity, in that source order. Its present-data part, A⁻¹ times the
  // chosen parity rows of C at the present columns, is itself a batch of
  // dot products.
  std::vector<std::uint8_t> inverseFlat;
  inverseFlat.reserve(missingCount * missingCount);
  for (const auto& row : *inverse) inverseFlat.insert(inverseFlat.end(), row.begin(), row.end());
  const std::size_t presentDataCount = presentData.size();
  std::vector<std::vector<std::uint8_t>> parityAtPresent(missingCount, std::vector<std::uint8_t>(presentDataCount));
  std::vector<const std::uint8_t*> parityAtPresentRows;
  for (std::size_t q = 0; q < missingCount; ++q) {
    for (std::size_t t = 0; t < presentDataCount; ++t) parityAtPresent[q][t] = c[chosenParity[q]][presentData[t]];
    parityAtPresentRows.push_back(parityAtPresent[q].data());
  }
  std::vector<std::uint8_t> coefficients(missingCount * dataCount, 0);
  std::vector<std::uint8_t*> presentParts;
  for (std::size_t a = 0; a < missingCount; ++a) {
    std::uint8_t* row = coefficients.data() + a * dataCount;
    presentParts.push_back(row);
    std::copy_n(inverseFlat.data() + a * missingCount, missingCount, row + presentDataCount);
  }
  detail::runGF256DotProducts({.coefficients = inverseFlat,
                               .sources = parityAtPresentRows,
                               .outputs = presentParts,
                               .length = presentDataCount});

  SymbolSources sources(symbolSize, dataCount);
  for (const std::size_t j : presentData) sources.add(*shares[j]);
  for (const std::size_t i : chosenParity) sources.add(*shares[dataCount + i]);
  SymbolOutputs rebuilt(missingCount, symbolSize);
  detail::runGF256DotProducts(
      {.coefficients = coefficients, .sources = sources.pointers(), .outputs = rebuilt.pointers, .length = symbolSize});

  std::vector<RSRecoveredSymbol> recovered;
  recovered.reserve(missingCount);
  for (std::size_t a = 0; a < missingCount; ++a) {
    recovered.push_back({.index = missingData[a], .symbol = std::move(rebuilt.symbols[a])});
  }
  return recovered;
}

std::optional<RSSymbols> decodeRSData(std::span<const RSShare> shares, std::size_t symbolSize, std::size_t dataCount,
                                      std::size_t parityCount, const RSCodingMatrix& codingMatrix) {
  auto recovered = recoverMissingRSData(shares, symbolSize, dataCount, parityCount, codingMatrix);
  if (!recovered) return std::nullopt;

  RSSymbols data(dataCount);
  if (recovered->empty()) {
    for (std::size_t j = 0; j < dataCount; ++j) data[j].assign(shares[j]->begin(), shares[j]->end());
    return data;
  }
  // Once parity is involved every symbol comes back at the symbol size.
  for (std::size_t j = 0; j < dataCount; ++j) {
    if (!shares[j]) continue;
    const auto share = shares[j]->first(std::min(shares[j]->size(), symbolSize));
    data[j].assign(share.begin(), share.end());
    data[j].resize(symbolSize, 0);
  }
  for (auto& symbol : *recovered) data[symbol.index] = std::move(symbol.symbol);
  return data;
}

}  // namespace qel::transport
