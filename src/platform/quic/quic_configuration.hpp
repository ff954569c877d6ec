// What a caller sets for a QUIC connection. ngtcp2 leaves every transport
// parameter at zero (no streams, no data, no idle timeout); these defaults
// are the layer's own and suit a media connection on a LAN or the internet.
//
// Thread note: plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_identity.hpp"

namespace qel::platform::quic {

// ngtcp2's congestion controllers. Cubic backs off on every loss; BBR paces
// to the measured bottleneck and keeps its rate through random loss, which
// suits media on lossy paths.
enum class QuicCongestionControl : std::uint8_t { cubic, bbr, bbr2, reno };

// What a server grants a peer it does not trust yet. A client that never
// authenticates would otherwise get the full windows: megabytes of stream
// data and datagrams held unread per connection, renewable by reconnecting.
// Each value is capped by the full one it stands in for; admission
// (QuicConnection::admit()) raises every limit to the full one.
struct QuicProvisionalLimits {
  std::uint64_t maxData = 16u << 10;  // stream bytes over all streams
  std::uint64_t maxStreamsBidi = 1;
  std::uint64_t maxStreamsUni = 0;
  // Received datagrams held for the application; past it they are dropped.
  std::size_t datagramReceiveBufferBytes = 0;

  friend bool operator==(const QuicProvisionalLimits&, const QuicProvisionalLimits&) = default;
};

struct QuicTransportSettings {
  Duration idleTimeout = std::chrono::seconds(30);
  std::optional<Duration> keepAliveInterval;  // absent: no keep-alive
  Duration handshakeTimeout = std::chrono::seconds(10);

  // Flow-control windows; ngtcp2 may grow them up to the maxima as the
  // application keeps up.
  std::uint64_t initialMaxData = 4u << 20;
  std::uint64_t initialMaxStreamData = 1u << 20;  // every stream kind
  std::uint64_t maxConnectionWindow = 24u << 20;
  std::uint64_t maxStreamWindow = 16u << 20;

  std::uint64_t maxStreamsBidi = 100;
  std::uint64_t maxStreamsUni = 100;

  // QUIC datagrams (RFC 9221): the largest frame accepted; 0 turns them off.
  std::uint64_t maxDatagramFrameSize = 65535;
  // Received datagrams the application has not taken yet are dropped beyond
  // this many bytes (each counted with a small record overhead).
  std::size_t datagramReceiveBufferBytes = 4u << 20;

  // A server connection starts with these limits instead of the ones above
  // until the application admits its peer; absent, the limits above hold
  // from the start. Client connections ignore it.
  std::optional<QuicProvisionalLimits> provisional;

  // The largest UDP payload we send (ngtcp2 starts at 1200 and probes no
  // further in this version).
  std::size_t maxUdpPayloadSize = 1452;

  QuicCongestionControl congestionControl = QuicCongestionControl::cubic;

  friend bool operator==(const QuicTransportSettings&, const QuicTransportSettings&) = default;
};

// How a client decides whether to believe the server's certificate.
// Verification is never off: either a trust store with a host-name check,
// or a pinned leaf fingerprint.
//
// The system store also takes the PEM file named by the environment variable
// QEL_QUIC_EXTRA_TRUST_ANCHORS, if set: how a development relay's or a
// test's own certificate is trusted by code that only knows "system store".
inline constexpr const char* kExtraTrustAnchorsVariable = "QEL_QUIC_EXTRA_TRUST_ANCHORS";

struct QuicTrust {
  enum class Mode : std::uint8_t { systemStore, anchors, pinnedLeaf };

  Mode mode = Mode::systemStore;
  std::string anchorsPem;  // anchors: the only certificates trusted
  QuicFingerprint pin{};   // pinnedLeaf: SHA-256 of the leaf's DER

  static QuicTrust systemStore() { return {}; }
  static QuicTrust anchors(std::string pem) { return {Mode::anchors, std::move(pem), {}}; }
  static QuicTrust pinnedLeaf(QuicFingerprint fingerprint) { return {Mode::pinnedLeaf, {}, fingerprint}; }

  friend bool operator==(const QuicTrust&, const QuicTrust&) = default;
};

struct QuicClientConfiguration {
  std::string alpn;        // exactly one protocol
  std::string serverName;  // SNI (not sent for IP literals) and the name checked in the certificate
  QuicTrust trust;
  QuicTransportSettings transport;
};

struct QuicServerConfiguration {
  std::string alpn;  // the protocol a client must offer (or one of additionalAlpns)
  // Further protocols accepted on the same endpoint (one port serving
  // several roles); the connection's negotiatedAlpn() tells which one a
  // client chose. A client offering none of them fails the handshake.
  std::vector<std::string> additionalAlpns;
  QuicIdentity identity;
  QuicTransportSettings transport;
  // Connections one endpoint holds at once. Every new client Initial costs a
  // TLS session until the handshake completes or times out, so a flood of
  // them (spoofed sources included) is cut off here: Initials past the cap
  // are dropped and counted, and the client may retry.
  std::size_t maxConnections = 1024;
};

}  // namespace qel::platform::quic
