// A UDP socket (asio) carrying QUIC connections: clients it starts and,
// when listening, servers it accepts. Received datagrams are routed to
// their connection by destination connection ID; a client's Initial for an
// unknown ID makes a new server connection (up to the server configuration's
// maxConnections; past it the Initial is dropped and counted, and a
// connection whose handshake never completes ends at its handshake
// timeout); anything else unknown (garbage, stray packets) is dropped
// without disturbing anyone, except that a short-header packet -- one of a
// connection this side lost, say to a restart -- is answered with a
// stateless reset (quic_stateless_reset_sender.hpp has the guards), and one
// ending in the reset token of a peer ID a connection here uses goes to
// that connection, which checks whether it is the peer's reset. The tokens
// this side hands out come from a secret of its own: derived from the
// listener's identity, so that a restart with the same identity resets the
// previous life's connections, else random.
//
// A connection that closed leaves the connections here at once: what is
// left of it (its close packet, for a closing period of at most
// QuicConnectionEngine::kMaxClosingPeriod) goes to a separate table of at
// most kMaxClosingConnections records, which answers the peer's late packets
// with the close, sparingly, and holds no connection slot. When that table
// is full, the record whose period ends first is forgotten.
//
// A new client's Initial is not answered where it is read: it waits in
// arrival order (counted against maxConnections), and one handshake starts
// per turn of the loop, with the socket read again between turns; a clump
// of handshakes cannot leave the socket unread, nor open connections'
// datagrams queued behind its TLS work.
//
// Routing is one hash lookup of the destination ID, without allocating:
// garbage costs the same however many connections are open. The table
// holds every ID a connection has issued and not yet seen retired (its
// connections report each change), plus a server connection's client-chosen
// first ID, which the client's Initials and 0-RTT packets carry.
//
// Datagrams move in batches: one recvmmsg reads many (with UDP_GRO, a
// sender's segmented runs arrive as one buffer each), and one sendmmsg
// sends a connection's output, runs of equal-sized datagrams as one
// segmented send each (quic_udp_batch.hpp).
//
// Bound to a wildcard address, it answers each peer from the address the
// peer's datagrams were sent to (the system reports it with each datagram),
// not from the one the system would pick: a peer that dialled a second
// address of ours accepts only answers from that address.
//
// Threads: bound to one RunLoop; every call from that loop's thread. The
// socket's reads complete there too.
#pragma once

// Standard headers first: asio picks its allocator (aligned_alloc or
// operator new) from libstdc++'s macros, and a TU where asio came first
// would pair memory with the wrong deallocator across the program.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/quic/quic_closing_table.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stateless_reset_sender.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::quic {

struct QuicBindOptions {
  // SO_REUSEADDR and SO_REUSEPORT: connected UDP sockets of this process
  // may bind the same port (a STUN client, connectivity checks); each gets
  // its own peer's datagrams, the endpoint the rest.
  bool sharePort = false;
};

class QuicEndpoint final : public QuicDatagramOutput, public std::enable_shared_from_this<QuicEndpoint> {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

  // Binds to `local` (port 0: any free port). Errors: socketError with errno.
  static std::expected<std::shared_ptr<QuicEndpoint>, QuicError> bind(RunLoop& loop, const QuicAddress& local,
                                                                      QuicBindOptions options = {});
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

  // Connections currently routed here (each once, whatever its IDs); closed
  // ones in their closing period are not among them.
  std::size_t connectionCount() const { return members_.size(); }
  // Closed connections whose late packets are still answered with their close.
  std::size_t closingConnectionCount() const { return closing_.size(); }
  static constexpr std::size_t kMaxClosingConnections = 1024;
  // New clients' Initials dropped because maxConnections were open or
  // waiting for their handshake, or the waiting ones held
  // kMaxWaitingBytes.
  std::uint64_t droppedInitials() const { return droppedInitials_; }
  // New clients' first datagrams waiting for their handshake to start.
  std::size_t waitingHandshakes() const { return waitingOrder_.size(); }
  // Handshakes started per turn of the loop while more wait: the TLS work
  // of a clump of them is done in slices between reads of the socket, so
  // the datagrams of connections already open are never queued behind it.
  // One: with several per turn, the open connections' round trips grew by
  // as much, their congestion windows fell short, and their data queued
  // up (a steady pair's p99 went from milliseconds to hundreds at 16).
  static constexpr std::size_t kHandshakesPerTurn = 1;
  // Datagrams kept per waiting client (its first flight may span several),
  // and bytes kept for all of them: a UDP datagram may be 64 KiB, a
  // client's Initials are near 1200 bytes.
  static constexpr std::size_t kMaxWaitingDatagrams = 4;
  static constexpr std::size_t kMaxWaitingBytes = 4u << 20;
  // Datagrams for no connection here that start none either: garbage,
  // strays, late packets of connections that are gone.
  std::uint64_t unroutableDatagrams() const { return unroutableDatagrams_; }
  // Stateless resets sent for such datagrams, and those the rate limit held
  // back.
  std::uint64_t statelessResetsSent() const { return resetSender_.sent(); }
  std::uint64_t statelessResetsHeldBack() const { return resetSender_.heldBack(); }

  // QuicDatagramOutput
  void sendDatagrams(std::vector<QuicDatagram>& datagrams, const QuicAddress& remote) override;
  void connectionEnded(const QuicConnection& connection) override;
  void connectionIdsChanged(QuicConnection& connection, std::span<const QuicConnectionIdChange> changes) override;
  bool keepClosingRecord(const QuicConnection& connection, const QuicClosingRecord& record) override;
  void resetTokensChanged(QuicConnection& connection, std::span<const QuicResetTokenChange> changes) override;

