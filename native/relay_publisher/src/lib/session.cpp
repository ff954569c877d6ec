#include "lib/session.hpp"

#include <exception>
#include <span>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "common/relay_connect.hpp"
#include "common/relay_url.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::native::relay_publisher {

namespace {

using namespace asio::experimental::awaitable_operators;

// How long finishing the persistent stream may take before the connection
// is closed anyway: a relay that stopped reading must not hold a stopping
// session.
constexpr platform::Duration kFinishGrace = std::chrono::seconds(1);

// Success: nothing (the session ended as asked); failure: what to report.
using SessionOutcome = std::expected<void, NativeError>;

// Closes the endpoint (and so every connection still on it) however the
// session ends, runtime shutdown included.
struct EndpointCloser {
  std::optional<RelayEndpoint>& endpoint;
  ~EndpointCloser() {
    if (endpoint) endpoint->close();
  }
};

asio::awaitable<void> finishAndClose(platform::RunLoop& loop, const PublisherConnection& session, const char* reason) {
  auto finish = sendAll(session.media, std::span<const std::uint8_t>(), true);
  auto grace = platform::sleepFor(loop, kFinishGrace);
  auto finishedOrLate = std::move(finish) || std::move(grace);
  co_await std::move(finishedOrLate);
  session.connection->close(0, reason);
}

// The stream's write, unless the stop signal comes first (a relay that
// stops reading would otherwise hold the session past its disconnect).
// Nothing: stopped.
asio::awaitable<std::optional<bool>> writeUnlessStopped(const SessionArgs& args, const PublisherConnection& session,
                                                        std::span<const std::uint8_t> record) {
  auto write = sendAll(session.media, record, false);
  auto stopped = args.stop.wait();
  auto first = std::move(stopped) || std::move(write);
  auto woke = co_await std::move(first);
  if (woke.index() == 0 || args.stop.fired()) co_return std::nullopt;
  co_return std::get<1>(woke).has_value();
}

asio::awaitable<SessionOutcome> send_loop(platform::RunLoop& loop, SessionArgs& args,
                                          const PublisherConnection& session) {
  auto& inner = *args.inner;
  for (;;) {
    auto stopped = args.stop.wait();
    auto next = args.frames.recv();
    auto closed = waitClosed(session.connection);
    auto anyOf = std::move(stopped) || std::move(next) || std::move(closed);
    auto woke = co_await std::move(anyOf);

    // The signal first, then the queue, then the connection: a disconnect
    // always closes with "disconnect", even with frames waiting.
    if (woke.index() == 0 || args.stop.fired()) {
      co_await finishAndClose(loop, session, kCloseDisconnect);
      co_return SessionOutcome{};
    }
    if (woke.index() == 2) {
      co_return std::unexpected(NativeError::make("QUIC connection closed: " + std::get<2>(woke).description()));
    }
    auto& frame = std::get<1>(woke);
    if (!frame) {
      // A stop closes the queue a moment before it fires the signal, from
      // another thread; the generation has moved on by then, so a stop still
      // closes with "disconnect" whichever of the two woke us.
      const bool stopping = !inner.is_current_session(args.id);
      co_await finishAndClose(loop, session, stopping ? kCloseDisconnect : kCloseQueueClosed);
      co_return SessionOutcome{};
    }
    if (!inner.is_current_session(args.id)) {
      session.connection->close(0, kCloseSuperseded);
      co_return SessionOutcome{};
    }
    inner.record_dequeued(frame->size());
    auto record = build_v3_frame_record(*frame);
    if (!record) co_return std::unexpected(record.error());
    const auto written = co_await writeUnlessStopped(args, session, *record);
    if (!written) {
      co_await finishAndClose(loop, session, kCloseDisconnect);
      co_return SessionOutcome{};
    }
    if (!*written) co_return std::unexpected(NativeError::make("v3 frame write failed"));
    if (inner.is_current_session(args.id)) {
      // Bytes first: whoever sees a frame counted also sees its bytes.
      inner.bytesSent.fetch_add(record->size(), std::memory_order_acq_rel);
      inner.framesSent.fetch_add(1, std::memory_order_acq_rel);
    }
  }
}

// What the connect throws becomes its failure: `||` waits for one side to
// succeed, so a thrown error would otherwise sit unseen until the stop
// signal, leaving the handle busy.
asio::awaitable<std::expected<PublisherConnection, NativeError>> connectReportingErrors(
    NativeRuntime& runtime, platform::RunLoop& loop, const SessionArgs& args, std::optional<RelayEndpoint>& endpoint) {
  try {
    co_return co_await connect_publisher(runtime, loop, args, endpoint);
  } catch (const std::exception& error) {
    co_return std::unexpected(NativeError::make(error.what()));
  }
}

asio::awaitable<SessionOutcome> drive_session(NativeRuntime& runtime, platform::RunLoop& loop, SessionArgs& args,
                                              std::optional<RelayEndpoint>& endpoint) {
  auto connecting = connectReportingErrors(runtime, loop, args, endpoint);
  auto stopped = args.stop.wait();
  auto first = std::move(stopped) || std::move(connecting);
  auto woke = co_await std::move(first);
  // A stop that came with the connection still wins: the connection is
  // dropped with the endpoint.
  if (woke.index() == 0 || args.stop.fired()) co_return SessionOutcome{};
  auto& connected = std::get<1>(woke);
  if (!connected) co_return std::unexpected(connected.error());

  auto& inner = *args.inner;
  if (!inner.set_state_if_current(args.id, PublisherState::connected, "connected")) {
    connected->connection->close(0, kCloseSuperseded);
    co_return SessionOutcome{};
  }
  co_return co_await send_loop(loop, args, *connected);
}

}  // namespace

