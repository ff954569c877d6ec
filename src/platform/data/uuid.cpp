/*
 * Creates, reads and writes UUIDs held as 16 bytes in the order their hex digits appear in the
 * text. Parsing and formatting mirror each other, so their dash positions must agree, one counted
 * in characters and the other in bytes.
 */
#include "platform/data/uuid.hpp"

#include <algorithm>

#include "platform/data/random.hpp"

namespace qel::platform {

namespace {

constexpr std::size_t kTextLength = 36;

// The same places as bytes 4, 6, 8 and 10 in format: byte 6, for example, follows twelve digits
// and one dash, which is character 13.
constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<std::uint8_t> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string format(const Uuid& uuid, std::string_view digits) {
  std::string text;
  text.reserve(kTextLength);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[uuid.bytes[i] >> 4];
    text += digits[uuid.bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

Uuid Uuid::generate() {
  Uuid uuid;
  fillRandom(uuid.bytes, RandomQuality::nonce);
  // Only the high four bits are replaced, so the third group of the text starts with "4".
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // variant 1 (RFC 4122)
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Uuid uuid;
  // Counts hex digits only, not dashes. The 36 characters less four dashes give 32 digits, so
  // nibble / 2 stays within the 16 bytes.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    auto value = hexValue(text[i]);
    if (!value) return std::nullopt;
    auto& byte = uuid.bytes[nibble / 2];
    // The first digit of a pair sets the high half and the second is merged in: "e6" gives 0xE0,
    // then 0xE6.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? *value << 4 : byte | *value);
    ++nibble;
  }
  return uuid;
}

std::string Uuid::uuidString() const { return format(*this, "0123456789ABCDEF"); }

std::string Uuid::lowercaseString() const { return format(*this, "0123456789abcdef"); }

bool Uuid::isNil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace qel::platform

std::size_t std::hash<qel::platform::Uuid>::operator()(const qel::platform::Uuid& uuid) const noexcept {
  // The bytes are random or otherwise well spread already; fold them (FNV-1a)
  // so hashing stays cheap and independent of the layout.
  std::uint64_t hash = 14695981039346656037ull;
  for (std::uint8_t b : uuid.bytes) hash = (hash ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}
