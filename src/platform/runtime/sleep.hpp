// Waiting on a run loop's clock: real time on MainExecutor and SerialQueue,
// virtual time on ManualExecutor.
//
//   co_await platform::sleepFor(loop, std::chrono::seconds(2));
//
// Both forms honour asio cancellation: when the waiting operation's
// cancellation slot is signalled (task.cancel(), a parallel group, ...), the
// wait ends at once with asio::error::operation_aborted; sleepFor throws it as
// std::system_error. Completion is always posted, never run inside the call
// that started or cancelled the wait.
//
// Threads: start the wait and signal its cancellation on the loop's thread;
// the completion runs on the completion handler's executor.
#pragma once

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

namespace detail {

template <class Handler>
struct SleepOperation {
  SleepOperation(Handler h, RunLoop::Executor loopExecutor) : handler(std::move(h)), executor(loopExecutor) {}

  // The first of "deadline reached" and "cancelled" completes; the other
  // finds the handler gone.
  void complete(std::error_code error) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    const auto target = asio::get_associated_executor(h, executor);
    asio::post(target, [h = std::move(h), error]() mutable { std::move(h)(error); });
  }

  std::optional<Handler> handler;
  RunLoop::Executor executor;
  TimerHandle timer;
};

template <class Handler>
void startSleep(RunLoop& loop, Duration delay, Handler handler) {
  using Operation = SleepOperation<Handler>;
  auto operation = std::make_shared<Operation>(std::move(handler), loop.executor());
  auto slot = asio::get_associated_cancellation_slot(*operation->handler);
  if (slot.is_connected()) {
    // Weak: the slot lives in the waiter's state, which the handler owns.
    slot.assign([weak = std::weak_ptr<Operation>(operation)](asio::cancellation_type) {
      if (const auto operation = weak.lock()) {
        operation->timer.cancel();
        operation->complete(asio::error::operation_aborted);
      }
    });
  }
  operation->timer = loop.after(delay, [operation] { operation->complete({}); });
}

}  // namespace detail

// Completion signature void(std::error_code): success after `delay`,
// operation_aborted when cancelled.
template <class Token>
auto asyncSleep(RunLoop& loop, Duration delay, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, RunLoop* loop, Duration delay) { detail::startSleep(*loop, delay, std::move(handler)); }, token,
      &loop, delay);
}

asio::awaitable<void> sleepFor(RunLoop& loop, Duration delay);

}  // namespace qel::platform
