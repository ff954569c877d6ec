// Garbage aimed at a listening endpoint that holds many connections: it
// reaches none of them and costs the endpoint no heap allocation, however
// many connections there are (routing is one lookup of the destination ID).
//
// An executable of its own: it counts the endpoint thread's allocations by
// replacing the global operator new for the whole program, which the other
// suites should not share.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <random>
#include <thread>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace {

std::atomic<std::thread::id> countedThread{};
std::atomic<std::uint64_t> countedAllocations{0};

void* allocate(std::size_t size) {
  if (countedThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    countedAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 100;
constexpr int kGarbage = 8000;

QuicIdentity identity() {
  QuicSelfSignedOptions options;
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  return QuicIdentity::selfSigned(options).value();
}

// Datagrams no connection here has asked for: short headers under random
// IDs, long headers of kinds that start nothing, scraps.
std::vector<QuicDatagram> garbage(int count) {
  std::mt19937 random(7);
  std::vector<QuicDatagram> all;
  for (int i = 0; i < count; ++i) {
    QuicDatagram datagram(48 + random() % 64);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    switch (i % 4) {
      case 0:  // short header
        datagram[0] = 0x40 | (datagram[0] & 0x3F);
        break;
      case 1:  // Handshake packet, version 1, 16-byte IDs
        datagram[0] = 0xE0;
        datagram[1] = datagram[2] = datagram[3] = 0;
        datagram[4] = 1;
        datagram[5] = 16;
        datagram[22] = 16;
        break;
      case 2:  // an Initial far too short to be a client's first
        datagram[0] = 0xC0;
        datagram[1] = datagram[2] = datagram[3] = 0;
        datagram[4] = 1;
        datagram[5] = 8;
        break;
      default:  // a scrap
        datagram.resize(1 + random() % 4);
        break;
    }
    all.push_back(std::move(datagram));
  }
  return all;
}

TEST(QuicEndpointGarbageTest, GarbageReachesNoConnectionAndAllocatesNothing) {
  SerialQueue queue("qel.test.quic-garbage");
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> clients;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::vector<std::shared_ptr<QuicConnection>> connecting;
  const QuicIdentity serverIdentity = identity();
  queue.sync([&] {
    server = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    QuicServerConfiguration config;
    config.alpn = "qel-test";
    config.identity = serverIdentity;
    server->listen(config, [&](std::shared_ptr<QuicConnection> connection) { accepted.push_back(connection); });
    clients = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    QuicClientConfiguration client;
    client.alpn = "qel-test";
    client.serverName = "localhost";
    client.trust = QuicTrust::anchors(serverIdentity.certificatePem);
    for (int i = 0; i < kConnections; ++i)
      connecting.push_back(clients->connect(client, server->localAddress()).value());
  });
  const auto allReady = [&] {
    return queue.sync([&] {
      for (auto& connection : connecting) {
        if (connection->state() != QuicConnectionState::ready) return false;
      }
      return accepted.size() == std::size_t{kConnections};
    });
  };
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!allReady() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(allReady());
  std::this_thread::sleep_for(300ms);  // the handshakes' last acknowledgements settle

  const std::thread::id loopThread = queue.sync([&] { return std::this_thread::get_id(); });
  const QuicAddress target = queue.sync([&] { return server->localAddress(); });

  const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto datagrams = garbage(kGarbage);
  countedAllocations = 0;
  countedThread = loopThread;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    ::sendto(stray, datagrams[i].data(), datagrams[i].size(), 0, target.data(), target.length);
    // Gently: a full socket buffer would drop what the test counts.
    if (i % 100 == 99) std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(300ms);
  countedThread = std::thread::id{};
  ::close(stray);
  const std::uint64_t allocations = countedAllocations.load();

  queue.sync([&] {
    EXPECT_EQ(server->unroutableDatagrams(), std::uint64_t{kGarbage});
    EXPECT_EQ(server->droppedInitials(), 0u);
    EXPECT_EQ(server->connectionCount(), std::size_t{kConnections});
    // On loopback the server's connections receive at most what the clients
    // sent them, whenever the clients' own timers (a late acknowledgement, a
    // probe) send; a garbage datagram handed to a connection would come on
    // top of that.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    for (auto& connection : connecting) sent += connection->stats().bytesSent;
    for (auto& connection : accepted) received += connection->stats().bytesReceived;
    EXPECT_LE(received, sent) << "the server's connections received more than the clients sent";
    for (auto& connection : connecting) EXPECT_EQ(connection->state(), QuicConnectionState::ready);
  });
  // None for the datagrams: even one per datagram (say, the ID copied into
  // a string to be looked up) would be thousands here, a scan of the
  // connections hundreds of thousands. What is counted comes from the connections' own
  // timers firing meanwhile, a few per connection at most.
  EXPECT_LT(allocations, std::uint64_t{kGarbage / 4}) << allocations << " allocations for " << kGarbage << " datagrams";

  queue.sync([&] {
    clients->close();
    server->close();
    accepted.clear();
    connecting.clear();
    clients.reset();
    server.reset();
  });
}

}  // namespace
}  // namespace qel::platform::quic
