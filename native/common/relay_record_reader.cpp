/*
 * Splits the bytes of a relay stream into records. feed() settles the form on the first byte, then
 * either gathers everything as one record or cuts complete length-prefixed records into ready_,
 * which next() drains in order. finish() comes last and yields the one-shot record or reports a
 * record cut short. The first error is kept in error_ and returned again by later feed() and
 * finish() calls, while next() goes on working.
 */
#include "common/relay_record_reader.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace qel::native {
namespace {

std::uint32_t readU32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

std::expected<void, NativeError> RelayRecordReader::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return std::unexpected(*error_);
  // An empty chunk must return here, since detection reads the first byte. Bytes fed after
  // finish() are dropped without an error.
  if (finished_ || bytes.empty()) return {};
  // Detection does not consume the byte; the sentinel step below does. The single chunk FE 00 00
  // 00 02 AA BB therefore selects persistent and also completes the record AA BB.
  if (form_ == Form::detect) form_ = bytes.front() == kSentinel ? Form::persistent : Form::oneShot;
  if (form_ == Form::persistent && !sentinelSeen_) {
    if (bytes.front() != kSentinel) {
      error_ = NativeError::make("persistent relay stream missing sentinel");
      return std::unexpected(*error_);
    }
    sentinelSeen_ = true;
    bytes = bytes.subspan(1);
  }
  // The new bytes are compared with the room left, not added to the size, so nothing can wrap:
  // with a bound of 10 and 7 bytes held, 3 more fit and 4 are refused.
  if (form_ == Form::oneShot) {
    // Check before copying: a stream past the bound is refused without
    // holding more than the bound.
    if (bytes.size() > bound_ - std::min(bound_, buffer_.size())) {
      error_ = NativeError::make("one-shot relay frame exceeded " + std::to_string(bound_) + " bytes");
      return std::unexpected(*error_);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  compact();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return extractPrefixed();
}

std::expected<void, NativeError> RelayRecordReader::extractPrefixed() {
  while (buffer_.size() - consumed_ >= 4) {
    const std::uint32_t length = readU32(buffer_.data() + consumed_);
    if (length == 0 || length > bound_) {
      error_ = NativeError::make("invalid persistent relay frame length " + std::to_string(length));
      return std::unexpected(*error_);
    }
    // The incomplete record stays in the buffer with its prefix, which is read again on the next
    // feed().
    if (buffer_.size() - consumed_ - 4 < length) break;
    const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + 4);
    ready_.emplace_back(start, start + length);
    consumed_ += 4 + std::size_t{length};
  }
  return {};
}

// Drops the bytes of records already taken once they are the larger part of
// the buffer, so a long stream costs linear time and bounded memory.
void RelayRecordReader::compact() {
  if (consumed_ == 0) return;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
    return;
  }
  // With 100 bytes buffered, 49 consumed ones stay and 50 are erased, so an erase moves about as
  // many bytes as it frees at most.
  if (consumed_ < buffer_.size() / 2) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
}

std::optional<RelayRecordReader::Record> RelayRecordReader::next() {
  if (ready_.empty()) return std::nullopt;
  Record record = std::move(ready_.front());
  ready_.pop_front();
  return record;
}

std::expected<std::optional<RelayRecordReader::Record>, NativeError> RelayRecordReader::finish() {
  if (error_) return std::unexpected(*error_);
  if (finished_) return std::optional<Record>();
  finished_ = true;
  if (form_ == Form::oneShot) {
    if (buffer_.empty()) return std::optional<Record>();
    return std::optional<Record>(std::exchange(buffer_, {}));
  }
  // The prefix counts too: a length of 5 followed by only 3 payload bytes reports 7 trailing. A
  // detect stream that never received a byte gets here with an empty buffer and gives no record.
  const std::size_t trailing = buffer_.size() - consumed_;
  if (trailing > 0) {
    error_ = NativeError::make("persistent relay stream ended with " + std::to_string(trailing) + " trailing bytes");
    return std::unexpected(*error_);
  }
  return std::optional<Record>();
}

}  // namespace qel::native
