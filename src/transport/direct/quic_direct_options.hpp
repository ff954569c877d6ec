// The QUIC option set of a direct path, one for host and client, and the
// rule that turns a deadline in seconds into a timer interval.
//
// Idle timeout and keep-alive are the layer's (30 s idle, no keep-alive):
// the path sets none of its own. The listener adds provisional limits, so
// a connection that has not proved the credential holds little on the host:
// 16 KiB of stream data over all its streams, 8 bidirectional streams (the
// host's own limit of four authentication streams is the one that acts),
// no unidirectional streams, no datagrams. The promoted connection alone is
// admitted to the full windows.
//
// Thread note: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/quic/quic_configuration.hpp"

namespace qel::transport {

inline constexpr std::string_view directAlpn = "qel-p2p";

// The deadline of one client authentication attempt, in seconds:
// 0.001 ... 1.5, a value that is not a number taken as 0.001.
inline constexpr double minimumAuthenticationDeadlineSeconds = 0.001;
inline constexpr double maximumAuthenticationDeadlineSeconds = 1.5;
double clampedAuthenticationDeadline(double seconds);

// Whole milliseconds: negative or not a number taken as 0, times 1000,
// rounded half away from zero, at least 1 ms.
std::chrono::milliseconds deadlineInterval(double seconds);

// The shortest decimal form with at least one fractional digit: 1.5,
// 0.001, 1.0.
std::string secondsText(double seconds);

platform::quic::QuicTransportSettings directTransportSettings();
// The option set with the provisional limits above.
platform::quic::QuicTransportSettings directListenerSettings();

// The connections one listener holds at once (handshakes in progress
// included): past the pending groups the host admits, with room to spare.
inline constexpr std::size_t directListenerMaxConnections = 128;

platform::quic::QuicServerConfiguration directServerConfiguration(const platform::quic::QuicIdentity& identity);
// Trusts exactly the certificate `expectedFingerprint` names; a text that
// names none trusts nothing.
platform::quic::QuicClientConfiguration directClientConfiguration(std::string_view expectedFingerprint);

}  // namespace qel::transport
