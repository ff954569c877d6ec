// 128-bit universally unique identifiers (RFC 4122).
//
// Texts are the canonical 36-character 8-4-4-4-12 hexadecimal form. Reading
// accepts either letter case (peers differ); uuidString() writes upper case,
// the form identifiers are exchanged in, lowercaseString() the form some
// services expect.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // all zero: the nil UUID

  // A random (version 4, variant 1) UUID. Aborts if the system's random
  // generator fails (see random.hpp).
  static Uuid generate();
  // The UUID of a canonical text; empty for anything else (no braces, no
  // "urn:uuid:" prefix, no missing dashes, no surrounding blanks).
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;       // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
  std::string lowercaseString() const;  // "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"

  bool isNil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace qel::platform

template <>
struct std::hash<qel::platform::Uuid> {
  std::size_t operator()(const qel::platform::Uuid& uuid) const noexcept;
};
