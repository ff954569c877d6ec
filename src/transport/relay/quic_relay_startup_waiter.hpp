// Waits for a relay publisher to come up: true once it is connected; false
// when it gives up (disconnected or failed), when the timeout passes, or
// when the waiting coroutine is cancelled. The first of these decides; a
// source that is already connected, disconnected or failed decides at once.
// Afterwards the waiter holds no observer, timer or continuation.
//
//   const bool up = co_await QUICRelayStartupWaiter::wait(loop, transport, 5.0);
//
// Threads: wait() runs on `loop` (its timer's clock); the decision may come
// from the source's network loop, the timer or the cancelling coroutine,
// whichever is first; the waiter's lock makes the first one win.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "transport/relay/quic_relay_state_observation.hpp"

namespace qel::transport {

class QUICRelayStartupWaiter : public std::enable_shared_from_this<QUICRelayStartupWaiter> {
 public:
  // Never throws, cancelled or not.
  static asio::awaitable<bool> wait(platform::RunLoop& loop, std::shared_ptr<QUICRelayStateSource> source,
                                    double timeoutSeconds);

  // Public for the factory only.
  QUICRelayStartupWaiter() = default;

 private:
  using Continuation = platform::Completer<bool>;

  void begin(Continuation continuation, platform::RunLoop& loop, QUICRelayStateSource& source, double timeoutSeconds);
  void install(Continuation continuation);
  void handle(QUICRelayState state);
  void setObservation(std::unique_ptr<QUICRelayStateObservation> observation);
  void setTimeoutTask(platform::Task<void> task);
  void finish(bool result);

  std::mutex mutex_;
  // Guarded by mutex_; `result` never changes once set.
  std::optional<bool> result_;
  std::optional<Continuation> continuation_;
  std::unique_ptr<QUICRelayStateObservation> observation_;
  std::optional<platform::Task<void>> timeoutTask_;
};

}  // namespace qel::transport
