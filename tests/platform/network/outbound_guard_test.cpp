// The outbound guard every suite runs under: loopback passes, a destination
// off the machine is refused and counted, a socket in a namespace the test
// made may reach that namespace's addresses, and a test that left a refusal
// fails.
#include "platform/network/outbound_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qel::platform {
namespace {

struct Socket {
  int fd;
  explicit Socket(int family) : fd(::socket(family, SOCK_DGRAM, 0)) {}
  ~Socket() { ::close(fd); }
};

std::error_code check(const std::string& address, std::uint16_t port, int socket) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  return checkOutboundDestination(socket, reinterpret_cast<sockaddr*>(&storage), length);
}

TEST(OutboundGuard, AllowsLoopbackAndRefusesTheRestFromTheFirstNamespace) {
  ASSERT_TRUE(outboundGuardInstalled());
  Socket v4(AF_INET);
  Socket v6(AF_INET6);
  for (const auto* allowed : {"127.0.0.1", "127.3.4.5"}) EXPECT_FALSE(check(allowed, 3478, v4.fd)) << allowed;
  for (const auto* allowed : {"::1", "::ffff:127.0.0.1"}) EXPECT_FALSE(check(allowed, 3478, v6.fd)) << allowed;

  const auto before = outboundRefusalCount();
  EXPECT_EQ(check("198.51.100.1", 9, v4.fd), std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(check("239.255.255.250", 1900, v4.fd));
  EXPECT_TRUE(check("2001:db8::1", 443, v6.fd));
  EXPECT_EQ(outboundRefusalCount(), before + 3);
  // Taken here, so this test does not fail for them.
  const auto refusals = takeOutboundRefusals();
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0], "198.51.100.1:9 from the process's first network namespace");
}

TEST(OutboundGuard, AllowsANamespaceTheTestMadeButNotTheMachinesOwnAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  std::error_code inside;
  std::error_code toLoopback;
  bool made = false;
  // unshare applies to this thread alone; its socket lives in the new namespace.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    Socket socket(AF_INET);
    inside = check("10.10.1.1", 3478, socket.fd);
    toLoopback = check("127.0.0.1", 3478, socket.fd);
  }).join();
  if (!made) GTEST_SKIP() << "no network namespace could be made";
  EXPECT_FALSE(inside);
  EXPECT_FALSE(toLoopback);
}

// Only run as the child of the test below: it sends off the machine.
TEST(OutboundGuardProbe, SendsOffTheMachine) {
  if (std::getenv("QEL_OUTBOUND_GUARD_PROBE") == nullptr) GTEST_SKIP() << "run by RefusedSendFailsItsTest";
  Socket socket(AF_INET);
  EXPECT_TRUE(check("198.51.100.1", 9, socket.fd));
}

TEST(OutboundGuard, RefusedSendFailsItsTest) {
  const std::string command =
      "QEL_OUTBOUND_GUARD_PROBE=1 /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=OutboundGuardProbe.SendsOffTheMachine --gtest_brief=0 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 512> chunk{};
  while (const auto read = std::fread(chunk.data(), 1, chunk.size(), child)) output.append(chunk.data(), read);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("the outbound guard refused a send to 198.51.100.1:9"), std::string::npos) << output;
  EXPECT_NE(output.find("[  FAILED  ] OutboundGuardProbe.SendsOffTheMachine"), std::string::npos) << output;
}

}  // namespace
}  // namespace qel::platform
