/*
 * Drives one connection attempt after another: each turn of the loop connects, runs the session if
 * that worked, then waits out a back-off. One counter covers failed connects and short sessions
 * alike, so mixed failures use up the same allowance. A stop is raced against the connect and the
 * wait here; during a session the steps must watch for it themselves.
 */
#include "relay_receiver/receiver_reconnect.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "core_state/core_state.hpp"
#include "platform/runtime/log.hpp"
#include "relay_receiver/receiver_log.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::native::transport_core {

using namespace asio::experimental::awaitable_operators;

namespace {

// Five retries follow the first attempt: the sixth counted failure is final, whether it shows as
// attempts > 5 after a connect or attempts >= 6 after a session.
constexpr std::uint32_t kMaxRetries = 5;
constexpr std::uint32_t kExhaustedAttempts = 6;
// A session that stayed up this long starts the retry count again.
constexpr auto kStableSession = std::chrono::seconds(30);

void report_stopped(const StateReporter& report) {
  report(ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
}

}  // namespace

platform::Duration reconnect_delay(std::uint32_t attempt) {
  // Attempt 3 gives exponent 2 and so 4 s; attempt 9 is held at exponent 4, so 16 s. Raising 0 to
  // 1 first keeps the unsigned subtraction from wrapping.
  const auto exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 4);
  return std::chrono::seconds(std::uint64_t{1} << exponent);
}

// Matches on the message text, so the wording of rejection errors must keep "auth rejected".
bool is_terminal_auth_error(const NativeError& error) { return error.text.find("auth rejected") != std::string::npos; }

asio::awaitable<std::expected<void, NativeError>> run_receiver_attempts(platform::RunLoop& loop,
                                                                        ReceiverLinkSteps& steps, StateReporter report,
                                                                        CoreStats& stats, StopSignalReceiver stop) {
  std::uint32_t attempts = 0;
  while (true) {
    stats.connectAttempts.fetch_add(1, std::memory_order_relaxed);
    report(ConnectionState::connecting, ConnectionMode::relayReceiver,
           attempts == 0 ? "connecting relay receiver" : "reconnecting relay receiver");

    // The operator cancels the loser and waits for it to finish, so connect() is no longer running
    // when abandon() closes what it opened.
    auto connecting = stop.wait() || steps.connect();
    auto connected = co_await std::move(connecting);
    if (connected.index() == 0) {
      steps.abandon();
      report_stopped(report);
      co_return std::expected<void, NativeError>{};
    }
    auto& outcome = std::get<1>(connected);
    if (!outcome) {
      ++attempts;
      if (attempts > kMaxRetries || is_terminal_auth_error(outcome.error())) {
        co_return std::unexpected(std::move(outcome.error()));
      }
      receiver_log()->warn("relay receiver attempt {} failed: {}", attempts, outcome.error().chain());
      report(ConnectionState::connecting, ConnectionMode::relayReceiver,
             "relay receiver retry " + std::to_string(attempts) + ": " + outcome.error().text);
    } else {
      stats.set_current_winner(kReceiverWinnerLabel);
      report(ConnectionState::connected, ConnectionMode::relayReceiver, kReceiverConnectedText);
      const auto connectedAt = loop.clocks().monotonicNow();
      auto ended = co_await steps.session();
      if (!ended) co_return std::expected<void, NativeError>{};
      if (loop.clocks().monotonicNow() - connectedAt < kStableSession) {
        ++attempts;
        if (attempts >= kExhaustedAttempts) {
          co_return std::unexpected(ended->wrap("relay receiver reconnect attempts exhausted"));
        }
      } else {
        // The session just ended counts as the first failure of a new series, so the next wait is
        // 1 s.
        attempts = 1;
      }
      receiver_log()->warn("relay receiver session ended: {}", ended->chain());
      report(ConnectionState::connecting, ConnectionMode::relayReceiver, "relay receiver disconnected: " + ended->text);
    }

    auto backOff = stop.wait() || platform::sleepFor(loop, reconnect_delay(attempts));
    auto waited = co_await std::move(backOff);
    if (waited.index() == 0) {
      steps.abandon();
      report_stopped(report);
      co_return std::expected<void, NativeError>{};
    }
  }
}

}  // namespace qel::native::transport_core
