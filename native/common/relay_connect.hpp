// Connects to a relay: resolves its host on the runtime's blocking thread,
// drops adjacent duplicate addresses, and races one QUIC attempt per
// address, attempt k starting k x 250 ms after the first. The first
// completed handshake wins and the other attempts are cancelled; when all
// fail, the failure that finished last is the result. The whole of it is
// bounded by `deadline`.
//
// Errors: the resolver's own text; "DNS resolution failed for " + host;
// "connect start failed for " + host + " at " + address;
// "QUIC handshake failed for " + host + " at " + address;
// "no relay addresses were attempted"; kRelayConnectTimedOut.
// (address as QuicAddress::toString(): "127.0.0.1:4444", "[::1]:4444").
//
// Threads: from a coroutine on the endpoint's loop (a worker of `runtime`);
// cancellable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/native_runtime.hpp"
#include "common/relay_endpoint.hpp"
#include "common/relay_url.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_address.hpp"

namespace qel::native {

// The error text when `deadline` runs out; callers with a text of their own
// for it (the relay receiver) compare against this.
inline constexpr const char* kRelayConnectTimedOut = "relay connect timed out";

inline constexpr platform::Duration kRelayAttemptStagger = std::chrono::milliseconds(250);

using RelayConnection = std::expected<std::shared_ptr<platform::quic::QuicConnection>, NativeError>;

// Blocking name resolution: (host without brackets, port) -> addresses in
// the resolver's order, or the resolver's own error text.
using RelayResolver = std::function<std::expected<std::vector<platform::quic::QuicAddress>, NativeError>(
    const std::string&, std::uint16_t)>;

// The same, as a coroutine (how the runtime overload runs RelayResolver on
// its blocking thread; tests give their own). The host is taken by value: a
// coroutine must not keep a reference to its caller's temporary.
using AsyncRelayResolver =
    std::function<asio::awaitable<std::expected<std::vector<platform::quic::QuicAddress>, NativeError>>(std::string,
                                                                                                        std::uint16_t)>;

// The operating system's resolver (getaddrinfo, UDP).
std::expected<std::vector<platform::quic::QuicAddress>, NativeError> resolveRelayHost(const std::string& host,
                                                                                      std::uint16_t port);

// Only adjacent duplicates go: no sorting, no preference between families.
std::vector<platform::quic::QuicAddress> dropAdjacentDuplicates(std::vector<platform::quic::QuicAddress> addresses);

asio::awaitable<RelayConnection> connect_relay_addresses(NativeRuntime& runtime, RelayEndpoint& endpoint,
                                                         RelayTarget target, platform::Duration deadline,
                                                         RelayResolver resolver = resolveRelayHost);

// As above with a resolver of the caller's (run on the endpoint's loop).
asio::awaitable<RelayConnection> connect_relay_addresses(RelayEndpoint& endpoint, RelayTarget target,
                                                         platform::Duration deadline, AsyncRelayResolver resolver);

// The race alone, over a given address list (host as in the target, for
// the server name and the error texts). No time limit of its own.
asio::awaitable<RelayConnection> connect_relay_addresses(RelayEndpoint& endpoint, std::string host,
                                                         std::vector<platform::quic::QuicAddress> addresses);

}  // namespace qel::native
