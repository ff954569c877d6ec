/*
 * Produces a certificate with its private key, either freshly generated and self-signed or loaded
 * from a DER pair that is first checked to match. Both ways end in the same form: PEM text for
 * certificate and key, plus the certificate's DER bytes, over which a SHA-256 fingerprint can be
 * taken. A failing step ends the work at once, and GnuTLS failures carry the library's code along
 * with the step's name.
 */
#include "platform/quic/quic_identity.hpp"

#include <arpa/inet.h>

#include <memory>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace qel::platform::quic {
namespace {

// With the handles owned by unique_ptr, each early return in selfSigned() frees what was made so
// far.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

QuicError gnutlsFailure(const char* step, int code) {
  QuicError error = QuicError::make(QuicErrorKind::tlsSetupFailed, std::string("self-signed identity: ") + step);
  error.gnutlsError = code;
  return error;
}

// Copies by size, so DER with zero bytes in it survives, then frees the buffer GnuTLS allocated.
// The datum still holds the old pointer afterwards: use it only as the output of another export.
std::string takeDatum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// Subject alternative names; IP literals go in as their raw bytes.
std::expected<void, QuicError> addNames(gnutls_x509_crt_t crt, const QuicSelfSignedOptions& options) {
  for (const std::string& name : options.dnsNames) {
    // APPEND keeps the names added before; setting instead would leave only the last one.
    if (int rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                      static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
        rc < 0) {
      return std::unexpected(gnutlsFailure("DNS name", rc));
    }
  }
  for (const std::string& address : options.ipAddresses) {
    std::array<std::uint8_t, 16> raw{};
    unsigned size = 0;
    if (inet_pton(AF_INET, address.c_str(), raw.data()) == 1) {
      size = 4;
    } else if (inet_pton(AF_INET6, address.c_str(), raw.data()) == 1) {
      size = 16;
    } else {
      return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "not an IP address: " + address));
    }
    if (int rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw.data(), size, GNUTLS_FSAN_APPEND);
        rc < 0) {
      return std::unexpected(gnutlsFailure("IP address", rc));
    }
  }
  return {};
}

std::expected<std::string, QuicError> pemOf(const char* label, std::span<const std::uint8_t> der) {
  // The datum type has no const form; the encoder only reads these bytes.
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  if (int rc = gnutls_pem_base64_encode2(label, &datum, &out); rc < 0) return std::unexpected(gnutlsFailure("PEM", rc));
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // The text may be a private key, so it is wiped before the memory is released; a plain memset
  // just before a free could be optimised away.
  gnutls_memset(out.data, 0, out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace

// Hashes the DER encoding; the PEM text of the same certificate would give another digest.
QuicFingerprint sha256Fingerprint(std::span<const std::uint8_t> der) {
  QuicFingerprint digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  return digest;
}

std::expected<QuicIdentity, QuicError> QuicIdentity::selfSigned(const QuicSelfSignedOptions& options) {
  gnutls_x509_privkey_t rawKey = nullptr;
  if (int rc = gnutls_x509_privkey_init(&rawKey); rc < 0) return std::unexpected(gnutlsFailure("key init", rc));
  KeyPtr key(rawKey);
  // The curve is passed in the argument that otherwise holds a key size, which fixes the key to
  // P-256.
  if (int rc =
          gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return std::unexpected(gnutlsFailure("key generation", rc));
  }

  gnutls_x509_crt_t rawCrt = nullptr;
  if (int rc = gnutls_x509_crt_init(&rawCrt); rc < 0) return std::unexpected(gnutlsFailure("certificate init", rc));
  CrtPtr crt(rawCrt);

  const auto from = options.notBefore.value_or(WallClock::now());
  // Validity counts from the start time, not from now: a start one day back with two days of
  // validity expires tomorrow.
  const auto until = from + std::chrono::duration_cast<WallClock::duration>(options.validity);
  std::array<std::uint8_t, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // DER integers are signed, so a set top bit would read as negative: a first byte of 0x9c becomes
  // 0x1c.
  serial[0] &= 0x7f;  // a positive INTEGER

  // Version 3 is what permits extensions, which the key usage and alternative names below are.
  // Once a step fails the rest are skipped, so `rc` still holds the first failure when it is
  // checked.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), WallClock::to_time_t(from));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), WallClock::to_time_t(until));
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, options.commonName.data(),
                                       static_cast<unsigned>(options.commonName.size()));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  // The key signs TLS handshakes and also this certificate itself, hence both usages.
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc < 0) return std::unexpected(gnutlsFailure("certificate fields", rc));
  if (auto named = addNames(crt.get(), options); !named) return std::unexpected(named.error());
  // The certificate is its own issuer, so it is passed twice. Signing comes after every field and
  // name, since the signature covers them all.
  if (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); rc < 0) {
    return std::unexpected(gnutlsFailure("signing", rc));
  }

  QuicIdentity identity;
  gnutls_datum_t out{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &out); rc < 0) {
    return std::unexpected(gnutlsFailure("certificate export", rc));
  }
  identity.certificatePem = takeDatum(out);
  // `out` can be reused because takeDatum() has already freed the previous export.
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &out); rc < 0) {
    return std::unexpected(gnutlsFailure("certificate export", rc));
  }
  const std::string der = takeDatum(out);
  identity.leafDer.assign(der.begin(), der.end());
  if (rc = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &out); rc < 0) {
    return std::unexpected(gnutlsFailure("key export", rc));
  }
  identity.privateKeyPem = takeDatum(out);
  return identity;
}

std::expected<QuicIdentity, QuicError> QuicIdentity::fromDer(std::span<const std::uint8_t> certificateDer,
                                                             std::span<const std::uint8_t> privateKeyPkcs8Der) {
  // Both must load, and belong together, before anyone serves them: a TLS
  // stack would otherwise find out only at the first handshake.
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc < 0) {
    return std::unexpected(gnutlsFailure("credentials", rc));
  }
  const gnutls_datum_t cert{const_cast<unsigned char*>(certificateDer.data()),
                            static_cast<unsigned>(certificateDer.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(privateKeyPkcs8Der.data()),
                           static_cast<unsigned>(privateKeyPkcs8Der.size())};
  // These credentials serve only as a check: loading fails if either part does not parse or the
  // key does not belong to the certificate. They are freed before the result is examined, so both
  // outcomes release them.
  const int loaded = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_DER);
  gnutls_certificate_free_credentials(credentials);
  if (loaded < 0) return std::unexpected(gnutlsFailure("certificate and key", loaded));

  auto certificatePem = pemOf("CERTIFICATE", certificateDer);
  if (!certificatePem) return std::unexpected(certificatePem.error());
  // This label denotes an unencrypted PKCS#8 key. Encoding only wraps the bytes and converts
  // nothing, so the input must already be in that format.
  auto privateKeyPem = pemOf("PRIVATE KEY", privateKeyPkcs8Der);
  if (!privateKeyPem) return std::unexpected(privateKeyPem.error());
  QuicIdentity identity;
  identity.certificatePem = std::move(*certificatePem);
  identity.privateKeyPem = std::move(*privateKeyPem);
  // The caller's bytes are kept unchanged, so a fingerprint of them equals one taken of the input.
  identity.leafDer.assign(certificateDer.begin(), certificateDer.end());
  return identity;
}

}  // namespace qel::platform::quic
