// The relay's authentication messages, the length-prefixed record of the
// persistent stream, and the publisher's whole version-3 authentication
// (shared by both publishers, so the exchange exists once).
//
// Message layout: version byte, u16 big-endian token length, token, u16
// big-endian room-name length, room name (5 + token + room bytes).
//
// Thread note: the builders are pure; authenticate_publisher_v3 runs on the
// connection's loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform::quic {
class QuicConnection;
class QuicStream;
}  // namespace qel::platform::quic

namespace qel::native {

inline constexpr std::uint8_t kRelayAuthAccepted = 0x01;
inline constexpr std::uint8_t kPersistentStreamSentinel = 0xFE;

// The request of any protocol version (1 to 3). Empty texts are written as
// zero lengths (the platform publisher sends them so); a text longer than a
// u16 length can say is refused, never cut. Errors, token checked first:
// "invalid token length", "invalid room name length".
std::expected<std::vector<std::uint8_t>, NativeError> build_relay_auth_message(std::uint8_t version,
                                                                               std::string_view token,
                                                                               std::string_view room);

// Errors, token checked first: "invalid token length", "invalid room name
// length" (empty, or longer than 65,535 bytes).
std::expected<std::vector<std::uint8_t>, NativeError> build_publisher_v3_auth_message(std::string_view token,
                                                                                      std::string_view room);

// Errors, in this order: "subscriber auth token and room name are required"
// (either empty), "subscriber token too long", "subscriber room name too
// long".
std::expected<std::vector<std::uint8_t>, NativeError> build_subscriber_v2_auth_message(std::string_view token,
                                                                                       std::string_view room);

// The record behind its u32 big-endian length. Error: "frame too large for
// v3 length prefix".
std::expected<std::vector<std::uint8_t>, NativeError> build_v3_frame_record(std::span<const std::uint8_t> record);

struct PublisherStreams {
  // Already released when returned (sending side finished, reading
  // stopped): nothing more goes over it. Kept for inspection only.
  std::shared_ptr<platform::quic::QuicStream> auth;
  // The unidirectional persistent relay stream, sentinel written.
  std::shared_ptr<platform::quic::QuicStream> persistent;
};

// On a ready connection: opens the bidirectional auth stream, writes the
// version-3 request (sending side left open), reads the one-byte reply,
// opens the unidirectional persistent stream and writes the sentinel, then
// releases the auth stream. Each of those five steps must finish within
// `stepTimeout` (keep-alive would otherwise keep a silent relay's
// connection up for ever); a step that runs out fails with its own text
// and the cause "timed out".
// Errors: "open publisher auth stream failed", the builder's texts,
// "publisher auth write failed", "publisher auth response read failed"
// (also when the stream ends first), "publisher auth rejected",
// "open v3 persistent media stream failed",
// "write v3 persistent stream sentinel failed".
// Cancellable (throws operation_aborted).
asio::awaitable<std::expected<PublisherStreams, NativeError>> authenticate_publisher_v3(
    std::shared_ptr<platform::quic::QuicConnection> connection, std::string token, std::string room,
    platform::Duration stepTimeout);

}  // namespace qel::native
