// Real QuicEndpoints -- their routing, connection cap and closing table,
// and every connection on them -- joined by simulated links instead of
// sockets, on a RunLoop. On a ManualExecutor an endpoint's whole behaviour
// runs deterministically on virtual time: a wave of handshakes across a
// two-second round trip takes no real waiting.
//
// Each host has a line: its delay counts on every datagram it sends or
// receives, its bandwidth, queue limit and loss on what it sends. A
// datagram from A to B crosses one QuicSimulatedLink (A's line, with the
// delay of both lines); each ordered pair of hosts has its own. Datagrams
// for an address no host has are lost.
//
// It reaches into the endpoint's socket-free entry points, so like
// quic_simulated_network.hpp it is internal to the QUIC layer and its tests.
//
// Threads: the loop's thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_simulated_link.hpp"

namespace qel::platform::quic {

class QuicSimulatedEndpoints {
 public:
  // Sees every datagram as it arrives (before its endpoint does).
  using Tap = std::function<void(const QuicAddress& from, const QuicAddress& to, const QuicDatagram&)>;

  explicit QuicSimulatedEndpoints(RunLoop& loop);
  ~QuicSimulatedEndpoints();
  QuicSimulatedEndpoints(const QuicSimulatedEndpoints&) = delete;
  QuicSimulatedEndpoints& operator=(const QuicSimulatedEndpoints&) = delete;

  // An endpoint at `address` (no socket is opened: any address serves, one
  // host per address). At the address of an existing host it replaces that
  // host's endpoint, as a restarted process would (`line` is then ignored).
  std::shared_ptr<QuicEndpoint> add(const QuicAddress& address, QuicLinkParameters line);

  // The link datagrams from `from` to `to` cross (made on first use).
  QuicSimulatedLink& link(const QuicAddress& from, const QuicAddress& to);
  // A datagram from host `from` onto its link to `to` (replays, forgeries).
  void inject(const QuicAddress& from, const QuicAddress& to, QuicDatagram datagram);
  void setTap(Tap tap);

 private:
  struct State;
  class Link;

  std::shared_ptr<State> state_;
};

}  // namespace qel::platform::quic
