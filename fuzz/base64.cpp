// Base64 text from peers: decoding never reads out of bounds, and whatever
// decodes re-encodes to the very same text (the decoder is strict, so each
// accepted text is the one canonical encoding of its bytes, up to the
// ignored low bits of the last group).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/data/base64.hpp"

QEL_FUZZ_TARGET(base64, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = qel::platform::base64Decode(text);
  if (!decoded) return 0;
  // Decoding the encoding must give the bytes back exactly.
  const std::string encoded = qel::platform::base64Encode(*decoded);
  auto again = qel::platform::base64Decode(encoded);
  if (!again || *again != *decoded) __builtin_trap();
  if (encoded.size() != text.size()) __builtin_trap();
  return 0;
}
