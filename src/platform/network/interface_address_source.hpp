// The machine's interface addresses, one entry per IP address of an
// interface, in the order the system lists them. Programs read the system
// (getifaddrs); tests hand their code a list.
//
// Thread note: the system source may be asked from any thread; a listed
// source is a plain value.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qel::platform {

struct InterfaceAddress {
  std::string name;  // "eth0", "lo"
  bool up = false;
  bool running = false;
  bool loopback = false;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // numeric, without a zone: "192.0.2.7", "fe80::1"
  std::string zone;     // an IPv6 address's scope ("eth0" of "fe80::1%eth0"), else empty
  int prefixLength = -1;  // the length of the interface's network mask; -1 when none is known

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

class InterfaceAddressSource {
 public:
  virtual ~InterfaceAddressSource() = default;
  virtual std::vector<InterfaceAddress> interfaceAddresses() const = 0;
};

// The addresses as getifaddrs gives them now; empty when it fails.
std::vector<InterfaceAddress> currentInterfaceAddresses();

std::unique_ptr<InterfaceAddressSource> makeSystemInterfaceAddressSource();

// A fixed list, for tests and for code that already holds one.
class ListedInterfaceAddressSource final : public InterfaceAddressSource {
 public:
  explicit ListedInterfaceAddressSource(std::vector<InterfaceAddress> addresses) : addresses_(std::move(addresses)) {}
  std::vector<InterfaceAddress> interfaceAddresses() const override { return addresses_; }

 private:
  std::vector<InterfaceAddress> addresses_;
};

}  // namespace qel::platform
