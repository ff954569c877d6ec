// Network namespaces for tests of the peer-to-peer path: two LANs behind NAT
// routers and an "internet" between them, none of it linked to the machine's
// own namespace.
//
//   10.10.1.0/24  host "a" (10.10.1.2) -- router "ra" (LAN 10.10.1.1, WAN 203.0.113.2) --+
//   10.10.2.0/24  host "b" (10.10.2.2) -- router "rb" (LAN 10.10.2.1, WAN 203.0.113.3) --+-- bridge in "net"
//                                                        (203.0.113.1, coturn on .10 and .11)
//
// Both routers masquerade their LAN; their nftables follow the names the UPnP
// daemon (miniupnpd) of this Debian release expects (one table inet filter
// holding the forward and the NAT chains), so it can add its own rules.
// makeRouterBFullCone() forwards one port of router B's WAN address to host
// b statically (a full-cone NAT for that port), makeRouterBFullConeForEveryPort()
// every unprivileged port; clearRouterBCaseRules() takes such rules away
// again, so that cases sharing one bed can each set router B up as they need.
//
// Sockets take the namespace of the thread that makes them: a test enters a
// namespace (enter()) before it makes that side's loops, sockets and every
// object that owns threads. Programs run under `ip netns exec`.
//
// Needs root, `ip` with veth, `nft`, coturn's turnserver and miniupnpd:
// NetnsBed::unavailable() names the first one missing, and tests skip with
// that text.
//
// Thread note: one test thread owns the bed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace qel::test_support {

class NetnsBed {
 public:
  static constexpr const char* kCoturnPrimary = "203.0.113.10";
  static constexpr const char* kCoturnSecondary = "203.0.113.11";
  static constexpr const char* kRouterAWan = "203.0.113.2";
  static constexpr const char* kRouterBWan = "203.0.113.3";
  static constexpr const char* kHostA = "10.10.1.2";
  static constexpr const char* kHostB = "10.10.2.2";
  // Marks the rules a test case adds, so that the next case can take them away.
  static constexpr const char* kCaseRule = " comment qelcase";

