/*
 * Turns QUIC callbacks into coroutines. Waits on a connection share one hub: the connection's
 * handlers only wake waiters, and a woken coroutine looks at the connection or hub again before it
 * returns or waits once more. Stream sends and receives need no hub and wrap one callback each.
 * The inbox queues the peer's streams for accept, which wakes on an arrival or on the hub's state
 * signal. No check is separated from its wait by a suspension, so on the connection's single loop
 * a wake cannot slip in between.
 */
#include "common/quic_awaitables.hpp"

#include <map>
#include <optional>
#include <utility>

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/async_waiters.hpp"

namespace qel::native {

using platform::AsyncWaiters;
using platform::awaitCompletion;
using platform::Completer;
using platform::CompletionCleanup;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicDatagram;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

namespace {

// What the adapters share on one connection: its handlers fan out to every
// waiting coroutine, and one datagram receive is kept outstanding with the
// QUIC layer on their behalf (a cancelled wait cannot withdraw a receive
// from the layer, so the adapters never hand it one they might abandon).
struct ConnectionHub {
  std::shared_ptr<AsyncWaiters> state = std::make_shared<AsyncWaiters>();
  std::shared_ptr<AsyncWaiters> credit = std::make_shared<AsyncWaiters>();
  std::shared_ptr<AsyncWaiters> datagrams = std::make_shared<AsyncWaiters>();
  // At most one receive is with the QUIC layer. Its result is parked in `datagram` until a
  // coroutine takes it, even if the one that asked was cancelled.
  bool datagramOutstanding = false;
  std::optional<std::expected<QuicDatagram, QuicError>> datagram;
};

// Connections of this thread's loop -> their hub. The hub lives in the
// connection's handlers, so it goes with them; entries are only a way back.
thread_local std::map<const QuicConnection*, std::weak_ptr<ConnectionHub>> hubs;

// Finds or makes the hub. Expired entries are swept first, so dead connections, whose addresses
// may be reused, do not pile up. The handlers own the hub and the hub holds no connection, so
// there is no ownership cycle. The map is per thread: a call from another thread would make a
// second hub and replace the handlers that the first one's waiters rely on.
std::shared_ptr<ConnectionHub> hubFor(const std::shared_ptr<QuicConnection>& connection) {
  std::erase_if(hubs, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = hubs.find(connection.get()); it != hubs.end()) {
    if (auto hub = it->second.lock()) return hub;
  }
  auto hub = std::make_shared<ConnectionHub>();
  connection->setStateHandler([hub](QuicConnectionState, const std::optional<QuicError>&) {
    // Waiters look at the state again; an ended connection also ends
    // every wait for credit or datagrams.
    hub->state->notifyAll();
    hub->credit->notifyAll();
    hub->datagrams->notifyAll();
  });
  connection->setStreamCreditHandler([hub] { hub->credit->notifyAll(); });
  hubs[connection.get()] = hub;
  return hub;
}

bool hasEnded(const QuicConnection& connection) {
  return connection.state() == QuicConnectionState::failed || connection.state() == QuicConnectionState::cancelled;
}

// Falls back to a cancelled error when the connection ended without recording one.
QuicError endError(const QuicConnection& connection) {
  return connection.error().value_or(QuicError::make(QuicErrorKind::cancelled, "connection ended"));
}

}  // namespace

asio::awaitable<std::expected<void, QuicError>> waitReady(std::shared_ptr<QuicConnection> connection) {
  const auto hub = hubFor(connection);
  while (true) {
    if (connection->state() == QuicConnectionState::ready) co_return std::expected<void, QuicError>();
    if (hasEnded(*connection)) co_return std::unexpected(endError(*connection));
    {
      auto wake = hub->state->wait();
      co_await std::move(wake);
    }
  }
}

asio::awaitable<QuicError> waitClosed(std::shared_ptr<QuicConnection> connection) {
  const auto hub = hubFor(connection);
  while (!hasEnded(*connection)) {
    auto wake = hub->state->wait();
    co_await std::move(wake);
  }
  co_return endError(*connection);
}

asio::awaitable<QuicStreamResult> openStream(std::shared_ptr<QuicConnection> connection, bool bidirectional) {
  const auto hub = hubFor(connection);
  while (true) {
    auto stream = connection->openStream(bidirectional);
    // Only a stream limit leads to a wait; success and every other error return at once. After a
    // wake the open is tried again, since another waiter may have used the credit first.
    if (stream || stream.error().kind != QuicErrorKind::streamLimit) co_return stream;
    {
      auto wake = AsyncWaiters::waitAny({*hub->credit, *hub->state});
      co_await std::move(wake);
    }
  }
}

asio::awaitable<std::expected<void, QuicError>> sendAll(std::shared_ptr<QuicStream> stream,
                                                        std::span<const std::uint8_t> bytes, bool fin) {
  using Result = std::expected<void, QuicError>;
  // `stream` is captured by reference because the parameter lives in this coroutine's frame until
  // the wait is over. The empty cleanup means that cancelling the wait does not call back the
  // send.
  auto start = [&stream, bytes, fin](Completer<Result> done) -> CompletionCleanup {
    stream->send(bytes, fin, [done](Result result) { done(std::move(result)); });
    return {};
  };
  auto sent = awaitCompletion<Result>(std::move(start));
  co_return co_await std::move(sent);
}

asio::awaitable<std::expected<QuicReceived, QuicError>> receive(std::shared_ptr<QuicStream> stream, std::size_t min,
                                                                std::size_t max) {
  using Result = std::expected<QuicReceived, QuicError>;
  auto start = [&stream, min, max](Completer<Result> done) -> CompletionCleanup {
    stream->receive(min, max, [done](Result result) { done(std::move(result)); });
    return {};
  };
  auto received = awaitCompletion<Result>(std::move(start));
  co_return co_await std::move(received);
}

asio::awaitable<std::expected<QuicDatagram, QuicError>> receiveDatagram(std::shared_ptr<QuicConnection> connection) {
  const auto hub = hubFor(connection);
  while (true) {
    if (hub->datagram) {
      auto datagram = std::move(*hub->datagram);
      // An ended connection stays ended for every later receive.
      if (datagram) hub->datagram.reset();
      co_return datagram;
    }
    if (!hub->datagramOutstanding) {
      // Set before the call because the callback may run inside it and clear the flag. Set
      // afterwards, it would stay true and no further receive would start.
      hub->datagramOutstanding = true;
      connection->receiveDatagram([hub](std::expected<QuicDatagram, QuicError> datagram) {
        hub->datagramOutstanding = false;
        hub->datagram = std::move(datagram);
        hub->datagrams->notifyAll();
      });
      continue;  // it may have completed at once
    }
    {
      // A notify wakes all waiters, but one datagram serves only the first. The next finds the
      // slot empty and starts another receive.
      auto wake = hub->datagrams->wait();
      co_await std::move(wake);
    }
  }
}

// --- QuicStreamInbox -----------------------------------------------------

struct QuicStreamInbox::Waiters {
  std::shared_ptr<AsyncWaiters> arrivals = std::make_shared<AsyncWaiters>();
  std::shared_ptr<AsyncWaiters> connectionState;
};

std::shared_ptr<QuicStreamInbox> QuicStreamInbox::install(const std::shared_ptr<QuicConnection>& connection) {
  std::shared_ptr<QuicStreamInbox> inbox(new QuicStreamInbox());
  inbox->connection_ = connection;
  inbox->waiters_ = std::make_shared<Waiters>();
  inbox->waiters_->connectionState = hubFor(connection)->state;
  // The handler holds the inbox weakly, so dropping the inbox ends collection: later streams are
  // not queued anywhere here.
  connection->setNewStreamHandler([weak = std::weak_ptr<QuicStreamInbox>(inbox)](std::shared_ptr<QuicStream> stream) {
    if (auto inbox = weak.lock()) inbox->arrived(std::move(stream));
  });
  return inbox;
}

void QuicStreamInbox::arrived(std::shared_ptr<QuicStream> stream) {
  (stream->isBidirectional() ? bidi_ : uni_).push_back(std::move(stream));
  waiters_->arrivals->notifyAll();
}

// Queued streams are handed out before the connection's end is looked at, so those that arrived
// before a failure can still be accepted. `self` keeps the inbox alive while the coroutine is
// suspended.
asio::awaitable<QuicStreamResult> QuicStreamInbox::accept(bool bidirectional) {
  const auto self = shared_from_this();
  while (true) {
    auto& queue = bidirectional ? bidi_ : uni_;
    if (!queue.empty()) {
      auto stream = std::move(queue.front());
      queue.pop_front();
      co_return stream;
    }
    // This strong reference lasts through the wait below, so a pending accept keeps the connection
    // alive.
    const auto connection = connection_.lock();
    if (!connection) co_return std::unexpected(QuicError::make(QuicErrorKind::cancelled, "connection is gone"));
    if (hasEnded(*connection)) co_return std::unexpected(endError(*connection));
    {
      auto wake = AsyncWaiters::waitAny({*waiters_->arrivals, *waiters_->connectionState});
      co_await std::move(wake);
    }
  }
}

}  // namespace qel::native
