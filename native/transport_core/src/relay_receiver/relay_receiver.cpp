/*
 * Keeps a subscriber connected to the relay: records from the relay go to the host as events, and
 * the host's reverse frames go back. The URL and the auth message are prepared once, then the
 * retry loop drives a link object through connect() and session(). In a session, datagram and
 * stream readers fill one bounded channel that a pump empties into the host's callback, while a
 * second pump sends reverse frames. The first of four waits to finish (stop, reverse, downlink,
 * connection closed) ends the session, and its result decides whether the loop retries.
 */
#include "relay_receiver/relay_receiver.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "common/relay_connect.hpp"
#include "common/relay_endpoint.hpp"
#include "common/relay_record_reader.hpp"
#include "common/relay_url.hpp"
#include "common/within_timeout.hpp"
#include "platform/runtime/log.hpp"
#include "relay_receiver/receiver_log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_group.hpp"
#include "relay_receiver/downlink_channel.hpp"
#include "relay_receiver/emit_frame.hpp"
#include "relay_receiver/receiver_reconnect.hpp"

namespace qel::native::transport_core {

using namespace asio::experimental::awaitable_operators;
using platform::quic::QuicConnection;
using platform::quic::QuicErrorKind;
using platform::quic::QuicStream;

namespace {

constexpr auto kReceiverConnectDeadline = std::chrono::seconds(8);
// Applies to each of the three steps (open, write, read) separately, so authentication as a whole
// can take up to about 9 s.
constexpr auto kReceiverAuthStepTimeout = std::chrono::seconds(3);
constexpr auto kReverseStepTimeout = std::chrono::seconds(1);
constexpr std::size_t kMaxRelayRecord = 16777216;
constexpr std::size_t kStreamChunk = 65536;

// Hands one item to the channel; false once the session is gone. The item
// and the awaitable are named before the co_await (g++ 12 destroys such
// temporaries twice when they share the co_await's full-expression).
asio::awaitable<bool> put(const DownlinkChannel::Writer& writer, DownlinkItem item) {
  auto push = writer.push(std::move(item));
  co_return co_await std::move(push);
}

// One relay-opened stream: persistent or one-shot, decided by its first
// byte. Every record goes to the channel in stream order; an error ends the
// session through the channel too.
asio::awaitable<void> read_relay_stream(std::shared_ptr<QuicStream> stream, DownlinkChannel::Writer writer) {
  // One reader serves the whole stream, because a record may be split over several chunks and the
  // reader must carry the unfinished part from one to the next.
  RelayRecordReader reader(RelayRecordReader::Form::detect, kMaxRelayRecord);
  while (true) {
    auto received = co_await receive(stream, 1, kStreamChunk);
    if (!received) {
      DownlinkItem failure = NativeError::make("relay downlink stream read failed", received.error().description());
      auto push = put(writer, std::move(failure));
      co_await std::move(push);
      co_return;
    }
    // The outcome is kept and checked only after the loop below, so records the reader can still
    // hand out reach the channel ahead of the error that ends the session.
    const auto fed = reader.feed(received->bytes);
    while (auto record = reader.next()) {
      DownlinkItem item = std::move(*record);
      auto push = put(writer, std::move(item));
      if (!co_await std::move(push)) co_return;
    }
    if (!fed) {
      DownlinkItem failure = fed.error();
      auto push = put(writer, std::move(failure));
      co_await std::move(push);
      co_return;
    }
    if (received->fin) {
      auto last = reader.finish();
      // Three outcomes: an error is queued and ends the session, a final record is queued like the
      // others, and an empty optional means nothing was left over, so this reader just ends while
      // the session goes on.
      if (!last || *last) {
        DownlinkItem item = last ? DownlinkItem(std::move(**last)) : DownlinkItem(std::move(last.error()));
        auto push = put(writer, std::move(item));
        co_await std::move(push);
      }
      co_return;
    }
  }
}

asio::awaitable<void> downlink_datagrams(std::shared_ptr<QuicConnection> connection, DownlinkChannel::Writer writer) {
  while (true) {
    auto datagram = co_await receiveDatagram(connection);
    if (!datagram) {
      DownlinkItem failure = NativeError::make("relay downlink datagram failed", datagram.error().description());
      auto push = put(writer, std::move(failure));
      co_await std::move(push);
      co_return;
    }
    // A datagram is a whole record by itself, so it needs no record reader.
    DownlinkItem item = std::move(*datagram);
    auto push = put(writer, std::move(item));
    if (!co_await std::move(push)) co_return;
  }
}

asio::awaitable<void> downlink_streams(platform::RunLoop& loop, std::shared_ptr<QuicStreamInbox> inbox,
                                       DownlinkChannel::Writer writer) {
  platform::TaskGroup<void> readers(loop);
  std::size_t uncollected = 0;
  while (true) {
    // Outcomes of finished readers are taken back so the group stays small.
    while (uncollected > readers.running()) {
      // The difference is the number of finished readers not yet taken back: with 5 uncollected
      // and 3 running, two calls bring the count down to 3. Calling next() only for those keeps
      // this loop from waiting on a reader whose stream is still open.
      co_await readers.next();
      --uncollected;
    }
    auto accepted = co_await inbox->accept(false);
    if (!accepted) {
      DownlinkItem failure = NativeError::make("relay downlink accept failed", accepted.error().description());
      auto push = put(writer, std::move(failure));
      co_await std::move(push);
      co_return;
    }
    // The lambda is no coroutine itself: it passes stream and writer by value into the reader's
    // own frame, which therefore does not depend on the lambda or on this loop's variables. Each
    // copy of the writer also counts as a writer of the channel.
    auto read = [stream = std::move(*accepted), writer] { return read_relay_stream(stream, writer); };
    readers.spawn(std::move(read));
    ++uncollected;
  }
}

// Datagrams and streams at once; ends when either reports an error (the
// session then ends too) or when cancelled with the session.
asio::awaitable<void> run_downlink(platform::RunLoop& loop, std::shared_ptr<QuicConnection> connection,
                                   std::shared_ptr<QuicStreamInbox> inbox, std::shared_ptr<DownlinkChannel> channel) {
  DownlinkChannel::Writer writer(channel);
  // Whichever side fails has queued its error before it returns. The channel is first in, first
  // out, so pump_downlink still delivers the records queued earlier and then meets the error.
  auto both = downlink_datagrams(connection, writer) || downlink_streams(loop, inbox, writer);
  co_await std::move(both);
}

// One subscriber connection: endpoint, handshake, authentication, session.
class RelayReceiverLink final : public ReceiverLinkSteps {
 public:
  RelayReceiverLink(NativeRuntime& runtime, platform::RunLoop& loop, RelayTarget target,
                    std::vector<std::uint8_t> authMessage, RelaySessionInputs& inputs)
      : runtime_(runtime),
        loop_(loop),
        target_(std::move(target)),
        authMessage_(std::move(authMessage)),
        inputs_(inputs) {}
  ~RelayReceiverLink() override { release("session ended"); }

