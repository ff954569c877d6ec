// An ECDSA key pair on NIST P-256 that lives in memory only, with the few
// operations a self-made certificate needs: the public point, signatures
// with SHA-256, and the private key in PKCS#8 for a TLS stack. SHA-256 of
// arbitrary bytes sits beside it. GnuTLS stays behind this header.
//
// The private key is a secret: privateKeyPkcs8Der() hands it only to code
// that loads it into TLS in memory; nothing writes it out or logs it.
//
// Thread note: a key is a value that may be moved between threads; one key
// is not used from two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

struct P256KeyError {
  int gnutlsStatus = 0;   // the negative status GnuTLS returned
  std::string operation;  // "key generation", "signing", ...
  std::string description() const;
};

class P256SigningKey {
 public:
  // A fresh key from the key-quality generator.
  static std::expected<P256SigningKey, P256KeyError> generate();

  P256SigningKey(P256SigningKey&&) noexcept;
  P256SigningKey& operator=(P256SigningKey&&) noexcept;
  ~P256SigningKey();

  // The public key in uncompressed X9.63 form: 0x04, X, Y, each coordinate
  // exactly 32 bytes (65 bytes in all).
  std::expected<std::array<std::uint8_t, 65>, P256KeyError> publicPoint() const;
  // ECDSA over SHA-256 of `message`: the DER SEQUENCE of r and s.
  std::expected<std::vector<std::uint8_t>, P256KeyError> signSha256(std::span<const std::uint8_t> message) const;
  // The private key as unencrypted PKCS#8 DER.
  std::expected<std::vector<std::uint8_t>, P256KeyError> privateKeyPkcs8Der() const;

 private:
  struct Handle;
  explicit P256SigningKey(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace qel::platform
