// How a client reaches a QUIC server: a connection with the caller's client
// configuration (ALPN, trust, transport settings), handed over once its
// handshake is done. The relay publisher, the relay receiver and the direct
// client all dial through this one; in programs a UDP socket per dial, in
// tests whatever stand-in the test gives.
//
// Threads: dial() and cancel() on the network loop the connection belongs
// to; the completion runs there, never inside dial().
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

// One dial and what it holds (its socket). Kept for as long as the
// connection is used.
class QUICDial {
 public:
  virtual ~QUICDial() = default;
  // Ends the connection (dialled or not yet) and lets go of its socket; the
  // completion is not called afterwards.
  virtual void cancel() = 0;
};

class QUICDialer {
 public:
  using Completion = std::move_only_function<void(
      std::expected<std::shared_ptr<platform::quic::QuicConnection>, platform::quic::QuicError>)>;

  virtual ~QUICDialer() = default;

  // `host`: an address (an IPv6 literal with or without brackets) or a name.
  // `configuration.serverName` is filled from the host when left empty. The
  // completion gets the ready connection, or the error that ended the
  // attempt (name resolution, socket, handshake).
  virtual std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                         platform::quic::QuicClientConfiguration configuration,
                                         Completion completion) = 0;
};

// The program's dialer: the system resolver on a thread of its own (a
// literal address needs none), then our QUIC stack over a fresh dual-stack
// UDP socket to each address in turn until one completes its handshake.
std::shared_ptr<QUICDialer> makeUdpQuicDialer(platform::RunLoop& networkLoop);

}  // namespace qel::transport
