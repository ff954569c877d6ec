// The rules the probes judge addresses by: the /24 prefix of a private IPv4
// address ("192.168.4.0/24" for 192.168.4.17), the first prefix two lists
// share, and whether a mapped address is public enough to be a probe's.
//
// Thread note: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network/interface_address_source.hpp"

namespace qel::transport {

// The prefix of an address in 10/8, 100.64/10, 169.254/16, 172.16/12 or
// 192.168/16; nothing for any other address or text.
std::optional<std::string> lanPrefix(std::string_view ipv4);

// "a.b.c.d" or "a.b.c.d/24" as "a.b.c.0/24"; nothing for anything else.
std::optional<std::string> normalizedLANPrefix(std::string_view text);

// The normalised form of the first local prefix (in list order) that the
// peer also has; nothing when either list is empty or none is shared.
std::optional<std::string> lanPrefixOverlap(const std::vector<std::string>& local,
                                            const std::vector<std::string>& peer);

// False for private, shared, link-local, loopback, multicast and reserved
// IPv4 addresses and for IPv6 loopback, link-local and unique-local ones;
// an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool isPublicProbeAddress(std::string_view address);

// The prefixes of the IPv4 addresses among `interfaces` (any state), each
// once, in ascending text order.
std::vector<std::string> lanPrefixes(const std::vector<platform::InterfaceAddress>& interfaces);

}  // namespace qel::transport
