// A connected UDP flow to one host and port: the socket is opened (from a
// required local port when one is given, sharing it with the process's other
// sockets on that port), connected to the first resolved address, and then
// carries one datagram out and one in. The flow reports its state once:
// ready (connected), failed (with the error) or cancelled.
//
//   auto flow = UdpFlow::make(ioLoop, "stun.example.net", 3478, 0);
//   flow->start([](UdpFlow::State state, std::error_code error) { ... });
//   flow->send(bytes, [](std::error_code error) { ... });      // after ready
//   flow->receive(548, [](std::error_code error, std::vector<std::uint8_t> datagram) { ... });
//   flow->cancel();
//
// Names are resolved on a thread of their own (literal addresses need none),
// which takes the network namespace of the thread that called start(). The
// socket is made on the I/O loop's thread, so it lives in that loop's
// namespace. Before its first send the flow asks the outbound guard.
//
// Thread note: every member may be called from any thread; the handlers run
// on the flow's strand of the I/O loop. After cancel() no handler runs but
// the state handler's "cancelled", once, when the flow was not yet ready or
// failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

class UdpFlow {
 public:
  enum class State : std::uint8_t { ready, failed, cancelled };
  using StateHandler = std::function<void(State state, std::error_code error)>;
  using SendHandler = std::function<void(std::error_code error)>;
  using ReceiveHandler = std::function<void(std::error_code error, std::vector<std::uint8_t> datagram)>;

  // `localPort` 0: the system picks the port.
  static std::shared_ptr<UdpFlow> make(platform::RunLoop& ioLoop, std::string host, std::uint16_t port,
                                       std::uint16_t localPort);

  virtual ~UdpFlow() = default;

  virtual void start(StateHandler handler) = 0;
  virtual void send(std::vector<std::uint8_t> datagram, SendHandler handler) = 0;
  // A datagram longer than `maximumLength` is cut to it.
  virtual void receive(std::size_t maximumLength, ReceiveHandler handler) = 0;
  virtual void cancel() = 0;

  // The local port once ready (0 before).
  virtual std::uint16_t localPort() const = 0;
};

}  // namespace qel::transport
