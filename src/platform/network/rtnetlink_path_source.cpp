// The system's network path source: an rtnetlink socket subscribed to link
// and address changes wakes it; the path itself is read afresh from
// getifaddrs and /sys/class/net each time, so a message it cannot parse (or
// one lost to a full socket buffer) never leaves it with a wrong picture.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/network/interface_address_source.hpp"
#include "platform/network/network_path_source.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform {

namespace {

struct InterfaceFacts {
  unsigned flags = 0;
  bool hasAddress = false;
  bool hasRoutableAddress = false;  // IPv4, or IPv6 outside fe80::/10
};

bool isRoutable(const InterfaceAddress& entry) {
  if (entry.family == AF_INET) return true;
  in6_addr address{};
  if (entry.family != AF_INET6 || ::inet_pton(AF_INET6, entry.address.c_str(), &address) != 1) return false;
  return !(address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80);
}

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool ueventSays(const std::filesystem::path& folder, std::string_view entry) {
  std::ifstream in(folder / "uevent");
  for (std::string line; std::getline(in, line);) {
    if (line == entry) return true;
  }
  return false;
}

NetworkInterfaceType typeOf(const std::string& name, unsigned flags) {
  if ((flags & IFF_LOOPBACK) != 0) return NetworkInterfaceType::loopback;
  // The name comes from the kernel's own interface list, never from outside.
  const std::filesystem::path folder = std::filesystem::path("/sys/class/net") / name;
  std::error_code error;
  if (std::filesystem::exists(folder / "wireless", error) || std::filesystem::exists(folder / "phy80211", error)) {
    return NetworkInterfaceType::wifi;
  }
  if (ueventSays(folder, "DEVTYPE=wwan")) return NetworkInterfaceType::cellular;
  // ARPHRD_ETHER on a real device; bridges, veths and tunnels are "other".
  if (firstLine(folder / "type") == "1" && std::filesystem::exists(folder / "device", error)) {
    return NetworkInterfaceType::wiredEthernet;
  }
  return NetworkInterfaceType::other;
}

class RtnetlinkPathSource final : public NetworkPathSource {
 public:
  void start(RunLoop& loop, UpdateHandler handler) override {
    watch_ = std::make_shared<Watch>(loop.executor(), std::move(handler));
    openSocket();
    loop.post([watch = watch_] { watch->report(); });
    if (watch_->socket.is_open()) Watch::readNext(watch_);
  }

  void cancel() override {
    if (!watch_) return;
    watch_->cancelled = true;
    watch_->handler = nullptr;
    std::error_code ignored;
    watch_->socket.close(ignored);
    watch_.reset();
  }

  ~RtnetlinkPathSource() override { cancel(); }

 private:
  // Shared with the pending read, which may complete after cancel().
  struct Watch {
    Watch(RunLoop::Executor executor, UpdateHandler handler) : socket(executor), handler(std::move(handler)) {}

    void report() {
      if (cancelled || !handler) return;
      handler(currentSystemNetworkPath());
    }

    static void readNext(const std::shared_ptr<Watch>& watch) {
      watch->socket.async_read_some(asio::buffer(watch->buffer), [watch](std::error_code error, std::size_t) {
        if (watch->cancelled) return;
        if (error) {
          // ENOBUFS: the kernel dropped messages; the path is read whole anyway.
          if (error.value() != ENOBUFS) {
            logger("qel.platform.network")->warn("network path watch ended: {}", error.message());
            return;
          }
        }
        watch->drain();
        watch->report();
        readNext(watch);
      });
    }

    // Every message that is already waiting: one report covers them all.
    void drain() {
      while (::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {}
    }

    asio::posix::stream_descriptor socket;
    UpdateHandler handler;
    bool cancelled = false;
    std::array<char, 8192> buffer{};
  };

  void openSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      logger("qel.platform.network")->warn("no rtnetlink socket (errno {}); the network path is read once", errno);
      return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      logger("qel.platform.network")->warn("rtnetlink bind failed (errno {}); the network path is read once", errno);
      ::close(fd);
      return;
    }
    watch_->socket.assign(fd);
  }

  std::shared_ptr<Watch> watch_;
};

}  // namespace

// One walk of the interface list serves the path and the advertised
// addresses alike; an interface without an IP address is never usable, so
// the IP entries tell all the path needs.
NetworkPath currentSystemNetworkPath() {
  std::map<std::string, InterfaceFacts> interfaces;
  for (const InterfaceAddress& entry : currentInterfaceAddresses()) {
    auto& facts = interfaces[entry.name];
    facts.flags = (entry.up ? IFF_UP : 0u) | (entry.running ? IFF_RUNNING : 0u) | (entry.loopback ? IFF_LOOPBACK : 0u);
    facts.hasAddress = true;
    if (isRoutable(entry)) facts.hasRoutableAddress = true;
  }

  NetworkPath path;
  for (const auto& [name, facts] : interfaces) {
    const bool usable = (facts.flags & IFF_UP) != 0 && (facts.flags & IFF_RUNNING) != 0 && facts.hasAddress;
    if (!usable) continue;
    const auto type = typeOf(name, facts.flags);
    path.availableInterfaces.push_back({name, type});
    if (type != NetworkInterfaceType::loopback && facts.hasRoutableAddress) {
      path.status = NetworkPathStatus::satisfied;
    }
  }
  return path;
}

std::unique_ptr<NetworkPathSource> makeSystemNetworkPathSource() { return std::make_unique<RtnetlinkPathSource>(); }

}  // namespace qel::platform
