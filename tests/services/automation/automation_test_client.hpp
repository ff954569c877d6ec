// A tool's side of the automation socket for tests: connect, write bytes,
// read until the server closes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qel::services::testing {

// A connected descriptor, or -1 with errno set.
inline int connectAutomation(const std::string& path, std::chrono::milliseconds readLimit = std::chrono::seconds(8)) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(readLimit.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((readLimit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything until end of stream; nothing when the read timed out first.
inline std::optional<std::string> readToEnd(int fd) {
  std::string received;
  std::array<char, 4096> chunk{};
  for (;;) {
    const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got == 0) return received;
    if (got < 0) return errno == ECONNRESET ? std::optional<std::string>(received) : std::nullopt;
    received.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// One exchange; nothing when the connection could not be made or stalled.
inline std::optional<std::string> exchange(const std::string& path, std::string_view bytes) {
  const int fd = connectAutomation(path);
  if (fd < 0) return std::nullopt;
  sendAll(fd, bytes);
  auto reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

}  // namespace qel::services::testing
