// Coroutine forms of the QUIC layer's callbacks, each honouring asio
// cancellation: a cancelled wait ends at once with operation_aborted
// (thrown as std::system_error) and the late real completion is dropped.
// So a session can wait for "the reply or the stop signal or a timeout"
// with awaitable_operators.
//
//   auto ready = co_await waitReady(connection);
//   auto stream = co_await openStream(connection, true);
//   co_await sendAll(*stream, bytes, false);
//   auto reply = co_await receive(*stream, 1, 1);
//
// The connection's state, stream-credit and new-stream handlers belong to
// these adapters once any of them is used on a connection (several waits
// may run at once on one connection: they share one set of handlers), so
// code using them must not set those handlers itself. A stream receive
// that is cancelled leaves the stream unusable for further receives (the
// QUIC layer has no way to withdraw it): abandon that stream.
//
// Threads: on the connection's loop only (the QUIC layer is single-threaded
// per loop); results resume there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"

namespace qel::native {

using QuicStreamResult = std::expected<std::shared_ptr<platform::quic::QuicStream>, platform::quic::QuicError>;

// Until the handshake completes (or at once when it has); the connection's
// error when it fails instead.
asio::awaitable<std::expected<void, platform::quic::QuicError>> waitReady(
    std::shared_ptr<platform::quic::QuicConnection> connection);

// Until the connection has ended (failed or cancelled), with its error.
asio::awaitable<platform::quic::QuicError> waitClosed(std::shared_ptr<platform::quic::QuicConnection> connection);

// A new local stream, waiting for stream credit while the peer allows no more.
asio::awaitable<QuicStreamResult> openStream(std::shared_ptr<platform::quic::QuicConnection> connection,
                                             bool bidirectional);

// Until every byte (and FIN, when asked) is handed to packets. The bytes
// are copied at once, so they need not outlive the call's start.
asio::awaitable<std::expected<void, platform::quic::QuicError>> sendAll(
    std::shared_ptr<platform::quic::QuicStream> stream, std::span<const std::uint8_t> bytes, bool fin);

// At least `min` bytes (fewer at FIN), at most `max`.
asio::awaitable<std::expected<platform::quic::QuicReceived, platform::quic::QuicError>> receive(
    std::shared_ptr<platform::quic::QuicStream> stream, std::size_t min, std::size_t max);

// The next datagram from the peer.
asio::awaitable<std::expected<platform::quic::QuicDatagram, platform::quic::QuicError>> receiveDatagram(
    std::shared_ptr<platform::quic::QuicConnection> connection);

// Collects the streams the peer opens on one connection, so a session can
// take them one at a time. Install it when the connection is made (before
// the peer can open a stream), and keep the returned object for as long as
// streams are wanted.
class QuicStreamInbox : public std::enable_shared_from_this<QuicStreamInbox> {
 public:
  static std::shared_ptr<QuicStreamInbox> install(const std::shared_ptr<platform::quic::QuicConnection>& connection);

  // The peer's next stream of the asked kind (streams of the other kind
  // wait for their own accept). The connection's error once it has ended.
  asio::awaitable<QuicStreamResult> accept(bool bidirectional);

  // Streams waiting to be accepted.
  std::size_t pending(bool bidirectional) const { return (bidirectional ? bidi_ : uni_).size(); }

 private:
  struct Waiters;

  QuicStreamInbox() = default;
  void arrived(std::shared_ptr<platform::quic::QuicStream> stream);
  void ended(const platform::quic::QuicError& error);

  std::weak_ptr<platform::quic::QuicConnection> connection_;
  std::deque<std::shared_ptr<platform::quic::QuicStream>> bidi_;
  std::deque<std::shared_ptr<platform::quic::QuicStream>> uni_;
  std::shared_ptr<Waiters> waiters_;
};

}  // namespace qel::native
