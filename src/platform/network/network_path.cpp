/*
 * Maps the path enums to fixed names. The views point at string literals, so they never dangle.
 */
#include "platform/network/network_path.hpp"

namespace qel::platform {

std::string_view textOf(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied: return "satisfied";
    case NetworkPathStatus::unsatisfied: return "unsatisfied";
    case NetworkPathStatus::requiresConnection: return "requiresConnection";
  }
  // Reached only by a value outside the enumerators, which then reads as no network.
  return "unsatisfied";
}

std::string_view textOf(NetworkInterfaceType type) {
  switch (type) {
    case NetworkInterfaceType::wifi: return "wifi";
    case NetworkInterfaceType::cellular: return "cellular";
    case NetworkInterfaceType::wiredEthernet: return "wiredEthernet";
    case NetworkInterfaceType::loopback: return "loopback";
    case NetworkInterfaceType::other: return "other";
  }
  // A value outside the enumerators falls back to the same name as an unclassified interface.
  return "other";
}

}  // namespace qel::platform
