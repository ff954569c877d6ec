/*
 * Turns a series of relay state reports and a timer into one yes-or-no answer for a waiting
 * coroutine. wait() makes a shared waiter, and begin() gives it the continuation, then the state
 * observer, then the timer. finish() records the first decision and takes all three out under the
 * lock. A decision may fall between these steps, so install(), setObservation() and
 * setTimeoutTask() each check for one and complete or cancel at once what arrives too late.
 */
#include "transport/relay/quic_relay_startup_waiter.hpp"

#include <algorithm>
#include <exception>

#include "platform/runtime/sleep.hpp"

namespace qel::transport {

asio::awaitable<bool> QUICRelayStartupWaiter::wait(platform::RunLoop& loop,
                                                   std::shared_ptr<QUICRelayStateSource> source,
                                                   double timeoutSeconds) {
  auto waiter = std::make_shared<QUICRelayStartupWaiter>();
  auto start = [&](Continuation continuation) -> platform::CompletionCleanup {
    waiter->begin(std::move(continuation), loop, *source, timeoutSeconds);
    // A cancelled wait decides false, which also lets go of the observer
    // and the timer.
    return [waiter] { waiter->finish(false); };
  };
  try {
    auto decided = platform::awaitCompletion<bool>(std::move(start));
    co_return co_await std::move(decided);
  } catch (const std::exception&) {
    waiter->finish(false);
    co_return false;
  }
}

void QUICRelayStartupWaiter::begin(Continuation continuation, platform::RunLoop& loop, QUICRelayStateSource& source,
                                   double timeoutSeconds) {
  // Goes first: addStateObserver() reports the current state before it returns, and that report
  // may already decide.
  install(std::move(continuation));
  // The observer holds the waiter weakly: the timer task is what keeps it.
  setObservation(source.addStateObserver([weak = weak_from_this()](QUICRelayState state) {
    if (const auto self = weak.lock()) self->handle(state);
  }));
  // A negative timeout counts as zero: -2 s gives a timer that is due at once.
  const platform::Duration timeout = platform::durationFromSeconds(std::max(timeoutSeconds, 0.0));
  setTimeoutTask(platform::spawn(loop, [self = shared_from_this(), &loop, timeout]() -> asio::awaitable<void> {
    // A cancelled sleep throws, which ends the task without a decision.
    co_await platform::sleepFor(loop, timeout);
    self->finish(false);
  }));
}

void QUICRelayStartupWaiter::install(Continuation continuation) {
  std::optional<bool> decided;
  {
    const std::lock_guard lock(mutex_);
    if (!result_) {
      continuation_ = std::move(continuation);
      return;
    }
    decided = result_;
  }
  // Called after unlocking, so code that the continuation runs can take the mutex again.
  continuation(*decided);
}

void QUICRelayStartupWaiter::handle(QUICRelayState state) {
  switch (state) {
    case QUICRelayState::connecting:
    case QUICRelayState::authenticating:
    case QUICRelayState::reconnecting: return;
    case QUICRelayState::connected: finish(true); return;
    case QUICRelayState::disconnected:
    case QUICRelayState::failed: finish(false); return;
  }
}

void QUICRelayStartupWaiter::setObservation(std::unique_ptr<QUICRelayStateObservation> observation) {
  {
    const std::lock_guard lock(mutex_);
    if (!result_) {
      observation_ = std::move(observation);
      return;
    }
  }
  // Reached when the source's first report decided the wait before its observation was handed
  // over.
  if (observation) observation->cancel();
}

void QUICRelayStartupWaiter::setTimeoutTask(platform::Task<void> task) {
  {
    const std::lock_guard lock(mutex_);
    if (!result_) {
      timeoutTask_.emplace(std::move(task));
      return;
    }
  }
  task.cancel();
}

void QUICRelayStartupWaiter::finish(bool result) {
  std::optional<Continuation> continuation;
  std::unique_ptr<QUICRelayStateObservation> observation;
  std::optional<platform::Task<void>> timer;
  {
    const std::lock_guard lock(mutex_);
    // The first decision stands; a later timeout, state or cancellation changes nothing.
    if (result_) return;
    result_ = result;
    continuation = std::exchange(continuation_, std::nullopt);
    observation = std::move(observation_);
    timer = std::exchange(timeoutTask_, std::nullopt);
  }
  // Not under mutex_: cancelling may wait for the source's loop, where an observer could itself be
  // waiting for mutex_.
  if (observation) observation->cancel();
  if (timer) timer->cancel();
  if (continuation) (*continuation)(result);
}

}  // namespace qel::transport
