// Reads relay records out of the bytes of one relay stream, without doing
// any I/O: the caller feeds what arrives and takes whole records.
//
//   RelayRecordReader reader(RelayRecordReader::Form::detect, kBound);
//   if (auto fed = reader.feed(chunk); ...) ...
//   while (auto record = reader.next()) deliver(*record);
//   ... at the end of the stream:
//   auto last = reader.finish();   // a one-shot stream's record, or the trailing-bytes error
//
// Forms:
// - persistent: the sentinel 0xFE, then records each behind a u32 big-endian
//   length of 1..bound;
// - oneShot: the whole stream is one record of at most `bound` bytes (an
//   empty stream is no record);
// - detect: persistent when the first byte is the sentinel, else one-shot;
// - lengthPrefixed: records behind u32 lengths with no sentinel (streams
//   of protocol version 1).
// Memory grows only with the bytes that arrived, never from a length read
// off the wire. After an error the reader stays failed; records completed
// before the error can still be taken.
//
// Thread note: one reader per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/native_error.hpp"

namespace qel::native {

class RelayRecordReader {
 public:
  enum class Form : std::uint8_t { persistent, oneShot, detect, lengthPrefixed };
  using Record = std::vector<std::uint8_t>;

  static constexpr std::uint8_t kSentinel = 0xFE;

  RelayRecordReader(Form form, std::size_t bound) : form_(form), bound_(bound) {}

  // Takes the next bytes of the stream. Errors: "invalid persistent relay
  // frame length " + L, "one-shot relay frame exceeded " + bound + " bytes",
  // "persistent relay stream missing sentinel" (form persistent only).
  std::expected<void, NativeError> feed(std::span<const std::uint8_t> bytes);

  // The next whole record, in stream order.
  std::optional<Record> next();

  // The stream has ended: a one-shot stream's record (nothing for an empty
  // stream); for length-prefixed forms nothing, or "persistent relay stream
  // ended with " + n + " trailing bytes" when a record was cut short.
  std::expected<std::optional<Record>, NativeError> finish();

  // The form in use: `detect` until the first byte has arrived.
  Form form() const { return form_; }
  // Bytes buffered that are not part of a completed record yet.
  std::size_t pendingBytes() const { return buffer_.size() - consumed_; }

 private:
  std::expected<void, NativeError> extractPrefixed();
  void compact();

  Form form_;
  std::size_t bound_;
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already taken
  bool sentinelSeen_ = false;
  bool finished_ = false;
  std::optional<NativeError> error_;
  std::deque<Record> ready_;
};

}  // namespace qel::native