 private:
  // The simulated network (tests) runs endpoints without a socket: their
  // datagrams go to `send`, and arrive through deliver().
  friend class QuicSimulatedEndpoints;
  using SimulatedSend = std::function<void(std::vector<QuicDatagram>&, const QuicAddress& remote)>;
  static std::shared_ptr<QuicEndpoint> simulated(RunLoop& loop, const QuicAddress& local, SimulatedSend send);
  void deliver(std::span<const std::uint8_t> datagram, const QuicAddress& remote);

  QuicEndpoint(RunLoop& loop, asio::ip::udp::socket socket, QuicAddress local);
  void startReceive();
  // `destination`: where the datagram was sent, when the socket reports it.
  // Whether the datagram went to a connection (what a read batch counts).
  bool onDatagram(std::span<const std::uint8_t> datagram, const QuicAddress& remote,
                  std::vector<std::shared_ptr<QuicConnection>>& touched, const QuicAddress* destination = nullptr);
  bool answerClosing(std::string_view id);
  // A datagram for no connection here may be a peer's stateless reset for
  // one of ours: it goes to the connection whose peer token it ends in.
  bool routeByResetToken(std::span<const std::uint8_t> datagram, const QuicPath& path,
                         std::vector<std::shared_ptr<QuicConnection>>& touched);
  void sendStatelessReset(std::span<const std::uint8_t> datagram, std::string_view id, const QuicAddress& remote,
                          const QuicAddress* destination);
  // `source`: the address to send from (when bound to a wildcard), or null
  // for the system's choice.
  void sendFrom(std::vector<QuicDatagram>& datagrams, const QuicAddress& peer, const QuicAddress* source);
  void armClosingTimer();
  void drainSocket();
  bool outboundAllowed(const QuicAddress& remote);
  // A new client's first datagrams, kept until its turn to be accepted.
  struct WaitingHandshake {
    QuicPath path;
    std::optional<QuicAddress> destination;
    std::vector<QuicDatagram> datagrams;
  };
  void wait(std::span<const std::uint8_t> datagram, const QuicPath& path, std::string_view clientId,
            const QuicAddress* destination);
  void scheduleHandshakes();
  void handshakeTurn();
  void accept(std::string_view clientId, const WaitingHandshake& waiting);
  void rememberReplySource(const QuicConnection& connection, const QuicAddress& remote, const QuicAddress& destination);
  void forgetReplySource(const QuicAddress& remote);
  void join(const std::shared_ptr<QuicConnection>& connection);
  void route(std::string_view id, const std::shared_ptr<QuicConnection>& connection);
  void unroute(std::string_view id, const QuicConnection& connection);

  // Looks up std::string keys by std::string_view, so that a received ID is
  // never copied into a string to be found.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  struct Member {
    std::shared_ptr<QuicConnection> connection;
    std::vector<std::string> ids;          // every key of routes_ that leads to it
    std::optional<QuicAddress> replyPeer;  // its key of replySources_
    std::vector<std::string> resetTokens;  // its keys of resetTokens_
  };
  struct AddressHash {
    std::size_t operator()(const QuicAddress& address) const;
  };

  RunLoop& loop_;
  asio::ip::udp::socket socket_;
  QuicAddress local_;
  // kReceiveSlots buffers of kReceiveSlotSize bytes, filled by one
  // recvmmsg; left uninitialised, so only what the system writes is touched.
  std::unique_ptr<std::uint8_t[]> receiveBuffers_;
  // The system sends runs of datagrams segmented (UDP_SEGMENT); off for
  // good once it refuses.
  bool segmentOffload_ = false;
  // Bound to a wildcard: each peer is answered from the address it sent to
  // (replySources_: the peer's address -> ours it last reached).
  bool replyFromDestination_ = false;
  std::unordered_map<QuicAddress, QuicAddress, AddressHash> replySources_;
  // The outbound guard's verdict per destination (its address bytes).
  std::unordered_map<std::string, bool> outboundVerdicts_;
  bool closed_ = false;
  SimulatedSend simulatedSend_;

  std::optional<QuicServerConfiguration> serverConfig_;
  AcceptHandler acceptHandler_;
  // Connection ID (bytes) -> connection; a connection appears under each of
  // its IDs.
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>, IdHash, std::equal_to<>> routes_;
  std::unordered_map<const QuicConnection*, Member> members_;
  // The peer's reset token (bytes) of each peer ID a connection uses -> that connection.
  std::unordered_map<std::string, const QuicConnection*, IdHash, std::equal_to<>> resetTokens_;
  // Tokens of the IDs issued here come from its secret: a random one, or
  // the listener identity's.
  QuicStatelessResetSender resetSender_{QuicStatelessResetSecret::random()};
  std::vector<QuicDatagram> resetBatch_;  // reused: garbage must not cost allocations
  QuicClosingTable closing_{kMaxClosingConnections};
  TimerHandle closingTimer_;
  std::optional<QuicTime> closingTimerAt_;
  // Client ID -> its first datagrams, accepted in arrival order
  // (waitingOrder_); they count against maxConnections like open ones.
  std::unordered_map<std::string, WaitingHandshake, IdHash, std::equal_to<>> waiting_;
  std::deque<std::string> waitingOrder_;
  std::size_t waitingBytes_ = 0;
  bool handshakeTurnPosted_ = false;
  std::uint64_t droppedInitials_ = 0;
  std::uint64_t unroutableDatagrams_ = 0;
};

}  // namespace qel::platform::quic
