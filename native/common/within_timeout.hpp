// Runs an awaitable with a time limit on a run loop's clock:
//
//   auto reply = co_await withinTimeout(loop, 3s, receive(stream, 1, 1));
//   if (!reply) ... timed out (the operation was cancelled)
//
// Threads: from a coroutine on `loop`.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::native {

namespace detail {

// The operation's value, or what it threw, as a normal completion: `||`
// waits for one side to *succeed*, so an operation that throws would
// otherwise be held back until the timer fired and then be taken for a
// timeout.
template <class T>
asio::awaitable<std::expected<T, std::exception_ptr>> capturingErrors(asio::awaitable<T> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    co_return std::unexpected(std::current_exception());
  }
}

}  // namespace detail

// Nothing: the limit ran out first (the operation was cancelled). What the
// operation throws is rethrown at once.
template <class T>
asio::awaitable<std::optional<T>> withinTimeout(platform::RunLoop& loop, platform::Duration limit,
                                                asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = detail::capturingErrors(std::move(operation));
  auto timer = platform::sleepFor(loop, limit);
  auto first = co_await (std::move(guarded) || std::move(timer));
  if (first.index() != 0) co_return std::nullopt;
  auto& outcome = std::get<0>(first);
  if (!outcome) std::rethrow_exception(outcome.error());
  co_return std::optional<T>(std::move(*outcome));
}

}  // namespace qel::native
