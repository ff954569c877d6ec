/*
 * Turns bytes into base64 text and back. Both directions work on 24-bit groups, 3 bytes against 4
 * characters of 6 bits. The decoder looks characters up in a table built at compile time from the
 * encoder's alphabet, so the two cannot drift apart.
 */
#include "platform/data/base64.hpp"

#include <array>

namespace qel::platform {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Outside the 0 to 63 of real values. '=' maps to it too, which is how misplaced padding is
// refused.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
std::uint8_t sextet(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 77, 97, 110 ("Man") become the values 19, 22, 5, 46: "TWFu".
    const std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // 0, 1 or 2 bytes remain. Missing bytes count as zero bits: 77 alone gives "TQ==", and 77, 97
  // give "TWE=".
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

// Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    // Padding may only close the last group: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (lastGroup && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;

    std::uint32_t group = 0;
    // Only the characters before the padding are looked up, so "a===" fails on its second
    // character.
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const std::uint8_t value = sextet(text[i + k]);
      if (value == kInvalid) return std::nullopt;
      group = (group << 6) | value;
    }
    // Moves a short group to where a full one would sit. For "TQ==", (19 << 6 | 16) << 12 has 77
    // in its top byte.
    group <<= 6 * padding;

    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace qel::platform
