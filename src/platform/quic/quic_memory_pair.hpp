// Two real QuicConnections, a client and a server, joined in memory instead
// of by sockets: each direction is a QuicSimulatedLink (delay, bandwidth,
// queue limit, seeded loss) whose deliveries run as timers on the given
// RunLoop. On a ManualExecutor this is the deterministic stand-in that the
// transports above test against: the same classes as in production, no
// sockets, virtual time.
//
// Threads: as QuicConnection (the loop's thread only).
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_simulated_link.hpp"

namespace qel::platform::quic {

class QuicMemoryPair {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

  // The client starts at once; `onAccept` sees the server connection
  // before its first events are delivered (set its handlers there).
  static std::expected<std::unique_ptr<QuicMemoryPair>, QuicError> create(
      RunLoop& loop, const QuicClientConfiguration& client, QuicServerConfiguration server, AcceptHandler onAccept,
      QuicLinkParameters toServer = {}, QuicLinkParameters toClient = {});
  ~QuicMemoryPair();

  // Set handlers on the client before driving the loop.
  const std::shared_ptr<QuicConnection>& client() const { return client_; }
  // Null until the client's first flight arrived.
  const std::shared_ptr<QuicConnection>& server() const { return server_; }

  QuicSimulatedLink& toServer();
  QuicSimulatedLink& toClient();

 private:
  class Direction;
  QuicMemoryPair() = default;

  std::shared_ptr<Direction> toServer_;
  std::shared_ptr<Direction> toClient_;
  std::shared_ptr<QuicConnection> client_;
  std::shared_ptr<QuicConnection> server_;
};

}  // namespace qel::platform::quic
