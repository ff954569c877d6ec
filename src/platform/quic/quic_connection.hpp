// A QUIC connection as the transports use it: streams with completions,
// datagrams, state changes, close. It owns one QuicConnectionEngine and one
// timer, and runs on its owner's RunLoop: every event -- a datagram from the
// endpoint, the timer, an application call -- ends in drive(), the one write
// path, which sends what the engine produced, re-arms the timer at the
// engine's next deadline and then delivers what happened.
//
// States: preparing -> ready -> failed(error) or cancelled; preparing may go
// straight to failed or cancelled. On failure or cancel, every outstanding
// send, receive and datagram receive completes with the error; nothing is
// delivered after that.
//
// Threads: every call must come from the owner loop's thread; every handler
// and completion runs there.
//
// The protocol engine behind it is the layer's own (quic_connection_engine.hpp,
// which brings in ngtcp2): only the layer's .cpp files see it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/quic/quic_address.hpp"
#include "platform/quic/quic_closing_record.hpp"
#include "platform/quic/quic_connection_id.hpp"
#include "platform/quic/quic_connection_stats.hpp"
#include "platform/quic/quic_datagram.hpp"
#include "platform/quic/quic_error.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::quic {

class QuicConnection;
class QuicConnectionEngine;
class QuicEndpoint;
class QuicMemoryPair;
class QuicStream;

enum class QuicConnectionState : std::uint8_t { preparing, ready, failed, cancelled };

// Where a connection's datagrams go (the UDP endpoint, or a test channel).
class QuicDatagramOutput {
 public:
  virtual ~QuicDatagramOutput() = default;
  virtual void sendDatagrams(std::vector<QuicDatagram>& datagrams, const QuicAddress& remote) = 0;
  // The connection is over: stop routing datagrams to it.
  virtual void connectionEnded(const QuicConnection& connection) = 0;
  // The connection issued or retired IDs (its first ID included): route
  // datagrams carrying the issued ones to it, and the retired ones no more.
  // Told before any datagram announcing a new ID leaves.
  virtual void connectionIdsChanged(QuicConnection& connection, std::span<const QuicConnectionIdChange> changes) {
    (void)connection;
    (void)changes;
  }
  // The peer's IDs this connection uses changed: a datagram ending in one
  // of the issued tokens may be the peer's stateless reset for it, and goes
  // to it whatever ID it carries.
  virtual void resetTokensChanged(QuicConnection& connection, std::span<const QuicResetTokenChange> changes) {
    (void)connection;
    (void)changes;
  }
  // The connection closed and has only its closing period left: answering
  // late packets with `record`'s close. An output that keeps the record
  // itself (and answers for it) returns true, and the connection ends at
  // once; otherwise the connection waits the period out on its own timer.
  virtual bool keepClosingRecord(const QuicConnection& connection, const QuicClosingRecord& record) {
    (void)connection;
    (void)record;
    return false;
  }
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using StateHandler = std::function<void(QuicConnectionState, const std::optional<QuicError>&)>;
  using StreamHandler = std::function<void(std::shared_ptr<QuicStream>)>;
  using DatagramCompletion = std::move_only_function<void(std::expected<QuicDatagram, QuicError>)>;

  QuicConnection(RunLoop& loop, std::unique_ptr<QuicConnectionEngine> engine, std::weak_ptr<QuicDatagramOutput> output);
  ~QuicConnection();

  // Handlers; set them before the first datagram is fed in.
  void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
  // Streams the peer opens.
  void setNewStreamHandler(StreamHandler handler) { newStreamHandler_ = std::move(handler); }
  // More local streams may be opened (after a streamLimit error).
  void setStreamCreditHandler(std::function<void()> handler) { streamCreditHandler_ = std::move(handler); }

  QuicConnectionState state() const { return state_; }
  const std::optional<QuicError>& error() const { return error_; }
  QuicConnectionStats stats() const;
  std::string negotiatedAlpn() const;
  // The path in use now: it follows the peer to a new address once the
  // protocol engine has moved there (NAT rebinding).
  const QuicPath& path() const;
  bool isServer() const;
  RunLoop& loop() { return loop_; }

  // A server trusts its peer now (it authenticated): the provisional
  // receive limits of its transport settings give way to the full ones,
  // announced to the peer at once. Nothing happens on a client, a server
  // without provisional limits, or when called again.
  void admit();

  // Errors: streamLimit (wait for the stream-credit handler), the
  // connection's error.
  std::expected<std::shared_ptr<QuicStream>, QuicError> openStream(bool bidirectional);

  std::expected<void, QuicError> sendDatagram(std::span<const std::uint8_t> bytes);
  // Datagrams sent and not yet in a packet. They go out before stream data
  // (only the congestion window's last packet is kept for the streams), so
  // a sender of data it may drop looks here first: a queue it keeps full
  // would hold its streams back to that one packet.
  std::size_t queuedDatagrams() const;
  // One datagram, when one arrives; one receive outstanding at a time.
  void receiveDatagram(DatagramCompletion completion);

  // Application close with a code and reason for the peer; the state goes
  // to failed with a closedLocally error.
  void close(std::uint64_t code, std::string_view reason);
  // Ends the connection now (the peer hears a close with code 0); the state
  // goes to cancelled.
  void cancel();

 private:
  // The owners of connections (the endpoint, the in-memory pair) feed and
  // drive them, and the streams act through the engine; nobody else does.
  friend class QuicEndpoint;
  friend class QuicMemoryPair;
  friend class QuicStream;

  void receive(std::span<const std::uint8_t> datagram, const QuicPath& path);
  // As receive(), without the write path: the endpoint feeds a batch of
  // datagrams, then calls drive() once.
  void ingest(std::span<const std::uint8_t> datagram, const QuicPath& path);
  void drive();
  void sendByPath(QuicDatagramOutput& output, std::vector<QuicDatagram>& out, const std::vector<QuicAddress>& remotes);
  QuicConnectionEngine& engine() { return *engine_; }
  // Called by the owner right after creation, to send the first flight.
  void start();

  void onTimer();
  void armTimer();
  void deliverEvents();
  // Completes the datagram receive and the streams' receives that can
  // complete, and their sends too when asked.
  void serviceReceivers(bool sendsToo);
  void finish(QuicConnectionState state, QuicError error);
  void serviceDatagramReceive();
  std::shared_ptr<QuicStream> streamFor(std::int64_t id, bool create);
  void setState(QuicConnectionState state);

  RunLoop& loop_;
  std::unique_ptr<QuicConnectionEngine> engine_;
  std::weak_ptr<QuicDatagramOutput> output_;
  TimerHandle timer_;
  std::optional<QuicTime> timerAt_;

  QuicConnectionState state_ = QuicConnectionState::preparing;
  std::optional<QuicError> error_;
  bool driving_ = false;
  bool driveAgain_ = false;
  bool ended_ = false;

  StateHandler stateHandler_;
  StreamHandler newStreamHandler_;
  std::function<void()> streamCreditHandler_;
  std::optional<DatagramCompletion> datagramCompletion_;
  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
};

}  // namespace qel::platform::quic
