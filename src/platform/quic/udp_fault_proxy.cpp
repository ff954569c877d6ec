/*
 * Relays datagrams between a client and an upstream through two non-blocking sockets and applies
 * the configured faults on the way. start() opens both sockets and arms one read on each; a
 * completed read hands its datagram to handle(), which draws the faults, and deliver() sends it at
 * once or from a timer. Handlers and timers hold weak references only, so a pending read does not
 * keep the proxy alive.
 */
#include "platform/quic/udp_fault_proxy.hpp"

#include <cstring>

#include <asio/buffer.hpp>

namespace qel::platform::quic {
namespace {

// One byte more than the largest length UDP's 16-bit field can hold, so a datagram is never cut
// short on reading.
constexpr std::size_t kBufferSize = 65536;
constexpr int kSocketBufferBytes = 4 << 20;

asio::ip::udp::endpoint toAsio(const QuicAddress& address) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.data(), address.length);
  endpoint.resize(address.length);
  return endpoint;
}

std::expected<asio::ip::udp::socket, QuicError> openBound(RunLoop& loop, const asio::ip::udp::endpoint& at) {
  asio::ip::udp::socket socket(loop.executor());
  asio::error_code code;
  socket.open(at.protocol(), code);
  // Without this, the synchronous calls in judgeArrived() and deliver() could hold up the loop's
  // thread. A send that would have to wait fails instead and is not counted as forwarded.
  if (!code) socket.non_blocking(true, code);
  if (!code) {
    // The buffer sizes are a wish: a system that refuses them still leaves a usable socket, so
    // their errors stay out of `code`, which keeps the first real failure.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
    socket.bind(at, code);
  }
  if (code) {
    QuicError error = QuicError::make(QuicErrorKind::socketError, "proxy socket: " + code.message());
    error.posixErrno = code.value();
    return std::unexpected(error);
  }
  return socket;
}

// NaN fails both comparisons and is refused too.
bool validRate(double rate) { return rate >= 0.0 && rate <= 1.0; }

}  // namespace

UdpFaultProxy::UdpFaultProxy(RunLoop& loop, asio::ip::udp::socket front, asio::ip::udp::socket back, QuicAddress listen,
                             QuicAddress upstream, UdpFaults faults)
    : loop_(loop),
      front_(std::move(front)),
      back_(std::move(back)),
      listen_(listen),
      upstream_(toAsio(upstream)),
      frontBuffer_(kBufferSize),
      backBuffer_(kBufferSize),
      faults_(faults),
      random_(faults.seed) {}

UdpFaultProxy::~UdpFaultProxy() { stop(); }

std::expected<std::shared_ptr<UdpFaultProxy>, QuicError> UdpFaultProxy::start(RunLoop& loop, const QuicAddress& listen,
                                                                              const QuicAddress& upstream,
                                                                              UdpFaults faults) {
  if (!validRate(faults.lossRate) || !validRate(faults.duplicateRate) || !validRate(faults.reorderRate)) {
    return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "fault rates must lie between 0 and 1"));
  }
  auto front = openBound(loop, toAsio(listen));
  if (!front) return std::unexpected(front.error());
  auto back = openBack(loop, toAsio(upstream));
  if (!back) return std::unexpected(back.error());
  asio::error_code code;
  const auto bound = front->local_endpoint(code);
  const QuicAddress listenBound = QuicAddress::fromSockaddr(bound.data(), static_cast<socklen_t>(bound.size()));
  std::shared_ptr<UdpFaultProxy> proxy(
      new UdpFaultProxy(loop, std::move(*front), std::move(*back), listenBound, upstream, faults));
  // Reads start only once the shared pointer owns the object: inside the constructor
  // weak_from_this() would still be empty.
  proxy->receiveFront();
  proxy->receiveBack();
  return proxy;
}

std::expected<asio::ip::udp::socket, QuicError> UdpFaultProxy::openBack(RunLoop& loop,
                                                                        const asio::ip::udp::endpoint& upstream) {
  const asio::ip::udp::endpoint anyPort(upstream.address().is_v6()
                                            ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback()),
                                        0);
  return openBound(loop, anyPort);
}

std::expected<void, QuicError> UdpFaultProxy::rebind() {
  if (stopped_) return std::unexpected(QuicError::make(QuicErrorKind::cancelled, "proxy stopped"));
  // The new socket opens while the old one still holds its port, so the two ports differ; on
  // failure the old socket stays in use.
  auto fresh = openBack(loop_, upstream_);
  if (!fresh) return std::unexpected(fresh.error());
  asio::error_code ignored;
  back_.close(ignored);
  back_ = std::move(*fresh);
  // Raised before the new read is armed, so that read carries the new number, while a completion
  // still queued for the old socket carries the old one and ends.
  ++rebinds_;
  receiveBack();
  return {};
}

