/*
 * Carries datagrams between one local port and one remote host over a connected UDP socket. Every
 * public operation except localPort() is posted to the flow's strand, so the state behind it needs
 * no lock and handlers never run inside the call that supplied them. start() leads through
 * resolve() and connect() to a `ready` report, and sending or receiving before that fails with
 * not_connected. cancel() closes the socket and silences the pending send and receive handlers;
 * only the state handler hears of it.
 */
#include "transport/p2p/udp_flow.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "platform/network/outbound_guard.hpp"
#include "platform/network/udp_port_sharing.hpp"

namespace qel::transport {
namespace {

using asio::ip::udp;

// Blocks for as long as the system resolver takes. Endpoints keep the resolver's order, and
// `error` is set exactly when the returned list is empty.
std::vector<udp::endpoint> resolveHost(const std::string& host, std::uint16_t port, std::error_code& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::vector<udp::endpoint> endpoints;
  // getaddrinfo has its own status codes, which are not errno values, so a failed lookup is
  // reported under one general code.
  if (status != 0) {
    error = std::make_error_code(std::errc::host_unreachable);
    return endpoints;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    udp::endpoint endpoint;
    // The endpoint has fixed storage; an address too long for it would overrun the copy below.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::copy_n(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen,
                reinterpret_cast<char*>(endpoint.data()));
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) error = std::make_error_code(std::errc::host_unreachable);
  return endpoints;
}

class AsioUdpFlow final : public UdpFlow, public std::enable_shared_from_this<AsioUdpFlow> {
 public:
  AsioUdpFlow(platform::RunLoop& ioLoop, std::string host, std::uint16_t port, std::uint16_t localPort)
      : strand_(asio::make_strand(ioLoop.executor())),
        lifetime_(ioLoop.lifetime()),
        socket_(strand_),
        host_(std::move(host)),
        port_(port),
        requiredLocalPort_(localPort) {}

