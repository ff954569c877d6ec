// One QUIC stream of a QuicConnection, bidirectional or unidirectional,
// opened by either side.
//
// send() queues bytes (and FIN) and completes once they are handed to
// packets, so a sender that awaits each completion is paced by flow control
// and congestion. receive(min, max) completes once at least `min` bytes (or
// FIN, or an error) are there, with at most `max` bytes; credit goes back to
// the peer only as bytes are received here (a receive short of `min` already
// takes what has come, so a `min` above the peer's window still completes). One receive is outstanding at a
// time; sends queue in order. After the peer closes the connection, a
// receive still gets what the peer sent before its close, then the error.
//
// Threads: as QuicConnection (the owner loop's thread only).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/quic/quic_error.hpp"

namespace qel::platform::quic {

class QuicConnection;

// A stream is ready from the moment it exists; it fails when the peer
// resets it or stops it, or the connection fails; it is cancelled when this
// side resets or stops it, or cancels the connection. Each change is told
// once; failed and cancelled are final.
enum class QuicStreamState : std::uint8_t { ready, failed, cancelled };

struct QuicReceived {
  std::vector<std::uint8_t> bytes;
  bool fin = false;  // the peer's FIN: nothing follows these bytes
  friend bool operator==(const QuicReceived&, const QuicReceived&) = default;
};

class QuicStream {
 public:
  using SendCompletion = std::move_only_function<void(std::expected<void, QuicError>)>;
  using ReceiveCompletion = std::move_only_function<void(std::expected<QuicReceived, QuicError>)>;
  using StateHandler = std::function<void(QuicStreamState, const std::optional<QuicError>&)>;

  QuicStream(std::weak_ptr<QuicConnection> connection, std::int64_t id) : connection_(std::move(connection)), id_(id) {}

  std::int64_t id() const { return id_; }
  QuicStreamState state() const { return state_; }
  void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
  bool isBidirectional() const { return (id_ & 0x2) == 0; }

  void send(std::span<const std::uint8_t> bytes, bool fin, SendCompletion completion);
  // 1 <= min <= max (min 0 is taken as 1; at FIN fewer may come).
  void receive(std::size_t min, std::size_t max, ReceiveCompletion completion);
  void reset(std::uint64_t code);
  void stopSending(std::uint64_t code);

 private:
  friend class QuicConnection;

  struct PendingSend {
    std::uint64_t end;  // stream offset that must be written
    bool fin;
    SendCompletion completion;
  };
  struct PendingReceive {
    std::size_t min;
    std::size_t max;
    ReceiveCompletion completion;
    std::vector<std::uint8_t> gathered;  // taken from the engine, short of `min` so far
  };

  // Completes what can complete; called after every drive.
  void service(QuicConnection& connection);
  // The receive part of service(): what has come for a waiting receive.
  void serviceReceive(QuicConnection& connection);
  // After the peer closed the connection: completes `completion` with
  // bytes it sent before the close that nobody has read yet.
  bool takeLastBytes(QuicConnection& connection, std::size_t max, ReceiveCompletion& completion);
  void failAll(const QuicError& error);
  void enter(QuicStreamState state, const std::optional<QuicError>& error);

  std::weak_ptr<QuicConnection> connection_;
  std::int64_t id_;
  std::deque<PendingSend> sends_;
  std::optional<PendingReceive> receive_;
  bool finDelivered_ = false;
  bool closedSeen_ = false;  // the engine reported the stream closed
  bool ended_ = false;
  QuicStreamState state_ = QuicStreamState::ready;
  StateHandler stateHandler_;
};

}  // namespace qel::platform::quic
