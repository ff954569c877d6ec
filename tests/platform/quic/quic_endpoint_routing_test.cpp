// How a listening endpoint routes by connection ID, on real loopback
// sockets: a client that moves to a new socket takes up an ID the server
// issued after the handshake, and still reaches its connection; the ID it
// gave up stops leading anywhere once the server has retired it.
//
// The client is an engine driven by hand (it includes the layer's internal
// engine header) because only it can switch sockets mid-connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using ConnectionId = std::vector<std::uint8_t>;

constexpr std::size_t kIdLength = 16;  // what every engine of ours issues

QuicTime now() { return SystemClocks::instance().monotonicNow(); }

// A listener that keeps what arrives on each stream, as text.
class Listener {
 public:
  explicit Listener(SerialQueue& queue) : queue_(queue) {
    queue_.sync([&] {
      endpoint_ = QuicEndpoint::bind(queue_, *QuicAddress::parse("127.0.0.1", 0)).value();
      endpoint_->listen(testing::serverConfig(), [this](std::shared_ptr<QuicConnection> connection) {
        connections_.push_back(connection);
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) { read(stream, ""); });
      });
    });
  }
  ~Listener() {
    queue_.sync([&] {
      endpoint_->close();
      connections_.clear();
      endpoint_.reset();
    });
  }

  const QuicAddress& address() const { return endpoint_->localAddress(); }
  std::vector<std::string> heard() {
    return queue_.sync([&] { return heard_; });
  }
  std::size_t accepted() {
    return queue_.sync([&] { return connections_.size(); });
  }
  std::uint64_t unroutable() {
    return queue_.sync([&] { return endpoint_->unroutableDatagrams(); });
  }

 private:
  void read(std::shared_ptr<QuicStream> stream, std::string sofar) {
    stream->receive(1, 4096, [this, stream, sofar](std::expected<QuicReceived, QuicError> got) mutable {
      if (!got) return;
      sofar.append(got->bytes.begin(), got->bytes.end());
      if (got->fin) {
        heard_.push_back(sofar);
      } else {
        read(stream, sofar);
      }
    });
  }

  SerialQueue& queue_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::vector<std::shared_ptr<QuicConnection>> connections_;
  std::vector<std::string> heard_;
};

// A UDP socket on 127.0.0.1 of the test's own.
struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const QuicAddress any = *QuicAddress::parse("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd, any.data(), any.length), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    address = QuicAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), length);
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void sendTo(std::span<const std::uint8_t> bytes, const QuicAddress& to) const {
    ::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), to.length);
  }

  int fd = -1;
  QuicAddress address;
};

// A client engine with two sockets, sending from the current one and
// taking what arrives on either.
class MovingClient {
 public:
  explicit MovingClient(const QuicAddress& server) : server_(server) {
    engine_ =
        QuicConnectionEngine::connect(testing::clientConfig(), QuicPath{sockets_[0].address, server}, now()).value();
  }

  QuicConnectionEngine& engine() { return *engine_; }
  const Socket& socket(int index) const { return sockets_[index]; }
  // The server's first ID: the one its first packet came from.
  const ConnectionId& serverFirstId() const { return serverFirstId_; }
  // Every destination ID this client has sent under since `sentUnder().clear()`.
  std::set<ConnectionId>& sentUnder() { return sentUnder_; }

  bool moveToSecondSocket() {
    if (!engine_->migrate(sockets_[1].address, now())) return false;
    current_ = 1;
    return true;
  }

  void send(std::string_view text) {
    const std::int64_t stream = engine_->openStream(true).value();
    ASSERT_TRUE(engine_->send(stream, bytesOf(text), true).has_value());
  }

