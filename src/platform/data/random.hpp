// Random bytes from GnuTLS, the program's one crypto stack.
//
// Policy: a failing generator is not something a caller can work around, and
// carrying on with unfilled or predictable bytes would weaken keys, nonces
// and identifiers silently. So:
//   - tryFillRandom reports the failure as a value (for the few callers that
//     can refuse an operation cleanly, such as a handshake);
//   - fillRandom, randomBytes and randomU64 abort the process with a message
//     on failure. They never return a buffer that was not filled.
// Quality follows GnuTLS's levels: `nonce` for values that must be unique and
// unpredictable but guard no secret (identifiers, transaction ids, UUIDs),
// `random` (the default) for session secrets, `key` for long-lived keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel::platform {

enum class RandomQuality : std::uint8_t { nonce, random, key };

struct RandomError {
  int gnutlsStatus = 0;  // the negative status gnutls_rnd returned
  std::string description() const;
};

std::expected<void, RandomError> tryFillRandom(std::span<std::uint8_t> out,
                                               RandomQuality quality = RandomQuality::random);

// Aborts on generator failure (see above).
void fillRandom(std::span<std::uint8_t> out, RandomQuality quality = RandomQuality::random);
std::vector<std::uint8_t> randomBytes(std::size_t count, RandomQuality quality = RandomQuality::random);
std::uint64_t randomU64(RandomQuality quality = RandomQuality::random);

}  // namespace qel::platform
