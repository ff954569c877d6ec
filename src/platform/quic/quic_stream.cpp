/*
 * Runs sends and receives on one stream by queueing work with the connection's engine and
 * completing it as the engine makes progress. send() and receive() record what is pending and
 * drive the connection; service() then compares the pending entries with the engine's counters and
 * runs their completions. The connection is held weakly, so the public calls lock it before use.
 * Completions may call back into the stream, so an entry is moved out of its member before its
 * completion runs.
 */
#include "platform/quic/quic_stream.hpp"

#include <algorithm>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_connection_engine.hpp"

namespace qel::platform::quic {
namespace {

// The fallback error, for a stream whose connection object is gone or has recorded no error of its
// own.
QuicError streamEnded() { return QuicError::make(QuicErrorKind::cancelled, "stream is closed"); }

}  // namespace

void QuicStream::send(std::span<const std::uint8_t> bytes, bool fin, SendCompletion completion) {
  auto connection = connection_.lock();
  if (!connection || ended_) {
    completion(std::unexpected(connection && connection->error() ? *connection->error() : streamEnded()));
    return;
  }
  QuicConnectionEngine& engine = connection->engine();
  if (auto queued = engine.send(id_, bytes, fin); !queued) {
    completion(std::unexpected(queued.error()));
    return;
  }
  // `end` is taken after queueing, so it lies just behind this call's bytes: on a fresh stream,
  // sends of 100 and 50 bytes wait for offsets 100 and 150. An empty send with FIN shares its
  // predecessor's offset and waits on the FIN alone.
  sends_.push_back({engine.queuedBytes(id_), fin, std::move(completion)});
  connection->drive();
}

void QuicStream::receive(std::size_t min, std::size_t max, ReceiveCompletion completion) {
  auto connection = connection_.lock();
  // This must come before the error return below. The completion goes by reference and is used up
  // only when true comes back, so it can still carry the error otherwise.
  if (connection && ended_ && takeLastBytes(*connection, max, completion)) return;
  if (!connection || ended_) {
    completion(std::unexpected(connection && connection->error() ? *connection->error() : streamEnded()));
    return;
  }
  if (receive_) {
    completion(std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "a receive is already outstanding")));
    return;
  }
  // Bit 0 of a stream ID names the opener, 0 for the client and 1 for the server. ID 3 is a
  // unidirectional stream opened by the server, so a receive on it is refused at the server and
  // allowed at the client.
  const bool local = (id_ & 0x1) == (connection->isServer() ? 1 : 0);
  if (!isBidirectional() && local) {
    completion(std::unexpected(
        QuicError::make(QuicErrorKind::invalidArgument, "our unidirectional stream carries nothing in")));
    return;
  }
  // Raised before the comparison, so a `max` of 0 is refused even when `min` is 0 too.
  min = std::max<std::size_t>(min, 1);
  if (max < min) {
    completion(std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "receive maximum below minimum")));
    return;
  }
  // Stored before service() runs, so bytes already buffered can complete it at once; the
  // completion may therefore run before receive() returns.
  receive_ = PendingReceive{min, max, std::move(completion), {}};
  service(*connection);
  connection->drive();  // credit returned by the read goes out
}

bool QuicStream::takeLastBytes(QuicConnection& connection, std::size_t max, ReceiveCompletion& completion) {
  // What the peer sent before closing the connection is still read: a peer
  // that writes its last bytes and closes at once may have its close seen
  // before the reader asked for them.
  const auto& error = connection.error();
  if (!error || error->kind != QuicErrorKind::closedByPeer || max == 0) return false;
  QuicConnectionEngine& engine = connection.engine();
  // With 10 bytes left and a `max` of 4, successive receives get 4, 4 and 2 bytes, and the next
  // one gets the connection's error.
  const std::size_t take = std::min(engine.readableBytes(id_), max);
  if (take == 0) return false;
  QuicReceived received;
  received.bytes.resize(take);
  received.bytes.resize(engine.read(id_, received.bytes));
  completion(std::move(received));
  return true;
}

// Ends the sending direction only: queued sends fail, while a waiting receive stays in place and
// can still complete.
void QuicStream::reset(std::uint64_t code) {
  auto connection = connection_.lock();
  if (!connection || ended_) return;
  connection->engine().resetStream(id_, code);
  QuicError error = QuicError::make(QuicErrorKind::cancelled, "stream reset by this side");
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, code};
  // Emptied before the loop, as a completion may call send() and append to sends_ while the old
  // entries are being walked.
  auto sends = std::move(sends_);
  sends_.clear();
  for (PendingSend& send : sends) send.completion(std::unexpected(error));
  enter(QuicStreamState::cancelled, error);
  connection->drive();
}