  void start(StateHandler handler) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, handler = std::move(handler)]() mutable {
      self->stateHandler_ = std::move(handler);
      self->resolve();
    });
  }

  void send(std::vector<std::uint8_t> datagram, SendHandler handler) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, datagram = std::move(datagram), handler = std::move(handler)]() mutable {
      self->sendNow(std::move(datagram), std::move(handler));
    });
  }

  void receive(std::size_t maximumLength, ReceiveHandler handler) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, maximumLength, handler = std::move(handler)]() mutable {
      self->receiveNow(maximumLength, std::move(handler));
    });
  }

  void cancel() override {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      if (self->cancelled_) return;
      self->cancelled_ = true;
      std::error_code ignored;
      // Closing aborts the pending operations. Their handlers still run on the strand, but find
      // `cancelled_` set and return without calling the user's handler.
      self->socket_.close(ignored);
      self->report(State::cancelled, {});
    });
  }

  std::uint16_t localPort() const override { return boundPort_.load(); }

 private:
  void resolve() {
    if (cancelled_) return;
    std::error_code literalError;
    const auto literal = asio::ip::make_address(host_, literalError);
    if (!literalError) {
      // A numeric address needs no lookup, so this path starts no thread and connects at once,
      // already on the strand.
      connect({udp::endpoint(literal, port_)}, {});
      return;
    }
    // getaddrinfo blocks: never on the I/O loop. The thread inherits the
    // caller's network namespace, so names resolve where the flow sends.
    // It holds the flow only weakly: the flow's strand and socket must be
    // destroyed while their loop lives, never by this thread once the loop
    // is gone; a flow its owners dropped meanwhile has no one to tell.
    std::thread([weak = weak_from_this(), host = host_, port = port_, lifetime = lifetime_] {
      std::error_code error;
      auto endpoints = resolveHost(host, port, error);
      // Locked before `self` and so released after it: if this thread ends up with the last
      // reference, the flow goes while the loop's token is still held.
      const auto loopAlive = lifetime.lock();
      if (!loopAlive) return;
      const auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self, endpoints = std::move(endpoints), error] { self->connect(endpoints, error); });
    }).detach();
  }

  void connect(const std::vector<udp::endpoint>& endpoints, std::error_code error) {
    // cancel() may have run while the name was being looked up; without this test a cancelled flow
    // would open a socket.
    if (cancelled_) return;
    if (error || endpoints.empty()) {
      report(State::failed, error ? error : std::make_error_code(std::errc::host_unreachable));
      return;
    }
    // Only the resolver's first choice is tried, and its family decides which kind of socket is
    // opened.
    const udp::endpoint& destination = endpoints.front();
    socket_.open(destination.protocol(), error);
    if (!error && requiredLocalPort_ != 0) {
      // Sharing has to be allowed before bind(), which would otherwise fail if another socket
      // holds the port. With a required port of 0 this step is skipped and connect() lets the
      // system pick a port.
      error = platform::allowUdpPortSharing(socket_.native_handle());
      const auto any = destination.address().is_v4() ? udp::endpoint(udp::v4(), requiredLocalPort_)
                                                     : udp::endpoint(udp::v6(), requiredLocalPort_);
      if (!error) socket_.bind(any, error);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address and
    // datagrams from other sources are not delivered.
    if (!error) socket_.connect(destination, error);
    if (error) {
      std::error_code ignored;
      socket_.close(ignored);
      report(State::failed, error);
      return;
    }
    destination_ = destination;
    boundPort_ = socket_.local_endpoint(error).port();
    report(State::ready, {});
  }

  void sendNow(std::vector<std::uint8_t> datagram, SendHandler handler) {
    if (cancelled_ || !destination_) {
      // Before `ready` the handler gets an error; after cancel() it is dropped uncalled.
      if (!cancelled_) handler(std::make_error_code(std::errc::not_connected));
      return;
    }
    if (!guardAsked_) {
      guardAsked_ = true;
      if (const auto refused =
              platform::checkOutboundDestination(socket_.native_handle(), destination_->data(),
                                                 static_cast<socklen_t>(destination_->size()))) {
        handler(refused);
        return;
      }
    }
    // Asio does not copy the bytes it is given, so the completion handler shares ownership of the
    // buffer and keeps it until the send is done.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
    auto self = shared_from_this();
    socket_.async_send(asio::buffer(*buffer),
                       asio::bind_executor(strand_, [self, buffer, handler = std::move(handler)](
                                                        std::error_code sendError, std::size_t) {
                         if (self->cancelled_) return;
                         handler(sendError);
                       }));
  }

  void receiveNow(std::size_t maximumLength, ReceiveHandler handler) {
    if (cancelled_ || !destination_) {
      if (!cancelled_) handler(std::make_error_code(std::errc::not_connected), {});
      return;
    }
    // Takes one datagram per call. The buffer size is the limit: a longer datagram is cut to
    // `maximumLength`.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(maximumLength);
    auto self = shared_from_this();
    socket_.async_receive(asio::buffer(*buffer),
                          asio::bind_executor(strand_, [self, buffer, handler = std::move(handler)](
                                                           std::error_code receiveError, std::size_t length) {
                            if (self->cancelled_) return;
                            // Trims the buffer to what arrived, so 32 bytes received into 548 give
                            // a vector of 32; an error gives an empty one.
                            buffer->resize(receiveError ? 0 : length);
                            handler(receiveError, std::move(*buffer));
                          }));
  }

  // Reports ready once, then at most one of failed and cancelled.
  // The handler is let go after the last report: it usually holds the
  // flow's owner, which holds the flow.
  void report(State state, std::error_code error) {
    if (ended_) return;
    if (state == State::ready) {
      if (stateHandler_) stateHandler_(state, error);
      return;
    }
    // Set before the handler is called, so a cancel() after a failure closes the socket but
    // reports nothing more.
    ended_ = true;
    if (auto handler = std::exchange(stateHandler_, nullptr)) handler(state, error);
  }

  asio::strand<platform::RunLoop::Executor> strand_;
  // Tells the lookup thread whether the loop still exists, without keeping it alive.
  std::weak_ptr<const void> lifetime_;
  // On the strand only.
  udp::socket socket_;
  std::string host_;
  std::uint16_t port_;
  std::uint16_t requiredLocalPort_;
  StateHandler stateHandler_;
  // Set once the socket is connected; sendNow() and receiveNow() take its presence as the sign
  // that the flow is ready.
  std::optional<udp::endpoint> destination_;
  bool cancelled_ = false;
  bool ended_ = false;
  bool guardAsked_ = false;
  // Written on the strand but read by localPort() from any thread, hence atomic; 0 until the flow
  // is connected.
  std::atomic<std::uint16_t> boundPort_{0};
};

}  // namespace

// Opens and resolves nothing until start(). The result must be held by a shared_ptr, as here,
// because every operation calls shared_from_this().
std::shared_ptr<UdpFlow> UdpFlow::make(platform::RunLoop& ioLoop, std::string host, std::uint16_t port,
                                       std::uint16_t localPort) {
  return std::make_shared<AsioUdpFlow>(ioLoop, std::move(host), port, localPort);
}

}  // namespace qel::transport
