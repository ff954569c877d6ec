/*
 * Joins a client and a server connection in memory: what one writes goes into a Direction, crosses
 * its link and comes out in the other's receive(). Sends and deliveries both arm a timer on the
 * loop for the earliest arrival, so nothing moves unless the loop runs. The client exists from
 * create() on, the server only once a datagram is accepted. The receivers reach the pair through a
 * raw pointer, so the destructor has to clear them.
 */
#include "platform/quic/quic_memory_pair.hpp"

#include "platform/quic/quic_connection_engine.hpp"

namespace qel::platform::quic {

// One direction: the sending connection's output, a simulated link, and a
// receiver called with each datagram as it arrives.
class QuicMemoryPair::Direction final : public QuicDatagramOutput, public std::enable_shared_from_this<Direction> {
 public:
  Direction(RunLoop& loop, QuicLinkParameters parameters) : loop_(loop), link_(parameters) {}

  std::function<void(const QuicDatagram&)> receiver;
  QuicSimulatedLink& link() { return link_; }

  void sendDatagrams(std::vector<QuicDatagram>& datagrams, const QuicAddress&) override {
    const QuicTime now = loop_.clocks().monotonicNow();
    for (QuicDatagram& datagram : datagrams) link_.send(std::move(datagram), now);
    // Armed once the whole batch is queued, since only then is the link's earliest arrival known.
    scheduleNext();
  }
  void connectionEnded(const QuicConnection&) override {}

 private:
  // A timer for the earliest arrival; each delivery schedules the next, so
  // every datagram in flight is covered (spare timers find nothing due).
  void scheduleNext() {
    if (auto arrival = link_.nextArrival()) {
      // The timer holds only a weak reference, so a pending delivery does not keep a discarded
      // Direction alive.
      loop_.after(*arrival - loop_.clocks().monotonicNow(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliverDue();
      });
    }
  }

  void deliverDue() {
    for (const QuicDatagram& datagram : link_.deliverDue(loop_.clocks().monotonicNow())) {
      if (receiver) receiver(datagram);
    }
    scheduleNext();
  }

  RunLoop& loop_;
  QuicSimulatedLink link_;
};

std::expected<std::unique_ptr<QuicMemoryPair>, QuicError> QuicMemoryPair::create(
    RunLoop& loop, const QuicClientConfiguration& client, QuicServerConfiguration server, AcceptHandler onAccept,
    QuicLinkParameters toServer, QuicLinkParameters toClient) {
  const QuicPath clientPath{*QuicAddress::parse("127.0.0.1", 50000), *QuicAddress::parse("127.0.0.1", 4433)};
  // The same two addresses seen from the other end: local port 4433, remote port 50000.
  const QuicPath serverPath{clientPath.remote, clientPath.local};
  auto engine = QuicConnectionEngine::connect(client, clientPath, loop.clocks().monotonicNow());
  if (!engine) return std::unexpected(engine.error());

  std::unique_ptr<QuicMemoryPair> pair(new QuicMemoryPair());
  pair->toServer_ = std::make_shared<Direction>(loop, toServer);
  pair->toClient_ = std::make_shared<Direction>(loop, toClient);
  pair->client_ = std::make_shared<QuicConnection>(loop, std::move(*engine), pair->toServer_);

  QuicMemoryPair* self = pair.get();
  // The server configuration moves into the receiver because accept() runs later, from a timer,
  // when create() has long returned. A refused datagram leaves server_ null, so the next one is
  // tried in the same way.
  pair->toServer_->receiver = [self, &loop, serverPath, config = std::move(server),
                               onAccept = std::move(onAccept)](const QuicDatagram& datagram) {
    if (self->server_) {
      self->server_->receive(datagram, serverPath);
      return;
    }
    auto accepted = QuicConnectionEngine::accept(config, serverPath, datagram, loop.clocks().monotonicNow());
    if (!accepted) return;  // not an Initial: dropped, as a listener would
    self->server_ = std::make_shared<QuicConnection>(loop, std::move(*accepted), self->toClient_);
    if (onAccept) onAccept(self->server_);
    self->server_->start();
  };
  pair->toClient_->receiver = [self, clientPath](const QuicDatagram& datagram) {
    self->client_->receive(datagram, clientPath);
  };
  // Started last, when both links have their receivers and client_ is set.
  pair->client_->start();
  return pair;
}

// The Directions are shared with the connections, which callers may still hold, so they can
// outlive the pair their receivers point to.
QuicMemoryPair::~QuicMemoryPair() {
  // Deliveries still scheduled find no receiver.
  toServer_->receiver = nullptr;
  toClient_->receiver = nullptr;
}

QuicSimulatedLink& QuicMemoryPair::toServer() { return toServer_->link(); }
QuicSimulatedLink& QuicMemoryPair::toClient() { return toClient_->link(); }

}  // namespace qel::platform::quic
