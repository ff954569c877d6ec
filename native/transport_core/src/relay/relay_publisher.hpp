// The relay publisher session: connects to the relay, authenticates as a
// publisher (relay protocol version 3), writes every queued record on the
// persistent relay stream behind a length prefix, and hands the viewers'
// reverse records to the host as control events. It never reconnects: its
// end is reported by the session task, and the host decides what comes
// next.
//
// Threads: the session and everything it starts run on one runtime worker
// loop; the host's callbacks are called there, synchronously.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/native_runtime.hpp"
#include "common/stop_signal.hpp"
#include "core_state/relay_session_inputs.hpp"
#include "core_state/session_closures.hpp"
#include "relay_queue/relay_queue.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

// The label of the publisher's relay path in the statistics.
inline constexpr const char* kPublisherWinnerLabel = "relay-v3-publisher";

// The whole session: connecting, then connected until the stop signal, the
// queue's close or the first error.
asio::awaitable<std::expected<void, NativeError>> run_relay_publisher(NativeRuntime& runtime, platform::RunLoop& loop,
                                                                      RelaySessionInputs inputs);

// Counts one written record by its type byte: the per-type counter and the
// bytes (record plus its 4-byte prefix).
void count_written_record(CoreStats& stats, const std::vector<std::uint8_t>& record);

}  // namespace qel::native::transport_core
