// Repeated reconnection attempts with exponential back-off, and the
// connection state they lead to.
//
// The machine knows nothing of what a connection is: the owner hands
// startReconnecting() an asynchronous attempt (true: connected, false or an
// exception: failed) and observes statePublisher(). Each run tries up to
// maxAttempts times, waiting min(maxDelay, initialDelay * multiplier^(n-1))
// seconds after failed attempt n, and publishes `failed` once the attempts
// are used up.
//
// Every run carries the generation it was started with; starting, succeeding,
// resetting or cancelling moves the generation on, and a run that sees a
// generation other than its own stops without publishing anything more. The
// run holds the machine weakly, so dropping the machine ends it too.
//
// Threads: everything on the main loop given to create(), where the run's
// steps execute too (the attempt itself may hop elsewhere; the run resumes
// on the main loop). No lock guards the fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/connection_state.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"

namespace qel::core {

class ReconnectionStateMachine : public std::enable_shared_from_this<ReconnectionStateMachine> {
 public:
  // One attempt: true when it connected, false (or an exception) when not.
  using Attempt = std::function<asio::awaitable<bool>()>;

  // The settings are taken as given: they should keep every wait a positive,
  // finite number of seconds. Waits computed from other values are clamped
  // to [0, maxDelay] (NaN counting as maxDelay) rather than trusted.
  static std::shared_ptr<ReconnectionStateMachine> create(platform::RunLoop& mainLoop, std::int64_t maxAttempts,
                                                          double initialDelay, double maxDelay,
                                                          double backoffMultiplier);
  ReconnectionStateMachine(const ReconnectionStateMachine&) = delete;
  ReconnectionStateMachine& operator=(const ReconnectionStateMachine&) = delete;
  ~ReconnectionStateMachine();

  platform::Published<ConnectionState>& statePublisher() { return statePublisher_; }
  const ConnectionState& state() const { return statePublisher_.value(); }

  std::int64_t maxAttempts() const { return maxAttempts_; }
  double initialDelay() const { return initialDelay_; }
  double maxDelay() const { return maxDelay_; }
  double backoffMultiplier() const { return backoffMultiplier_; }
  std::int64_t currentAttempt() const { return currentAttempt_; }
  std::uint64_t reconnectGeneration() const { return reconnectGeneration_; }
  bool hasReconnectTask() const { return reconnectTask_.has_value(); }

  // Abandons any run in progress and starts a new one at attempt 1.
  void startReconnecting(Attempt attempt);
  // Ends any run and publishes `connected`.
  void markConnected();
  // Ends any run and publishes `disconnected`.
  void reset();
  // Publish only; the run (if any) carries on.
  void markConnecting();
  void markDisconnected();
  // Ends any run; the state and the attempt count stay as they are.
  void cancel();

  // The wait after failed attempt `attempt` (from 1).
  platform::Duration delayAfter(std::int64_t attempt) const;

 private:
  ReconnectionStateMachine(platform::RunLoop& mainLoop, std::int64_t maxAttempts, double initialDelay, double maxDelay,
                           double backoffMultiplier);

  static asio::awaitable<void> run(std::weak_ptr<ReconnectionStateMachine> weakSelf, std::uint64_t generation,
                                   Attempt attempt, platform::RunLoop* loop);
  void endRun();

  platform::RunLoop& mainLoop_;
  platform::Published<ConnectionState> statePublisher_{ConnectionState::disconnected()};
  const std::int64_t maxAttempts_;
  const double initialDelay_;
  const double maxDelay_;
  const double backoffMultiplier_;
  std::int64_t currentAttempt_ = 0;
  std::optional<platform::Task<void>> reconnectTask_;
  std::uint64_t reconnectGeneration_ = 0;
};

}  // namespace qel::core
