#include "platform/data/p256_signing_key.hpp"

#include <algorithm>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace qel::platform {

struct P256SigningKey::Handle {
  gnutls_x509_privkey_t key = nullptr;
  ~Handle() {
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

namespace {

std::unexpected<P256KeyError> failure(const char* operation, int status) {
  return std::unexpected(P256KeyError{status, operation});
}

// GnuTLS gives a coordinate as a big-endian integer: shorter when it has
// leading zero bytes, one byte longer when its top bit is set (a sign
// byte). The point format wants exactly 32 bytes.
bool putCoordinate(const gnutls_datum_t& datum, std::span<std::uint8_t, 32> out) {
  std::span<const std::uint8_t> bytes(datum.data, datum.size);
  while (bytes.size() > 32 && bytes.front() == 0) bytes = bytes.subspan(1);
  if (bytes.size() > 32) return false;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(32 - bytes.size()));
  return true;
}

}  // namespace

std::string P256KeyError::description() const {
  return operation + ": " + gnutls_strerror(gnutlsStatus);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  return digest;
}

P256SigningKey::P256SigningKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;
P256SigningKey::~P256SigningKey() = default;

std::expected<P256SigningKey, P256KeyError> P256SigningKey::generate() {
  auto handle = std::make_unique<Handle>();
  if (int rc = gnutls_x509_privkey_init(&handle->key); rc < 0) return failure("key init", rc);
  if (int rc = gnutls_x509_privkey_generate(handle->key, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return failure("key generation", rc);
  }
  return P256SigningKey(std::move(handle));
}

std::expected<std::array<std::uint8_t, 65>, P256KeyError> P256SigningKey::publicPoint() const {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  gnutls_datum_t y{};
  if (int rc = gnutls_x509_privkey_export_ecc_raw(handle_->key, &curve, &x, &y, nullptr); rc < 0) {
    return failure("public key export", rc);
  }
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  const bool fits = curve == GNUTLS_ECC_CURVE_SECP256R1 && putCoordinate(x, std::span(point).subspan<1, 32>()) &&
                    putCoordinate(y, std::span(point).subspan<33, 32>());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!fits) return failure("public key export", GNUTLS_E_ECC_UNSUPPORTED_CURVE);
  return point;
}

std::expected<std::vector<std::uint8_t>, P256KeyError> P256SigningKey::signSha256(
    std::span<const std::uint8_t> message) const {
  gnutls_privkey_t signer = nullptr;
  if (int rc = gnutls_privkey_init(&signer); rc < 0) return failure("signing", rc);
  std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, decltype(&gnutls_privkey_deinit)> owned(
      signer, &gnutls_privkey_deinit);
  // The abstract key borrows the x509 key (no GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE).
  if (int rc = gnutls_privkey_import_x509(signer, handle_->key, 0); rc < 0) return failure("signing", rc);
  const gnutls_datum_t data{const_cast<unsigned char*>(message.data()), static_cast<unsigned>(message.size())};
  gnutls_datum_t signature{};
  if (int rc = gnutls_privkey_sign_data(signer, GNUTLS_DIG_SHA256, 0, &data, &signature); rc < 0) {
    return failure("signing", rc);
  }
  std::vector<std::uint8_t> bytes(signature.data, signature.data + signature.size);
  gnutls_free(signature.data);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, P256KeyError> P256SigningKey::privateKeyPkcs8Der() const {
  gnutls_datum_t out{};
  if (int rc = gnutls_x509_privkey_export2_pkcs8(handle_->key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out);
      rc < 0) {
    return failure("private key export", rc);
  }
  std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
  gnutls_memset(out.data, 0, out.size);
  gnutls_free(out.data);
  return bytes;
}

}  // namespace qel::platform
