/*
 * Converts between IP text, raw socket addresses and one fixed-size value that fits either family.
 * The family field inside the storage selects how port and text are read. The length says how many
 * bytes count in a comparison; a default value has length 0 and port 0.
 */
#include "platform/quic/quic_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qel::platform::quic {

std::optional<QuicAddress> QuicAddress::parse(std::string_view ip, std::uint16_t port) {
  // The copy gives inet_pton the terminating null that a string_view may lack.
  const std::string text(ip);
  QuicAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

QuicAddress QuicAddress::fromSockaddr(const sockaddr* source, socklen_t length) {
  QuicAddress address;
  // Clamped so that the copy cannot run past the storage.
  address.length = std::min<socklen_t>(length, sizeof(sockaddr_storage));
  std::memcpy(&address.storage, source, address.length);
  return address;
}

std::uint16_t QuicAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string QuicAddress::toString() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text.data(), text.size());
    // Brackets keep the address's own colons apart from the one before the port.
    return fmt::format("[{}]:{}", text.data(), port());
  }
  return "unspecified";
}

bool operator==(const QuicAddress& a, const QuicAddress& b) {
  // Compares raw bytes within the length, so for IPv6 the scope and flow label count as well as
  // address and port.
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

}  // namespace qel::platform::quic
