// A STUN server on a loopback address for tests: a thread answers each
// Binding request as the test scripts it (a success with the sender's
// address, an error response, a bad cookie, a foreign transaction ID, a
// truncated attribute, silence, or any of them late), and counts requests.
//
//   FakeStunServer server("127.0.0.1", FakeStunServer::Answer::xorMapped);
//   ... ask 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.requests(), 1);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::test_support {

class FakeStunServer {
 public:
  enum class Answer : std::uint8_t {
    xorMapped,           // a success with XOR-MAPPED-ADDRESS of the sender
    mappedThenXor,       // MAPPED-ADDRESS 192.0.2.1:1 first, then the sender's XOR-MAPPED-ADDRESS
    errorResponse,       // a Binding error response (0x0111)
    badCookie,           // a success with another magic cookie
    foreignTransaction,  // a success for another transaction ID
    truncatedAttribute,  // an address attribute whose value runs past the datagram
    silence,             // no answer at all
    fixedMapped,         // a success whose MAPPED-ADDRESS is the scripted one, then the sender's XOR-MAPPED-ADDRESS
  };

  FakeStunServer(const std::string& address, Answer answer, std::chrono::milliseconds delay = {})
      : answer_(answer), delay_(delay) {
    const bool v6 = address.find(':') != std::string::npos;
    socket_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) throw std::runtime_error("no socket");
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof(sockaddr_in);
    }
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0) throw std::runtime_error("no bind");
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // Answers every request with `mappedIPv4`:`mappedPort` (Answer::fixedMapped).
  FakeStunServer(const std::string& address, const std::string& mappedIPv4, std::uint16_t mappedPort)
      : FakeStunServer(address, Answer::fixedMapped) {
    std::uint32_t mapped = 0;  // network order
    ::inet_pton(AF_INET, mappedIPv4.c_str(), &mapped);
    fixedAddress_ = mapped;
    fixedPort_ = mappedPort;
  }

  ~FakeStunServer() {
    stopping_ = true;
    thread_.join();
    ::close(socket_);
  }

  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The source port of the last request.
  std::uint16_t lastSourcePort() const { return lastSourcePort_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      std::uint8_t request[1500];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const auto length =
          ::recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (length < 20) continue;
      ++requests_;
      lastSourcePort_ = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
      if (answer_ == Answer::silence) continue;
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      const auto response = answerTo(request, from);
      ::sendto(socket_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  std::vector<std::uint8_t> answerTo(const std::uint8_t* request, const sockaddr_storage& from) const {
    std::vector<std::uint8_t> out(request, request + 20);
    out[0] = 0x01;
    out[1] = answer_ == Answer::errorResponse ? 0x11 : 0x01;
    if (answer_ == Answer::badCookie) out[4] = 0x22;
    if (answer_ == Answer::foreignTransaction) out[19] ^= 0xFF;
    if (answer_ == Answer::mappedThenXor) {
      const std::uint8_t mapped[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 192, 0, 2, 1};
      out.insert(out.end(), std::begin(mapped), std::end(mapped));
    }
    if (answer_ == Answer::fixedMapped) {
      const std::uint16_t port = fixedPort_.load();
      out.insert(out.end(), {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                             static_cast<std::uint8_t>(port)});
      const std::uint32_t address = fixedAddress_.load();
      std::uint8_t bytes[4];
      std::memcpy(bytes, &address, 4);
      out.insert(out.end(), bytes, bytes + 4);
    }
    appendXorMapped(out, from);
    if (answer_ == Answer::truncatedAttribute) {
      out.resize(out.size() - 2);  // the last attribute's value now runs past the end
    }
    const std::size_t attributes = out.size() - 20;
    out[2] = static_cast<std::uint8_t>(attributes >> 8);
    out[3] = static_cast<std::uint8_t>(attributes);
    return out;
  }

  static void appendXorMapped(std::vector<std::uint8_t>& out, const sockaddr_storage& from) {
    std::uint8_t key[16];  // the cookie, then the transaction ID
    std::memcpy(key, out.data() + 4, sizeof key);
    if (from.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
      const std::uint16_t port = ntohs(a.sin6_port) ^ 0x2112;
      out.insert(out.end(), {0x00, 0x20, 0x00, 20, 0x00, 0x02, static_cast<std::uint8_t>(port >> 8),
                             static_cast<std::uint8_t>(port)});
      for (int i = 0; i < 16; ++i) out.push_back(a.sin6_addr.s6_addr[i] ^ key[i]);
      return;
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const std::uint16_t port = ntohs(a.sin_port) ^ 0x2112;
    std::uint8_t address[4];
    std::memcpy(address, &a.sin_addr, 4);
    out.insert(out.end(), {0x00, 0x20, 0x00, 8, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                           static_cast<std::uint8_t>(port)});
    for (int i = 0; i < 4; ++i) out.push_back(address[i] ^ key[i]);
  }

  Answer answer_;
  std::chrono::milliseconds delay_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::uint16_t> lastSourcePort_{0};
  std::thread thread_;
  // Written by the constructor after the serving thread has started.
  std::atomic<std::uint32_t> fixedAddress_{0};
  std::atomic<std::uint16_t> fixedPort_{0};
};

}  // namespace qel::test_support
