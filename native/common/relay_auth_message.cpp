/*
 * Serialises the relay's authentication requests and the length-prefixed frame record into byte
 * vectors. The publisher and subscriber builders apply their own rules and error texts, then pass
 * their version number to the general builder, which checks the lengths and writes the layout.
 */
#include "common/relay_auth.hpp"

#include <limits>

#include "platform/data/byte_writer.hpp"

namespace qel::native {
namespace {

// The largest length a u16 prefix can carry, 65,535. The narrowing casts below rely on the checks
// against it.
constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max();

}  // namespace

std::expected<std::vector<std::uint8_t>, NativeError> build_relay_auth_message(std::uint8_t version,
                                                                               std::string_view token,
                                                                               std::string_view room) {
  if (token.size() > kMaxField) return std::unexpected(NativeError::make("invalid token length"));
  if (room.size() > kMaxField) return std::unexpected(NativeError::make("invalid room name length"));
  platform::ByteWriter writer;
  // One version byte and two u16 lengths make the 5. Version 3 with token "ab" and room "r" gives
  // 8 bytes: 03, 00 02, "ab", 00 01, "r".
  writer.reserve(5 + token.size() + room.size());
  writer.writeU8(version);
  writer.writeU16(static_cast<std::uint16_t>(token.size()));
  writer.writeBytes({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
  writer.writeU16(static_cast<std::uint16_t>(room.size()));
  writer.writeBytes({reinterpret_cast<const std::uint8_t*>(room.data()), room.size()});
  return writer.take();
}

std::expected<std::vector<std::uint8_t>, NativeError> build_publisher_v3_auth_message(std::string_view token,
                                                                                      std::string_view room) {
  // The token is judged whole before the room name.
  if (token.empty() || token.size() > kMaxField) return std::unexpected(NativeError::make("invalid token length"));
  // Only emptiness is tested here; a room name that is too long is refused by the general builder
  // with this same text.
  if (room.empty()) return std::unexpected(NativeError::make("invalid room name length"));
  return build_relay_auth_message(3, token, room);
}

std::expected<std::vector<std::uint8_t>, NativeError> build_subscriber_v2_auth_message(std::string_view token,
                                                                                       std::string_view room) {
  if (token.empty() || room.empty()) {
    return std::unexpected(NativeError::make("subscriber auth token and room name are required"));
  }
  // Tested here although the general builder tests lengths too, because subscribers get different
  // error texts.
  if (token.size() > kMaxField) return std::unexpected(NativeError::make("subscriber token too long"));
  if (room.size() > kMaxField) return std::unexpected(NativeError::make("subscriber room name too long"));
  return build_relay_auth_message(2, token, room);
}

// The prefix counts the record alone, not its own 4 bytes: a 3-byte record becomes 00 00 00 03 and
// the 3 bytes, 7 in all. An empty record is allowed and yields four zero bytes.
std::expected<std::vector<std::uint8_t>, NativeError> build_v3_frame_record(std::span<const std::uint8_t> record) {
  if (record.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(NativeError::make("frame too large for v3 length prefix"));
  }
  platform::ByteWriter writer;
  writer.reserve(4 + record.size());
  writer.writeU32(static_cast<std::uint32_t>(record.size()));
  writer.writeBytes(record);
  return writer.take();
}

}  // namespace qel::native