void QuicStream::stopSending(std::uint64_t code) {
  auto connection = connection_.lock();
  if (!connection || ended_) return;
  connection->engine().stopSending(id_, code);
  QuicError error = QuicError::make(QuicErrorKind::cancelled, "stream reading stopped by this side");
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, code};
  if (receive_) {
    // With receive_ cleared first, a completion that calls receive() again is not turned away as a
    // second outstanding one.
    auto pending = std::move(*receive_);
    receive_.reset();
    pending.completion(std::unexpected(error));
  }
  enter(QuicStreamState::cancelled, error);
  connection->drive();
}

void QuicStream::service(QuicConnection& connection) {
  QuicConnectionEngine& engine = connection.engine();
  // The engine may go on reporting the stop, so the test for `ready` keeps the failure from being
  // handled again once enter() has changed the state.
  if (engine.sendingStopped(id_) && state_ == QuicStreamState::ready) {
    const QuicError error = QuicError::make(QuicErrorKind::stopSending, "peer stopped the stream");
    failAll(error);
    enter(QuicStreamState::failed, error);
    return;
  }
  if (auto code = engine.resetCode(id_); code && state_ == QuicStreamState::ready) {
    QuicError error = QuicError::make(QuicErrorKind::streamReset, "peer reset the stream");
    error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, *code};
    if (receive_) {
      auto pending = std::move(*receive_);
      receive_.reset();
      pending.completion(std::unexpected(error));
    }
    // Our own direction may still send: only the state says the stream failed.
    enter(QuicStreamState::failed, error);
  }
  // Sends complete strictly from the front. With ends at 100 and 150 and 120 bytes written, the
  // first completes and the second stays queued.
  while (!sends_.empty()) {
    PendingSend& front = sends_.front();
    const bool done = engine.writtenBytes(id_) >= front.end && (!front.fin || engine.finWritten(id_));
    if (!done) break;
    auto completion = std::move(front.completion);
    sends_.pop_front();
    completion({});
  }
  serviceReceive(connection);
}

void QuicStream::serviceReceive(QuicConnection& connection) {
  QuicConnectionEngine& engine = connection.engine();
  if (!receive_) return;
  // service() handles a peer's reset only while the state is ready. This catches a receive still
  // waiting after the state has changed, for example after our own reset().
  if (auto code = engine.resetCode(id_)) {
    QuicError error = QuicError::make(QuicErrorKind::streamReset, "peer reset the stream");
    error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, *code};
    auto pending = std::move(*receive_);
    receive_.reset();
    pending.completion(std::unexpected(error));
    return;
  }
  // Take what has come even short of `min`: credit goes back to the peer
  // only on reads, so waiting for more than its window would wait forever.
  PendingReceive& waiting = *receive_;
  // gathered never exceeds `max`, so the subtraction cannot wrap. With `max` 20, 6 bytes gathered
  // and 30 readable, 14 are taken.
  const std::size_t take = std::min(engine.readableBytes(id_), waiting.max - waiting.gathered.size());
  if (take > 0) {
    const std::size_t before = waiting.gathered.size();
    waiting.gathered.resize(before + take);
    waiting.gathered.resize(before + engine.read(id_, std::span(waiting.gathered).subspan(before)));
    connection.driveAgain_ = true;  // the returned credit goes out
  }
  const bool fin = engine.finished(id_);
  // FIN lifts the minimum: with `min` 10 and 3 bytes gathered the receive waits, but at FIN it
  // completes with those 3, or even with none.
  if (waiting.gathered.size() < waiting.min && !fin) return;
  QuicReceived received;
  received.bytes = std::move(waiting.gathered);
  received.fin = fin;
  if (received.fin) finDelivered_ = true;
  auto pending = std::move(*receive_);
  receive_.reset();
  pending.completion(std::move(received));
}

// The first final state wins and later calls do nothing. The handler is moved to a local, so it
// runs once at most and may itself call setStateHandler().
void QuicStream::enter(QuicStreamState state, const std::optional<QuicError>& error) {
  if (state_ != QuicStreamState::ready || state == state_) return;
  state_ = state;
  auto handler = std::move(stateHandler_);
  stateHandler_ = nullptr;  // failed and cancelled are final
  if (handler) handler(state_, error);
}

void QuicStream::failAll(const QuicError& error) {
  auto sends = std::move(sends_);
  sends_.clear();
  for (PendingSend& send : sends) send.completion(std::unexpected(error));
  if (receive_) {
    auto pending = std::move(*receive_);
    receive_.reset();
    pending.completion(std::unexpected(error));
  }
}

}  // namespace qel::platform::quic