  // Why the bed cannot be built here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "the network namespace test bed needs root";
    if (!runs("command -v ip")) return "the network namespace test bed needs ip (iproute2)";
    if (!runs("command -v nft")) return "the network namespace test bed needs nft (package nftables)";
    if (!runs("command -v turnserver")) return "the network namespace test bed needs turnserver (package coturn)";
    if (!runs("test -x /usr/sbin/miniupnpd")) {
      return "the network namespace test bed needs /usr/sbin/miniupnpd (package miniupnpd-nftables)";
    }
    const std::string probe = "qel-" + std::to_string(::getpid()) + "-probe";
    const bool veth = runs("ip netns add " + probe) && runs("ip -n " + probe + " link add p0 type veth peer name p1");
    runs("ip netns del " + probe);
    if (!veth) return "the network namespace test bed needs veth pairs in network namespaces";
    return std::nullopt;
  }

  NetnsBed() {
    sweepStale();
    folder_ = std::filesystem::temp_directory_path() / ("qel-netns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    for (const auto* name : {"a", "ra", "b", "rb", "net"}) {
      sh("ip netns add " + ns(name));
      sh("ip -n " + ns(name) + " link set lo up");
      made_.push_back(name);
    }
    sh("ip -n " + ns("net") + " link add br0 type bridge");
    sh("ip -n " + ns("net") + " addr add 203.0.113.1/24 dev br0");
    sh("ip -n " + ns("net") + " addr add " + kCoturnPrimary + "/24 dev br0");
    sh("ip -n " + ns("net") + " addr add " + kCoturnSecondary + "/24 dev br0");
    sh("ip -n " + ns("net") + " link set br0 up");
    router("ra", "a", "10.10.1", kRouterAWan);
    router("rb", "b", "10.10.2", kRouterBWan);
  }

  ~NetnsBed() {
    children_.clear();  // kills and reaps the daemons
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) runs("ip netns del " + ns(*it));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  NetnsBed(const NetnsBed&) = delete;
  NetnsBed& operator=(const NetnsBed&) = delete;

  // "qel-<pid>-<name>".
  static std::string ns(const std::string& name) { return "qel-" + std::to_string(::getpid()) + "-" + name; }

  // Runs a shell command in namespace `name`; throws when it fails.
  void exec(const std::string& name, const std::string& command) const {
    sh("ip netns exec " + ns(name) + " sh -c '" + command + "'");
  }
  std::string output(const std::string& name, const std::string& command) const {
    return capture("ip netns exec " + ns(name) + " sh -c '" + command + "'");
  }

  // The calling thread in namespace `name` until the guard goes.
  class Entered {
   public:
    explicit Entered(const std::string& name) {
      own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int target = ::open(("/run/netns/" + ns(name)).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
      if (target >= 0) ::close(target);
      if (!entered) throw std::runtime_error("could not enter namespace " + name);
    }
    ~Entered() {
      ::setns(own_, CLONE_NEWNET);
      ::close(own_);
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    int own_ = -1;
  };

  // coturn answering STUN on both internet addresses; started once.
  void startCoturn() {
    const auto pidfile = folder_ / "turnserver.pid";
    children_.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/ip",   "netns",          "exec",
                                 ns("net"),        "turnserver",     "-n",
                                 "--stun-only",    "--no-cli",       "--no-tls",
                                 "--no-dtls",      "--listening-ip", kCoturnPrimary,
                                 "--listening-ip", kCoturnSecondary, "--listening-port",
                                 "3478",           "--log-file",     "stdout",
                                 "--simple-log",   "--pidfile",      pidfile.string()},
        folder_ / "turnserver"));
    // Ready once it answers a Binding request from router A.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (answersBinding("ra", kCoturnPrimary, 3478)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("coturn did not answer within 5 s (its log: " + (folder_ / "turnserver.out").string() +
                             ")");
  }

  // miniupnpd on router B (LAN lan0, WAN wan0), which learns its external
  // address from coturn (a WAN address in 203.0.113.0/24 is a reserved one,
  // and this release would otherwise keep forwarding off). Returns the
  // daemon's log once it listens; throws when it does not within 5 s.
  // What reaches router B's WAN address on `port` goes to host b's `port`.
  void makeRouterBFullCone(std::uint16_t port) const {
    const auto p = std::to_string(port);
    exec("rb", "nft add rule inet filter prerouting iifname wan0 udp dport " + p + " dnat ip to " + kHostB + ":" + p +
                   kCaseRule);
    exec("rb", "nft insert rule inet filter forward ip daddr " + std::string(kHostB) + " udp dport " + p + " accept" +
                   kCaseRule);
  }
  // The same for every unprivileged UDP port at once: what a peer sends to
  // router B's WAN address reaches host b on the same port, whoever it is.
  void makeRouterBFullConeForEveryPort() const {
    exec("rb", std::string("nft add rule inet filter prerouting iifname wan0 udp dport 1024-65535 dnat ip to ") +
                   kHostB + kCaseRule);
    exec("rb", std::string("nft insert rule inet filter forward ip daddr ") + kHostB + " udp dport 1024-65535 accept" +
                   kCaseRule);
  }
  // Router B toward coturn's second address takes a fresh port for every
  // flow, so that a reflexive address learnt there is no other's.
  void randomiseRouterBTowardSecondaryCoturn() const {
    exec("rb", std::string("nft insert rule inet filter postrouting oifname wan0 ip daddr ") + kCoturnSecondary +
                   " masquerade random" + kCaseRule);
  }
  // Takes away every rule the three calls above added to router B; its own
  // rules and miniupnpd's stay.
  void clearRouterBCaseRules() const {
    std::istringstream listing(output("rb", "nft -a list table inet filter"));
    std::string line;
    std::string chain;
    while (std::getline(listing, line)) {
      const auto named = line.find("chain ");
      if (named != std::string::npos && line.find('{') != std::string::npos) {
        chain = line.substr(named + 6, line.find(' ', named + 6) - named - 6);
      }
      const auto handle = line.find("# handle ");
      if (line.find("qelcase") == std::string::npos || handle == std::string::npos) continue;
      exec("rb", "nft delete rule inet filter " + chain + " handle " + line.substr(handle + 9));
    }
  }

  std::string miniupnpdLog() const {
    std::ifstream file((folder_ / "miniupnpd.err").string());
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  std::string startMiniupnpd() {
    const auto conf = folder_ / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan0\n"
                           "listening_ip=lan0\n"
                           "port=0\n"
                           "enable_natpmp=no\n"
                           "enable_upnp=yes\n"
                           "secure_mode=yes\n"
                           "uuid=3f0d8a5e-6b8c-4f35-9c1e-0a7b2d4e6f81\n"
                           "ext_perform_stun=yes\n"
                           "ext_stun_host="
                        << kCoturnPrimary
                        << "\n"
                           "ext_stun_port=3478\n"
                           "allow 1024-65535 10.10.2.0/24 1024-65535\n"
                           "deny 0-65535 0.0.0.0/0 0-65535\n";
    const auto log = folder_ / "miniupnpd";
    children_.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns("rb"), "/usr/sbin/miniupnpd", "-d", "-f",
                                 conf.string(), "-P", (folder_ / "miniupnpd.pid").string()},
        log));
    // It says it listens for HTTP before it opens its SSDP socket: a search
    // sent in between is lost, so the socket on port 1900 is waited for too.
    const std::string ssdpBound = "ip netns exec " + ns("rb") + " ss -Hlun 'sport = :1900' | grep -q .";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream file(log.string() + ".err");
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (text.find("HTTP listening on port") != std::string::npos && runs(ssdpBound)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("miniupnpd did not listen within 5 s (its log: " + log.string() + ".err)");
  }

 private:
  void router(const std::string& name, const std::string& host, const std::string& lan, const std::string& wan) {
    const auto r = ns(name);
    const auto h = ns(host);
    sh("ip -n " + h + " link add eth0 type veth peer name lan0 netns " + r);
    sh("ip -n " + r + " link add wan0 type veth peer name " + name + "-wan netns " + ns("net"));
    sh("ip -n " + ns("net") + " link set " + name + "-wan master br0 up");
    sh("ip -n " + h + " addr add " + lan + ".2/24 dev eth0");
    sh("ip -n " + h + " link set eth0 up");
    sh("ip -n " + h + " route add default via " + lan + ".1");
    // SSDP's multicast group is reached on the LAN.
    sh("ip -n " + h + " route add 239.0.0.0/8 dev eth0");
    sh("ip -n " + r + " addr add " + lan + ".1/24 dev lan0");
    sh("ip -n " + r + " addr add " + wan + "/24 dev wan0");
    sh("ip -n " + r + " link set lan0 up");
    sh("ip -n " + r + " link set wan0 up");
    sh("ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1");
    const auto rules = folder_ / (name + ".nft");
    std::ofstream(rules) << "table inet filter {\n"
                            "  chain forward { type filter hook forward priority 0; policy drop;\n"
                            "    jump miniupnpd\n"
                            "    iifname \"lan0\" oifname \"wan0\" accept\n"
                            "    ct state established,related accept\n  }\n"
                            "  chain miniupnpd { }\n"
                            "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                            "    jump prerouting_miniupnpd\n  }\n"
                            "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                            "    jump postrouting_miniupnpd\n"
                            "    oifname \"wan0\" masquerade\n  }\n"
                            "  chain prerouting_miniupnpd { }\n"
                            "  chain postrouting_miniupnpd { }\n"
                            "}\n";
    sh("ip netns exec " + r + " nft -f " + rules.string());
  }

  // One Binding request from namespace `from`; true when anything comes back
  // within 300 ms.
  static bool answersBinding(const std::string& from, const char* address, std::uint16_t port) {
    bool answered = false;
    std::thread([&] {
      const Entered inside(from);
      const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &to.sin_addr);
      const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                         3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
      ::sendto(socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd entry{socket, POLLIN, 0};
      answered = ::poll(&entry, 1, 300) == 1;
      ::close(socket);
    }).join();
    return answered;
  }

  static bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  static void sh(const std::string& command) {
    if (!runs(command)) throw std::runtime_error("test bed command failed: " + command);
  }

  static std::string capture(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
      char chunk[512];
      while (const auto read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
      ::pclose(pipe);
    }
    return text;
  }

  // Namespaces of earlier runs whose process has gone.
  static void sweepStale() {
    std::istringstream names(capture("ip netns list"));
    std::string line;
    while (std::getline(names, line)) {
      const auto name = line.substr(0, line.find(' '));
      if (!name.starts_with("qel-")) continue;
      const auto dash = name.find('-', 4);
      if (dash == std::string::npos) continue;
      const auto pid = std::atoi(name.substr(4, dash - 4).c_str());
      if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) runs("ip netns del " + name);
    }
  }

  std::filesystem::path folder_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<test::ChildProcess>> children_;
};

}  // namespace qel::test_support
