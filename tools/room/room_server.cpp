/*
 * Builds a running room service from its options and takes it down again. start() loads the
 * configured rooms and grants into the rules, binds the endpoint, and gives rules and options to a
 * shared core. Each accepted connection becomes a session that the core owns from then on. stop()
 * closes the sessions through the core, then the endpoint, and the destructor goes the same way,
 * so a server that is simply dropped also shuts down.
 */
#include "room/room_server.hpp"

#include <stdexcept>

#include "platform/room/network/room_wire.hpp"
#include "room/room_server_core.hpp"
#include "room/room_session.hpp"

namespace qel::room_server {

namespace {

std::expected<std::shared_ptr<platform::room::LoopbackRoom>, std::string> makeRules(const RoomConfig& config) {
  platform::room::LoopbackRoomOptions ruleOptions;
  ruleOptions.maximumDataPayloadBytes = config.maximumDataPayloadBytes;
  auto rules = std::make_shared<platform::room::LoopbackRoom>(ruleOptions);
  try {
    for (const auto& room : config.rooms) rules->createRoom(room.name, room.metadata);
    for (const auto& grant : config.grants) {
      // A grant may name a room the file did not list. It is made here without metadata, and later
      // grants for the same room find it.
      if (!rules->hasRoom(grant.grant.room)) rules->createRoom(grant.grant.room);
      rules->registerGrant(grant.token, grant.grant);
    }
  } catch (const std::invalid_argument& error) {
    return std::unexpected(std::string("rooms: ") + error.what());
  }
  return rules;
}

}  // namespace

std::expected<std::unique_ptr<RoomServer>, std::string> RoomServer::start(platform::RunLoop& loop,
                                                                          RoomServerOptions options) {
  const auto address = platform::quic::QuicAddress::parse(options.listenAddress, options.port);
  if (!address) return std::unexpected("not an IP address to listen on: " + options.listenAddress);
  // Done before the bind, so a refused room or grant returns without a port having been taken.
  auto rules = makeRules(options.config);
  if (!rules) return std::unexpected(rules.error());
  auto endpoint = platform::quic::QuicEndpoint::bind(loop, *address);
  if (!endpoint) {
    return std::unexpected("cannot listen on " + options.listenAddress + " port " + std::to_string(options.port) +
                           ": " + endpoint.error().description());
  }
  platform::quic::QuicServerConfiguration config;
  config.alpn = platform::room::wire::kAlpn;
  config.identity = options.identity;
  config.transport = options.transport;

  std::unique_ptr<RoomServer> server(new RoomServer());
  server->rules_ = *rules;
  server->core_ = std::make_shared<RoomServerCore>(loop, std::move(options), *rules);
  server->endpoint_ = std::move(*endpoint);
  // Read back from the socket: with port 0 asked for, the option does not say which port was
  // given.
  server->port_ = server->endpoint_->localAddress().port();
  // The handler holds the core weakly, so the endpoint does not keep it alive; a connection that
  // arrives after it is gone is cancelled.
  server->endpoint_->listen(std::move(config), [core = std::weak_ptr(server->core_)](
                                                   std::shared_ptr<platform::quic::QuicConnection> connection) {
    const auto strong = core.lock();
    if (!strong) {
      connection->cancel();
      return;
    }
    auto session = std::make_shared<RoomSession>(strong, std::move(connection));
    session->start();
    strong->adopt(std::move(session));
  });
  const auto& core = *server->core_;
  core.log()->info("room service listening on {} port {} ({} rooms, {} grants, admin calls {})",
                   core.options().listenAddress, server->port_, core.options().config.rooms.size(),
                   core.options().config.grants.size(), core.options().adminSecret ? "on" : "off");
  return server;
}

RoomServer::~RoomServer() { stop(); }

RoomServerCounters RoomServer::counters() const { return core_->counters(); }

void RoomServer::stop(std::function<void()> stopped) {
  if (!stopped_) {
    stopped_ = true;
    core_->closeAll("room service shutting down");
    endpoint_->close();
    const auto counters = core_->counters();
    core_->log()->info("room service stopped ({} connections, {} joined, {} closed for bad records)",
                       counters.connections, counters.joined, counters.closedForBadRecords);
  }
  // Outside the check above, so a second stop() closes nothing twice but still has its callback
  // run.
  if (stopped) core_->whenIdle(std::move(stopped));
}

}  // namespace qel::room_server