asio::awaitable<std::expected<PublisherConnection, NativeError>> connect_publisher(
    NativeRuntime& runtime, platform::RunLoop& loop, const SessionArgs& args, std::optional<RelayEndpoint>& endpoint) {
  auto target = parse_relay_url(args.url);
  if (!target) co_return std::unexpected(target.error());
  auto built = build_endpoint_for_alpn(loop, "qel-relay");
  if (!built) co_return std::unexpected(built.error());
  endpoint.emplace(std::move(*built));

  auto connection =
      co_await connect_relay_addresses(runtime, *endpoint, *target, args.limits.connectDeadline, args.resolver);
  if (!connection) co_return std::unexpected(connection.error());
  args.inner->set_state_if_current(args.id, PublisherState::authenticating, "authenticating");

  auto streams = co_await authenticate_publisher_v3(*connection, args.token, args.room, args.limits.authStepTimeout);
  if (!streams) co_return std::unexpected(streams.error());
  co_return PublisherConnection{*connection, streams->persistent};
}

asio::awaitable<void> run_session(NativeRuntime& runtime, platform::RunLoop& loop, SessionArgs args) {
  const auto inner = args.inner;
  SessionOutcome outcome;
  {
    std::optional<RelayEndpoint> endpoint;
    const EndpointCloser closer{endpoint};
    try {
      outcome = co_await drive_session(runtime, loop, args, endpoint);
    } catch (const std::exception& error) {
      // A task error (an operation abandoned under it, memory) is a failure
      // like any other: left to escape, it would end the task with no report
      // and the handle would stay busy for good. The runtime's own shutdown
      // cancels only sessions that are no longer current, so those stay
      // silent below.
      outcome = std::unexpected(NativeError::make(error.what()));
    }
    // Frames still queued are discarded with the consumer.
    auto discarded = std::move(args.frames);
  }
  if (!inner->is_current_session(args.id)) co_return;
  inner->stop_own_session(args.id);
  if (outcome) {
    inner->set_state_if_current(args.id, PublisherState::disconnected, "disconnected");
  } else {
    inner->set_state_if_current(args.id, PublisherState::failed, outcome.error().text);
  }
}

}  // namespace qel::native::relay_publisher
