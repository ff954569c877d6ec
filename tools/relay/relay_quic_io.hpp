// Awaitable forms of the QUIC layer's completions, as the relay's
// connection tasks use them. They need no cancellation of their own: the
// relay ends a task by ending its connection, which completes everything
// outstanding on it with the connection's error.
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
using platform::quic::QuicReceived;

inline asio::awaitable<std::expected<QuicReceived, QuicError>> receiveSome(
    std::shared_ptr<platform::quic::QuicStream> stream, std::size_t min, std::size_t max) {
  auto start = [stream, min, max](auto done) {
    stream->receive(min, max,
                    [done = std::move(done)](std::expected<QuicReceived, QuicError> r) mutable { done(std::move(r)); });
  };
  co_return co_await detail::awaitCallback<std::expected<QuicReceived, QuicError>>(std::move(start));
}

inline asio::awaitable<std::expected<void, QuicError>> sendBytes(std::shared_ptr<platform::quic::QuicStream> stream,
                                                                 std::span<const std::uint8_t> bytes, bool fin) {
  // send() copies the bytes at once, so the span need only live until here.
  auto start = [stream, bytes, fin](auto done) {
    stream->send(bytes, fin,
                 [done = std::move(done)](std::expected<void, QuicError> r) mutable { done(std::move(r)); });
  };
  co_return co_await detail::awaitCallback<std::expected<void, QuicError>>(std::move(start));
}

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
