// A QUIC listener and a connected UDP socket of this process on one port:
// the connected socket gets its own peer's datagrams, the listener the rest
// (the direct host's STUN client and connectivity checks send from the
// listener's port this way).
#include "platform/network/udp_port_sharing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/future_wait.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

// A blocking UDP socket that gives up on a receive after two seconds.
struct PlainSocket {
  int fd = -1;
  explicit PlainSocket(int family) : fd(::socket(family, SOCK_DGRAM, 0)) {
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~PlainSocket() { ::close(fd); }
  bool bind(const QuicAddress& at) { return ::bind(fd, at.data(), at.length) == 0; }
  QuicAddress local() const {
    QuicAddress address;
    address.length = sizeof address.storage;
    ::getsockname(fd, address.data(), &address.length);
    return address;
  }
  std::string receive(QuicAddress* from = nullptr) {
    char buffer[256];
    QuicAddress source;
    source.length = sizeof source.storage;
    const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0, source.data(), &source.length);
    if (from != nullptr) *from = source;
    return size < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
  }
  void sendTo(const QuicAddress& to, std::string_view text) {
    ::sendto(fd, text.data(), text.size(), 0, to.data(), to.length);
  }
};

class UdpPortSharingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpPortSharingTest, AConnectedSocketGetsItsPeersDatagramsAndTheListenerTheRest) {
  const std::string loopback = GetParam();
  const int family = loopback == "::1" ? AF_INET6 : AF_INET;
  SerialQueue queue("qel.test.port-sharing");
  auto listener = queue.sync([&] {
    return QuicEndpoint::bind(queue, *QuicAddress::parse(loopback, 0), QuicBindOptions{.sharePort = true});
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  queue.sync([&] { (*listener)->listen(testing::serverConfig(), [](std::shared_ptr<QuicConnection>) {}); });
  const QuicAddress shared = (*listener)->localAddress();

  // The STUN server's stand-in, and a socket of ours connected to it from
  // the listener's port.
  PlainSocket peer(family);
  ASSERT_TRUE(peer.bind(*QuicAddress::parse(loopback, 0)));
  PlainSocket connected(family);
  ASSERT_FALSE(allowUdpPortSharing(connected.fd));
  ASSERT_TRUE(connected.bind(shared));
  const QuicAddress peerAddress = peer.local();
  ASSERT_EQ(::connect(connected.fd, peerAddress.data(), peerAddress.length), 0);

  peer.sendTo(shared, "binding response");
  EXPECT_EQ(connected.receive(), "binding response");

  // A QUIC client elsewhere reaches the listener on the same port.
  std::promise<QuicConnectionState> outcome;
  std::shared_ptr<QuicEndpoint> clientEndpoint;
  std::shared_ptr<QuicConnection> client;
  queue.sync([&] {
    clientEndpoint = QuicEndpoint::bind(queue, *QuicAddress::parse(loopback, 0)).value();
    client = clientEndpoint->connect(testing::clientConfig(), shared).value();
    client->setStateHandler([&outcome](QuicConnectionState state, const std::optional<QuicError>&) {
      if (state != QuicConnectionState::preparing) outcome.set_value(state);
    });
  });
  auto future = outcome.get_future();
  EXPECT_EQ(test_support::awaitFuture(future, 20s), QuicConnectionState::ready);
  // The peer's datagram never reached the listener.
  EXPECT_EQ(queue.sync([&] { return (*listener)->unroutableDatagrams(); }), 0u);

  // And the connected socket's own sends leave from the shared port.
  connected.sendTo(peerAddress, "binding request");
  QuicAddress from;
  EXPECT_EQ(peer.receive(&from), "binding request");
  EXPECT_EQ(from.port(), shared.port());
  queue.sync([&] {
    client->setStateHandler(nullptr);
    clientEndpoint->close();
    (*listener)->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Families, UdpPortSharingTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace qel::platform::quic
