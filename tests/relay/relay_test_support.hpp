// An in-process relay on a serial queue and raw QUIC clients for it, each
// test step a coroutine on the same queue.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/quic_awaitables.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"
#include "relay/relay_auth_request.hpp"
#include "relay/relay_quic_io.hpp"
#include "relay/relay_server.hpp"
#include "support/relay_identity.hpp"

namespace qel::relay::testing {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicStream;
using Bytes = std::vector<std::uint8_t>;

using qel::testing::relayIdentity;

inline RelayOptions relayOptions() {
  RelayOptions options;
  options.port = 0;
  options.identity = relayIdentity();
  EXPECT_TRUE(options.tokens.add(RelayRole::publisher, "room1", "pub-secret"));
  EXPECT_TRUE(options.tokens.add(RelayRole::subscriber, "room1", "sub-secret"));
  EXPECT_TRUE(options.tokens.add(RelayRole::subscriber, "*", "any-room-viewer"));
  return options;
}

inline Bytes lengthPrefixed(const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  Bytes out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// A video chunk record (one chunk of one frame) with `payload` bytes.
inline Bytes videoChunk(std::uint32_t frameId, bool keyframe, std::size_t payload = 64) {
  Bytes record{0x01,
               std::uint8_t(frameId >> 24),
               std::uint8_t(frameId >> 16),
               std::uint8_t(frameId >> 8),
               std::uint8_t(frameId),
               0,
               0,  // chunk index
               0,
               1,  // total chunks
               std::uint8_t(keyframe ? 1 : 0),
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               std::uint8_t(frameId),  // timestamp
               0,
               0,
               std::uint8_t(payload >> 8),
               std::uint8_t(payload)};
  for (std::size_t i = 0; i < payload; ++i) record.push_back(std::uint8_t(frameId + i));
  return record;
}

// Bytes in a future from a coroutine on `loop`, with a bound that only a
// hang reaches.
// (Not asio::use_future: it teaches asio::post to treat std::packaged_task
// as a completion token, which SerialQueue::sync relies on it not doing.)
template <class T>
T runOn(platform::RunLoop& loop, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(loop.executor(), std::move(task), [promise](std::exception_ptr error) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value();
      }
    });
  } else {
    asio::co_spawn(loop.executor(), std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
  }
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("relay test step hung");
  return future.get();
}

// Polls a condition on the loop (state the relay reaches on its own, with
// no message to wait for).
inline asio::awaitable<bool> eventually(platform::RunLoop& loop, std::function<bool()> condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) co_return true;
    co_await platform::sleepFor(loop, 5ms);
  }
  co_return condition();
}

// A raw QUIC client of the relay.
class RelayTestClient : public std::enable_shared_from_this<RelayTestClient> {
 public:
  static asio::awaitable<std::shared_ptr<RelayTestClient>> connect(
      platform::RunLoop& loop, std::uint16_t port, std::string alpn,
      platform::quic::QuicTransportSettings transport = relayTransportSettings(),
      platform::quic::QuicTrust trust = platform::quic::QuicTrust::anchors(relayIdentity().certificatePem),
      std::string serverName = "localhost", std::string host = "127.0.0.1") {
    auto client = std::make_shared<RelayTestClient>();
    client->endpoint_ =
        platform::quic::QuicEndpoint::bind(loop, *platform::quic::QuicAddress::parse("127.0.0.1", 0)).value();
    platform::quic::QuicClientConfiguration config;
    config.alpn = std::move(alpn);
    config.serverName = std::move(serverName);
    config.trust = std::move(trust);
    config.transport = transport;
    client->connection = client->endpoint_->connect(config, *platform::quic::QuicAddress::parse(host, port)).value();
    std::weak_ptr<RelayTestClient> weak = client;
    client->connection->setNewStreamHandler([weak](std::shared_ptr<QuicStream> stream) {
      if (auto self = weak.lock()) self->push(std::move(stream));
    });
    auto start = [client](auto done) {
      client->connection->setStateHandler(
          [done, fired = false](QuicConnectionState state, const std::optional<platform::quic::QuicError>&) mutable {
            if (!fired) done(state);
            fired = true;
          });
    };
    const QuicConnectionState state = co_await detail::awaitCallback<QuicConnectionState>(std::move(start));
    EXPECT_EQ(state, QuicConnectionState::ready);
    co_return client;
  }