  asio::awaitable<std::expected<void, NativeError>> connect() override {
    // A failed connect() returns without closing what it had opened, for example after a rejected
    // authentication. Those leftovers go here before the next attempt, or else in abandon() or the
    // destructor.
    release("session ended");
    auto endpoint = build_endpoint_for_alpn(loop_, "qel-relay-sub");
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    endpoint_ = std::move(*endpoint);

    auto connecting = connect_relay_addresses(runtime_, *endpoint_, target_, kReceiverConnectDeadline);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      // Only the timeout gets the receiver's own wording; other connect errors pass through as
      // they are.
      if (connected.error().text == kRelayConnectTimedOut) {
        co_return std::unexpected(connected.error().wrap("relay receiver connect timed out"));
      }
      co_return std::unexpected(std::move(connected.error()));
    }
    connection_ = std::move(*connected);
    // Installed before authentication, so the inbox is already in place if the relay opens streams
    // as soon as it has accepted.
    inbox_ = QuicStreamInbox::install(connection_);
    inputs_.report(ConnectionState::authenticating, ConnectionMode::relayReceiver, "authenticating relay receiver");
    co_return co_await authenticate();
  }

  asio::awaitable<std::optional<NativeError>> session() override {
    auto ended = co_await run_session();
    release("session ended");
    co_return ended;
  }

  void abandon() override { release("disconnect"); }

