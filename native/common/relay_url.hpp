// Where a relay URL points: the host text (as the URL serialises it, so an
// IPv6 literal keeps its brackets) and the QUIC port.
//
// - parse_relay_url (publishers): the URL's explicit port, else 4444.
// - parse_receiver_relay_url (the relay receiver, given the service's relay
//   URL): the explicit port or 4443, plus one.
// The scheme is not looked at; a scheme's default port counts as no port.
//
// Thread note: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/native_error.hpp"

namespace qel::native {

struct RelayTarget {
  std::string host;  // "relay.example", "127.0.0.1", "[::1]"
  std::uint16_t port = 0;

  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// Errors: "invalid relay URL", "relay URL missing host".
std::expected<RelayTarget, NativeError> parse_relay_url(std::string_view text);

// Errors: as parse_relay_url, and "relay subscriber port cannot be
// incremented" for port 65535.
std::expected<RelayTarget, NativeError> parse_receiver_relay_url(std::string_view text);

// The host as the resolver and the TLS server name take it: an IPv6
// literal without its brackets, anything else unchanged.
std::string unbracketedHost(std::string_view host);

}  // namespace qel::native
