// How the relay publisher's platform path reaches the relay: a QUIC
// connection with the publisher's ALPN and the given transport settings,
// its handshake done. In programs, UDP sockets of our QUIC layer (one
// socket per dial, closed by the next dial or close()); in tests, an
// in-memory pair on virtual time.
//
// Threads: dial() and close() on the network loop, which the connection
// belongs to.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

class QUICRelayDialer {
 public:
  virtual ~QUICRelayDialer() = default;

  // `host` as the relay URL gives it (an IPv6 literal without brackets).
  // Error: what failed, for the log.
  virtual asio::awaitable<std::expected<std::shared_ptr<platform::quic::QuicConnection>, std::string>> dial(
      std::string host, std::uint16_t port, platform::quic::QuicTransportSettings settings) = 0;
  // Lets go of whatever the last dial holds (sockets), cancelling its
  // connection if it still runs.
  virtual void close() = 0;
};

// The program's dialer: the operating system's resolver (on a thread of its
// own, so the network loop never blocks on it), then our QUIC layer over
// UDP, racing the relay's addresses; the platform's trusted roots and the
// extra anchors of QEL_QUIC_EXTRA_TRUST_ANCHORS; ALPN "qel-relay".
std::unique_ptr<QUICRelayDialer> makeUdpRelayDialer(platform::RunLoop& networkLoop);

}  // namespace qel::transport
