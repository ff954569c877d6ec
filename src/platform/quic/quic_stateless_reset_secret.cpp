/*
 * Makes the secret, at random or by HMAC-SHA256 from an identity's private key, and computes each
 * token as a truncated HMAC of a connection ID under it.
 */
#include "platform/quic/quic_stateless_reset_secret.hpp"

#include <algorithm>
#include <string_view>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace qel::platform::quic {
namespace {

// Keeps the reset secret apart from anything else ever keyed by the same
// private key.
constexpr std::string_view kDerivationLabel = "qel quic stateless reset secret v1";

}  // namespace

QuicStatelessResetSecret QuicStatelessResetSecret::random() {
  QuicStatelessResetSecret secret;
  gnutls_rnd(GNUTLS_RND_KEY, secret.key_.data(), secret.key_.size());
  return secret;
}

QuicStatelessResetSecret QuicStatelessResetSecret::fromIdentity(const QuicIdentity& identity) {
  if (identity.privateKeyPem.empty()) return random();
  QuicStatelessResetSecret secret;
  // The key is the PEM text itself, so the same private key in a differently formatted PEM gives
  // another secret. The 32-byte result fills key_ exactly.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, identity.privateKeyPem.data(), identity.privateKeyPem.size(),
                       kDerivationLabel.data(), kDerivationLabel.size(), secret.key_.data()) != 0) {
    return random();
  }
  return secret;
}

QuicResetToken QuicStatelessResetSecret::token(std::span<const std::uint8_t> id) const {
  std::array<std::uint8_t, 32> digest{};
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), id.data(), id.size(), digest.data());
  QuicResetToken token{};
  // Keeps the leading bytes of the digest, so a token cannot be longer than 32 bytes.
  std::copy_n(digest.begin(), token.size(), token.begin());
  return token;
}

}  // namespace qel::platform::quic
