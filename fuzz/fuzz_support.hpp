// Helpers shared by the fuzz targets: the input as text, a run of
// op-and-bytes records, and the write-then-read-back check for records that
// travel as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/data/byte_reader.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One step of a target that reads its actions from the input as a run of
//   u8 op, u16 length, `length` bytes
// records: the op picks what to do, the bytes are what to do it with.
struct OpRecord {
  std::uint8_t op = 0;
  std::span<const std::uint8_t> body;
};

// The next record, or nothing once the input runs out; a record cut short
// ends the run.
inline std::optional<OpRecord> nextOpRecord(platform::ByteReader& reader) {
  const auto op = reader.readU8();
  const auto length = reader.readU16();
  if (!op || !length) return std::nullopt;
  const auto body = reader.readBytes(*length);
  if (!body) return std::nullopt;
  return OpRecord{*op, *body};
}

// Stops the run as a crash, so libFuzzer keeps the input that broke a
// promise the code makes (a round trip, a range) even with no sanitizer
// report.
[[noreturn]] inline void broken() { __builtin_trap(); }

inline void require(bool promise) {
  if (!promise) broken();
}

// The JSON value `value` becomes on the wire: written as text and parsed
// again. A value read from outside text is valid UTF-8 with finite numbers,
// so it must always write and read back.
inline platform::Json throughText(const platform::Json& value) {
  std::optional<std::string> text = platform::dumpJson(value);
  if (!text) broken();
  auto again = platform::parseJson(*text);
  if (!again) broken();
  return std::move(*again);
}

// A record read from JSON writes out and reads back as the same record.
template <class Record>
void requireJsonRoundTrip(const Record& record) {
  auto again = Record::fromJson(throughText(record.toJson()));
  require(again.has_value() && *again == record);
}

}  // namespace qel::fuzz
