// The machine's network path as the transports care about it: whether a
// usable network is there, and which interfaces carry it.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

enum class NetworkPathStatus : std::uint8_t { satisfied, unsatisfied, requiresConnection };
enum class NetworkInterfaceType : std::uint8_t { wifi, cellular, wiredEthernet, loopback, other };

// "satisfied", "unsatisfied", "requiresConnection"; "wifi", "cellular",
// "wiredEthernet", "loopback", "other".
std::string_view textOf(NetworkPathStatus status);
std::string_view textOf(NetworkInterfaceType type);

struct NetworkInterface {
  std::string name;  // "eth0", "wlan0", "lo"
  NetworkInterfaceType type = NetworkInterfaceType::other;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::unsatisfied;
  std::vector<NetworkInterface> availableInterfaces;  // in no particular order

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

}  // namespace qel::platform
