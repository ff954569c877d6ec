#include "relay/relay_publisher.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "common/relay_connect.hpp"
#include "common/relay_endpoint.hpp"
#include "common/relay_url.hpp"
#include "common/within_timeout.hpp"
#include "platform/quic/quic_connection_stats.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "relay/reverse_listener.hpp"

namespace qel::native::transport_core {

using namespace asio::experimental::awaitable_operators;
using platform::quic::QuicConnection;
using platform::quic::QuicStream;

namespace {

using SessionResult = std::expected<void, NativeError>;

// The relay may be slow to answer but must answer: without these bounds a
// silent relay would hold the session in "connecting" for ever (keep-alives
// keep the connection itself up).
constexpr auto kConnectDeadline = std::chrono::seconds(8);
constexpr auto kAuthStepTimeout = std::chrono::seconds(3);
// A stop or the queue's close finishes the persistent stream before the
// close; the FIN is tiny, but a stalled path must not hold the stop up.
constexpr auto kFinishBound = std::chrono::seconds(1);

struct PublisherLink {
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<QuicStreamInbox> inbox;
  std::shared_ptr<QuicStream> persistent;
};

// Phase 1: connect, authenticate, open the persistent stream.
asio::awaitable<std::expected<PublisherLink, NativeError>> connect_publisher(NativeRuntime& runtime,
                                                                             RelayEndpoint& endpoint,
                                                                             RelayTarget target,
                                                                             const RelaySessionInputs& inputs) {
  auto connecting = connect_relay_addresses(runtime, endpoint, std::move(target), kConnectDeadline);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto connection = std::move(*connected);
  // Before anything else: the relay passes reverse streams on as soon as
  // viewers send them.
  auto inbox = QuicStreamInbox::install(connection);
  inputs.report(ConnectionState::authenticating, ConnectionMode::relayPublisher, "authenticating relay publisher");
  auto streams = co_await authenticate_publisher_v3(connection, inputs.token, inputs.roomName, kAuthStepTimeout);
  if (!streams) co_return std::unexpected(std::move(streams.error()));
  co_return PublisherLink{std::move(connection), std::move(inbox), std::move(streams->persistent)};
}

// Until the relay has acknowledged every byte sent on the connection's
// streams; false when the connection ended first.
asio::awaitable<bool> until_acknowledged(platform::RunLoop& loop, std::shared_ptr<QuicConnection> connection) {
  constexpr auto kPoll = std::chrono::milliseconds(2);
  while (connection->state() == platform::quic::QuicConnectionState::ready) {
    if (connection->stats().unacknowledgedStreamBytes == 0) co_return true;
    co_await platform::sleepFor(loop, kPoll);
  }
  co_return false;
}

// Finishes the persistent stream and closes the connection with `reason`
// once the relay has the stream's last records: a close right after they
// were written would overtake them, and one lost packet (a full socket
// buffer on a loaded machine) would never be sent again.
asio::awaitable<void> close_publisher(platform::RunLoop& loop, const PublisherLink& link, std::string_view reason) {
  // The results are ignored: the close follows whatever happened, within
  // the bounds.
  co_await withinTimeout(loop, kFinishBound, sendAll(link.persistent, {}, true));
  co_await withinTimeout(loop, kFinishBound, until_acknowledged(loop, link.connection));
  link.connection->close(0, reason);
}

// Phase 2 on an established link.
asio::awaitable<SessionResult> run_connected(platform::RunLoop& loop, PublisherLink link, RelaySessionInputs& inputs) {
  auto& stats = *inputs.stats;
  stats.set_current_winner(kPublisherWinnerLabel);
  inputs.report(ConnectionState::connected, ConnectionMode::relayPublisher, "relay publisher connected");

  auto listener = platform::spawn(
      loop, [&loop, connection = link.connection, inbox = link.inbox, deliver = inputs.deliver,
             stats = inputs.stats]() { return run_reverse_listener(loop, connection, inbox, deliver, stats); });
  // The listener and its reads never outlive the session.
  struct CancelOnExit {
    platform::Task<NativeError>& task;
    ~CancelOnExit() { task.cancel(); }
  } cancelListener{listener};

  while (true) {
    // Fixed order: a stop before the listener's end, both before the next
    // record.
    if (inputs.stop.fired()) {
      co_await close_publisher(loop, link, "disconnect");
      inputs.report(ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
      co_return SessionResult{};
    }
    if (listener.isDone()) {
      const auto& outcome = listener.result();
      if (outcome) co_return std::unexpected(*outcome);
      co_return std::unexpected(NativeError::make("publisher reverse task failed"));
    }

    auto wake = inputs.stop.wait() || listener.joined() || inputs.queue.recv() || waitClosed(link.connection);
    auto woke = co_await std::move(wake);
    if (woke.index() == 3) {
      // The close also ends the listener and may stop a session being
      // stopped: both are looked at before the close, as always.
      if (inputs.stop.fired() || listener.isDone()) continue;
      co_return std::unexpected(NativeError::make("QUIC connection closed: " + std::get<3>(woke).description()));
    }
    if (woke.index() != 2) continue;
    if (listener.isDone()) continue;  // looked at first; the record is dropped

    auto& next = std::get<2>(woke);
    // A disconnect closes the queue too: which of the two wakes this loop
    // first is chance, and the stop is the one to report.
    if (!next && inputs.stop.fired()) continue;
    if (!next) {
      co_await close_publisher(loop, link, "queue closed");
      inputs.report(ConnectionState::disconnected, ConnectionMode::idle, "queue closed");
      co_return SessionResult{};
    }
    const Frame frame = std::move(*next);
    auto prefixed = build_v3_frame_record(*frame);
    if (!prefixed) co_return std::unexpected(std::move(prefixed.error()));
    // A record taken from the queue is written even when a stop came with
    // it: the queue no longer counts it, so a host that stops once its
    // queue is empty would otherwise lose its last record. After a stop
    // the write is bounded, as the stream's finish is; the stop is looked
    // at next.
    if (inputs.stop.fired()) {
      const auto late = co_await withinTimeout(loop, kFinishBound, sendAll(link.persistent, *prefixed, false));
      if (late && *late) count_written_record(stats, *frame);
      continue;
    }
    // One record in flight: nothing else is looked at until it is written.
    auto written = co_await sendAll(link.persistent, *prefixed, false);
    if (!written) co_return std::unexpected(NativeError::make("v3 frame write failed", written.error().description()));
    count_written_record(stats, *frame);
  }
}

}  // namespace

void count_written_record(CoreStats& stats, const std::vector<std::uint8_t>& record) {
  if (!record.empty()) {
    switch (record[0]) {
      case 0x01: stats.videoFramesSent.fetch_add(1, std::memory_order_relaxed); break;
      case 0x02: stats.audioFramesSent.fetch_add(1, std::memory_order_relaxed); break;
      case 0x04: stats.sidebandMessagesSent.fetch_add(1, std::memory_order_relaxed); break;
      case 0x06:
      case 0x07: stats.controlMessagesSent.fetch_add(1, std::memory_order_relaxed); break;
      default: break;
    }
  }
  stats.bytesSent.fetch_add(record.size() + 4, std::memory_order_relaxed);
}

asio::awaitable<std::expected<void, NativeError>> run_relay_publisher(NativeRuntime& runtime, platform::RunLoop& loop,
                                                                      RelaySessionInputs inputs) {
  auto target = parse_relay_url(inputs.relayUrl);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto endpoint = build_endpoint_for_alpn(loop, "qel-relay");
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  // Nothing of the session survives it: the endpoint closes whatever it
  // still carries.
  struct CloseOnExit {
    RelayEndpoint& endpoint;
    ~CloseOnExit() { endpoint.close(); }
  } closeEndpoint{*endpoint};

  // A stop while connecting abandons the attempt silently.
  auto connecting = inputs.stop.wait() || connect_publisher(runtime, *endpoint, *target, inputs);
  auto connected = co_await std::move(connecting);
  // A stop that came with the last step is still looked at first: the
  // session ends silently rather than reporting "connected" and closing.
  if (connected.index() == 0 || inputs.stop.fired()) co_return SessionResult{};
  auto& link = std::get<1>(connected);
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto running = run_connected(loop, std::move(*link), inputs);
  co_return co_await std::move(running);
}

}  // namespace qel::native::transport_core
