#include "relay/reverse_listener.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/within_timeout.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/task_group.hpp"
#include "relay/publisher_reverse.hpp"

namespace qel::native::transport_core {

using namespace asio::experimental::awaitable_operators;
using platform::quic::QuicConnection;
using platform::quic::QuicStream;

namespace {

constexpr auto kReverseStreamTimeout = std::chrono::seconds(3);

const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto log = platform::logger("qel.native.transport-core.relay");
  return log;
}

asio::awaitable<NativeError> reverse_datagrams(std::shared_ptr<QuicConnection> connection, EventDeliverer deliver,
                                               std::shared_ptr<CoreStats> stats) {
  while (true) {
    auto datagram = co_await receiveDatagram(connection);
    if (!datagram) co_return NativeError::make("publisher reverse datagram failed", datagram.error().description());
    deliver_or_drop_reverse(deliver, *stats, *datagram);
  }
}

// One relay-opened stream: read within the time limit, then delivered or
// dropped. Never fails the listener.
asio::awaitable<void> reverse_stream(platform::RunLoop& loop, std::shared_ptr<QuicStream> stream,
                                     EventDeliverer deliver, std::shared_ptr<CoreStats> stats) {
  auto read = co_await withinTimeout(loop, kReverseStreamTimeout, read_publisher_reverse_stream(stream));
  if (!read) {
    relay_log()->debug("publisher reverse stream timed out");
    // The abandoned read leaves the stream unusable; tell the relay to stop.
    stream->stopSending(0);
    co_return;
  }
  auto& bytes = *read;
  if (!bytes) {
    relay_log()->debug("{}", bytes.error().chain());
    stream->stopSending(0);
    co_return;
  }
  deliver_or_drop_reverse(deliver, *stats, *bytes);
}

asio::awaitable<NativeError> reverse_streams(platform::RunLoop& loop, std::shared_ptr<QuicStreamInbox> inbox,
                                             EventDeliverer deliver, std::shared_ptr<CoreStats> stats) {
  platform::TaskGroup<void> reads(loop);
  std::size_t uncollected = 0;  // started and not yet taken back from the group
  while (true) {
    // Take back what has finished (at once), and wait for a free slot: a
    // 17th stream stays with the relay until one of the 16 ends.
    while (uncollected > reads.running() || reads.running() >= kMaxReverseStreamReads) {
      const auto outcome = co_await reads.next();
      if (!outcome) co_return NativeError::make("publisher reverse task missing");
      --uncollected;
      // A read ends quietly whatever its stream did; one that threw is a
      // fault of this side.
      if (!*outcome && !platform::isCancellation(outcome->error())) {
        co_return NativeError::make("publisher reverse task failed");
      }
    }
    auto accepted = co_await inbox->accept(false);
    if (!accepted) {
      co_return NativeError::make("accept publisher reverse stream failed", accepted.error().description());
    }
    auto read = [&loop, stream = std::move(*accepted), deliver, stats] {
      return reverse_stream(loop, stream, deliver, stats);
    };
    reads.spawn(std::move(read));
    ++uncollected;
  }
}

}  // namespace

void deliver_or_drop_reverse(const EventDeliverer& deliver, CoreStats& stats, std::span<const std::uint8_t> frame) {
  const auto reported = report_publisher_reverse(deliver, frame);
  if (reported) return;
  stats.reverseFramesDropped.fetch_add(1, std::memory_order_relaxed);
  QEL_LOG_ONCE(relay_log(), spdlog::level::warn, "dropping malformed reverse record from a viewer: {}",
               reported.error().text);
  relay_log()->debug("dropped reverse record of {} bytes: {}", frame.size(), reported.error().text);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NativeError>> read_publisher_reverse_stream(
    std::shared_ptr<QuicStream> stream) {
  std::vector<std::uint8_t> bytes;
  while (true) {
    // One byte past the limit is enough to tell an oversized stream.
    const std::size_t room = kMaxPublisherReverseFrame + 1 - bytes.size();
    auto received = co_await receive(stream, 1, room);
    if (!received) {
      co_return std::unexpected(
          NativeError::make("publisher reverse stream invalid or too large", received.error().description()));
    }
    bytes.insert(bytes.end(), received->bytes.begin(), received->bytes.end());
    if (bytes.size() > kMaxPublisherReverseFrame) {
      co_return std::unexpected(NativeError::make("publisher reverse stream invalid or too large"));
    }
    if (received->fin) co_return bytes;
  }
}

asio::awaitable<NativeError> run_reverse_listener(platform::RunLoop& loop, std::shared_ptr<QuicConnection> connection,
                                                  std::shared_ptr<QuicStreamInbox> inbox, EventDeliverer deliver,
                                                  std::shared_ptr<CoreStats> stats) {
  auto both = reverse_datagrams(connection, deliver, stats) || reverse_streams(loop, inbox, deliver, stats);
  auto ended = co_await std::move(both);
  co_return std::visit([](NativeError& error) { return std::move(error); }, ended);
}

}  // namespace qel::native::transport_core
