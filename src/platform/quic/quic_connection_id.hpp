// A QUIC connection ID (at most 20 bytes, as packets carry it), and a change
// to the set of IDs a connection answers to. A connection issues new IDs to
// its peer and retires old ones as the peer asks; its owner routes incoming
// datagrams by these IDs, so it learns each change as it happens.
//
// Thread note: plain values.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::platform::quic {

struct QuicConnectionId {
  static constexpr std::size_t kMaxLength = 20;

  std::array<std::uint8_t, kMaxLength> bytes{};
  std::uint8_t length = 0;

  // The first kMaxLength bytes of `id`.
  static QuicConnectionId of(std::span<const std::uint8_t> id) {
    QuicConnectionId result;
    result.length = static_cast<std::uint8_t>(std::min(id.size(), kMaxLength));
    std::copy_n(id.begin(), result.length, result.bytes.begin());
    return result;
  }

  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  // The same bytes as a string_view: how maps keyed by ID are searched.
  std::string_view key() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }

  friend bool operator==(const QuicConnectionId&, const QuicConnectionId&) = default;
};

struct QuicConnectionIdChange {
  QuicConnectionId id;
  bool retired = false;  // false: newly issued, route it here; true: route it no more
  friend bool operator==(const QuicConnectionIdChange&, const QuicConnectionIdChange&) = default;
};

}  // namespace qel::platform::quic
