// Asks the local network's Internet Gateway Device to forward a UDP port of
// its external address to this machine, and removes such a forwarding again:
// an SSDP search finds the gateway, its device description names the control
// URL of a WAN connection service, and SOAP requests over HTTP ask for the
// external address and add or delete the mapping.
//
// What a gateway says is taken from an unauthenticated multicast answer, so
// the mapper only follows plain http URLs whose host is the address the
// answer came from, reads at most 64 KiB of any body, and scans bodies as
// text. No failure reaches the caller: each ends in no mapping.
//
// Thread note: calls are coroutines on `owner`, whose timers bound the SSDP
// listening window; the SSDP socket lives on `io`. Calls on different mappers
// may run at the same time; the pure helpers may be called from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/data/url.hpp"
#include "platform/http/http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

class UPnPPortMapper {
 public:
  struct Mapping {
    std::string externalIP;
    std::uint16_t externalPort = 0;
    std::string controlURL;
    std::string serviceType;

    friend bool operator==(const Mapping&, const Mapping&) = default;
  };

  struct Gateway {
    platform::Url controlURL;
    std::string serviceType;

    friend bool operator==(const Gateway&, const Gateway&) = default;
  };

  struct Environment {
    platform::RunLoop& owner;  // runs the calls and their timers
    platform::RunLoop& io;     // carries the SSDP socket
    platform::HttpTransport& http;
    const platform::InterfaceAddressSource& interfaces;
    // Where the search goes: the SSDP group in programs, a test's own
    // address and port in tests.
    std::string ssdpHost = "239.255.255.250";
    std::uint16_t ssdpPort = 1900;
  };

  static constexpr std::array<std::string_view, 3> wanServiceTypes{
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANIPConnection:2",
      "urn:schemas-upnp-org:service:WANPPPConnection:1",
  };
  static constexpr auto kListeningWindow = std::chrono::seconds(3);
  static constexpr auto kRequestTimeout = std::chrono::seconds(3);
  static constexpr std::size_t kMaximumDatagramBytes = 4096;
  static constexpr std::size_t kMaximumBodyBytes = 64 * 1024;

  explicit UPnPPortMapper(Environment environment) : env_(std::move(environment)) {}

  asio::awaitable<std::optional<Mapping>> tryMapPort(std::uint16_t localPort);
  asio::awaitable<void> removeMapping(Mapping mapping);

  // The 101-byte M-SEARCH datagram.
  static std::string searchRequest();
  // The value of the first header line named `name` (any case, no space
  // before the colon), parsed as a URL.
  static std::optional<platform::Url> headerValue(std::string_view name, std::string_view text);
  // The first of `serviceTypes` (in that order) whose control URL the
  // description names; relative control texts replace LOCATION's path.
  static std::optional<Gateway> gatewayFromDescription(std::string_view description, const platform::Url& location,
                                                       std::span<const std::string_view> serviceTypes);
  static std::optional<std::string> externalAddressFromAnswer(std::string_view answer);
  static std::string externalAddressBody(std::string_view serviceType);
  static std::string addPortMappingBody(std::string_view serviceType, std::uint16_t externalPort,
                                        std::uint16_t internalPort, std::string_view internalClient);
  static std::string deletePortMappingBody(std::string_view serviceType, std::uint16_t externalPort);
  // The IPv4 address of an up interface (not loopback, not link-local) whose
  // subnet holds `gatewayHost`; nothing when none does (the caller sends
  // "0.0.0.0" then).
  static std::optional<std::string> localIPv4Address(const std::vector<platform::InterfaceAddress>& interfaces,
                                                     std::string_view gatewayHost);
  // "http://host:port/path" of a URL (brackets around an IPv6 host).
  static std::string urlText(const platform::Url& url);

 private:
  struct Reply {
    std::string text;
    std::string sourceAddress;
  };

  asio::awaitable<std::optional<Gateway>> discoverGateway();
  asio::awaitable<std::optional<Gateway>> fetchGateway(platform::Url location);
  asio::awaitable<std::optional<std::string>> getExternalIPAddress(const Gateway& gateway);
  asio::awaitable<bool> addPortMapping(const Gateway& gateway, std::uint16_t externalPort, std::uint16_t internalPort);
  asio::awaitable<platform::HttpOutcome> soap(const platform::Url& controlURL, std::string_view serviceType,
                                              std::string_view action, std::string body);

  Environment env_;
};

}  // namespace qel::transport