 private:
  asio::awaitable<std::expected<void, NativeError>> authenticate() {
    // The result has two layers, here and in the steps below: an empty outer value means the time
    // ran out, an error inside it means the QUIC operation itself failed.
    auto opened = co_await withinTimeout(loop_, kReceiverAuthStepTimeout, openStream(connection_, true));
    if (!opened) co_return std::unexpected(NativeError::make("open subscriber auth stream timed out"));
    auto& stream = *opened;
    if (!stream) {
      co_return std::unexpected(NativeError::make("open subscriber auth stream failed", stream.error().description()));
    }
    const auto auth = std::move(*stream);

    // The request is the only thing this side ever sends on the stream.
    auto written = co_await withinTimeout(loop_, kReceiverAuthStepTimeout, sendAll(auth, authMessage_, true));
    if (!written) co_return std::unexpected(NativeError::make("subscriber auth write timed out"));
    if (auto& sent = *written; !sent) {
      co_return std::unexpected(NativeError::make("subscriber auth write failed", sent.error().description()));
    }

    auto read = co_await withinTimeout(loop_, kReceiverAuthStepTimeout, receive(auth, 1, 1));
    // Accepted or not, the auth stream is done with now.
    auth->stopSending(0);
    if (!read) co_return std::unexpected(NativeError::make("subscriber auth response read timed out"));
    auto& reply = *read;
    if (!reply) {
      co_return std::unexpected(NativeError::make("subscriber auth response read failed", reply.error().description()));
    }
    // No bytes and no error means the relay finished the stream without answering. This must be
    // ruled out before the first byte is read below.
    if (reply->bytes.empty()) {
      co_return std::unexpected(NativeError::make("subscriber auth response read failed", "stream ended first"));
    }
    // The text matters: is_terminal_auth_error() looks for "auth rejected" in it and stops the
    // retries. The other failures in this method lack those words and are tried again.
    if (reply->bytes[0] != kRelayAuthAccepted) co_return std::unexpected(NativeError::make("subscriber auth rejected"));
    co_return std::expected<void, NativeError>{};
  }

  asio::awaitable<std::optional<NativeError>> run_session() {
    auto channel = DownlinkChannel::make();
    // The task gets its own shared pointers to the connection, inbox and channel, so release() can
    // reset the members without taking the objects away from a reader that is still winding down.
    auto downlink = platform::spawn(loop_, [&loop = loop_, connection = connection_, inbox = inbox_, channel] {
      return run_downlink(loop, connection, inbox, channel);
    });
    // Stops the readers on every way out, including the early return just below and an exception.
    // Closing the channel makes writers waiting for room return false; the cancel then ends those
    // waiting on the connection. Declared after the task it refers to, so it is destroyed first.
    struct EndDownlink {
      platform::Task<void>& task;
      DownlinkChannel& channel;
      ~EndDownlink() {
        channel.close();
        task.cancel();
      }
    } endDownlink{downlink, *channel};

    if (inputs_.stop.fired()) co_return disconnect();
    // Each source is pumped by its own loop, so the only waits ever
    // cancelled are those of the session's end: nothing taken from the
    // reverse queue or the channel is lost to a lost race.
    auto sources = stop_requested() || pump_reverse() || pump_downlink(channel) || connection_closed();
    auto ended = co_await std::move(sources);
    // All four sources yield the same type, so the visit simply takes the winner's result,
    // whichever it was.
    co_return std::visit([](std::optional<NativeError>& end) { return std::move(end); }, ended);
  }

