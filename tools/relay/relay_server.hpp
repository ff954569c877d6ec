// The local media relay as an object: a QUIC listener for publishers
// ("qel-relay") and subscribers ("qel-relay-sub") on one port, rooms with
// token authentication, fan-out through a media-aware queue per
// subscriber, reverse records back to the publisher, and optional faults.
// The qel_relay program runs one; tests run one in process.
//
//   auto relay = RelayServer::start(loop, options);   // on the loop's thread
//   (*relay)->port();
//   (*relay)->stop([&] { /* every connection task has ended */ });
//
// Threads: start(), stop() and destruction on the loop's thread (the
// destructor stops what still runs, without waiting); port() and
// counters() from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/run_loop.hpp"
#include "relay/relay_counters.hpp"
#include "relay/relay_options.hpp"

namespace qel::relay {

class RelayHub;

class RelayServer {
 public:
  // Errors: a listen address that does not parse, a port in use, an
  // unusable identity.
  static std::expected<std::unique_ptr<RelayServer>, std::string> start(platform::RunLoop& loop, RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const { return port_; }
  RelayCounters counters() const;

  // Ends every connection and closes the socket; `stopped` runs once every
  // connection task has ended.
  void stop(std::function<void()> stopped = {});

 private:
  RelayServer() = default;

  std::shared_ptr<RelayHub> hub_;
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace qel::relay
