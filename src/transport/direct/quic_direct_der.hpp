// The few DER elements the direct host's self-signed certificate is made
// of. Every element is definite-length: a tag byte, a length (one byte up to
// 127, 0x81 and one byte up to 255, 0x82 and two bytes up to 65,535) and
// the contents. Longer contents are refused: nothing in a certificate comes
// near them.
//
// Thread note: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/clocks.hpp"

namespace qel::transport {

using DerBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t derMaximumContentLength = 65'535;

// Nothing when the contents are longer than derMaximumContentLength.
std::optional<DerBytes> derEncode(std::uint8_t tag, std::span<const std::uint8_t> content);
// The elements concatenated in order, wrapped with `tag` (0x30 SEQUENCE,
// 0x31 SET).
std::optional<DerBytes> derConstructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> elements);
// An OBJECT IDENTIFIER: 06 00 for fewer than two components; nothing when
// 40 x first + second does not fit one byte. Further components go in base
// 128, most significant group first (840 -> 86 48).
std::optional<DerBytes> derObjectIdentifier(std::initializer_list<std::uint64_t> components);
// A UTCTime (tag 0x17) of the moment's "YYMMDDhhmmssZ" in UTC.
DerBytes derUTCTime(platform::WallClock::time_point time);

}  // namespace qel::transport
