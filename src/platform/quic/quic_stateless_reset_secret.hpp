// The key behind an endpoint's stateless reset tokens (RFC 9000 §10.3): each
// token is a keyed hash of the connection ID it belongs to, so the endpoint
// can reset a connection it has forgotten -- after a restart too -- without
// keeping anything per connection.
//
// A listener's secret is derived from its identity's private key: a relay or
// host that restarts with the same identity resets the connections of its
// previous life, and there is no second secret to store and protect beside
// the key. The derivation is one-way, so tokens tell nothing of the key.
// Without a lasting identity, a random secret serves for the process.
//
// The secret is never shown: it has no accessor and no text form.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/quic/quic_connection_id.hpp"
#include "platform/quic/quic_identity.hpp"

namespace qel::platform::quic {

class QuicStatelessResetSecret {
 public:
  static QuicStatelessResetSecret random();
  // The same private key gives the same secret; an identity without a key
  // gets a random one.
  static QuicStatelessResetSecret fromIdentity(const QuicIdentity& identity);

  // The token of the connection ID `id`.
  QuicResetToken token(std::span<const std::uint8_t> id) const;

  friend bool operator==(const QuicStatelessResetSecret&, const QuicStatelessResetSecret&) = default;

 private:
  QuicStatelessResetSecret() = default;

  std::array<std::uint8_t, 32> key_{};
};

}  // namespace qel::platform::quic