  // The session ends normally: report it and close with "disconnect".
  std::optional<NativeError> disconnect() {
    // The empty result tells run_receiver_attempts() that the session ended normally, so it
    // neither retries nor reports again.
    connection_->close(0, "disconnect");
    inputs_.report(ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
    return std::nullopt;
  }

  asio::awaitable<std::optional<NativeError>> stop_requested() {
    co_await inputs_.stop.wait();
    co_return disconnect();
  }

  // Reverse frames, one at a time, in the host's order.
  asio::awaitable<std::optional<NativeError>> pump_reverse() {
    while (true) {
      auto frame = co_await inputs_.queue.recv();
      // A stop closes the queue too: the stop wins.
      if (inputs_.stop.fired()) co_return disconnect();
      // An empty result means the queue is closed. Without a stop that is still a normal end, so
      // it is reported here and not retried.
      if (!frame) {
        connection_->close(0, "reverse queue closed");
        inputs_.report(ConnectionState::disconnected, ConnectionMode::idle, "reverse queue closed");
        co_return std::nullopt;
      }
      // Waiting for each frame to finish before taking the next keeps the order, and keeps the
      // frame's bytes alive while the send still reads them through its span.
      auto sent = co_await send_reverse_frame(loop_, connection_, **frame, *inputs_.stats);
      if (!sent) co_return std::move(sent.error());
    }
  }

  asio::awaitable<std::optional<NativeError>> pump_downlink(std::shared_ptr<DownlinkChannel> channel) {
    while (true) {
      auto item = co_await channel->pop();
      // Reached when every writer is gone and the channel is empty without an error having been
      // queued; the session then ends with an error, so the retry loop reconnects.
      if (!item) co_return NativeError::make("relay downlink task ended");
      if (auto* error = std::get_if<NativeError>(&*item)) co_return std::move(*error);
      // The deliverer sees a view into this item, which is gone at the end of the turn.
      emit_frame(inputs_.deliver, std::get<std::vector<std::uint8_t>>(*item));
    }
  }

  asio::awaitable<std::optional<NativeError>> connection_closed() {
    auto closed = co_await waitClosed(connection_);
    co_return NativeError::make(closed.description());
  }

  // Closes what the attempt or session holds; a connection already closed
  // keeps its first reason.
  void release(std::string_view reason) {
    // The connection is closed before its endpoint, so that the reason is given first. Everything
    // is reset afterwards, so a repeated call, such as the destructor after session(), finds
    // nothing to do.
    if (connection_) connection_->close(0, reason);
    if (endpoint_) endpoint_->close();
    inbox_.reset();
    connection_.reset();
    endpoint_.reset();
  }

  NativeRuntime& runtime_;
  platform::RunLoop& loop_;
  RelayTarget target_;
  std::vector<std::uint8_t> authMessage_;
  // A reference to the parameter of run_relay_receiver(), which lives in that coroutine's frame
  // and so outlasts the link.
  RelaySessionInputs& inputs_;
  std::optional<RelayEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QuicStreamInbox> inbox_;
};

}  // namespace

asio::awaitable<std::expected<void, NativeError>> send_reverse_frame(platform::RunLoop& loop,
                                                                     std::shared_ptr<QuicConnection> connection,
                                                                     std::span<const std::uint8_t> frame,
                                                                     CoreStats& stats) {
  if (frame.empty()) co_return std::unexpected(NativeError::make("empty reverse frame"));
  // The tag picks the transport: 0x05 travels as a datagram, 0x06 and 0x07 each on a new one-way
  // stream. Any error returned from here ends the session through pump_reverse(), and that
  // includes an empty frame or another tag.
  const auto tag = frame[0];
  if (tag == 0x05) {
    const auto sent = connection->sendDatagram(frame);
    if (sent) co_return std::expected<void, NativeError>{};
    // Too large for the path is this record's problem, not the link's.
    if (sent.error().kind == QuicErrorKind::datagramTooLarge) {
      // Success is returned so that the pump carries on. The counter rises for each dropped
      // record, while the warning is logged only once.
      stats.reverseFramesDropped.fetch_add(1, std::memory_order_relaxed);
      QEL_LOG_ONCE(receiver_log(), spdlog::level::warn,
                   "dropping reverse input record of {} bytes: too large for a datagram", frame.size());
      co_return std::expected<void, NativeError>{};
    }
    co_return std::unexpected(NativeError::make("reverse input datagram send failed", sent.error().description()));
  }
  if (tag != 0x06 && tag != 0x07) {
    co_return std::unexpected(NativeError::make(fmt::format("unsupported reverse frame tag 0x{:02x}", tag)));
  }

  auto opened = co_await withinTimeout(loop, kReverseStepTimeout, openStream(connection, false));
  if (!opened) co_return std::unexpected(NativeError::make("reverse reliable stream open timed out"));
  auto& stream = *opened;
  if (!stream) {
    co_return std::unexpected(NativeError::make("reverse reliable stream open failed", stream.error().description()));
  }
  auto written = co_await withinTimeout(loop, kReverseStepTimeout, sendAll(*stream, frame, false));
  if (!written) co_return std::unexpected(NativeError::make("reverse reliable stream write timed out"));
  if (auto& sent = *written; !sent) {
    co_return std::unexpected(NativeError::make("reverse reliable stream write failed", sent.error().description()));
  }
  // The end of the stream goes out as an empty send of its own, after all the frame's bytes, so a
  // failure here is told apart from a failed write.
  auto finished = co_await sendAll(*stream, {}, true);
  if (!finished) {
    co_return std::unexpected(
        NativeError::make("reverse reliable stream finish failed", finished.error().description()));
  }
  co_return std::expected<void, NativeError>{};
}

asio::awaitable<std::expected<void, NativeError>> run_relay_receiver(NativeRuntime& runtime, platform::RunLoop& loop,
                                                                     RelaySessionInputs inputs) {
  // A bad URL or unusable token or room name would fail the same way each time, so it is returned
  // before the retry loop starts and no attempt is counted or reported.
  auto target = parse_receiver_relay_url(inputs.relayUrl);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto authMessage = build_subscriber_v2_auth_message(inputs.token, inputs.roomName);
  if (!authMessage) co_return std::unexpected(std::move(authMessage.error()));

  RelayReceiverLink link(runtime, loop, std::move(*target), std::move(*authMessage), inputs);
  co_return co_await run_receiver_attempts(loop, link, inputs.report, *inputs.stats, inputs.stop);
}

}  // namespace qel::native::transport_core
