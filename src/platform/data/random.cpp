#include "platform/data/random.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace qel::platform {

namespace {

gnutls_rnd_level_t levelFor(RandomQuality quality) {
  switch (quality) {
    case RandomQuality::nonce: return GNUTLS_RND_NONCE;
    case RandomQuality::random: return GNUTLS_RND_RANDOM;
    case RandomQuality::key: return GNUTLS_RND_KEY;
  }
  return GNUTLS_RND_KEY;
}

[[noreturn]] void abortOnFailure(const RandomError& error) {
  // Logging machinery may itself need random numbers or locks; stderr is the
  // one channel sure to work this close to an abort.
  std::fprintf(stderr, "qel: fatal: %s\n", error.description().c_str());
  std::abort();
}

}  // namespace

std::string RandomError::description() const {
  return fmt::format("The random number generator failed ({})", gnutls_strerror(gnutlsStatus));
}

std::expected<void, RandomError> tryFillRandom(std::span<std::uint8_t> out, RandomQuality quality) {
  if (out.empty()) return {};
  const int status = gnutls_rnd(levelFor(quality), out.data(), out.size());
  if (status < 0) return std::unexpected(RandomError{status});
  return {};
}

void fillRandom(std::span<std::uint8_t> out, RandomQuality quality) {
  if (auto filled = tryFillRandom(out, quality); !filled) abortOnFailure(filled.error());
}

std::vector<std::uint8_t> randomBytes(std::size_t count, RandomQuality quality) {
  std::vector<std::uint8_t> out(count);
  fillRandom(out, quality);
  return out;
}

std::uint64_t randomU64(RandomQuality quality) {
  std::uint8_t bytes[8];
  fillRandom(bytes, quality);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace qel::platform
