// A relay for tests and benchmarks in the same process: a RelayServer on a
// queue of its own, with a fresh self-signed identity (by default for
// 127.0.0.1, ::1 and localhost) that every QUIC client of the process trusts
// (its certificate is written to a temporary file named by
// QEL_QUIC_EXTRA_TRUST_ANCHORS), and loss proxies in front of it on demand.
//
// To serve from another network namespace, construct it on a thread already
// in that namespace (its queues inherit it), listen on that namespace's
// address and name that address in the certificate and the URLs.
//
// Threads: construct and destroy on one thread that is not the relay's;
// counters() and the accessors from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/quic/udp_fault_proxy_set.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "relay/relay_server.hpp"

namespace qel::relay {

// Where clients find the relay: what its certificate names and the host its
// URLs carry.
struct LocalRelayNames {
  std::vector<std::string> certificateDnsNames = {"localhost"};
  std::vector<std::string> certificateAddresses = {"127.0.0.1", "::1"};
  // An IPv6 address is written in brackets.
  std::string urlHost = "127.0.0.1";
};

class LocalRelay {
 public:
  // `options.identity` is replaced by the generated one; its port, when 0,
  // is chosen by the system.
  static std::expected<std::unique_ptr<LocalRelay>, std::string> start(RelayOptions options,
                                                                       LocalRelayNames names = {});
  ~LocalRelay();

  std::uint16_t port() const { return port_; }
  // The counters of the server running now (a restart starts from zero).
  RelayCounters counters() const;

  // Stops the server (its clients see their connections closed) and keeps
  // what a restart needs: the port, the identity and the anchor file that
  // QEL_QUIC_EXTRA_TRUST_ANCHORS names, which a new LocalRelay would
  // replace with its own. Proxies stay and forward into the void.
  void stop();
  // Starts the server again on the same port with the same identity and
  // options; clients (and proxies) that knew the old one find it again.
  // Error: the port was taken meanwhile.
  std::expected<void, std::string> restart();

  // A UDP fault proxy in front of the relay; returns the port clients use.
  std::expected<std::uint16_t, std::string> addProxy(platform::quic::UdpFaults faults);
  // New faults for the proxy listening on `port`. A client learns that the
  // relay went away only from its close (without one, at its idle timeout),
  // so tests that stop the relay let the close through a lossless proxy.
  // Error: no proxy listens there.
  std::expected<void, std::string> setProxyFaults(std::uint16_t port, platform::quic::UdpFaults faults);

  // URLs for the clients: publishers use the port as given, the transport
  // core's receiver adds one to its URL's port.
  static std::string publisherUrl(std::uint16_t quicPort);
  static std::string receiverUrl(std::uint16_t quicPort);
  // The same for this relay's port and URL host.
  std::string publisherUrl() const;
  std::string receiverUrl() const;

 private:
  LocalRelay() : queue_("qel.relay.local", "qel-relay"), proxies_("qel.relay.proxies", "qel-relay-proxy") {}

  // Mutable: counters() reads the server on its own queue.
  mutable platform::SerialQueue queue_;
  std::unique_ptr<RelayServer> server_;
  platform::quic::UdpFaultProxySet proxies_;
  RelayOptions options_;  // with the identity and the port actually bound
  LocalRelayNames names_;
  std::filesystem::path anchorFile_;
  std::uint16_t port_ = 0;
};

}  // namespace qel::relay
