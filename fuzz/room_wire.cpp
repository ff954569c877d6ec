// The room records, as the service reads a client's and a client reads the
// service's: whatever the bytes, the decoder never reads past them, never
// takes a payload over the limit, and a record it accepts encodes back to
// exactly the bytes it read (one form per record).
#include "fuzz_target.hpp"
#include "platform/room/network/room_wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"

using namespace qel;
namespace wire = qel::platform::room::wire;

namespace {

template <class Record>
void checkRoundTrip(const Record& record, std::span<const std::uint8_t> bytes) {
  const auto encoded = wire::encode(record);
  fuzz::require(std::ranges::equal(encoded, bytes));
}

}  // namespace

QEL_FUZZ_TARGET(room_wire, data, size) {
  if (size == 0) return 0;
  // The first byte picks the payload limit, so both sides of it are tried.
  const std::size_t limit = std::size_t{data[0]} * 64;
  const std::span<const std::uint8_t> record(data + 1, size - 1);

  if (const auto call = wire::decodeClientRecord(record, limit)) {
    if (const auto* publish = std::get_if<wire::PublishCall>(&*call)) {
      fuzz::require(publish->data.payload->size() <= limit);
    }
    if (const auto* media = std::get_if<wire::MediaCall>(&*call)) {
      fuzz::require(media->frame.payload->size() <= wire::kMaxMediaPayloadBytes);
    }
    if (const auto* serverData = std::get_if<wire::ServerDataCall>(&*call)) {
      fuzz::require(serverData->payload->size() <= wire::kMaxServerDataPayloadBytes);
    }
    checkRoundTrip(wire::ClientRecord(*call), record);
  }
  if (const auto answer = wire::decodeServiceRecord(record, limit)) {
    if (const auto* media = std::get_if<wire::TrackMedia>(&*answer)) {
      fuzz::require(media->frame.payload->size() <= wire::kMaxMediaPayloadBytes);
    }
    checkRoundTrip(wire::ServiceRecord(*answer), record);
  }
  if (record.size() >= wire::kLengthPrefixBytes) {
    const auto length =
        wire::decodeLength(std::span<const std::uint8_t, wire::kLengthPrefixBytes>(record.data(), 4), limit + 16);
    if (length) fuzz::require(*length > 0 && *length <= limit + 16);
  }
  return 0;
}
