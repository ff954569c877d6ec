/*
 * Puts the relay on the network: start() binds a QUIC endpoint, offers the publisher and
 * subscriber ALPNs on it and wraps incoming connections for a RelayHub. An address that does not
 * parse or cannot be bound comes back as an error text before a server exists. stop() ends the
 * connections and the endpoint, then can report when the hub's tasks have finished.
 */
#include "relay/relay_server.hpp"

#include "relay/relay_connection.hpp"
#include "relay/relay_hub.hpp"

namespace qel::relay {

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::start(platform::RunLoop& loop,
                                                                            RelayOptions options) {
  const auto address = platform::quic::QuicAddress::parse(options.listenAddress, options.port);
  if (!address) return std::unexpected("not an IP address to listen on: " + options.listenAddress);
  auto endpoint = platform::quic::QuicEndpoint::bind(loop, *address);
  if (!endpoint) {
    return std::unexpected("cannot listen on " + options.listenAddress + " port " + std::to_string(options.port) +
                           ": " + endpoint.error().description());
  }
  platform::quic::QuicServerConfiguration config;
  config.alpn = kPublisherAlpn;
  config.additionalAlpns = {kSubscriberAlpn};
  // Identity and transport are copied here, before the options are moved into the hub below.
  config.identity = options.identity;
  config.transport = options.transport;

  std::unique_ptr<RelayServer> server(new RelayServer());
  server->hub_ = std::make_shared<RelayHub>(loop, std::move(options));
  server->endpoint_ = std::move(*endpoint);
  // Asked of the endpoint, because a requested port of 0 leaves the choice to the system.
  server->port_ = server->endpoint_->localAddress().port();
  // Held weakly so that the endpoint's handler does not keep the hub alive; a connection arriving
  // after the hub has gone is cancelled.
  server->endpoint_->listen(std::move(config), [hub = std::weak_ptr(server->hub_)](
                                                   std::shared_ptr<platform::quic::QuicConnection> connection) {
    const auto strong = hub.lock();
    if (!strong) {
      connection->cancel();
      return;
    }
    auto relayConnection = std::make_shared<RelayConnection>(strong, std::move(connection));
    relayConnection->start();
    strong->adopt(std::move(relayConnection));
  });
  const auto& log = server->hub_->log();
  log->info("relay listening on {} port {} ({} tokens{})", server->hub_->options().listenAddress, server->port_,
            server->hub_->options().tokens.size(),
            server->hub_->options().fault ? ", fault " + std::string(platform::toWire(*server->hub_->options().fault))
                                          : std::string());
  return server;
}

RelayServer::~RelayServer() { stop(); }

RelayCounters RelayServer::counters() const { return hub_->counters(); }

void RelayServer::stop(std::function<void()> stopped) {
  // Shutdown runs once, but a later call may still pass a callback, which waits for the hub to go
  // idle or runs at once if it already is.
  if (!stopped_) {
    stopped_ = true;
    hub_->closeAll("relay shutting down");
    endpoint_->close();
    const RelayCounters counters = hub_->counters();
    hub_->log()->info("relay stopped ({} connections, {} accepted, {} refused)", counters.connections,
                      counters.authAccepted, counters.authRefused);
  }
  if (stopped) hub_->whenIdle(std::move(stopped));
}

}  // namespace qel::relay
