#include "transport/wire/rs_coding_matrix.hpp"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "transport/wire/gf256.hpp"

namespace qel::transport {

namespace {

// Lagrange weights of the points 0 … k − 1 at x = k + i (see the header).
GF256Matrix lagrangeRows(std::size_t dataCount, std::size_t parityCount) {
  // 1 / Π_{l≠j} (j ⊕ l) for every data point j.
  std::vector<std::uint8_t> inverseDenominators(dataCount);
  for (std::size_t j = 0; j < dataCount; ++j) {
    std::uint8_t denominator = 1;
    for (std::size_t l = 0; l < dataCount; ++l) {
      if (l != j) denominator = gf256Multiply(denominator, static_cast<std::uint8_t>(j ^ l));
    }
    inverseDenominators[j] = gf256Inverse(denominator);
  }

  GF256Matrix rows(parityCount, std::vector<std::uint8_t>(dataCount));
  for (std::size_t i = 0; i < parityCount; ++i) {
    const auto x = static_cast<std::uint8_t>(dataCount + i);
    // x lies outside 0 … k − 1, so no factor of the numerator is zero.
    std::uint8_t numerator = 1;
    for (std::size_t l = 0; l < dataCount; ++l) numerator = gf256Multiply(numerator, static_cast<std::uint8_t>(x ^ l));
    for (std::size_t j = 0; j < dataCount; ++j) {
      const std::uint8_t weight = gf256Multiply(numerator, gf256Inverse(static_cast<std::uint8_t>(x ^ j)));
      rows[i][j] = gf256Multiply(weight, inverseDenominators[j]);
    }
  }
  return rows;
}

// The least recently used shape goes first once the cache is full. Shapes
// follow the frame sizes of a stream, so a few dozen are in use at a time;
// a matrix holds at most 128 × 128 coefficients (twice), so the cache never
// holds more than about 4 MiB.
class CodingMatrixCache {
 public:
  static constexpr std::size_t maxEntries = 128;

  std::shared_ptr<const RSCodingMatrix> find(std::size_t dataCount, std::size_t parityCount) {
    const std::scoped_lock lock(mutex_);
    const auto found = index_.find(key(dataCount, parityCount));
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->matrix;
  }

  // The cached matrix of the shape: `made`, or one another thread stored
  // first.
  std::shared_ptr<const RSCodingMatrix> store(std::shared_ptr<const RSCodingMatrix> made) {
    const std::uint32_t shape = key(made->dataCount(), made->parityCount());
    const std::scoped_lock lock(mutex_);
    if (const auto found = index_.find(shape); found != index_.end()) return found->second->matrix;
    entries_.push_front(Entry{shape, made});
    index_.emplace(shape, entries_.begin());
    while (entries_.size() > maxEntries) {
      index_.erase(entries_.back().shape);
      entries_.pop_back();
    }
    return made;
  }

 private:
  struct Entry {
    std::uint32_t shape;
    std::shared_ptr<const RSCodingMatrix> matrix;
  };

  static std::uint32_t key(std::size_t dataCount, std::size_t parityCount) {
    return static_cast<std::uint32_t>(dataCount << 16 | parityCount);
  }

  // All fields below are guarded by mutex_.
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::uint32_t, std::list<Entry>::iterator> index_;
};

CodingMatrixCache& cache() {
  static CodingMatrixCache instance;
  return instance;
}

}  // namespace

RSCodingMatrix::RSCodingMatrix(std::size_t dataCount, std::size_t parityCount)
    : dataCount_(dataCount), rows_(lagrangeRows(dataCount, parityCount)) {
  coefficients_.reserve(dataCount * parityCount);
  for (const auto& row : rows_) coefficients_.insert(coefficients_.end(), row.begin(), row.end());
}

std::shared_ptr<const RSCodingMatrix> buildRSCodingMatrix(std::size_t dataCount, std::size_t parityCount) {
  if (dataCount == 0 || dataCount > 256 || parityCount > 256 - dataCount) return nullptr;
  if (auto cached = cache().find(dataCount, parityCount)) return cached;
  // Built outside the cache's lock: other shapes need not wait for this one.
  return cache().store(std::make_shared<const RSCodingMatrix>(dataCount, parityCount));
}

}  // namespace qel::transport
