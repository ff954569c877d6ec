// The development room service as an object: a QUIC listener ("qel-room")
// whose clients each speak room records on one bidirectional stream (and
// lossy data in datagrams), with one LoopbackRoom as the rules of every
// room it serves. The qel_room program runs one; tests run one in process.
//
//   auto server = RoomServer::start(loop, options);   // on the loop's thread
//   (*server)->port();
//   (*server)->stop([&] { /* every client connection has ended */ });
//
// A client's bad bytes close that client with a reason; nobody else
// notices. Until its join is granted a client holds one stream, a small
// window and at most one small record.
//
// Threads: start(), stop() and destruction on the loop's thread; port(),
// counters() and rules() from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/runtime/run_loop.hpp"
#include "room/room_server_options.hpp"

namespace qel::room_server {

struct RoomServerCounters {
  std::uint64_t connections = 0;
  std::uint64_t joined = 0;
  std::uint64_t joinsRefused = 0;
  std::uint64_t closedForBadRecords = 0;
  std::uint64_t adminAccepted = 0;
  std::uint64_t adminRefused = 0;
  // Call media: units handed to subscribers, units dropped for one that was
  // behind, keyframe requests sent to publishers, and the most media bytes
  // ever held for one client at once.
  std::uint64_t mediaForwarded = 0;
  std::uint64_t mediaDropped = 0;
  std::uint64_t keyframeRequests = 0;
  std::uint64_t peakHeldMediaBytes = 0;
};

class RoomServerCore;

class RoomServer {
 public:
  // Errors: a listen address that does not parse, a port in use, a room or
  // grant the rules refuse.
  static std::expected<std::unique_ptr<RoomServer>, std::string> start(platform::RunLoop& loop,
                                                                       RoomServerOptions options);
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  std::uint16_t port() const { return port_; }
  RoomServerCounters counters() const;
  // The rules themselves: tests play the service's part (and its faults)
  // through them.
  const std::shared_ptr<platform::room::LoopbackRoom>& rules() const { return rules_; }

  // Ends every connection and closes the socket; `stopped` runs once every
  // connection has ended.
  void stop(std::function<void()> stopped = {});

 private:
  RoomServer() = default;

  std::shared_ptr<RoomServerCore> core_;
  std::shared_ptr<platform::room::LoopbackRoom> rules_;
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace qel::room_server
