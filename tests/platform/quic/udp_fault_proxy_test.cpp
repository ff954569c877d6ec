// The fault proxy on loopback, and a bulk transfer of our QUIC layer through
// it under loss, reordering and duplication.
#include "platform/quic/udp_fault_proxy.hpp"

#include <gtest/gtest.h>

#include "support/future_wait.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

TEST(UdpFaultProxyTest, RefusesRatesOutsideZeroToOne) {
  SerialQueue queue("qel.test.proxy");
  auto any = *QuicAddress::parse("127.0.0.1", 0);
  UdpFaults faults;
  faults.lossRate = 1.5;
  auto proxy = queue.sync([&] { return UdpFaultProxy::start(queue, any, any, faults); });
  ASSERT_FALSE(proxy.has_value());
  EXPECT_EQ(proxy.error().kind, QuicErrorKind::invalidArgument);
}

// A server that checks every byte of each stream against the expected
// pattern and answers "ok" or "bad" at FIN.
struct CheckingSink {
  SerialQueue& queue;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  std::shared_ptr<const std::vector<std::uint8_t>> expected;

  CheckingSink(SerialQueue& queue, std::shared_ptr<const std::vector<std::uint8_t>> expected)
      : queue(queue), expected(std::move(expected)) {
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      endpoint->listen(testing::serverConfig(), [this](std::shared_ptr<QuicConnection> connection) {
        connections.push_back(connection);
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) { check(stream, 0, true); });
      });
    });
  }
  ~CheckingSink() {
    queue.sync([&] {
      endpoint->close();
      connections.clear();
      endpoint.reset();
    });
  }

  void check(std::shared_ptr<QuicStream> stream, std::size_t offset, bool good) {
    stream->receive(1, 1 << 20, [this, stream, offset, good](std::expected<QuicReceived, QuicError> got) {
      if (!got) return;
      const std::size_t size = got->bytes.size();
      bool ok = good && offset + size <= expected->size() &&
                std::memcmp(got->bytes.data(), expected->data() + offset, size) == 0;
      if (got->fin) {
        ok = ok && offset + size == expected->size();
        stream->send(testing::bytesOf(ok ? "ok" : "bad"), true, [](std::expected<void, QuicError>) {});
        return;
      }
      check(stream, offset + size, ok);
    });
  }
};

// Sends `data` on one stream, 256 KiB per send, each after the previous
// completed, and returns the sink's verdict. `sent` hears each offset
// reached, on the QUIC queue.
std::string sendThrough(SerialQueue& queue, const QuicAddress& to, std::shared_ptr<const std::vector<std::uint8_t>> data,
                        std::function<void(std::size_t)> sent = {}) {
  std::promise<std::string> verdict;
  auto future = verdict.get_future();
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;
  queue.sync([&] {
    endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    connection = endpoint->connect(testing::clientConfig(), to).value();
    connection->setStateHandler([&verdict, &connection, data, sent](QuicConnectionState state,
                                                              const std::optional<QuicError>& error) {
      if (state == QuicConnectionState::failed) {
        verdict.set_value("failed: " + (error ? error->description() : std::string()));
        return;
      }
      if (state != QuicConnectionState::ready) return;
      auto stream = connection->openStream(true).value();
      auto next = std::make_shared<std::function<void(std::size_t)>>();
      *next = [stream, data, next, sent, &verdict](std::size_t offset) {
        if (sent) sent(offset);
        const std::size_t size = std::min<std::size_t>(256 << 10, data->size() - offset);
        const bool fin = offset + size == data->size();
        stream->send(std::span(*data).subspan(offset, size), fin, [=, &verdict](std::expected<void, QuicError> sent) {
          if (!sent) return;
          if (!fin) {
            (*next)(offset + size);
            return;
          }
          *next = nullptr;
          stream->receive(2, 3, [&verdict](std::expected<QuicReceived, QuicError> got) {
            verdict.set_value(got ? std::string(got->bytes.begin(), got->bytes.end()) : got.error().description());
          });
        });
      };
      (*next)(0);
    });
  });
  std::string result = test_support::awaitFuture(future, 120s);
  queue.sync([&] {
    endpoint->close();
    connection.reset();
    endpoint.reset();
  });
  return result;
}

