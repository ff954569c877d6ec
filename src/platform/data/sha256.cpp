#include "platform/data/sha256.hpp"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace qel::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // SHA-256 is always built into GnuTLS; a failure means a broken library,
  // and a zero digest would silently make every input look alike.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) != 0) std::abort();
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string text;
  text.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace qel::platform
