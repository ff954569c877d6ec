// The relay receiver's retry rules: how long to wait before the next
// attempt, which failures are never retried, and the loop that drives one
// connection attempt after another with their reports.
//
// The loop takes its connection steps through ReceiverLinkSteps, so the
// schedule can run on virtual time (a ManualExecutor) with steps that fail
// or succeed on cue.
//
// Threads: the loop runs on one RunLoop; its waits go through that loop's
// clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/stop_signal.hpp"
#include "core_state/session_closures.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

// The label of the receiver's relay path in the statistics.
inline constexpr const char* kReceiverWinnerLabel = "relay-v2-receiver";
inline constexpr const char* kReceiverConnectedText = "relay receiver connected over relay protocol v2";

// 1, 2, 4, 8, 16, 16, ... seconds for attempts 1, 2, 3, ... (0 counts as 1).
platform::Duration reconnect_delay(std::uint32_t attempt);

// Rejections are final: retrying with the same token cannot help.
bool is_terminal_auth_error(const NativeError& error);

// One connection at a time, as the loop drives it.
class ReceiverLinkSteps {
 public:
  virtual ~ReceiverLinkSteps() = default;
  // Builds the endpoint, connects and authenticates (reporting
  // "authenticating relay receiver" after the handshake).
  virtual asio::awaitable<std::expected<void, NativeError>> connect() = 0;
  // Runs the session on the authenticated connection. Nothing: it ended
  // normally and has reported so itself; else the error that ended it.
  virtual asio::awaitable<std::optional<NativeError>> session() = 0;
  // A stop came while connecting: close what is open with code 0 and
  // "disconnect".
  virtual void abandon() = 0;
};

// Attempts until the session ends normally, a stop, a terminal failure or
// exhausted retries.
asio::awaitable<std::expected<void, NativeError>> run_receiver_attempts(platform::RunLoop& loop,
                                                                        ReceiverLinkSteps& steps, StateReporter report,
                                                                        CoreStats& stats, StopSignalReceiver stop);

}  // namespace qel::native::transport_core
