// Awaitable forms of the QUIC layer's completions that the relay needs
// beyond native/common's stream adapters (common/quic_awaitables.hpp):
// datagrams, and the callback bridge its tests use. Common's datagram
// receive would take over the connection's state handler, which the relay
// keeps for itself. No cancellation of their own: the relay ends a task by
// ending its connection, which completes everything outstanding on it with
// the connection's error.
//
// The result is posted to the waiting coroutine's executor, never run
// inside the QUIC layer's completion.
//
// Threads: the connection's loop only.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"

namespace qel::relay {

namespace detail {

// Starts `start(callback)`; the callback's value resumes the coroutine.
template <class Result, class Start>
asio::awaitable<Result> awaitCallback(Start start) {
  // Named before the co_await (a temporary lambda there is destroyed twice
  // by g++ 12).
  auto initiation = [start = std::move(start)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared](Result result) mutable {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    });
  };
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace detail

using platform::quic::QuicError;

inline asio::awaitable<std::expected<platform::quic::QuicDatagram, QuicError>> receiveDatagram(
    std::shared_ptr<platform::quic::QuicConnection> connection) {
  auto start = [connection](auto done) {
    connection->receiveDatagram(
        [done = std::move(done)](std::expected<platform::quic::QuicDatagram, QuicError> r) mutable {
          done(std::move(r));
        });
  };
  co_return co_await detail::awaitCallback<std::expected<platform::quic::QuicDatagram, QuicError>>(std::move(start));
}

}  // namespace qel::relay
