// A client endpoint on the IPv6 wildcard reaches IPv4 servers through
// their v4-mapped addresses, and IPv6 servers as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

// Returns the first state the client connection reports, or `preparing` if none comes within 20 s,
// so a stalled handshake fails the callers' comparison with `ready` instead of hanging the test.
QuicConnectionState handshake(const char* serverIp) {
  SerialQueue queue("qel.test.dual-stack", "dual-stack");
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
  std::shared_ptr<QuicConnection> connection;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::promise<QuicConnectionState> done;
  auto future = done.get_future();
  queue.sync([&] {
    // Port 0 lets the system pick a free port; the client takes the real one from localAddress()
    // below.
    server = QuicEndpoint::bind(queue, *QuicAddress::parse(serverIp, 0)).value();
    server->listen(testing::serverConfig(), [&](std::shared_ptr<QuicConnection> c) { accepted.push_back(c); });
    client = QuicEndpoint::bind(queue, *QuicAddress::parse("::", 0)).value();
    connection = client->connect(testing::clientConfig(), server->localAddress()).value();
    connection->setStateHandler(
        [&done, reported = false](QuicConnectionState state, const std::optional<QuicError>&) mutable {
          // A promise takes one value and a second set_value would throw, so states after the
          // first are dropped.
          if (!reported) done.set_value(state);
          reported = true;
        });
  });
  // Waits on the test's thread, outside sync, so the queue stays free to run the handshake.
  const auto state = future.wait_for(20s) == std::future_status::ready ? future.get() : QuicConnectionState::preparing;
  queue.sync([&] {
    // The handler refers to the local `done`, so it is detached before the closes below and before
    // this function returns.
    connection->setStateHandler(nullptr);
    client->close();
    server->close();
    accepted.clear();
    connection.reset();
  });
  return state;
}

TEST(QuicEndpointDualStack, Ipv6WildcardClientReachesAnIpv4Server) {
  EXPECT_EQ(handshake("127.0.0.1"), QuicConnectionState::ready);
}

TEST(QuicEndpointDualStack, Ipv6WildcardClientReachesAnIpv6Server) {
  EXPECT_EQ(handshake("::1"), QuicConnectionState::ready);
}

}  // namespace
}  // namespace qel::platform::quic