  // Runs the client until `done` holds (true) or 10 s have passed (false).
  bool pumpUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      pumpOnce();
    }
    return true;
  }

  void pumpOnce() {
    flush();
    std::array<pollfd, 2> waiting{pollfd{sockets_[0].fd, POLLIN, 0}, pollfd{sockets_[1].fd, POLLIN, 0}};
    ::poll(waiting.data(), waiting.size(), 5);
    for (int i = 0; i < 2; ++i) {
      std::array<std::uint8_t, 65536> buffer;
      sockaddr_storage from{};
      socklen_t length = sizeof(from);
      ssize_t size;
      while ((size = ::recvfrom(sockets_[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &length)) > 0) {
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(size));
        noteServerId(datagram);
        engine_->receive(
            datagram,
            QuicPath{sockets_[i].address, QuicAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), length)},
            now());
        length = sizeof(from);
      }
    }
    if (auto at = engine_->expiry(); at && *at <= now()) engine_->handleExpiry(now());
    flush();
  }

 private:
  void flush() {
    std::vector<QuicDatagram> out;
    engine_->write(now(), out);
    for (const QuicDatagram& datagram : out) {
      // A short header carries the destination ID right after its first byte.
      if (!datagram.empty() && (datagram[0] & 0x80) == 0 && datagram.size() > kIdLength) {
        sentUnder_.emplace(datagram.begin() + 1, datagram.begin() + 1 + kIdLength);
      }
      sockets_[current_].sendTo(datagram, server_);
    }
  }

  // Long header: flags, version (4), ID length and ID of the destination,
  // ID length and ID of the source.
  void noteServerId(std::span<const std::uint8_t> datagram) {
    if (!serverFirstId_.empty() || datagram.size() < 7 || (datagram[0] & 0x80) == 0) return;
    const std::size_t sourceAt = 6 + datagram[5];
    if (sourceAt >= datagram.size() || sourceAt + 1 + datagram[sourceAt] > datagram.size()) return;
    serverFirstId_.assign(datagram.begin() + sourceAt + 1, datagram.begin() + sourceAt + 1 + datagram[sourceAt]);
  }

  QuicAddress server_;
  std::array<Socket, 2> sockets_;
  int current_ = 0;
  std::unique_ptr<QuicConnectionEngine> engine_;
  ConnectionId serverFirstId_;
  std::set<ConnectionId> sentUnder_;
};

TEST(QuicEndpointRoutingTest, AClientThatMovesToANewlyIssuedIdStillReachesItsConnection) {
  SerialQueue queue("qel.test.quic-routing");
  Listener listener(queue);
  MovingClient client(listener.address());
  ASSERT_TRUE(client.pumpUntil([&] { return client.engine().state() == QuicEngineState::connected; }));
  client.send("before the move");
  ASSERT_TRUE(client.pumpUntil([&] { return listener.heard().size() == 1; }));
  const ConnectionId first = client.serverFirstId();
  ASSERT_EQ(first.size(), kIdLength);
  EXPECT_EQ(client.sentUnder(), std::set<ConnectionId>{first});

  // Once the handshake is confirmed and the server has issued a spare ID,
  // the client moves: from a new socket, under the spare ID.
  ASSERT_TRUE(client.pumpUntil([&] { return client.moveToSecondSocket(); }));
  client.sentUnder().clear();
  client.send("after the move");
  ASSERT_TRUE(client.pumpUntil([&] { return listener.heard().size() == 2; }));
  EXPECT_EQ(listener.heard()[1], "after the move");
  EXPECT_FALSE(client.sentUnder().contains(first));
  EXPECT_EQ(listener.accepted(), 1u);

  // The client retires the ID it left; once the server has let it go, a
  // packet under it leads nowhere (and the connection carries on).
  QuicDatagram probe{0x40};
  probe.insert(probe.end(), first.begin(), first.end());
  probe.resize(64, 0x5A);
  const std::uint64_t before = listener.unroutable();
  const Socket stranger;
  ASSERT_TRUE(client.pumpUntil([&] {
    stranger.sendTo(probe, listener.address());
    std::this_thread::sleep_for(10ms);
    return listener.unroutable() > before;
  }));
  client.send("after the retirement");
  ASSERT_TRUE(client.pumpUntil([&] { return listener.heard().size() == 3; }));
  EXPECT_EQ(listener.heard()[2], "after the retirement");
}

}  // namespace
}  // namespace qel::platform::quic
