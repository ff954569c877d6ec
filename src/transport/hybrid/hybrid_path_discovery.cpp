/*
 * Gathers what is needed to find the machine's own addresses. system() points at one process-wide
 * set of services and reads the network settings again on each call. stunQuery() builds the
 * address query separately, because it needs loops chosen by its caller.
 */
#include "transport/hybrid/hybrid_path_discovery.hpp"

#include "platform/http/curl_http_transport.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {

namespace {

// One set per process, never destroyed: transports and their agents may
// outlive any owner that could hold it.
struct SystemServices {
  std::unique_ptr<platform::SerialQueue> iceQueue = makeTransportQueue(TransportQueueRole::iceAgent);
  platform::SerialQueue io{"com.qel.stun-client"};
  platform::CurlHttpTransport http;
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces = platform::makeSystemInterfaceAddressSource();
};

SystemServices& systemServices() {
  static auto* services = new SystemServices();
  return *services;
}

}  // namespace

HybridPathDiscovery HybridPathDiscovery::system() {
  auto& services = systemServices();
  return {.interfaces = services.interfaces,
          .iceQueue = services.iceQueue.get(),
          .io = &services.io,
          .http = &services.http,
          .settings = P2PNetworkSettings::fromEnvironment(),
          .queryReflexiveAddress = {}};
}

HybridPathDiscovery::ReflexiveQuery HybridPathDiscovery::stunQuery(platform::RunLoop& owner, platform::RunLoop& io) {
  // The closure holds both loops by reference, so they must outlive it. The coroutine starts only
  // when awaited and reads the captures from the closure then, so the query object must still be
  // alive at that point.
  return [&owner, &io](STUNServer server, double timeoutSeconds) -> asio::awaitable<STUNResult> {
    co_return co_await STUNClient::discoverReflexiveAddress({.owner = owner, .io = io}, 0, server.host, server.port,
                                                            timeoutSeconds, 0);
  };
}

}  // namespace qel::transport
