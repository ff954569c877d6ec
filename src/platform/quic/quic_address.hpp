// A UDP socket address (IPv4 or IPv6) as ngtcp2 and the sockets take it.
//
// Thread note: plain values.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::quic {

struct QuicAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "127.0.0.1" or "::1" and a port; nullopt when the text is no IP literal.
  static std::optional<QuicAddress> parse(std::string_view ip, std::uint16_t port);
  static QuicAddress fromSockaddr(const sockaddr* address, socklen_t length);

  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  std::string toString() const;  // "127.0.0.1:4433", "[::1]:4433"

  friend bool operator==(const QuicAddress& a, const QuicAddress& b);
};

struct QuicPath {
  QuicAddress local;
  QuicAddress remote;
  friend bool operator==(const QuicPath&, const QuicPath&) = default;
};

}  // namespace qel::platform::quic
