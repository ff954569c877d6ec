// The relay's auth request reader, fed in pieces whose sizes the input
// picks: whatever the bytes, it never reads past them, never takes bytes
// after the request, and a request it completes (its room name within the
// limit) encodes back to exactly the bytes it consumed.
#include "fuzz_target.hpp"
#include "relay/relay_auth_request.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(relay_auth_request, data, size) {
  if (size == 0) return 0;
  // The first byte picks the piece size (1..256); the rest is the stream.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  relay::RelayAuthRequestReader reader;
  std::size_t consumed = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
    const auto chunk = stream.subspan(offset, std::min(piece, stream.size() - offset));
    const std::size_t used = reader.feed(chunk);
    fuzz::require(used <= chunk.size());
    consumed += used;
    if (reader.status() != relay::RelayAuthRequestReader::Status::needMore) break;
    fuzz::require(used == chunk.size());
  }
  reader.finish();
  fuzz::require(reader.status() != relay::RelayAuthRequestReader::Status::needMore);
  if (reader.status() == relay::RelayAuthRequestReader::Status::complete) {
    const relay::RelayAuthRequest& request = reader.request();
    fuzz::require(request.version >= 1 && request.version <= 3);
    fuzz::require(request.token.size() <= 0xFFFF && request.room.size() <= relay::kMaxRoomName);
    const std::string encoded = relay::encodeRelayAuthRequest(request);
    fuzz::require(encoded.size() == consumed);
    const auto sameByte = [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; };
    fuzz::require(std::equal(encoded.begin(), encoded.end(), stream.begin(), sameByte));
  }
  return 0;
}
