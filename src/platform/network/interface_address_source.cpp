/*
 * Walks the getifaddrs list once and copies each IPv4 or IPv6 entry into a value that owns its
 * strings, so nothing returned points into the system's list after it is freed. The source class
 * simply forwards to that walk, so each call reads the system anew.
 */
#include "platform/network/interface_address_source.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace qel::platform {

namespace {

int prefixLengthOf(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  // The address bytes sit at different offsets in the two socket address types, so the family
  // picks both the pointer and the byte count.
  const auto* bytes = mask->sa_family == AF_INET6 ? reinterpret_cast<const unsigned char*>(
                                                         &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                                                   : reinterpret_cast<const unsigned char*>(
                                                         &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  const int count = mask->sa_family == AF_INET6 ? 16 : 4;
  int bits = 0;
  for (int i = 0; i < count; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

class SystemInterfaceAddressSource final : public InterfaceAddressSource {
 public:
  std::vector<InterfaceAddress> interfaceAddresses() const override { return currentInterfaceAddresses(); }
};

}  // namespace

std::vector<InterfaceAddress> currentInterfaceAddresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // An interface can be listed with no address at all, so the pointer is checked before its
    // family is read.
    if (entry->ifa_name == nullptr || address == nullptr) continue;
    const int family = address->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::array<char, NI_MAXHOST> text{};
    // NI_NUMERICHOST formats the address without a name lookup; an entry that cannot be formatted
    // is skipped.
    if (::getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string numeric(text.data());
    std::string zone;
    // A scoped IPv6 address arrives as "fe80::1%eth0"; the zone is copied out before the text is
    // cut to "fe80::1".
    if (const auto percent = numeric.find('%'); percent != std::string::npos) {
      zone = numeric.substr(percent + 1);
      numeric.resize(percent);
    }
    const unsigned flags = entry->ifa_flags;
    addresses.push_back({.name = entry->ifa_name,
                         .up = (flags & IFF_UP) != 0,
                         .running = (flags & IFF_RUNNING) != 0,
                         .loopback = (flags & IFF_LOOPBACK) != 0,
                         .family = family,
                         .address = std::move(numeric),
                         .zone = std::move(zone),
                         .prefixLength = entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == family
                                             ? prefixLengthOf(entry->ifa_netmask)
                                             : -1});
  }
  ::freeifaddrs(list);
  return addresses;
}

std::unique_ptr<InterfaceAddressSource> makeSystemInterfaceAddressSource() {
  return std::make_unique<SystemInterfaceAddressSource>();
}

}  // namespace qel::platform
