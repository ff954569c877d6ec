// What the hybrid transport finds its own addresses with: the interface
// list, the ICE agent's queue, loops and HTTP client, the STUN servers and
// one reflexive-address query (a STUN Binding from a fresh socket).
// Programs use system(); tests hand in listed interfaces, local settings and
// a scripted query.
//
// Threads: a plain value; the loops, the HTTP client and the interface
// source outlive every transport that holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/http/http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/p2p/p2p_network_settings.hpp"
#include "transport/p2p/stun_client.hpp"

namespace qel::transport {

struct HybridPathDiscovery {
  // The reflexive address `server` sees for a fresh local socket, asked
  // once, within `timeoutSeconds`; called on the hybrid transport's main loop.
  using ReflexiveQuery = std::function<asio::awaitable<STUNResult>(STUNServer server, double timeoutSeconds)>;

  std::shared_ptr<const platform::InterfaceAddressSource> interfaces;
  // The ICE agent's queue, the loop of its sockets and its gateway client.
  platform::RunLoop* iceQueue = nullptr;
  platform::RunLoop* io = nullptr;
  platform::HttpTransport* http = nullptr;
  P2PNetworkSettings settings;
  ReflexiveQuery queryReflexiveAddress;

  // The system's interfaces, process-wide queues and HTTP client, the
  // settings of the environment and the STUN client.
  static HybridPathDiscovery system();
  // A query through STUNClient whose timers run on `owner` and sockets on `io`.
  static ReflexiveQuery stunQuery(platform::RunLoop& owner, platform::RunLoop& io);
};

}  // namespace qel::transport
