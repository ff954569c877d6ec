// How a relay runs: where it listens, its certificate, who may publish or
// watch, the per-subscriber queue limits, and the fault it plays for tests.
//
// Thread note: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/data/wire_enum.hpp"
#include "relay/relay_tokens.hpp"

namespace qel::relay {

inline constexpr const char* kPublisherAlpn = "qel-relay";
inline constexpr const char* kSubscriberAlpn = "qel-relay-sub";
inline constexpr std::uint16_t kDefaultRelayPort = 4444;

// Misbehaviour on purpose, so clients' failure paths can be tested.
enum class RelayFault : std::uint8_t {
  refuseAuth,      // every auth request is answered 0x00
  silent,          // connections are accepted, auth requests never answered
  closeMidRecord,  // a subscriber gets half of its first record, then the connection closes
  badLength,       // a subscriber's first record is announced with an invalid length
  midGopStart,     // a subscriber's video starts at a picture that is not a keyframe
};

// The transport settings the relay serves with: the native libraries' own,
// with room for publishers that open one stream per record, and provisional
// limits that keep a client which has not authenticated cheap.
platform::quic::QuicTransportSettings relayTransportSettings();

struct RelayOptions {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = kDefaultRelayPort;  // 0: any free port (tests)
  platform::quic::QuicIdentity identity;
  RelayTokens tokens;
  std::optional<RelayFault> fault;
  // A fault of its own, beside `fault`: requests of a protocol version above
  // this one are answered 0x00, as a relay that predates them would, so
  // clients' fallback to a lower version can be tested.
  std::optional<std::uint8_t> refuseAboveVersion;

  // Each subscriber's media-aware queue.
  std::size_t queueCapacity = 512;
  std::uint64_t queueMaxBytes = 32u << 20;
  platform::Duration queueMaxAge = std::chrono::milliseconds(500);

  // How long a client has, after its handshake, to deliver its whole auth
  // request.
  platform::Duration authTimeout = std::chrono::seconds(10);
  // Bytes of unfinished records a publisher connection may have the relay
  // hold, over all its streams at once: every stream is bounded by the
  // largest record, but a publisher may open hundreds of them. Room for
  // a few of the largest records; past it the connection is closed.
  std::size_t publisherBufferLimit = 64u << 20;
  // What the bad-length fault announces (0 and anything above 16 MiB + 25
  // are invalid to every subscriber).
  std::uint32_t badLength = 0xFFFFFFFF;

  platform::quic::QuicTransportSettings transport = relayTransportSettings();
};

}  // namespace qel::relay

template <>
struct qel::platform::WireNames<qel::relay::RelayFault> {
  static constexpr std::array<std::string_view, 5> texts{"refuse-auth", "silent", "close-mid-record", "bad-length",
                                                         "mid-gop-start"};
};
