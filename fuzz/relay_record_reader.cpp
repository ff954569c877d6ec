// Relay streams come from the network. The input's first three bytes pick
// the reader's form, its bound and a chunk size; the rest is the stream.
// The stream is read twice, whole and in chunks: the records and the final
// error must be the same either way, and every record must respect the
// bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "common/relay_record_reader.hpp"
#include "fuzz_support.hpp"

using namespace qel;
using native::RelayRecordReader;

namespace {

struct Reading {
  std::vector<RelayRecordReader::Record> records;
  std::optional<std::string> error;
  bool operator==(const Reading&) const = default;
};

void take(RelayRecordReader& reader, Reading& reading, std::size_t bound) {
  while (auto record = reader.next()) {
    fuzz::require(!record->empty() && record->size() <= bound);
    reading.records.push_back(std::move(*record));
  }
}

Reading read(RelayRecordReader::Form form, std::size_t bound, std::span<const std::uint8_t> stream, std::size_t chunk) {
  RelayRecordReader reader(form, bound);
  Reading reading;
  for (std::size_t offset = 0; offset < stream.size() && !reading.error; offset += chunk) {
    const auto fed = reader.feed(stream.subspan(offset, std::min(chunk, stream.size() - offset)));
    take(reader, reading, bound);
    if (!fed) reading.error = fed.error().text;
  }
  if (!reading.error) {
    const auto end = reader.finish();
    if (!end) {
      reading.error = end.error().text;
    } else if (*end) {
      fuzz::require(!(*end)->empty() && (*end)->size() <= bound);
      reading.records.push_back(std::move(**end));
    }
  }
  return reading;
}

}  // namespace

QEL_FUZZ_TARGET(relay_record_reader, data, size) {
  if (size < 3) return 0;
  const auto form = static_cast<RelayRecordReader::Form>(data[0] % 4);
  // Small bounds reach the limits with short inputs; the real one too.
  const std::size_t bound = data[1] == 0xFF ? std::size_t{16777216} : std::size_t{data[1]} + 1;
  const std::size_t chunk = static_cast<std::size_t>(data[2] % 16) + 1;
  const std::vector<std::uint8_t> stream(data + 3, data + size);
  const Reading whole = read(form, bound, stream, stream.size() + 1);
  const Reading chunked = read(form, bound, stream, chunk);
  fuzz::require(whole == chunked);
  return 0;
}
