// Two real QUIC engines, a client and a server, joined by two simulated
// links on virtual time. Each step moves time to the next event (a packet
// arriving or an engine's deadline), feeds it to the engine, and runs that
// engine's one write path, exactly as a socket loop would. Handshakes across
// long delays, loss recovery and idle timeouts thus run in milliseconds.
//
// The server engine is made from the first datagram that is a client's
// Initial; others that come before it are ignored, as a listener would.
//
// It hands out the engines themselves, so like quic_connection_engine.hpp it
// is internal to the QUIC layer and its tests.
//
// Thread note: not thread-safe; one simulation thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_simulated_link.hpp"

namespace qel::platform::quic {

class QuicSimulatedNetwork {
 public:
  QuicSimulatedNetwork(QuicClientConfiguration client, QuicServerConfiguration server, QuicLinkParameters toServer,
                       QuicLinkParameters toClient);

  // Creates the client engine; its first flight leaves at once.
  std::expected<void, QuicError> start();

  QuicConnectionEngine* client() { return client_.get(); }
  QuicConnectionEngine* server() { return server_.get(); }
  QuicSimulatedLink& toServer() { return toServer_; }
  QuicSimulatedLink& toClient() { return toClient_; }
  QuicTime now() const { return now_; }

  // Moves to the next event; false when nothing is pending at all.
  bool step();
  // Steps until `done` holds (true) or virtual time passes `limit` or
  // nothing is pending (false).
  bool runUntil(const std::function<bool()>& done, Duration limit);
  // Runs every event up to now + `span`.
  void runFor(Duration span);

  // After the application acted on an engine: runs its write path.
  void flush(QuicConnectionEngine& engine);

  // A raw datagram from "the network" to the server (garbage, probes).
  void injectToServer(QuicDatagram datagram);

 private:
  std::optional<QuicTime> nextEvent() const;
  void deliver(QuicSimulatedLink& link, bool toServer);

  QuicClientConfiguration clientConfig_;
  QuicServerConfiguration serverConfig_;
  QuicPath clientPath_;
  QuicPath serverPath_;
  QuicSimulatedLink toServer_;
  QuicSimulatedLink toClient_;
  QuicTime now_;
  std::unique_ptr<QuicConnectionEngine> client_;
  std::unique_ptr<QuicConnectionEngine> server_;
};

}  // namespace qel::platform::quic
