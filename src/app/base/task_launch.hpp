// The task launchers through which work hops to a loop: every callback from
// another thread returns to the main loop through launchIsolatedTask (or one
// of its two variants), and work that must leave the main loop goes through
// startTaskWithObjectContext / startTaskWithClosureContext onto the
// background loop.
//
// An operation is a callable returning either a plain value (run at once
// when the task starts) or an asio::awaitable (awaited). The handle may be
// kept to cancel or join the task; dropping it neither cancels nor waits.
// Priorities and task names are recorded nowhere and applied to nothing:
// the loop runs its work in order. C++ has no task-local values, so
// "inheriting" and "inheriting nothing" start the task the same way.
//
// Threads: every launcher may be called from any thread; the operation runs
// on the given loop. An operation launched from a media or network thread
// must re-check the pipeline generation and attempt as its first step.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "media/task_priority.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"

namespace qel::app {

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
  using Value = T;
};

template <class Op>
auto launchOperation(platform::RunLoop& loop, Op&& operation) {
  using Result = std::invoke_result_t<std::decay_t<Op>&>;
  if constexpr (IsAwaitable<Result>::value) {
    using Value = typename IsAwaitable<Result>::Value;
    return platform::spawn(loop,
                           [op = std::decay_t<Op>(std::forward<Op>(operation))]() mutable -> asio::awaitable<Value> {
                             co_return co_await op();
                           });
  } else if constexpr (std::is_void_v<Result>) {
    return platform::spawn(loop,
                           [op = std::decay_t<Op>(std::forward<Op>(operation))]() mutable -> asio::awaitable<void> {
                             op();
                             co_return;
                           });
  } else {
    return platform::spawn(
        loop,
        [op = std::decay_t<Op>(std::forward<Op>(operation))]() mutable -> asio::awaitable<Result> { co_return op(); });
  }
}

}  // namespace detail

// An operation that returns nothing.
template <class Op>
platform::Task<void> launchIsolatedTask(platform::RunLoop& loop, Op&& operation,
                                        std::optional<media::TaskPriority> /*priority*/ = std::nullopt,
                                        std::optional<std::string> /*name*/ = std::nullopt) {
  return detail::launchOperation(loop, std::forward<Op>(operation));
}

// An operation that returns an optional nothing.
template <class Op>
platform::Task<std::optional<std::monostate>> launchIsolatedOptionalVoidTask(
    platform::RunLoop& loop, Op&& operation, std::optional<media::TaskPriority> /*priority*/ = std::nullopt,
    std::optional<std::string> /*name*/ = std::nullopt) {
  return detail::launchOperation(loop, std::forward<Op>(operation));
}

// An operation that returns a bool.
template <class Op>
platform::Task<bool> startInheritingTask(platform::RunLoop& loop, Op&& operation,
                                         std::optional<media::TaskPriority> /*priority*/ = std::nullopt,
                                         std::optional<std::string> /*name*/ = std::nullopt) {
  return detail::launchOperation(loop, std::forward<Op>(operation));
}

// Operations with a result, started with nothing of the caller's context.
template <class Op>
auto startTaskWithObjectContext(platform::RunLoop& loop, Op&& operation,
                                std::optional<media::TaskPriority> /*priority*/ = std::nullopt) {
  return detail::launchOperation(loop, std::forward<Op>(operation));
}

// Operations without a result, started with nothing of the caller's context.
template <class Op>
platform::Task<void> startTaskWithClosureContext(platform::RunLoop& loop, Op&& operation,
                                                 std::optional<media::TaskPriority> /*priority*/ = std::nullopt) {
  return detail::launchOperation(loop, std::forward<Op>(operation));
}

}  // namespace qel::app
