// The error of the QUIC layer: what failed, in our words, plus the facts of
// every layer beneath it that knew something (the socket's errno, GnuTLS's
// error code and certificate verification status, the QUIC close code and
// reason), so failure classification above can tell an expired certificate
// from an ALPN mismatch from a timeout without parsing texts.
//
// Conventions: idle and handshake timeouts carry errno ETIMEDOUT, a peer's
// stateless reset ECONNRESET; a failed certificate verification carries the
// GnuTLS error and the status bits; an ALPN mismatch carries GnuTLS's
// GNUTLS_E_NO_APPLICATION_PROTOCOL or the QUIC close code of TLS alert 120
// (0x178).
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::platform::quic {

// The code of a CONNECTION_CLOSE or stream reset, with its space.
struct QuicCloseCode {
  enum class Space : std::uint8_t { transport, application };

  Space space = Space::transport;
  std::uint64_t code = 0;

  static constexpr std::uint64_t kCryptoErrorBase = 0x0100;
  // The TLS alert of a transport code 0x0100...0x01ff.
  std::optional<std::uint8_t> tlsAlert() const;

  friend bool operator==(const QuicCloseCode&, const QuicCloseCode&) = default;
};

enum class QuicErrorKind : std::uint8_t {
  invalidArgument,       // the caller asked for something impossible
  tlsSetupFailed,        // GnuTLS could not be configured (credentials, priorities)
  certificateRejected,   // the peer's certificate failed verification
  pinMismatch,           // the peer's leaf certificate is not the pinned one
  alpnMismatch,          // no common application protocol
  handshakeFailed,       // TLS or QUIC failed during the handshake for another reason
  timedOut,              // idle or handshake timeout (errno ETIMEDOUT)
  closedByPeer,          // the peer closed the connection (code and reason attached)
  closedLocally,         // this side closed the connection
  cancelled,             // the owner cancelled the operation or the connection
  protocolError,         // ngtcp2 reported a fatal error of the connection
  streamReset,           // the peer reset the stream (application code attached)
  stopSending,           // the peer asked us to stop sending on the stream
  streamLimit,           // no stream credit left: wait for the peer to raise it
  datagramTooLarge,      // larger than the peer's datagram frame limit
  datagramsUnsupported,  // the peer accepts no datagrams
  socketError,           // the UDP socket failed (errno attached)
  statelessReset,        // the peer no longer knows the connection: it restarted or lost it (errno ECONNRESET)
};

struct QuicError {
  QuicErrorKind kind = QuicErrorKind::protocolError;
  std::string message;  // our own text, for logs

  std::optional<int> posixErrno;
  std::optional<int> gnutlsError;             // GNUTLS_E_* (negative)
  std::optional<unsigned> certificateStatus;  // gnutls_certificate_status_t bits
  std::optional<QuicCloseCode> closeCode;     // from or for a CONNECTION_CLOSE / reset
  std::string reason;                         // the close's reason phrase
  std::optional<int> ngtcp2Error;             // NGTCP2_ERR_* (negative)

  // "<message>" followed by the facts that are set, for logs.
  std::string description() const;

  static QuicError make(QuicErrorKind kind, std::string message);

  friend bool operator==(const QuicError&, const QuicError&) = default;
};

}  // namespace qel::platform::quic