  ~RelayTestClient() {
    if (connection) connection->cancel();
    if (endpoint_) endpoint_->close();
  }

  // Opens the auth stream and sends `request` (FIN when asked).
  // Queued, not awaited: the relay may answer (or refuse) before a long
  // request has had the flow-control credit to arrive whole, so the reply is
  // read while the rest of the request still waits.
  asio::awaitable<void> sendRequest(Bytes request, bool fin = false) {
    auth = connection->openStream(true).value();
    auth->send(request, fin, [](std::expected<void, platform::quic::QuicError>) {});
    co_return;
  }

  // The one-byte reply, or nothing when the stream ended or failed first.
  asio::awaitable<std::optional<std::uint8_t>> readReply() {
    auto received = co_await native::receive(auth, 1, 1);
    if (!received || received->bytes.empty()) co_return std::nullopt;
    co_return received->bytes[0];
  }

  asio::awaitable<std::optional<std::uint8_t>> authenticate(std::uint8_t version, std::string token, std::string room) {
    const std::string request = encodeRelayAuthRequest({version, std::move(token), std::move(room)});
    co_await sendRequest(Bytes(request.begin(), request.end()));
    co_return co_await readReply();
  }

  // The next stream the relay opened.
  asio::awaitable<std::shared_ptr<QuicStream>> acceptStream() {
    auto start = [self = shared_from_this()](auto done) {
      if (!self->streams_.empty()) {
        auto stream = self->streams_.front();
        self->streams_.pop_front();
        done(stream);
      } else {
        self->streamWaiter_ = done;
      }
    };
    co_return co_await detail::awaitCallback<std::shared_ptr<QuicStream>>(std::move(start));
  }

  // Exactly `count` bytes (fewer when the stream ends or fails first).
  static asio::awaitable<Bytes> readExactly(std::shared_ptr<QuicStream> stream, std::size_t count) {
    Bytes out;
    while (out.size() < count) {
      auto received = co_await native::receive(stream, count - out.size(), count - out.size());
      if (!received) break;
      out.insert(out.end(), received->bytes.begin(), received->bytes.end());
      if (received->fin) break;
    }
    co_return out;
  }

  static asio::awaitable<Bytes> readPrefixed(std::shared_ptr<QuicStream> stream) {
    const Bytes prefix = co_await readExactly(stream, 4);
    if (prefix.size() < 4) co_return Bytes{};
    const std::size_t length =
        (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) | prefix[3];
    co_return co_await readExactly(stream, length);
  }

  static asio::awaitable<Bytes> readToEnd(std::shared_ptr<QuicStream> stream) {
    Bytes out;
    while (true) {
      auto received = co_await native::receive(stream, 1, 1 << 20);
      if (!received) break;
      out.insert(out.end(), received->bytes.begin(), received->bytes.end());
      if (received->fin) break;
    }
    co_return out;
  }

  asio::awaitable<Bytes> datagram() {
    auto received = co_await receiveDatagram(connection);
    co_return received ? *received : Bytes{};
  }

  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<QuicStream> auth;

 private:
  void push(std::shared_ptr<QuicStream> stream) {
    if (streamWaiter_) {
      auto waiter = std::exchange(streamWaiter_, nullptr);
      waiter(std::move(stream));
      return;
    }
    streams_.push_back(std::move(stream));
  }

  std::shared_ptr<platform::quic::QuicEndpoint> endpoint_;
  std::deque<std::shared_ptr<QuicStream>> streams_;
  std::function<void(std::shared_ptr<QuicStream>)> streamWaiter_;
};

// A relay on its own serial queue, stopped and drained when the test ends.
class RelayFixture : public ::testing::Test {
 protected:
  void startRelay(RelayOptions options = relayOptions()) {
    queue.sync([&] {
      auto started = RelayServer::start(queue, std::move(options));
      ASSERT_TRUE(started.has_value()) << started.error();
      relay = std::move(*started);
    });
  }

  void TearDown() override {
    if (!relay) return;
    std::promise<void> idle;
    auto done = idle.get_future();
    queue.sync([&] { relay->stop([&] { idle.set_value(); }); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    queue.sync([&] { relay.reset(); });
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runOn(queue, std::move(task));
  }

  RelayCounters counters() const { return relay->counters(); }
  std::uint16_t port() const { return relay->port(); }

  platform::SerialQueue queue{"relay-test"};
  std::unique_ptr<RelayServer> relay;
};

}  // namespace qel::relay::testing
