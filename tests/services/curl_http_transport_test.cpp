// The HTTP transport's kept connection against a plain HTTP peer on
// loopback that the test drives by hand: a connection the peer closed
// between requests is let go at once, one it keeps open serves the next
// request.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "services/curl_http_transport.hpp"
#include "support/child_process.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that answers, on the test's thread, one
// request at a time with a keep-alive reply.
class HandDrivenHttpPeer {
 public:
  HandDrivenHttpPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
  }
  ~HandDrivenHttpPeer() {
    for (const int connection : connections_) ::close(connection);
    ::close(listener_);
  }

  // The next connection, or -1 when none came within the time given.
  int accept(std::chrono::milliseconds within) {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(within.count())) != 1) return -1;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection >= 0) connections_.insert(connection);
    return connection;
  }

  // Reads one request's head on `connection` and answers it, keeping the
  // connection open. False when no request came.
  bool answer(int connection) {
    std::string head;
    char buffer[1024];
    while (!head.contains("\r\n\r\n")) {
      pollfd waiting{.fd = connection, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 30'000) != 1) return false;
      const auto read = ::recv(connection, buffer, sizeof(buffer), 0);
      if (read <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(read));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    return ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
  }

  void close(int connection) {
    connections_.erase(connection);
    ::close(connection);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::uint16_t port = 0;

 private:
  int listener_ = -1;
  std::set<int> connections_;
};

// This process's open TCP connections to `port`, one line each (the peer's
// own accepted sockets come from it, not to it). Each descriptor is asked
// for its peer itself: the kernel's connection table, read while other
// sockets come and go, may list one connection twice or not at all.
std::vector<std::string> connectionsTo(std::uint16_t port) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    const int descriptor = std::atoi(name.c_str());
    sockaddr_in peerAddress{};
    socklen_t length = sizeof(peerAddress);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peerAddress), &length) != 0) continue;
    if (peerAddress.sin_family == AF_INET && ntohs(peerAddress.sin_port) == port) found.push_back("descriptor " + name);
  }
  return found;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

class CurlHttpTransportTest : public ::testing::Test {
 protected:
  // Starts a GET; the peer must answer it before the task can end.
  auto startGet() {
    return platform::spawn(loop, [this]() -> asio::awaitable<HttpOutcome> {
      HttpRequest request;
      request.url = peer.url();
      request.allowedSchemes = "http";
      request.bypassProxy = true;
      request.timeout = 30s;
      auto sent = http->send(std::move(request));
      co_return co_await std::move(sent);
    });
  }

  template <class Task>
  void expectAnswered(Task& task) {
    task.join();
    const auto outcome = task.result().value();
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, "ok");
  }

  HandDrivenHttpPeer peer;
  platform::SerialQueue loop{"qel.test.services.curl-transport"};
  std::shared_ptr<CurlHttpTransport> http = std::make_shared<CurlHttpTransport>();
};

// A service closes an idle connection after its own time-out: kept, the
// socket would stay half-closed until the next request, which may never
// come (a player that has disconnected sends none).
TEST_F(CurlHttpTransportTest, AKeptConnectionThePeerClosesIsLetGo) {
  ASSERT_NE(peer.port, 0);
  auto first = startGet();
  const int connection = peer.accept(30s);
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(peer.answer(connection));
  expectAnswered(first);
  const auto kept = connectionsTo(peer.port);
  EXPECT_EQ(kept.size(), 1U) << "the connection is kept for the next request:" << listed(kept);

  peer.close(connection);
  EXPECT_TRUE(qel::test::eventually([&] { return connectionsTo(peer.port).empty(); }, 30s))
      << "the transport still holds the connection its peer closed:" << listed(connectionsTo(peer.port));

  // The next request opens a new connection.
  auto second = startGet();
  const int next = peer.accept(30s);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(peer.answer(next));
  expectAnswered(second);
}

TEST_F(CurlHttpTransportTest, AKeptConnectionThePeerKeepsOpenServesTheNextRequest) {
  ASSERT_NE(peer.port, 0);
  auto first = startGet();
  const int connection = peer.accept(30s);
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(peer.answer(connection));
  expectAnswered(first);

  auto second = startGet();
  ASSERT_TRUE(peer.answer(connection));
  expectAnswered(second);
  EXPECT_EQ(peer.accept(0ms), -1) << "the second request came on a new connection";
  const auto kept = connectionsTo(peer.port);
  EXPECT_EQ(kept.size(), 1U) << listed(kept);
}

}  // namespace
}  // namespace qel::services
