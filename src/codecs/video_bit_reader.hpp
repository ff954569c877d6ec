// A bit reader over a byte array, most significant bit first, that refuses
// every read past the end: the AV1 sequence-header parser and the SPS format
// reader use it, and a field cut short is an error, never zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qel::codecs {

class VideoBitReader {
 public:
  enum class Failure : std::uint8_t { truncated };

  explicit VideoBitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit VideoBitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The next n bits (0 to 31) as an unsigned number. truncated, with the
  // offset unchanged, for n above 31 or fewer than n bits left; 0 for n = 0.
  std::expected<std::uint32_t, Failure> readBits(int n);
  // One bit.
  std::expected<bool, Failure> readFlag();
  // An unsigned Exp-Golomb code of at most 24 leading zeros; truncated (the
  // offset unchanged) for a 25th zero or a code cut short.
  std::expected<std::uint32_t, Failure> readUE();
  // Advances n bits; truncated, without moving, when fewer are left.
  std::expected<void, Failure> skipBits(std::size_t n);

  std::size_t bitOffset() const { return bitOffset_; }
  std::size_t bitCount() const { return bytes_.size() * 8; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool bitAt(std::size_t index) const { return (bytes_[index / 8] >> (7 - index % 8)) & 1; }

  std::vector<std::uint8_t> bytes_;
  std::size_t bitOffset_ = 0;
};

std::string_view description(VideoBitReader::Failure failure);

}  // namespace qel::codecs

// Reads one field in a function that returns std::expected (or
// std::optional, with QEL_READ_OR_NULLOPT): on failure the function returns
// the reader's error (or no value).
#define QEL_BITS_CONCAT_INNER(a, b) a##b
#define QEL_BITS_CONCAT(a, b) QEL_BITS_CONCAT_INNER(a, b)
#define QEL_READ_OR_RETURN(lhs, expr)                                                                            \
  auto QEL_BITS_CONCAT(qelRead_, __LINE__) = (expr);                                                             \
  if (!QEL_BITS_CONCAT(qelRead_, __LINE__)) return std::unexpected(QEL_BITS_CONCAT(qelRead_, __LINE__).error()); \
  lhs = *QEL_BITS_CONCAT(qelRead_, __LINE__)
#define QEL_SKIP_OR_RETURN(expr)                                                               \
  if (auto QEL_BITS_CONCAT(qelSkip_, __LINE__) = (expr); !QEL_BITS_CONCAT(qelSkip_, __LINE__)) \
  return std::unexpected(QEL_BITS_CONCAT(qelSkip_, __LINE__).error())
#define QEL_READ_OR_NULLOPT(lhs, expr)                           \
  auto QEL_BITS_CONCAT(qelRead_, __LINE__) = (expr);             \
  if (!QEL_BITS_CONCAT(qelRead_, __LINE__)) return std::nullopt; \
  lhs = *QEL_BITS_CONCAT(qelRead_, __LINE__)
#define QEL_SKIP_OR_NULLOPT(expr) \
  if (!(expr)) return std::nullopt
