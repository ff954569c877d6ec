// Real UDP sockets on loopback (127.0.0.1 and ::1): the endpoint, the
// connection and its streams end to end. Timed behaviour is covered on the
// simulated network; here every wait is for an answer that comes at once.
#include "platform/quic/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include "support/future_wait.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The engine itself: stray clients that send a first flight and vanish.
#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::pattern;

// A server that echoes every stream (bidirectional: on the same stream;
// unidirectional: on a new stream of its own) and every datagram.
class EchoServer {
 public:
  explicit EchoServer(SerialQueue& queue, const std::string& host) : queue_(queue) {
    queue_.sync([&] {
      endpoint_ = QuicEndpoint::bind(queue_, *QuicAddress::parse(host, 0)).value();
      endpoint_->listen(testing::serverConfig(), [this](std::shared_ptr<QuicConnection> connection) {
        connections_.push_back(connection);
        connection->setNewStreamHandler([this, weak = std::weak_ptr(connection)](std::shared_ptr<QuicStream> stream) {
          echo(weak, stream, std::make_shared<std::vector<std::uint8_t>>());
        });
        echoDatagrams(connection);
      });
    });
  }
  ~EchoServer() {
    queue_.sync([&] {
      endpoint_->close();
      connections_.clear();
      endpoint_.reset();
    });
  }
  const QuicAddress& address() const { return endpoint_->localAddress(); }
  std::size_t accepted() {
    return queue_.sync([&] { return connections_.size(); });
  }

 private:
  void echo(std::weak_ptr<QuicConnection> weak, std::shared_ptr<QuicStream> stream,
            std::shared_ptr<std::vector<std::uint8_t>> collected) {
    stream->receive(1, 65536, [this, weak, stream, collected](std::expected<QuicReceived, QuicError> received) {
      if (!received) return;
      collected->insert(collected->end(), received->bytes.begin(), received->bytes.end());
      if (!received->fin) {
        echo(weak, stream, collected);
        return;
      }
      std::shared_ptr<QuicStream> reply = stream;
      if (!stream->isBidirectional()) {
        auto connection = weak.lock();
        if (!connection) return;
        reply = connection->openStream(false).value();
      }
      reply->send(*collected, true, [](std::expected<void, QuicError>) {});
    });
  }
  void echoDatagrams(std::shared_ptr<QuicConnection> connection) {
    connection->receiveDatagram(
        [this, weak = std::weak_ptr(connection)](std::expected<QuicDatagram, QuicError> datagram) {
          auto connection = weak.lock();
          if (!datagram || !connection) return;
          (void)connection->sendDatagram(*datagram);
          echoDatagrams(connection);
        });
  }

  SerialQueue& queue_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::vector<std::shared_ptr<QuicConnection>> connections_;
};

struct Client {
  SerialQueue& queue;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;

  Client(SerialQueue& queue, const QuicAddress& server, QuicClientConfiguration config = testing::clientConfig())
      : queue(queue) {
    std::promise<QuicConnectionState> ready;
    auto future = ready.get_future();
    queue.sync([&] {
      const std::string host = server.family() == AF_INET6 ? "::1" : "127.0.0.1";
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse(host, 0)).value();
      connection = endpoint->connect(config, server).value();
      connection->setStateHandler(
          [&ready, done = false](QuicConnectionState state, const std::optional<QuicError>&) mutable {
            if (!done) ready.set_value(state);
            done = true;
          });
    });
    state = test_support::awaitFuture(future);
    queue.sync([&] {
      if (state == QuicConnectionState::ready) connection->setStateHandler(nullptr);
    });
  }
  ~Client() {
    queue.sync([&] {
      endpoint->close();
      connection.reset();
      endpoint.reset();
    });
  }

  // Sends `data` with FIN on a new stream and reads the whole answer with
  // exact-size receives of `chunk` bytes.
  std::vector<std::uint8_t> roundTrip(const std::vector<std::uint8_t>& data, bool bidirectional, std::size_t chunk) {
    std::promise<std::vector<std::uint8_t>> answer;
    auto future = answer.get_future();
    auto collected = std::make_shared<std::vector<std::uint8_t>>();
    queue.sync([&] {
      auto stream = connection->openStream(bidirectional).value();
      stream->send(data, true, [](std::expected<void, QuicError> sent) { EXPECT_TRUE(sent.has_value()); });
      auto readFrom = [&answer, collected, chunk](std::shared_ptr<QuicStream> from) {
        auto step = std::make_shared<std::function<void()>>();
        *step = [&answer, collected, chunk, from, step] {
          from->receive(chunk, chunk, [&answer, collected, chunk, step](std::expected<QuicReceived, QuicError> got) {
            if (!got) {
              answer.set_value({});
              *step = nullptr;
              return;
            }
            // Exactly `chunk` bytes each time, except at FIN.
            if (!got->fin) {
              EXPECT_EQ(got->bytes.size(), chunk);
            }
            collected->insert(collected->end(), got->bytes.begin(), got->bytes.end());
            if (got->fin) {
              answer.set_value(*collected);
              *step = nullptr;
            } else {
              (*step)();
            }
          });
        };
        (*step)();
      };
      if (bidirectional) {
        readFrom(stream);
      } else {
        connection->setNewStreamHandler(readFrom);
      }
    });
    return test_support::awaitFuture(future);
  }

  QuicConnectionState state = QuicConnectionState::preparing;
};