void UdpFaultProxy::setFaults(UdpFaults faults) {
  judgeArrived();
  // Reseeding only on a changed seed lets the random sequence run on when just the rates change.
  if (faults.seed != faults_.seed) random_.seed(faults.seed);
  faults_ = faults;
}

// Datagrams already waiting on the sockets arrived under the faults in force:
// they are judged by those, so faults lifted right after the traffic they were
// meant for (a server's last words swallowed, say) cannot let it through
// because the loop had not read it yet.
void UdpFaultProxy::judgeArrived() {
  if (stopped_) return;
  // Not the receive buffers: the pending reads own those.
  std::vector<std::uint8_t> buffer(kBufferSize);
  asio::error_code code;
  while (front_.available(code) > 0 && !code) {
    asio::ip::udp::endpoint sender;
    const std::size_t size = front_.receive_from(asio::buffer(buffer), sender, 0, code);
    if (code) break;
    client_ = sender;
    handle({buffer.begin(), buffer.begin() + size}, Direction::toUpstream);
  }
  while (back_.available(code) > 0 && !code) {
    asio::ip::udp::endpoint sender;
    const std::size_t size = back_.receive_from(asio::buffer(buffer), sender, 0, code);
    if (code) break;
    if (sender == upstream_) handle({buffer.begin(), buffer.begin() + size}, Direction::toClient);
  }
}

void UdpFaultProxy::stop() {
  if (stopped_) return;
  // Set before the closing, because handlers and sends that are already queued check it. Datagrams
  // still held back by a timer are lost.
  stopped_ = true;
  for (TimerHandle& timer : timers_) timer.cancel();
  timers_.clear();
  asio::error_code ignored;
  front_.close(ignored);
  back_.close(ignored);
}

void UdpFaultProxy::receiveFront() {
  front_.async_receive_from(
      asio::buffer(frontBuffer_), frontSender_,
      [weak = weak_from_this()](const asio::error_code& code, std::size_t size) {
        auto self = weak.lock();
        if (!self || self->stopped_ || code == asio::error::operation_aborted) return;
        // An error other than an abort costs this one read; the next is armed regardless.
        if (!code) {
          self->client_ = self->frontSender_;
          self->handle({self->frontBuffer_.begin(), self->frontBuffer_.begin() + size}, Direction::toUpstream);
        }
        self->receiveFront();
      });
}

void UdpFaultProxy::receiveBack() {
  back_.async_receive_from(
      asio::buffer(backBuffer_), backSender_,
      [weak = weak_from_this(), socket = rebinds_](const asio::error_code& code, std::size_t size) {
        auto self = weak.lock();
        if (!self || self->stopped_ || code == asio::error::operation_aborted || socket != self->rebinds_) return;
        // Datagrams from other senders are ignored before they reach the counters.
        if (!code && self->backSender_ == self->upstream_) {
          self->handle({self->backBuffer_.begin(), self->backBuffer_.begin() + size}, Direction::toClient);
        }
        self->receiveBack();
      });
}

void UdpFaultProxy::handle(std::vector<std::uint8_t> datagram, Direction direction) {
  ++counters_.received;
  // Draws lie in [0, 1), so rate 0 never hits and rate 1 always does. A lost datagram uses one
  // draw and a surviving one three, so a repeated run needs the same datagrams in the same order.
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  if (faults_.blackhole || draw(random_) < faults_.lossRate) {
    ++counters_.dropped;
    return;
  }
  Duration delay = faults_.delay;
  if (draw(random_) < faults_.reorderRate) {
    ++counters_.reordered;
    // With a delay of 10 ms and a reorderDelay of 2 ms this one leaves after 12 ms, and datagrams
    // handled within the next 2 ms can overtake it.
    delay += faults_.reorderDelay;
  }
  const int copies = draw(random_) < faults_.duplicateRate ? 2 : 1;
  if (copies == 2) ++counters_.duplicated;
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
  for (int i = 0; i < copies; ++i) deliver(shared, direction, delay);
}

void UdpFaultProxy::deliver(const std::shared_ptr<std::vector<std::uint8_t>>& datagram, Direction direction,
                            Duration after) {
  // Socket and client address are looked up when the send runs: a datagram delayed across a
  // rebind() leaves from the new socket, and a delayed answer goes to the latest client.
  auto send = [weak = weak_from_this(), datagram, direction] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    asio::error_code code;
    if (direction == Direction::toUpstream) {
      self->back_.send_to(asio::buffer(*datagram), self->upstream_, 0, code);
    } else if (self->client_) {
      self->front_.send_to(asio::buffer(*datagram), *self->client_, 0, code);
    }
    if (!code) ++self->counters_.forwarded;
  };
  if (after <= Duration::zero()) {
    send();
    return;
  }
  // Timers that fired are only forgotten lazily; keep the list short.
  if (timers_.size() > 4096) timers_.erase(timers_.begin(), timers_.begin() + 2048);
  timers_.push_back(loop_.after(after, std::move(send)));
}

}  // namespace qel::platform::quic
