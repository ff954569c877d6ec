/*
 * Builds the GnuTLS session of one QUIC connection, for either side, and decides whether a client
 * accepts the server's certificate. client() and server() both start with setUp(), which allocates
 * the credentials and session that their later steps fill in. The certificate check comes later,
 * during the handshake: GnuTLS calls verifyPeer(), which finds its object through the session
 * pointer and stores the result of checkPeer(). A setup step that fails returns a QuicError, and
 * the half-built object is released by its destructor.
 */
#include "platform/quic/quic_tls_session.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qel::platform::quic {
namespace {

// TLS 1.3 only, as QUIC requires, with the ciphers and groups ngtcp2's own
// programs offer (so our peers and theirs agree).
constexpr const char* kPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1";

// Names the failed step in the message and keeps the GnuTLS code beside it as a number.
QuicError setupFailure(const std::string& step, int code) {
  QuicError error = QuicError::make(QuicErrorKind::tlsSetupFailed, "TLS setup: " + step);
  error.gnutlsError = code;
  return error;
}

// Only whether the text parses matters here; the 16 bytes are scratch space large enough for
// either address family. An empty name is no literal, which checkPeer() relies on.
bool isIpLiteral(const std::string& name) {
  std::array<unsigned char, 16> raw{};
  return inet_pton(AF_INET, name.c_str(), raw.data()) == 1 || inet_pton(AF_INET6, name.c_str(), raw.data()) == 1;
}

// Development relays and tests present certificates no public CA signed.
// The file named by QEL_QUIC_EXTRA_TRUST_ANCHORS (PEM) is trusted beside the
// system store, much as SSL_CERT_FILE works for other TLS stacks; host names
// are still checked. A file that is named but unusable fails the setup
// rather than quietly trusting less than the user asked for.
std::expected<void, QuicError> addExtraTrustAnchors(gnutls_certificate_credentials_t credentials) {
  // An unset variable and an empty one both mean that no extra anchors are wanted.
  const char* path = std::getenv(kExtraTrustAnchorsVariable);
  if (path == nullptr || *path == '\0') return {};
  const int rc = gnutls_certificate_set_x509_trust_file(credentials, path, GNUTLS_X509_FMT_PEM);
  // The call returns the number of certificates loaded. Zero is a failure here but would read as
  // success in an error code, so it is replaced by a real one.
  if (rc <= 0) return std::unexpected(setupFailure("extra trust anchors", rc < 0 ? rc : GNUTLS_E_NO_CERTIFICATE_FOUND));
  return {};
}

}  // namespace

// The session refers to the credentials without owning them, so it is released first. Either
// pointer may still be null when setUp() stopped early.
QuicTlsSession::~QuicTlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::expected<void, QuicError> QuicTlsSession::setUp(unsigned flags, const std::vector<std::string>& alpns,
                                                     ngtcp2_crypto_get_conn getConn, void* userData, bool server) {
  // The inner pair is what ngtcp2's GnuTLS hooks read to find their connection; the owner behind
  // it lets verifyPeer() find this object.
  binding_ = Binding{{getConn, userData}, this};
  for (const std::string& alpn : alpns) {
    // TLS stores the length of a protocol name in one byte, hence the limit of 255. One bad name
    // in the list fails the whole setup.
    if (alpn.empty() || alpn.size() > 255) {
      return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "ALPN must be 1 to 255 bytes"));
    }
  }
  if (int rc = gnutls_certificate_allocate_credentials(&credentials_); rc < 0) {
    return std::unexpected(setupFailure("credentials", rc));
  }
  if (int rc = gnutls_init(&session_, flags); rc < 0) return std::unexpected(setupFailure("session", rc));
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                : ngtcp2_crypto_gnutls_configure_client_session(session_);
  // The ngtcp2 helper reports only success or failure, so a general GnuTLS code stands in for a
  // specific one.
  if (configured != 0) return std::unexpected(setupFailure("QUIC hooks", GNUTLS_E_INTERNAL_ERROR));
  if (int rc = gnutls_priority_set_direct(session_, kPriorities, nullptr); rc < 0) {
    return std::unexpected(setupFailure("priorities", rc));
  }
  // GnuTLS keeps this bare address, so the object must stay where it is for as long as the session
  // lives.
  gnutls_session_set_ptr(session_, &binding_.ref);
  // Mandatory: a peer with none of our protocols fails the handshake with
  // no_application_protocol instead of carrying on without ALPN. A client
  // offers exactly one; a server may accept several on one port.
  std::vector<gnutls_datum_t> protocols;
  protocols.reserve(alpns.size());
  for (const std::string& alpn : alpns) {
    // These entries point into the strings of `alpns` without copying them, so that vector must
    // outlive the call below.
    protocols.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())});
  }
  if (int rc = gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rc < 0) {
    return std::unexpected(setupFailure("ALPN", rc));
  }
  return {};
}

