// The relay receiver session: subscribes to the relay (protocol version 2),
// delivers every relay record the relay sends, on datagrams, one-shot
// streams and persistent streams, as an event of its kind, sends the host's
// reverse frames back, and reconnects by itself with exponential back-off.
//
// Threads: the session and everything it starts run on one runtime worker
// loop; the host's callbacks are called there, synchronously.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/native_runtime.hpp"
#include "common/stop_signal.hpp"
#include "core_state/relay_session_inputs.hpp"
#include "core_state/session_closures.hpp"
#include "platform/quic/quic_connection.hpp"
#include "relay_queue/relay_queue.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

// The whole receiver task: attempts, sessions and back-off until a stop, a
// terminal failure or exhausted retries.
asio::awaitable<std::expected<void, NativeError>> run_relay_receiver(NativeRuntime& runtime, platform::RunLoop& loop,
                                                                     RelaySessionInputs inputs);

// Sends one reverse frame as it is: type 0x05 as a datagram, 0x06 and 0x07
// on a new unidirectional stream each. A 0x05 frame too large for a datagram
// is dropped and counted (reverseFramesDropped), not an error.
asio::awaitable<std::expected<void, NativeError>> send_reverse_frame(
    platform::RunLoop& loop, std::shared_ptr<platform::quic::QuicConnection> connection,
    std::span<const std::uint8_t> frame, CoreStats& stats);

}  // namespace qel::native::transport_core
