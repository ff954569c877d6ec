// The peer-to-peer path discovery against real daemons in network namespaces
// the test makes: coturn on the "internet", routers with NAT, and (where
// this release allows) miniupnpd on router B. Real time throughout: the
// daemons keep their own clocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/netns/netns_bed.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/p2p/stun_client.hpp"
#include "transport/p2p/upnp_port_mapper.hpp"
#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/network/outbound_guard.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsBed;

// One bed for the suite: building it and starting the daemons is the slow
// part.
class P2PNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const auto reason = NetnsBed::unavailable()) {
      skipReason_ = *reason;
      return;
    }
    bed_ = new NetnsBed();
    bed_->startCoturn();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // Runs the loop until the task ends, waiting for real answers.
  template <class T>
  static const platform::Outcome<T>& finish(platform::ManualExecutor& loop, const platform::Task<T>& task) {
    const auto bound = std::chrono::steady_clock::now() + 15s;
    while (!task.isDone()) {
      loop.runUntilIdle();
      if (task.isDone()) break;
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("no answer in the namespaces");
      std::this_thread::sleep_for(1ms);
    }
    return task.result();
  }

  static inline NetnsBed* bed_ = nullptr;
  static inline std::string skipReason_;
};

TEST_F(P2PNetnsTest, TheStunClientInLanBLearnsRouterBsWanAddress) {
  const NetnsBed::Entered inside("b");
  // Made inside: the I/O queue's thread, and so the flows' sockets, live in LAN B.
  platform::SerialQueue io("qel.test.netns-io");
  platform::ManualExecutor owner;
  auto task = platform::spawn(owner, STUNClient::discoverReflexiveAddressMulti({owner, io}, 0,
                                                                              {{NetnsBed::kCoturnPrimary, 3478}}, 30.0));
  const STUNResult& result = *finish(owner, task);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->ip, NetnsBed::kRouterBWan);
  EXPECT_NE(result->port, 0);
}

// A UDP socket bound to a port of the calling thread's namespace.
struct Receiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  Receiver() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  ~Receiver() { ::close(fd); }
  // Whether a datagram arrives within `limit`.
  bool receives(std::chrono::milliseconds limit) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
    char buffer[64];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
};

// One datagram from a client on the "internet".
void sendFromInternet(const char* address, std::uint16_t port) {
  std::thread([&] {
    const NetnsBed::Entered inside("net");
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }).join();
}

TEST_F(P2PNetnsTest, TheMapperFindsMiniupnpdByMulticastMapsThePortAndRemovesIt) {
  bed_->startMiniupnpd();
  test_support::LogCapture log(transportLogger(TransportLoggerOwner::upnpPortMapper));
  const auto refusalsBefore = platform::outboundRefusalCount();
  const NetnsBed::Entered inside("b");
  platform::SerialQueue io("qel.test.netns-io");
  platform::CurlHttpTransport http;
  const auto interfaces = platform::makeSystemInterfaceAddressSource();
  platform::ManualExecutor owner;
  UPnPPortMapper mapper({.owner = owner, .io = io, .http = http, .interfaces = *interfaces});
  Receiver receiver;

  auto mapping = platform::spawn(owner, mapper.tryMapPort(receiver.port));
  const auto& mapped = *finish(owner, mapping);
  ASSERT_TRUE(mapped.has_value()) << "mapper: " << ::testing::PrintToString(log.messages()) << "\nminiupnpd's log:\n"
                                   << bed_->miniupnpdLog();
  EXPECT_EQ(mapped->externalIP, NetnsBed::kRouterBWan);
  EXPECT_EQ(mapped->externalPort, receiver.port);
  EXPECT_TRUE(mapped->controlURL.starts_with("http://10.10.2.1:")) << mapped->controlURL;

  sendFromInternet(NetnsBed::kRouterBWan, receiver.port);
  EXPECT_TRUE(receiver.receives(2000ms));

  auto removal = platform::spawn(owner, mapper.removeMapping(*mapped));
  finish(owner, removal);
  sendFromInternet(NetnsBed::kRouterBWan, receiver.port);
  EXPECT_FALSE(receiver.receives(300ms));
  // The search went to the LAN only: nothing was refused on the way.
  EXPECT_EQ(platform::outboundRefusalCount(), refusalsBefore);
}

TEST_F(P2PNetnsTest, RouterBAsAFullConeNatForwardsItsStaticPort) {
  std::optional<Receiver> receiver;
  {
    const NetnsBed::Entered inside("b");
    receiver.emplace();
  }
  sendFromInternet(NetnsBed::kRouterBWan, receiver->port);
  EXPECT_FALSE(receiver->receives(200ms));
  bed_->makeRouterBFullCone(receiver->port);
  sendFromInternet(NetnsBed::kRouterBWan, receiver->port);
  EXPECT_TRUE(receiver->receives(2000ms));
}

}  // namespace
}  // namespace qel::transport
