// One QUIC connection of our layer moving bulk bytes on loopback, client and
// server on two threads: the raw figure the QUIC and relay benchmarks
// measure against.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::bench {

using namespace qel::platform;
using namespace qel::platform::quic;

inline QuicIdentity identity() {
  QuicSelfSignedOptions options;
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  return QuicIdentity::selfSigned(options).value();
}

inline QuicTransportSettings bulkSettings() {
  QuicTransportSettings settings;
  settings.initialMaxData = 16u << 20;
  settings.initialMaxStreamData = 8u << 20;
  return settings;
}

// The server sends `bytes` on every stream the client opens, then FIN;
// a stream carrying a request gets its bytes echoed instead.
// The server sends `bulkBytes` on a stream whose request is the one byte
// 'B', then FIN; any other request is echoed.
struct Server {
  SerialQueue queue{"qel.bench.server"};
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1u << 20, 0x5a);

  std::size_t bulkBytes;

  Server(const QuicIdentity& id, std::size_t bytes) : bulkBytes(bytes) {
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicServerConfiguration config;
      config.alpn = "qel-bench";
      config.identity = id;
      config.transport = bulkSettings();
      endpoint->listen(config, [this](std::shared_ptr<QuicConnection> connection) {
        connections.push_back(connection);
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) { serve(stream); });
      });
    });
  }
  ~Server() {
    queue.sync([&] {
      endpoint->close();
      connections.clear();
      endpoint.reset();
    });
  }

  void serve(std::shared_ptr<QuicStream> stream) {
    stream->receive(1, 4096, [this, stream](std::expected<QuicReceived, QuicError> request) {
      if (!request) return;
      if (request->bytes.size() == 1 && request->bytes[0] == 'B') {
        sendBulk(stream, bulkBytes);
      } else {
        stream->send(request->bytes, true, [](std::expected<void, QuicError>) {});
      }
    });
  }
  void sendBulk(std::shared_ptr<QuicStream> stream, std::size_t left) {
    const std::size_t size = std::min(left, block.size());
    stream->send(std::span(block).first(size), size == left,
                 [this, stream, left, size](std::expected<void, QuicError> sent) {
                   if (sent && size < left) sendBulk(stream, left - size);
                 });
  }
};

struct Client {
  SerialQueue queue{"qel.bench.client"};
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;

  ~Client() {
    queue.sync([&] {
      if (endpoint) endpoint->close();
      connection.reset();
      endpoint.reset();
    });
  }

  bool connect(const QuicAddress& server, const QuicIdentity& id) {
    std::promise<bool> ready;
    auto future = ready.get_future();
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicClientConfiguration config{"qel-bench", "localhost", QuicTrust::anchors(id.certificatePem), bulkSettings()};
      connection = endpoint->connect(config, server).value();
      connection->setStateHandler(
          [&ready, done = false](QuicConnectionState state, const std::optional<QuicError>&) mutable {
            if (!done) ready.set_value(state == QuicConnectionState::ready);
            done = true;
          });
    });
    return future.get();
  }

  // Sends `request` with FIN and reads the answer to its FIN; returns its size.
  std::size_t exchange(std::vector<std::uint8_t> request) {
    std::promise<std::size_t> total;
    auto future = total.get_future();
    queue.sync([&] {
      auto stream = connection->openStream(true).value();
      stream->send(request, true, [](std::expected<void, QuicError>) {});
      auto received = std::make_shared<std::size_t>(0);
      auto next = std::make_shared<std::function<void()>>();
      *next = [stream, received, next, &total] {
        stream->receive(1, 1u << 20, [stream, received, next, &total](std::expected<QuicReceived, QuicError> got) {
          if (!got) {
            total.set_value(0);
            *next = nullptr;
            return;
          }
          *received += got->bytes.size();
          if (got->fin) {
            total.set_value(*received);
            *next = nullptr;
          } else {
            (*next)();
          }
        });
      };
      (*next)();
    });
    return future.get();
  }
};

// Bytes per second, the best of `runs` transfers of `bytes`, each timed from
// the start of the connection to its last byte; 0 when a transfer failed.
inline double ourThroughput(const QuicIdentity& id, std::size_t bytes, int runs) {
  Server server(id, bytes);
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    Client client;
    const auto start = std::chrono::steady_clock::now();
    if (!client.connect(server.endpoint->localAddress(), id)) return 0;
    const std::size_t received = client.exchange({'B'});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received != bytes) return 0;
    best = std::max(best, static_cast<double>(received) / seconds);
  }
  return best;
}

}  // namespace qel::bench
