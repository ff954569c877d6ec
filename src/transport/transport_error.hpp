// An error of the networking stack as failure classification reads it.
//
// Errors come from several layers: the socket (an errno), name resolution
// (an EAI_* code of getaddrinfo), TLS (a GnuTLS error code, with the
// certificate verification status when verification failed), QUIC (a
// transport or application error code from a CONNECTION_CLOSE) and our own
// components (a domain, a code and texts). One TransportError carries the
// facts of one layer and points at the error it was caused by, so a QUIC
// handshake failure can carry the GnuTLS error beneath it.
//
// Conventions the QUIC layer keeps so classification sees the failure the
// user should be told about: its idle and handshake timeouts are reported
// as errno ETIMEDOUT; a failed certificate verification carries the GnuTLS
// error and the verification status bits.
//
// Thread note: immutable values; chains share their links.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/qel_transport_failure.hpp"

namespace qel::transport {

struct QuicErrorCode {
  enum class Space : std::uint8_t { transport, application };

  Space space = Space::transport;
  std::uint64_t code = 0;

  // Transport codes 0x0100...0x01ff carry a TLS alert.
  static constexpr std::uint64_t kConnectionRefused = 0x02;
  static constexpr std::uint64_t kCryptoErrorBase = 0x0100;
  std::optional<std::uint8_t> tlsAlert() const;

  friend bool operator==(const QuicErrorCode&, const QuicErrorCode&) = default;
};

struct TransportError {
  std::string description;           // the printed form, for logs
  std::string localizedDescription;  // the readable text
  std::string domain = "qel.transport";
  std::int64_t code = 0;

  // What the layer that raised it knows; at most one of these is usually set.
  std::optional<int> posixErrno;              // ETIMEDOUT, ECONNREFUSED, ...
  std::optional<int> dnsError;                // EAI_NONAME, EAI_AGAIN, ...
  std::optional<int> gnutlsError;             // GNUTLS_E_* (negative)
  std::optional<unsigned> certificateStatus;  // gnutls_certificate_status_t bits
  std::optional<QuicErrorCode> quicError;

  std::shared_ptr<const TransportError> underlying;  // the error this one was caused by

  // Set when the error is a failure stored as an error: classification
  // returns it unchanged.
  std::optional<QELTransportFailure> failure;

  // Errors of each layer, with the texts of that layer ("ECONNREFUSED:
  // Connection refused", "GNUTLS_E_...: ...", "EAI_NONAME: ...",
  // "QUIC transport error 0x178 (TLS alert 120)").
  static TransportError posix(int errnoValue);
  static TransportError dns(int eaiCode);
  static TransportError gnutls(int errorCode, std::optional<unsigned> certificateStatus = std::nullopt);
  static TransportError quic(QuicErrorCode code, std::string_view reason = {});
  // An error of one of our components.
  static TransportError other(std::string domain, std::int64_t code, std::string description,
                              std::string localizedDescription = {});
  static TransportError wrapping(QELTransportFailure failure);

  // This error, caused by `cause`.
  TransportError causedBy(TransportError cause) const&;
  TransportError causedBy(TransportError cause) &&;
};

}  // namespace qel::transport
