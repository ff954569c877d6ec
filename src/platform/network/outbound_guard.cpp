/*
 * Decides whether a socket may send to a destination by comparing the address and the socket's
 * network namespace with a snapshot taken at installation. Until then the check returns early
 * through an atomic flag, without touching the lock or the socket. Afterwards one mutex guards the
 * snapshot and the refusal log together. Reading the log empties its texts, while the running
 * count is kept.
 */
#include "platform/network/outbound_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <optional>

#include "platform/network/interface_address_source.hpp"

namespace qel::platform {

namespace {

struct GuardState {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<ino_t> firstNamespace;
  std::vector<std::string> ownAddresses;
  std::vector<std::string> refusals;
  std::size_t refusalCount = 0;
};

// Built on first use, so it is ready even when called during another file's static initialization.
GuardState& state() {
  static GuardState guard;
  return guard;
}

std::atomic<bool> installed{false};

std::optional<ino_t> namespaceOfPath(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return info.st_ino;
}

// The network namespace a socket was made in (SIOCGSKNS hands out a
// descriptor of it).
std::optional<ino_t> namespaceOfSocket(int socket) {
  // The ioctl returns a new descriptor that this function owns and must close on both outcomes of
  // fstat.
  const int nsDescriptor = ::ioctl(socket, SIOCGSKNS);
  if (nsDescriptor < 0) return std::nullopt;
  struct stat info {};
  const bool known = ::fstat(nsDescriptor, &info) == 0;
  ::close(nsDescriptor);
  if (!known) return std::nullopt;
  // The inode number identifies the namespace, so it can be compared with the one read from /proc.
  return info.st_ino;
}

struct Destination {
  std::string address;
  unsigned port = 0;
  bool loopback = false;
};

// Empty for a null pointer, another family or a length too short for its family; the caller
// refuses all of these.
std::optional<Destination> describe(const sockaddr* destination, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (destination == nullptr) return std::nullopt;
  if (destination->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    // Copied into a properly typed local rather than read through the caller's generic pointer.
    std::copy_n(reinterpret_cast<const char*>(destination), sizeof v4, reinterpret_cast<char*>(&v4));
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    const bool loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    return Destination{text, ntohs(v4.sin_port), loopback};
  }
  if (destination->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::copy_n(reinterpret_cast<const char*>(destination), sizeof v6, reinterpret_cast<char*>(&v6));
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    bool loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) loopback = v6.sin6_addr.s6_addr[12] == 127;
    return Destination{text, ntohs(v6.sin6_port), loopback};
  }
  return std::nullopt;
}

}  // namespace

void installOutboundGuard() {
  auto& guard = state();
  const std::lock_guard lock(guard.mutex);
  // The calling thread's entry is tried first because threads can be in different namespaces; the
  // process entry is the fallback.
  if (!guard.firstNamespace) guard.firstNamespace = namespaceOfPath("/proc/thread-self/ns/net");
  if (!guard.firstNamespace) guard.firstNamespace = namespaceOfPath("/proc/self/ns/net");
  guard.ownAddresses.clear();
  for (const auto& entry : currentInterfaceAddresses()) {
    if (!entry.loopback) guard.ownAddresses.push_back(entry.address);
  }
  installed = true;
}

bool outboundGuardInstalled() { return installed.load(); }

std::error_code checkOutboundDestination(int socket, const sockaddr* destination, socklen_t length) {
  if (!installed.load()) return {};
  const auto where = describe(destination, length);
  const auto socketNamespace = namespaceOfSocket(socket);
  auto& guard = state();
  const std::lock_guard lock(guard.mutex);
  // A socket whose namespace cannot be read is treated as being in the first one, so doubt leads
  // to refusal.
  const bool inFirstNamespace = !socketNamespace || socketNamespace == guard.firstNamespace;
  std::string reason;
  if (!where) {
    reason = "a destination of an unknown address family";
  } else if (where->loopback) {
    // Loopback is accepted before the namespace matters, whichever one the socket is in.
    return {};
  } else if (std::ranges::find(guard.ownAddresses, where->address) != guard.ownAddresses.end()) {
    // Tested before the namespace exemption, so these addresses are refused even from another
    // namespace.
    reason = "the machine's own interface address " + where->address + ":" + std::to_string(where->port);
  } else if (!inFirstNamespace) {
    return {};
  } else {
    reason = where->address + ":" + std::to_string(where->port) + " from the process's first network namespace";
  }
  ++guard.refusalCount;
  guard.refusals.push_back(std::move(reason));
  return std::error_code(EACCES, std::generic_category());
}

std::vector<std::string> takeOutboundRefusals() {
  auto& guard = state();
  const std::lock_guard lock(guard.mutex);
  return std::exchange(guard.refusals, {});
}

std::size_t outboundRefusalCount() {
  auto& guard = state();
  const std::lock_guard lock(guard.mutex);
  return guard.refusalCount;
}

}  // namespace qel::platform
