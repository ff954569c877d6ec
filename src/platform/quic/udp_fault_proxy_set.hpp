// The fault proxies a local server for tests keeps in front of itself, on a
// thread of their own so that they never compete with the server they stand
// in front of. Each listens on 127.0.0.1 and forwards to the server's port.
//
// Threads: any thread but the proxies' own; stop() before the server goes,
// so that no proxy forwards to a socket that is being closed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::quic {

class UdpFaultProxySet {
 public:
  // The proxies' queue and thread, as a SerialQueue names them.
  UdpFaultProxySet(std::string label, std::string threadName);
  ~UdpFaultProxySet();
  UdpFaultProxySet(const UdpFaultProxySet&) = delete;
  UdpFaultProxySet& operator=(const UdpFaultProxySet&) = delete;

  // A proxy in front of `upstreamPort` on 127.0.0.1; returns the port
  // clients use.
  std::expected<std::uint16_t, std::string> add(std::uint16_t upstreamPort, UdpFaults faults);
  // New faults for the proxy listening on `port`. Error: no proxy listens
  // there.
  std::expected<void, std::string> setFaults(std::uint16_t port, UdpFaults faults);
  // Stops and forgets every proxy.
  void stop();

 private:
  SerialQueue queue_;
  std::vector<std::shared_ptr<UdpFaultProxy>> proxies_;
};

}  // namespace qel::platform::quic
