// A room service for tests in the same process: a RoomServer on a queue of
// its own, with a fresh self-signed identity for 127.0.0.1, ::1 and
// localhost that every QUIC client of the process trusts (added to the file
// QEL_QUIC_EXTRA_TRUST_ANCHORS names, beside whatever that file already
// held, so a local relay's certificate stays trusted too), an admin secret,
// and loss proxies in front of it on demand.
//
// Threads: construct and destroy on one thread that is not the service's;
// the rest from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/quic/udp_fault_proxy_set.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "room/room_server.hpp"

namespace qel::room_server {

class LocalRoomService {
 public:
  // `options.identity` and `options.adminSecret` are replaced by generated
  // ones; its port, when 0, is chosen by the system.
  static std::expected<std::unique_ptr<LocalRoomService>, std::string> start(RoomServerOptions options = portZero());
  ~LocalRoomService();

  static RoomServerOptions portZero() {
    RoomServerOptions options;
    options.port = 0;
    return options;
  }

  std::uint16_t port() const { return port_; }
  const std::string& adminSecret() const { return options_.adminSecret.value(); }
  // "qel-room://127.0.0.1:<port>/<room>"; through a proxy when its port is given.
  std::string url(const std::string& room, std::uint16_t viaPort = 0) const;
  RoomServerCounters counters() const;
  // The queue the server runs on: its thread's time is the server's work.
  platform::SerialQueue& queue() const { return queue_; }
  // The rules of the server running now (a restart starts with fresh ones,
  // from the options' rooms and grants).
  std::shared_ptr<platform::room::LoopbackRoom> rules() const;

  // Stops the server (its clients see their connections closed) and keeps
  // what a restart needs: the port and the identity.
  void stop();
  // Starts the server again on the same port with the same identity and
  // options. Error: the port was taken meanwhile.
  std::expected<void, std::string> restart();

  // A UDP fault proxy in front of the service; returns the port clients use.
  std::expected<std::uint16_t, std::string> addProxy(platform::quic::UdpFaults faults);
  // New faults for the proxy listening on `port` (a blackhole while the
  // service stops makes it vanish as a killed process would, without a
  // close). Error: no proxy listens there.
  std::expected<void, std::string> setProxyFaults(std::uint16_t port, platform::quic::UdpFaults faults);

 private:
  LocalRoomService() : queue_("qel.room.local", "qel-room"), proxies_("qel.room.proxies", "qel-room-proxy") {}

  mutable platform::SerialQueue queue_;
  std::unique_ptr<RoomServer> server_;
  platform::quic::UdpFaultProxySet proxies_;
  RoomServerOptions options_;
  std::filesystem::path anchorFile_;
  std::optional<std::string> previousAnchors_;  // what the variable named before
  std::uint16_t port_ = 0;
};

}  // namespace qel::room_server
