// A UDP proxy that misbehaves on purpose: it forwards datagrams between a
// client and an upstream server, both on loopback, and on the way loses,
// duplicates, reorders and delays them, or swallows everything (blackhole).
// Random choices come from a seeded generator, so a run can be repeated.
//
// The client sends to listenAddress(); the proxy forwards to the upstream
// from a socket of its own and sends the answers back to the last client
// address it heard from. rebind() stands for a NAT that gives the client a
// new public address: from then on the proxy forwards from a fresh socket
// (another port), and whatever the upstream sends to the old one is lost.
//
// Threads: bound to one RunLoop; construct, configure and stop it on that
// loop's thread (setFaults() and counters may be used from the same thread
// only).
#pragma once

// Standard headers first: asio picks its allocator (aligned_alloc or
// operator new) from libstdc++'s macros, and a TU where asio came first
// would pair memory with the wrong deallocator across the program.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/quic/quic_address.hpp"
#include "platform/quic/quic_error.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::quic {

struct UdpFaults {
  double lossRate = 0.0;       // 0 ... 1, each direction
  double duplicateRate = 0.0;  // 0 ... 1: the datagram goes twice
  double reorderRate = 0.0;    // 0 ... 1: the datagram is held back by reorderDelay
  Duration reorderDelay = std::chrono::milliseconds(2);
  Duration delay{};  // every datagram, each direction
  bool blackhole = false;
  std::uint64_t seed = 1;
  friend bool operator==(const UdpFaults&, const UdpFaults&) = default;
};

struct UdpFaultCounters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class UdpFaultProxy : public std::enable_shared_from_this<UdpFaultProxy> {
 public:
  // Errors: socketError (bind failed), invalidArgument (rates outside 0...1).
  static std::expected<std::shared_ptr<UdpFaultProxy>, QuicError> start(RunLoop& loop, const QuicAddress& listen,
                                                                        const QuicAddress& upstream, UdpFaults faults);
  ~UdpFaultProxy();

  const QuicAddress& listenAddress() const { return listen_; }
  void setFaults(UdpFaults faults);
  // Forwards from a fresh upstream socket from now on; the old one closes.
  // Errors: socketError.
  std::expected<void, QuicError> rebind();
  std::uint64_t rebinds() const { return rebinds_; }
  const UdpFaultCounters& counters() const { return counters_; }
  void stop();

 private:
  enum class Direction { toUpstream, toClient };
  UdpFaultProxy(RunLoop& loop, asio::ip::udp::socket front, asio::ip::udp::socket back, QuicAddress listen,
                QuicAddress upstream, UdpFaults faults);
  void receiveFront();
  void receiveBack();
  // The socket towards the upstream: any port of the upstream's family.
  static std::expected<asio::ip::udp::socket, QuicError> openBack(RunLoop& loop, const asio::ip::udp::endpoint& upstream);
  void judgeArrived();
  void handle(std::vector<std::uint8_t> datagram, Direction direction);
  void deliver(const std::shared_ptr<std::vector<std::uint8_t>>& datagram, Direction direction, Duration after);

  RunLoop& loop_;
  asio::ip::udp::socket front_;  // the client's side
  asio::ip::udp::socket back_;   // towards the upstream
  QuicAddress listen_;
  asio::ip::udp::endpoint upstream_;
  std::optional<asio::ip::udp::endpoint> client_;
  asio::ip::udp::endpoint frontSender_;
  asio::ip::udp::endpoint backSender_;
  std::vector<std::uint8_t> frontBuffer_;
  std::vector<std::uint8_t> backBuffer_;
  UdpFaults faults_;
  std::mt19937_64 random_;
  UdpFaultCounters counters_;
  std::vector<TimerHandle> timers_;
  bool stopped_ = false;
  // Counts the upstream sockets: a receive of a socket since replaced ends.
  std::uint64_t rebinds_ = 0;
};

}  // namespace qel::platform::quic
