// A QUIC connection ID (at most 20 bytes, as packets carry it), and a change
// to the set of IDs a connection answers to. A connection issues new IDs to
// its peer and retires old ones as the peer asks; its owner routes incoming
// datagrams by these IDs, so it learns each change as it happens. Likewise
// for the reset tokens of the peer's IDs in use, by which its owner knows a
// stateless reset for it.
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

// What the last 16 bytes of a stateless reset carry: the peer hands one out
// with each connection ID it issues, and a datagram ending in one of them
// -- whatever ID it claims to be for -- may be the peer saying it has lost
// the connection.
using QuicResetToken = std::array<std::uint8_t, 16>;

struct QuicResetTokenChange {
  QuicResetToken token{};
  bool retired = false;  // false: the peer's ID that carries it is in use; true: no more
  friend bool operator==(const QuicResetTokenChange&, const QuicResetTokenChange&) = default;
};

}  // namespace qel::platform::quic
