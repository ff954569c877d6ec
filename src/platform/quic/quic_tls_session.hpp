// The GnuTLS side of one QUIC connection: a session configured for QUIC by
// ngtcp2's GnuTLS helper, with our ALPN, SNI, credentials and certificate
// check. It remembers why verification failed, because GnuTLS reports only
// "handshake failed" by the time ngtcp2 hands the error back.
//
// Internal to the QUIC layer. Thread note: used by its engine's thread only.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_error.hpp"

namespace qel::platform::quic {

class QuicTlsSession {
 public:
  // ngtcp2's helper finds the connection through `getConn(ref)`, with
  // `ref->user_data` == `userData`.
  static std::expected<std::unique_ptr<QuicTlsSession>, QuicError> client(const QuicClientConfiguration& config,
                                                                          ngtcp2_crypto_get_conn getConn,
                                                                          void* userData);
  static std::expected<std::unique_ptr<QuicTlsSession>, QuicError> server(const QuicServerConfiguration& config,
                                                                          ngtcp2_crypto_get_conn getConn,
                                                                          void* userData);
  ~QuicTlsSession();
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  gnutls_session_t native() const { return session_; }

  // The protocol both sides agreed on, empty before or without agreement.
  std::string negotiatedAlpn() const;

  // Why the peer's certificate was refused, when it was (client only).
  const std::optional<QuicError>& verificationFailure() const { return verificationFailure_; }

 private:
  QuicTlsSession() = default;
  static int verifyPeer(gnutls_session_t session);
  std::expected<void, QuicError> setUp(unsigned flags, const std::vector<std::string>& alpns,
                                       ngtcp2_crypto_get_conn getConn, void* userData, bool server);
  std::optional<QuicError> checkPeer();

  // GnuTLS's session pointer: ngtcp2's helper reads the conn_ref at its
  // start, our verify callback the owner behind it.
  struct Binding {
    ngtcp2_crypto_conn_ref ref;
    QuicTlsSession* owner;
  };

  Binding binding_{};
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  QuicTrust trust_;
  std::string serverName_;
  std::vector<unsigned char> ipBytes_;
  std::optional<QuicError> verificationFailure_;
};

}  // namespace qel::platform::quic