// 64 MiB: at 5 % loss that is thousands of loss episodes, and the stream's
// offsets run far past any window the proxy's reordering spans.
TEST(UdpFaultProxyTest, BulkTransferUnderLossReorderingAndDuplicationArrivesByteExact) {
  SerialQueue quicQueue("qel.test.quic");
  SerialQueue proxyQueue("qel.test.proxy");
  auto data = std::make_shared<const std::vector<std::uint8_t>>(testing::pattern(64 << 20));
  CheckingSink sink(quicQueue, data);
  UdpFaults faults;
  faults.lossRate = 0.05;
  faults.reorderRate = 0.05;
  faults.duplicateRate = 0.01;
  faults.seed = 42;
  auto proxy = proxyQueue.sync([&] {
    return UdpFaultProxy::start(proxyQueue, *QuicAddress::parse("127.0.0.1", 0), sink.endpoint->localAddress(), faults)
        .value();
  });
  EXPECT_EQ(sendThrough(quicQueue, proxy->listenAddress(), data), "ok");
  const UdpFaultCounters counters = proxyQueue.sync([&] { return proxy->counters(); });
  EXPECT_GT(counters.dropped, 0u);
  EXPECT_GT(counters.reordered, 0u);
  EXPECT_GT(counters.duplicated, 0u);
  proxyQueue.sync([&] { proxy->stop(); });
}

// A NAT that gives the client a new address mid-transfer: the server must
// follow the client to it (ngtcp2 validates the new path) and send every
// datagram there, or the transfer stalls on the old address.
TEST(UdpFaultProxyTest, TransferSurvivesTheClientsAddressChangingUnderLoss) {
  SerialQueue quicQueue("qel.test.quic");
  SerialQueue proxyQueue("qel.test.proxy");
  // 48 MiB: a third before the move, the rest after it, within a few
  // seconds under the sanitizers.
  auto data = std::make_shared<const std::vector<std::uint8_t>>(testing::pattern(48 << 20));
  CheckingSink sink(quicQueue, data);
  UdpFaults faults;
  faults.lossRate = 0.02;
  faults.seed = 7;
  auto proxy = proxyQueue.sync([&] {
    return UdpFaultProxy::start(proxyQueue, *QuicAddress::parse("127.0.0.1", 0), sink.endpoint->localAddress(), faults)
        .value();
  });
  bool rebound = false;
  const auto sent = [&](std::size_t offset) {
    if (rebound || offset < (16u << 20)) return;
    rebound = true;
    proxyQueue.post([proxy] { EXPECT_TRUE(proxy->rebind().has_value()); });
  };
  EXPECT_EQ(sendThrough(quicQueue, proxy->listenAddress(), data, sent), "ok");
  EXPECT_EQ(proxyQueue.sync([&] { return proxy->rebinds(); }), 1u);
  proxyQueue.sync([&] { proxy->stop(); });
}

TEST(UdpFaultProxyTest, BlackholeSwallowsEverythingUntilLifted) {
  SerialQueue quicQueue("qel.test.quic");
  SerialQueue proxyQueue("qel.test.proxy");
  auto data = std::make_shared<const std::vector<std::uint8_t>>(testing::pattern(1000));
  CheckingSink sink(quicQueue, data);
  UdpFaults faults;
  faults.blackhole = true;
  auto proxy = proxyQueue.sync([&] {
    return UdpFaultProxy::start(proxyQueue, *QuicAddress::parse("127.0.0.1", 0), sink.endpoint->localAddress(), faults)
        .value();
  });
  // The client's Initial goes nowhere; once lifted, its retransmission gets through.
  auto lifted = std::async(std::launch::async, [&] {
    // Wait until the proxy saw the first flight, then lift the blackhole. A
    // bound, not a timing (a count of yields would lift it before the
    // Initial arrived on a loaded machine, and test nothing).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (proxyQueue.sync([&] { return proxy->counters().dropped; }) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    proxyQueue.sync([&] {
      EXPECT_GT(proxy->counters().dropped, 0u);
      EXPECT_EQ(proxy->counters().forwarded, 0u);
      faults.blackhole = false;
      proxy->setFaults(faults);
    });
  });
  EXPECT_EQ(sendThrough(quicQueue, proxy->listenAddress(), data), "ok");
  lifted.get();
  proxyQueue.sync([&] { proxy->stop(); });
}

}  // namespace
}  // namespace qel::platform::quic