std::expected<std::unique_ptr<QuicTlsSession>, QuicError> QuicTlsSession::client(const QuicClientConfiguration& config,
                                                                                 ngtcp2_crypto_get_conn getConn,
                                                                                 void* userData) {
  std::unique_ptr<QuicTlsSession> tls(new QuicTlsSession());
  // Kept on the object because checkPeer() needs them during the handshake, after this function
  // has returned.
  tls->trust_ = config.trust;
  tls->serverName_ = config.serverName;
  // QUIC does not use the TLS EndOfEarlyData message, hence the flag that leaves it out while
  // early data stays enabled.
  if (auto ok = tls->setUp(GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA, {config.alpn},
                           getConn, userData, false);
      !ok) {
    return std::unexpected(ok.error());
  }
  switch (config.trust.mode) {
    case QuicTrust::Mode::systemStore:
      // Any public CA vouches for some name; without one to check, the store
      // would accept every server on the internet.
      if (config.serverName.empty()) {
        return std::unexpected(
            QuicError::make(QuicErrorKind::invalidArgument, "the system trust store needs a server name to check"));
      }
      if (int rc = gnutls_certificate_set_x509_system_trust(tls->credentials_); rc < 0) {
        return std::unexpected(setupFailure("system trust store", rc));
      }
      // The extra file counts only in this mode; configured anchors and a pinned certificate are
      // not widened by the environment.
      if (auto ok = addExtraTrustAnchors(tls->credentials_); !ok) return std::unexpected(ok.error());
      break;
    case QuicTrust::Mode::anchors: {
      gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(config.trust.anchorsPem.data())),
                         static_cast<unsigned>(config.trust.anchorsPem.size())};
      int rc = gnutls_certificate_set_x509_trust_mem(tls->credentials_, &pem, GNUTLS_X509_FMT_PEM);
      // As with the extra file, a count of zero is an error: the PEM text must yield at least one
      // certificate.
      if (rc <= 0) return std::unexpected(setupFailure("trust anchors", rc < 0 ? rc : GNUTLS_E_NO_CERTIFICATE_FOUND));
      break;
    }
    case QuicTrust::Mode::pinnedLeaf:
      // An unset (all-zero) pin is a configuration slip, never "any server".
      if (config.trust.pin == QuicFingerprint{}) {
        return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "the pinned fingerprint is empty"));
      }
      // No authorities are loaded for a pin, since checkPeer() compares the certificate itself and
      // never builds a chain.
      break;
  }
  if (int rc = gnutls_credentials_set(tls->session_, GNUTLS_CRD_CERTIFICATE, tls->credentials_); rc < 0) {
    return std::unexpected(setupFailure("credentials", rc));
  }
  // The server name extension carries DNS names only, so an IP literal is not sent; checkPeer()
  // still matches it against the certificate.
  if (!config.serverName.empty() && !isIpLiteral(config.serverName)) {
    gnutls_server_name_set(tls->session_, GNUTLS_NAME_DNS, config.serverName.data(), config.serverName.size());
  }
  gnutls_session_set_verify_function(tls->session_, &QuicTlsSession::verifyPeer);
  return tls;
}

// Shows its identity but installs no verify function, so trust_ and checkPeer() play no part on
// this side.
std::expected<std::unique_ptr<QuicTlsSession>, QuicError> QuicTlsSession::server(const QuicServerConfiguration& config,
                                                                                 ngtcp2_crypto_get_conn getConn,
                                                                                 void* userData) {
  std::unique_ptr<QuicTlsSession> tls(new QuicTlsSession());
  std::vector<std::string> alpns{config.alpn};
  alpns.insert(alpns.end(), config.additionalAlpns.begin(), config.additionalAlpns.end());
  // With automatic tickets off, GnuTLS sends no session ticket by itself after the handshake; one
  // goes out only on an explicit call.
  if (auto ok = tls->setUp(
          GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA, alpns,
          getConn, userData, true);
      !ok) {
    return std::unexpected(ok.error());
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.identity.certificatePem.data())),
                      static_cast<unsigned>(config.identity.certificatePem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.identity.privateKeyPem.data())),
                     static_cast<unsigned>(config.identity.privateKeyPem.size())};
  // Fails also when the private key does not belong to the certificate. Success may be a positive
  // index, so only negative values count as errors.
  if (int rc = gnutls_certificate_set_x509_key_mem(tls->credentials_, &cert, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    return std::unexpected(setupFailure("server identity", rc));
  }
  if (int rc = gnutls_credentials_set(tls->session_, GNUTLS_CRD_CERTIFICATE, tls->credentials_); rc < 0) {
    return std::unexpected(setupFailure("credentials", rc));
  }
  return tls;
}