class QuicEndpointTest : public ::testing::TestWithParam<std::string> {
 protected:
  SerialQueue queue_{"qel.test.quic"};
};

TEST_P(QuicEndpointTest, EchoesStreamsBothKindsWithExactReads) {
  EchoServer server(queue_, GetParam());
  Client client(queue_, server.address());
  ASSERT_EQ(client.state, QuicConnectionState::ready);
  EXPECT_EQ(queue_.sync([&] { return client.connection->negotiatedAlpn(); }), "qel-test");

  EXPECT_EQ(client.roundTrip(bytesOf("hello"), true, 1), bytesOf("hello"));
  const auto large = pattern(300'000);
  EXPECT_EQ(client.roundTrip(large, true, 4099), large);
  EXPECT_EQ(client.roundTrip(bytesOf("one way"), false, 3), bytesOf("one way"));
  const auto stats = queue_.sync([&] { return client.connection->stats(); });
  EXPECT_GT(stats.bytesSent, 300'000u);
  EXPECT_GT(stats.smoothedRtt.count(), 0);
}

TEST_P(QuicEndpointTest, DatagramsEchoBothWays) {
  EchoServer server(queue_, GetParam());
  Client client(queue_, server.address());
  ASSERT_EQ(client.state, QuicConnectionState::ready);
  std::promise<std::expected<QuicDatagram, QuicError>> echoed;
  auto future = echoed.get_future();
  queue_.sync([&] {
    client.connection->receiveDatagram(
        [&](std::expected<QuicDatagram, QuicError> datagram) { echoed.set_value(datagram); });
    ASSERT_TRUE(client.connection->sendDatagram(bytesOf("ping")));
  });
  auto datagram = test_support::awaitFuture(future);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(*datagram, bytesOf("ping"));
}

TEST_P(QuicEndpointTest, ThousandSequentialStreamsOnOneConnection) {
  EchoServer server(queue_, GetParam());
  Client client(queue_, server.address());
  ASSERT_EQ(client.state, QuicConnectionState::ready);
  for (int i = 0; i < 1000; ++i) {
    const auto request = bytesOf("request " + std::to_string(i));
    ASSERT_EQ(client.roundTrip(request, true, 1024), request) << "stream " << i;
  }
}

// The IP address a stateless reset for a stray short-header packet sent to
// `to` comes from; empty when none came.
std::string resetSourceFor(const QuicAddress& to) {
  const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
  const timeval patience{10, 0};  // a bound, not a timing
  ::setsockopt(stray, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  QuicDatagram packet = pattern(100, 9);
  packet[0] = 0x40;
  ::sendto(stray, packet.data(), packet.size(), 0, to.data(), to.length);
  std::array<std::uint8_t, 2048> reply{};
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t size =
      ::recvfrom(stray, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ::close(stray);
  if (size <= 0 || static_cast<std::size_t>(size) >= packet.size()) return {};
  const std::string source = QuicAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLength).toString();
  return source.substr(0, source.rfind(':'));
}

// A server bound to every address answers each client from the address the
// client dialled: loopback's second address stands for a host with several
// addresses, whose answers from the first would be dropped by the client.
TEST(QuicEndpointWildcardTest, AServerOnEveryAddressAnswersFromTheOneDialled) {
  SerialQueue queue("qel.test.quic");
  for (const char* wildcard : {"::", "0.0.0.0"}) {
    EchoServer server(queue, wildcard);
    const auto dialled = *QuicAddress::parse("127.0.0.2", server.address().port());
    Client client(queue, dialled);
    ASSERT_EQ(client.state, QuicConnectionState::ready) << wildcard;
    EXPECT_EQ(client.roundTrip(bytesOf("hello"), true, 5), bytesOf("hello")) << wildcard;
    // Enough for runs of full datagrams: segmented sends carry the chosen
    // source address too.
    const auto large = pattern(200'000);
    EXPECT_EQ(client.roundTrip(large, true, 4096), large) << wildcard;
    EXPECT_EQ(queue.sync([&] { return client.connection->path().remote; }), dialled) << wildcard;
    // A packet of a connection the server does not know gets its stateless
    // reset from the dialled address too.
    EXPECT_EQ(resetSourceFor(dialled), "127.0.0.2") << wildcard;
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, QuicEndpointTest, ::testing::Values("127.0.0.1", "::1"), [](const auto& info) {
  return info.param == "::1" ? std::string("ipv6") : std::string("ipv4");
});

TEST(QuicEndpointCloseTest, CloseReasonReachesThePeerAndOutstandingReceivesFail) {
  SerialQueue queue("qel.test.quic");
  std::promise<std::optional<QuicError>> serverSaw;
  auto serverFuture = serverSaw.get_future();
  std::shared_ptr<QuicEndpoint> serverEndpoint;
  std::shared_ptr<QuicConnection> serverConnection;
  queue.sync([&] {
    serverEndpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    serverEndpoint->listen(testing::serverConfig(), [&](std::shared_ptr<QuicConnection> connection) {
      serverConnection = connection;
      connection->setNewStreamHandler([](std::shared_ptr<QuicStream> stream) {
        stream->receive(1, 100, [stream](std::expected<QuicReceived, QuicError>) {
          stream->send(bytesOf("ok"), true, [](std::expected<void, QuicError>) {});
        });
      });
      connection->setStateHandler([&](QuicConnectionState state, const std::optional<QuicError>& error) {
        if (state == QuicConnectionState::failed) serverSaw.set_value(error);
      });
    });
  });
  {
    Client client(queue, serverEndpoint->localAddress());
    ASSERT_EQ(client.state, QuicConnectionState::ready);
    // One exchange first: an application close before the handshake is
    // confirmed travels as a bare APPLICATION_ERROR, without code or reason.
    ASSERT_EQ(client.roundTrip(bytesOf("hi"), true, 2), bytesOf("ok"));
    std::promise<std::expected<QuicReceived, QuicError>> pending;
    auto pendingFuture = pending.get_future();
    int deliveries = 0;
    queue.sync([&] {
      auto stream = client.connection->openStream(true).value();
      stream->receive(1, 10, [&](std::expected<QuicReceived, QuicError> got) {
        ++deliveries;
        pending.set_value(std::move(got));
      });
      client.connection->close(77, "done here");
      // After the close, nothing more is delivered.
      stream->receive(1, 10, [&](std::expected<QuicReceived, QuicError> got) { EXPECT_FALSE(got.has_value()); });
    });
    auto outstanding = test_support::awaitFuture(pendingFuture);
    ASSERT_FALSE(outstanding.has_value());
    EXPECT_EQ(outstanding.error().kind, QuicErrorKind::closedLocally);
    EXPECT_EQ(deliveries, 1);
  }
  auto error = test_support::awaitFuture(serverFuture);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, QuicErrorKind::closedByPeer);
  EXPECT_EQ(error->closeCode, (QuicCloseCode{QuicCloseCode::Space::application, 77}));
  EXPECT_EQ(error->reason, "done here");
  queue.sync([&] {
    serverEndpoint->close();
    serverConnection.reset();
    serverEndpoint.reset();
  });
}

TEST(QuicEndpointRobustnessTest, GarbageAndAbandonedHandshakesDoNotDisturbOthers) {
  SerialQueue queue("qel.test.quic");
  EchoServer server(queue, "127.0.0.1");
  // Garbage, and a client that sends its first flight and is never heard of again.
  queue.sync([&] {
    auto stray = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    std::vector<QuicDatagram> junk{pattern(1200, 3), pattern(20, 4), {0xc0}, {0x40, 0x01}};
    stray->sendDatagrams(junk, server.address());
    auto abandoned = QuicConnectionEngine::connect(
        testing::clientConfig(), QuicPath{stray->localAddress(), server.address()}, queue.clocks().monotonicNow());
    std::vector<QuicDatagram> initial;
    (*abandoned)->write(queue.clocks().monotonicNow(), initial);
    stray->sendDatagrams(initial, server.address());
    stray->close();
  });
  Client client(queue, server.address());
  ASSERT_EQ(client.state, QuicConnectionState::ready);
  EXPECT_EQ(client.roundTrip(bytesOf("unaffected"), true, 2), bytesOf("unaffected"));
  EXPECT_EQ(server.accepted(), 2u);  // the abandoned one and ours
}

TEST(QuicEndpointRobustnessTest, InitialsPastTheConnectionCapAreDroppedAndCounted) {
  SerialQueue queue("qel.test.quic");
  std::shared_ptr<QuicEndpoint> server;
  std::size_t accepted = 0;
  queue.sync([&] {
    server = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    auto config = testing::serverConfig();
    config.maxConnections = 2;
    server->listen(config, [&](std::shared_ptr<QuicConnection>) { ++accepted; });
    // Three would-be clients from one socket, each with its own first ID.
    auto stray = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    std::vector<QuicDatagram> initials;
    for (int i = 0; i < 3; ++i) {
      auto engine = QuicConnectionEngine::connect(testing::clientConfig(),
                                                  QuicPath{stray->localAddress(), server->localAddress()},
                                                  queue.clocks().monotonicNow());
      (*engine)->write(queue.clocks().monotonicNow(), initials);
    }
    stray->sendDatagrams(initials, server->localAddress());
    stray->close();
  });
  // A bound, not a timing: loopback delivers at once. (The third is dropped
  // as it is read; the second may still be waiting for its handshake.)
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  const auto settled = [&] { return server->droppedInitials() > 0 && server->waitingHandshakes() == 0; };
  while (!queue.sync(settled) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  queue.sync([&] {
    EXPECT_EQ(server->droppedInitials(), 1u);
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(server->connectionCount(), 2u);
    server->close();
    EXPECT_EQ(server->connectionCount(), 0u);
    server.reset();
  });
}

// A clump of new clients' Initials ahead of an open connection's datagram
// in the socket: the datagram used to wait until every one of them had had
// its TLS work done where it was read (and with hundreds, the socket
// overflowed meanwhile). Now the handshakes wait their turn and the
// datagram is answered first. An order, not a timing: everything is in the
// socket before the server reads it.
TEST(QuicEndpointRobustnessTest, AnOpenConnectionIsServedAheadOfAClumpOfHandshakes) {
  constexpr std::size_t kClump = 96;
  SerialQueue queue("qel.test.quic");
  std::shared_ptr<QuicEndpoint> server;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::optional<std::size_t> acceptedAtEcho;
  queue.sync([&] {
    server = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    server->listen(testing::serverConfig(), [&](std::shared_ptr<QuicConnection> connection) {
      accepted.push_back(connection);
      if (accepted.size() > 1) return;
      connection->receiveDatagram([&, weak = std::weak_ptr(connection)](std::expected<QuicDatagram, QuicError> got) {
        auto open = weak.lock();
        if (!got || !open) return;
        acceptedAtEcho = accepted.size() - 1;
        (void)open->sendDatagram(*got);
      });
    });
  });
  Client client(queue, server->localAddress());
  ASSERT_EQ(client.state, QuicConnectionState::ready);

  std::promise<QuicDatagram> echoed;
  auto echo = echoed.get_future();
  queue.sync([&] {
    auto stray = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    std::vector<QuicDatagram> initials;
    for (std::size_t i = 0; i < kClump; ++i) {
      auto engine = QuicConnectionEngine::connect(testing::clientConfig(),
                                                  QuicPath{stray->localAddress(), server->localAddress()},
                                                  queue.clocks().monotonicNow());
      (*engine)->write(queue.clocks().monotonicNow(), initials);
    }
    // Each Initial twice, as a client's retransmission would send it: still
    // one connection per client.
    std::vector<QuicDatagram> clump = initials;
    clump.insert(clump.end(), initials.begin(), initials.end());
    stray->sendDatagrams(clump, server->localAddress());
    stray->close();
    client.connection->receiveDatagram([&](std::expected<QuicDatagram, QuicError> got) {
      if (got) echoed.set_value(*got);
    });
    ASSERT_TRUE(client.connection->sendDatagram(bytesOf("behind the clump")).has_value());
  });
  EXPECT_EQ(test_support::awaitFuture(echo), bytesOf("behind the clump"));

  // A bound, not a timing: every handshake is started in the end.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (queue.sync([&] { return accepted.size(); }) < kClump + 1 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  queue.sync([&] {
    ASSERT_TRUE(acceptedAtEcho.has_value());
    EXPECT_LE(*acceptedAtEcho, QuicEndpoint::kHandshakesPerTurn);
    EXPECT_EQ(accepted.size(), kClump + 1);
    EXPECT_EQ(server->waitingHandshakes(), 0u);
    EXPECT_EQ(server->droppedInitials(), 0u);
    server->close();
    accepted.clear();
    server.reset();
  });
}

}  // namespace
}  // namespace qel::platform::quic
