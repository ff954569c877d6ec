// A UDP socket (asio) carrying QUIC connections: clients it starts and,
// when listening, servers it accepts. Received datagrams are routed to
// their connection by destination connection ID; a client's Initial for an
// unknown ID makes a new server connection (up to the server configuration's
// maxConnections; past it the Initial is dropped and counted, and a
// connection whose handshake never completes ends at its handshake
// timeout); anything else unknown (garbage, stray packets) is dropped
// without disturbing anyone.
//
// Threads: bound to one RunLoop; every call from that loop's thread. The
// socket's reads complete there too.
#pragma once

// Standard headers first: asio picks its allocator (aligned_alloc or
// operator new) from libstdc++'s macros, and a TU where asio came first
// would pair memory with the wrong deallocator across the program.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/quic/quic_connection.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::quic {

class QuicEndpoint final : public QuicDatagramOutput, public std::enable_shared_from_this<QuicEndpoint> {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

  // Binds to `local` (port 0: any free port). Errors: socketError with errno.
  static std::expected<std::shared_ptr<QuicEndpoint>, QuicError> bind(RunLoop& loop, const QuicAddress& local);
  ~QuicEndpoint() override;

  const QuicAddress& localAddress() const { return local_; }

  // Starts a client connection; set its handlers before returning to the loop.
  std::expected<std::shared_ptr<QuicConnection>, QuicError> connect(const QuicClientConfiguration& config,
                                                                   const QuicAddress& remote);
  // Accepts client connections from now on; `handler` sees each before its
  // first events are delivered.
  void listen(QuicServerConfiguration config, AcceptHandler handler);

  // Cancels every connection and closes the socket.
  void close();

  // Connections currently routed here (each once, whatever its IDs).
  std::size_t connectionCount() const { return liveConnections_; }
  // New clients' Initials dropped because maxConnections were open.
  std::uint64_t droppedInitials() const { return droppedInitials_; }

  // QuicDatagramOutput
  void sendDatagrams(std::vector<QuicDatagram>& datagrams, const QuicAddress& remote) override;
  void connectionEnded(const QuicConnection& connection) override;

 private:
  QuicEndpoint(RunLoop& loop, asio::ip::udp::socket socket, QuicAddress local);
  void startReceive();
  void onDatagram(std::size_t size, const QuicAddress& remote,
                  std::vector<std::shared_ptr<QuicConnection>>& touched);
  void drainSocket(std::size_t first);
  std::shared_ptr<QuicConnection> route(std::span<const std::uint8_t> datagram);
  void remember(const std::shared_ptr<QuicConnection>& connection, std::string extraId = {});

  RunLoop& loop_;
  asio::ip::udp::socket socket_;
  QuicAddress local_;
  std::vector<std::uint8_t> receiveBuffer_;
  asio::ip::udp::endpoint sender_;
  bool closed_ = false;

  std::optional<QuicServerConfiguration> serverConfig_;
  AcceptHandler acceptHandler_;
  // Connection ID (bytes) -> connection; a connection appears under each of
  // its IDs.
  std::map<std::string, std::shared_ptr<QuicConnection>> connections_;
  std::size_t liveConnections_ = 0;  // distinct connections in connections_
  std::uint64_t droppedInitials_ = 0;
};

}  // namespace qel::platform::quic
