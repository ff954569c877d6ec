// The publisher's reverse listener: takes the viewers' reverse records that
// the relay passes back, as datagrams and as unidirectional streams, and
// hands each valid one to the host as a control event.
//
// A malformed record (wrong length or type, an empty stream) is one
// viewer's mistake, not the relay link's: it is dropped, counted in
// reverseFramesDropped and logged, and the session goes on. Streams are
// read at most 16 at a time, each within 3 s and up to 65,536 bytes; a slow,
// failed or oversized stream is dropped quietly.
//
// Threads: on the connection's loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/quic_awaitables.hpp"
#include "core_state/session_closures.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/run_loop.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

inline constexpr std::size_t kMaxReverseStreamReads = 16;

// Runs until the connection can no longer carry reverse records; the result
// is the error that ended it ("accept publisher reverse stream failed",
// "publisher reverse datagram failed").
asio::awaitable<NativeError> run_reverse_listener(platform::RunLoop& loop,
                                                  std::shared_ptr<platform::quic::QuicConnection> connection,
                                                  std::shared_ptr<QuicStreamInbox> inbox, EventDeliverer deliver,
                                                  std::shared_ptr<CoreStats> stats);

// The whole stream as one reverse record. Error: "publisher reverse stream
// invalid or too large". No time limit of its own.
asio::awaitable<std::expected<std::vector<std::uint8_t>, NativeError>> read_publisher_reverse_stream(
    std::shared_ptr<platform::quic::QuicStream> stream);

// Delivers a valid reverse record; drops, counts and logs an invalid one.
void deliver_or_drop_reverse(const EventDeliverer& deliver, CoreStats& stats, std::span<const std::uint8_t> frame);

}  // namespace qel::native::transport_core
