// What a direct transport listens and dials with. In programs: a QUIC
// endpoint on a UDP socket of its own (the IPv6 wildcard, dual-stack, on a
// port the system chooses, shared with the path's STUN and connectivity
// checks) and the transport's UDP dialer; in tests, connections joined in
// memory on virtual time.
//
// Threads: every call on the transport's network queue; handlers and
// completions run there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_error.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/quic_dialer.hpp"

namespace qel::transport {

class QUICDirectListener {
 public:
  virtual ~QUICDirectListener() = default;
  // The port clients reach it on; 0 when none was assigned.
  virtual std::uint16_t port() const = 0;
  // Accepts no more connections and ends those it accepted.
  virtual void cancel() = 0;
};

class QUICDirectNetwork {
 public:
  // A new client connection (a connection group), before its first events.
  using GroupHandler = std::function<void(std::shared_ptr<platform::quic::QuicConnection>)>;

  virtual ~QUICDirectNetwork() = default;

  // Error: the platform's, when the listener cannot be made.
  virtual std::expected<std::shared_ptr<QUICDirectListener>, platform::quic::QuicError> listen(
      platform::quic::QuicServerConfiguration configuration, GroupHandler onGroup) = 0;

  virtual std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                         platform::quic::QuicClientConfiguration configuration,
                                         QUICDialer::Completion completion) = 0;
};

std::shared_ptr<QUICDirectNetwork> makeUdpDirectNetwork(platform::RunLoop& networkQueue);

// The error without the close's reason phrase: that text is the peer's, and
// nothing a peer sends is logged or shown.
inline platform::quic::QuicError withoutPeerReason(platform::quic::QuicError error) {
  error.reason.clear();
  return error;
}

}  // namespace qel::transport