// Empty as long as no protocol has been selected. The name in the session has no terminating zero,
// so it is copied by its length.
std::string QuicTlsSession::negotiatedAlpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Called by GnuTLS with the server's certificate chain; a non-zero return
// aborts the handshake with a bad_certificate alert.
int QuicTlsSession::verifyPeer(gnutls_session_t session) {
  // setUp() stored the address of `ref`, the first member of Binding, which is why the cast
  // recovers the whole Binding. A field placed before it would break this.
  auto* binding = reinterpret_cast<Binding*>(gnutls_session_get_ptr(session));
  QuicTlsSession& self = *binding->owner;
  // GnuTLS learns only that the check failed, so the detailed reason is kept here. Each call
  // overwrites the previous result.
  self.verificationFailure_ = self.checkPeer();
  return self.verificationFailure_ ? -1 : 0;
}

// Returns nothing when the certificate is accepted. A pin is decided entirely in the first branch;
// the other modes go on to verify the chain, the key purpose and, where one is set, the name.
std::optional<QuicError> QuicTlsSession::checkPeer() {
  if (trust_.mode == QuicTrust::Mode::pinnedLeaf) {
    unsigned count = 0;
    // The list starts with the server's own certificate in DER form, so the pin is a SHA-256 over
    // those raw bytes.
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_, &count);
    if (chain == nullptr || count == 0) {
      QuicError error = QuicError::make(QuicErrorKind::certificateRejected, "server sent no certificate");
      error.gnutlsError = GNUTLS_E_NO_CERTIFICATE_FOUND;
      return error;
    }
    // Only the leaf counts: the pin names this one certificate, whoever
    // signed it, whatever names it carries.
    if (sha256Fingerprint({chain[0].data, chain[0].size}) != trust_.pin) {
      QuicError error =
          QuicError::make(QuicErrorKind::pinMismatch, "server certificate does not match the pinned fingerprint");
      error.gnutlsError = GNUTLS_E_CERTIFICATE_ERROR;
      return error;
    }
    return std::nullopt;
  }
  unsigned status = 0;
  // No name can occur only with configured anchors or a pin, as client() refuses the system store
  // without one.
  const char* host = serverName_.empty() ? nullptr : serverName_.c_str();
  std::array<gnutls_typed_vdata_st, 2> data{};
  unsigned elements = 0;
  // A size of 0 tells GnuTLS that the value is a zero-terminated string. The name, if there is
  // one, follows at index 1.
  data[elements++] = {GNUTLS_DT_KEY_PURPOSE_OID,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  if (host != nullptr) {
    // IP literals are matched against the certificate's IP addresses.
    data[elements++] = {isIpLiteral(serverName_) ? GNUTLS_DT_IP_ADDRESS : GNUTLS_DT_DNS_HOSTNAME,
                        reinterpret_cast<unsigned char*>(const_cast<char*>(host)), 0};
  }
  // GnuTLS compares IP addresses as raw bytes, so the text placed at index 1 is replaced by 4
  // bytes for IPv4 or 16 for IPv6. `host` cannot be null here, since an empty name is no literal.
  if (isIpLiteral(serverName_)) {
    std::array<unsigned char, 16> raw{};
    unsigned size = inet_pton(AF_INET, host, raw.data()) == 1 ? 4 : 16;
    if (size == 16) inet_pton(AF_INET6, host, raw.data());
    // Copied to a member because `raw` ends with this block, while data[1] is still read by the
    // verification below.
    ipBytes_.assign(raw.begin(), raw.begin() + size);
    data[1] = {GNUTLS_DT_IP_ADDRESS, ipBytes_.data(), size};
  }
  int rc = gnutls_certificate_verify_peers(session_, data.data(), elements, &status);
  // Two separate results: a negative `rc` means the check could not be carried out, a non-zero
  // `status` that it ran and found faults. Either one rejects the certificate.
  if (rc < 0 || status != 0) {
    QuicError error = QuicError::make(QuicErrorKind::certificateRejected, "server certificate verification failed");
    error.gnutlsError = rc < 0 ? rc : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    error.certificateStatus = status;
    gnutls_datum_t text{};
    // The text is allocated by GnuTLS and freed here once appended. With a status of 0 there are
    // no faults to describe, so the message stays general.
    if (status != 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      error.message += std::string(": ") + reinterpret_cast<const char*>(text.data);
      gnutls_free(text.data);
    }
    return error;
  }
  return std::nullopt;
}

}  // namespace qel::platform::quic
