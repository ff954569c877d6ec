/*
 * Runs a group of fault proxies on one serial queue: the public calls do their work inside
 * queue_.sync(), so the list and its proxies are touched on that queue only.
 */
#include "platform/quic/udp_fault_proxy_set.hpp"

#include <utility>

#include "platform/quic/quic_address.hpp"

namespace qel::platform::quic {

UdpFaultProxySet::UdpFaultProxySet(std::string label, std::string threadName)
    : queue_(std::move(label), std::move(threadName)) {}

UdpFaultProxySet::~UdpFaultProxySet() { stop(); }

std::expected<std::uint16_t, std::string> UdpFaultProxySet::add(std::uint16_t upstreamPort, UdpFaults faults) {
  return queue_.sync([&]() -> std::expected<std::uint16_t, std::string> {
    // Port 0 lets the system pick a free port; the one returned below is the key by which
    // setFaults() finds the proxy again.
    const auto listen = QuicAddress::parse("127.0.0.1", 0);
    const auto upstream = QuicAddress::parse("127.0.0.1", upstreamPort);
    auto proxy = UdpFaultProxy::start(queue_, *listen, *upstream, faults);
    if (!proxy) return std::unexpected("cannot start a fault proxy: " + proxy.error().description());
    proxies_.push_back(*proxy);
    return (*proxy)->listenAddress().port();
  });
}

std::expected<void, std::string> UdpFaultProxySet::setFaults(std::uint16_t port, UdpFaults faults) {
  return queue_.sync([&]() -> std::expected<void, std::string> {
    for (const auto& proxy : proxies_) {
      if (proxy->listenAddress().port() != port) continue;
      proxy->setFaults(faults);
      return {};
    }
    return std::unexpected("no fault proxy on port " + std::to_string(port));
  });
}

// A second call finds an empty list, so the destructor may follow an explicit stop().
void UdpFaultProxySet::stop() {
  queue_.sync([&] {
    for (auto& proxy : proxies_) proxy->stop();
    proxies_.clear();
  });
}

}  // namespace qel::platform::quic
