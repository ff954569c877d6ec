#include "platform/data/utf8_validation.hpp"

#include <cstdint>
#include <cstring>

namespace qel::platform {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at `at`, 0 when it is not one.
std::size_t sequenceLength(const unsigned char* at, std::size_t available) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && isContinuation(at[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3 || !isContinuation(at[1]) || !isContinuation(at[2])) return 0;
    if (lead == 0xE0 && at[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && at[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4 || !isContinuation(at[1]) || !isContinuation(at[2]) || !isContinuation(at[3])) return 0;
    if (lead == 0xF0 && at[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && at[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // a stray continuation byte, C0/C1 (overlong) or F5..FF
}

// Bytes of the maximal subpart of an ill-formed sequence at `at`: the lead
// byte and the continuation bytes that could still have been well-formed.
std::size_t illFormedLength(const unsigned char* at, std::size_t available) {
  const unsigned char lead = at[0];
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t expected = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length < expected && length < available) {
    const unsigned char next = at[length];
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

}  // namespace

std::string repairUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::string repaired;
  repaired.reserve(size + 8);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = sequenceLength(bytes + at, size - at);
    if (length > 0) {
      repaired.append(text.substr(at, length));
      at += length;
    } else {
      repaired.append("\xEF\xBF\xBD");
      at += illFormedLength(bytes + at, size - at);
    }
  }
  return repaired;
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // Most text is ASCII: step over it eight bytes at a time.
    if (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        at += 8;
        continue;
      }
    }
    const std::size_t length = sequenceLength(bytes + at, size - at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace qel::platform
