// How the relay receiver reaches the relay on our QUIC stack: a QUIC
// connection with the subscriber ALPN "qel-relay-sub" and the given
// transport settings, handed over once its handshake is done. In programs a
// UDP socket per dial; in tests an in-memory pair on virtual time.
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
#include "transport/quic_dialer.hpp"

namespace qel::transport {

inline constexpr std::string_view kRelaySubscriberAlpn = "qel-relay-sub";

// One dial and what it holds (its socket). Kept for as long as the
// connection is used.
using QUICRelayReceiverDial = QUICDial;

class QUICRelayReceiverDialer {
 public:
  using Completion = std::move_only_function<void(
      std::expected<std::shared_ptr<platform::quic::QuicConnection>, platform::quic::QuicError>)>;

  virtual ~QUICRelayReceiverDialer() = default;

  // `host` as the relay URL gives it (an IPv6 literal without brackets).
  // The completion gets the ready connection, or the error that ended the
  // attempt (name resolution, socket, handshake).
  virtual std::shared_ptr<QUICRelayReceiverDial> dial(std::string host, std::uint16_t port,
                                                      platform::quic::QuicTransportSettings settings,
                                                      Completion completion) = 0;
};

// The program's dialer: the transport's UDP dialer (quic_dialer.hpp) with
// the subscriber ALPN, the platform's trusted roots and the extra anchors of
// QEL_QUIC_EXTRA_TRUST_ANCHORS.
std::shared_ptr<QUICRelayReceiverDialer> makeUdpRelayReceiverDialer(platform::RunLoop& networkLoop);

}  // namespace qel::transport
