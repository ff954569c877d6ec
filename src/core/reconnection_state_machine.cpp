/*
 * Runs connection attempts one after another in a coroutine on the main loop and publishes the
 * state they lead to. startReconnecting spawns run, which counts, publishes, awaits the attempt
 * and then sleeps for delayAfter before the next round. Success, reset and cancel all go through
 * endRun. The generation counter ties the two sides together: run compares its own number with the
 * machine's before and after each attempt.
 */
#include "core/reconnection_state_machine.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/runtime/sleep.hpp"

namespace qel::core {

std::shared_ptr<ReconnectionStateMachine> ReconnectionStateMachine::create(platform::RunLoop& mainLoop,
                                                                           std::int64_t maxAttempts,
                                                                           double initialDelay, double maxDelay,
                                                                           double backoffMultiplier) {
  return std::shared_ptr<ReconnectionStateMachine>(
      new ReconnectionStateMachine(mainLoop, maxAttempts, initialDelay, maxDelay, backoffMultiplier));
}

ReconnectionStateMachine::ReconnectionStateMachine(platform::RunLoop& mainLoop, std::int64_t maxAttempts,
                                                   double initialDelay, double maxDelay, double backoffMultiplier)
    : mainLoop_(mainLoop),
      maxAttempts_(maxAttempts),
      initialDelay_(initialDelay),
      maxDelay_(maxDelay),
      backoffMultiplier_(backoffMultiplier) {}

ReconnectionStateMachine::~ReconnectionStateMachine() {
  // The run would notice on its next step; cancelling frees a pending wait now.
  if (reconnectTask_) reconnectTask_->cancel();
}

void ReconnectionStateMachine::startReconnecting(Attempt attempt) {
  if (reconnectTask_) reconnectTask_->cancel();
  currentAttempt_ = 0;
  // Raised before the spawn, so that an earlier run whose attempt still completes after the cancel
  // fails its generation check.
  const auto generation = ++reconnectGeneration_;
  // The loop is passed separately because run has to sleep on it while holding no strong pointer
  // to the machine.
  reconnectTask_ = platform::spawn(mainLoop_, run(weak_from_this(), generation, std::move(attempt), &mainLoop_));
}

void ReconnectionStateMachine::markConnected() {
  // When run itself calls this after a success, endRun cancels and drops the task of that same
  // run, which is why run returns straight afterwards.
  endRun();
  currentAttempt_ = 0;
  statePublisher_.set(ConnectionState::connected());
}

void ReconnectionStateMachine::reset() {
  endRun();
  currentAttempt_ = 0;
  statePublisher_.set(ConnectionState::disconnected());
}

void ReconnectionStateMachine::markConnecting() { statePublisher_.set(ConnectionState::connecting()); }

void ReconnectionStateMachine::markDisconnected() { statePublisher_.set(ConnectionState::disconnected()); }

void ReconnectionStateMachine::cancel() { endRun(); }

void ReconnectionStateMachine::endRun() {
  // The cancel below is only a request, and run catches whatever the attempt throws; the new
  // number stops the run at its next check in any case.
  ++reconnectGeneration_;
  if (reconnectTask_) reconnectTask_->cancel();
  reconnectTask_.reset();
}

platform::Duration ReconnectionStateMachine::delayAfter(std::int64_t attempt) const {
  const double exponent = static_cast<double>(attempt) - 1.0;
  // With an initial delay of 1, a multiplier of 2 and a maximum of 30, attempt 1 gives 1 second,
  // attempt 5 gives 16, and attempt 6 gives 32, which is cut to 30.
  const double grown = initialDelay_ * std::pow(backoffMultiplier_, exponent);
  // min(maxDelay, grown), where a NaN product yields maxDelay; what is left
  // (negative, NaN or beyond range) is clamped by the conversion.
  const double seconds = grown < maxDelay_ ? grown : maxDelay_;
  return platform::durationFromSeconds(seconds);
}

asio::awaitable<void> ReconnectionStateMachine::run(std::weak_ptr<ReconnectionStateMachine> weakSelf,
                                                    std::uint64_t generation, Attempt attempt,
                                                    platform::RunLoop* loop) {
  // Current: the machine still exists, this task is not cancelled and no
  // newer run (or reset, success, cancel) has moved the generation on.
  auto currentMachine = [&weakSelf, generation](const asio::cancellation_state& cancellation) {
    // The lock comes before the generation is read and is handed to the caller, so the machine
    // stays alive through the caller's block.
    auto self = weakSelf.lock();
    const bool current =
        self && self->reconnectGeneration_ == generation && cancellation.cancelled() == asio::cancellation_type::none;
    return current ? self : nullptr;
  };

  for (;;) {
    {
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      const auto self = currentMachine(cancellation);
      if (!self) co_return;
      // Stops at the largest value, as signed overflow would be undefined.
      if (self->currentAttempt_ < std::numeric_limits<std::int64_t>::max()) ++self->currentAttempt_;
      // The count rises before this test: a maximum of 3 allows attempts 1 to 3 and fails at 4,
      // after the wait that follows attempt 3. A maximum of 0 fails without trying.
      if (self->currentAttempt_ > self->maxAttempts_) {
        // Dropped before the publish, so that whoever reacts to the failed state finds no task
        // left, and a run started in response is not dropped here.
        self->reconnectTask_.reset();
        self->statePublisher_.set(
            ConnectionState::failed(fmt::format("Max reconnection attempts ({}) exceeded", self->maxAttempts_)));
        co_return;
      }
      self->statePublisher_.set(ConnectionState::reconnecting(self->currentAttempt_));
    }  // not held across the attempt: the run holds the machine weakly

    bool connected = false;
    try {
      connected = co_await attempt();
    } catch (...) {
      connected = false;  // an error is just a failed attempt
    }

    platform::Duration wait{};
    {
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      // Checked again because the machine may have been dropped or restarted during the attempt; a
      // late success must not be published.
      const auto self = currentMachine(cancellation);
      if (!self) co_return;
      if (connected) {
        self->markConnected();
        co_return;
      }
      wait = self->delayAfter(self->currentAttempt_);
    }

    try {
      co_await platform::sleepFor(*loop, wait);
    } catch (...) {
      co_return;  // cancelled while waiting
    }
  }
}

}  // namespace qel::core
