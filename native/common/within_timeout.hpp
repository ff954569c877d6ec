// Runs an awaitable with a time limit on a run loop's clock:
//
//   auto reply = co_await withinTimeout(loop, 3s, receive(stream, 1, 1));
//   if (!reply) ... timed out (the operation was cancelled)
//
// Threads: from a coroutine on `loop`.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/clocks.hpp"
#include "platform/run_loop.hpp"
#include "platform/sleep.hpp"

namespace qel::native {

template <class T>
asio::awaitable<std::optional<T>> withinTimeout(platform::RunLoop& loop, platform::Duration limit,
                                                asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = platform::sleepFor(loop, limit);
  auto first = co_await (std::move(operation) || std::move(timer));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::get<0>(std::move(first)));
}

}  // namespace qel::native
