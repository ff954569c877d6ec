/*
 * Runs a client and a server engine against each other by jumping a virtual clock from event to
 * event. start() makes the client and queues its first datagrams; step() then advances the clock,
 * delivers what is due, handles expired deadlines and flushes each engine's output into its link.
 * runUntil() and runFor() repeat step() within a time bound. Code that acts on an engine between
 * steps must call flush() itself.
 */
#include "platform/quic/quic_simulated_network.hpp"

#include <algorithm>

namespace qel::platform::quic {

QuicSimulatedNetwork::QuicSimulatedNetwork(QuicClientConfiguration client, QuicServerConfiguration server,
                                           QuicLinkParameters toServer, QuicLinkParameters toClient)
    : clientConfig_(std::move(client)),
      serverConfig_(std::move(server)),
      toServer_(toServer),
      toClient_(toClient),
      now_(std::chrono::seconds(1000)) {
  const QuicAddress clientAddress = *QuicAddress::parse("127.0.0.1", 50000);
  const QuicAddress serverAddress = *QuicAddress::parse("127.0.0.1", 4433);
  clientPath_ = {clientAddress, serverAddress};
  serverPath_ = {serverAddress, clientAddress};
}

std::expected<void, QuicError> QuicSimulatedNetwork::start() {
  auto engine = QuicConnectionEngine::connect(clientConfig_, clientPath_, now_);
  if (!engine) return std::unexpected(engine.error());
  client_ = std::move(*engine);
  flush(*client_);
  return {};
}

void QuicSimulatedNetwork::flush(QuicConnectionEngine& engine) {
  std::vector<QuicDatagram> out;
  engine.write(now_, out);
  // The engine's identity picks the link: the client writes towards the server, the other engine
  // towards the client.
  QuicSimulatedLink& link = &engine == client_.get() ? toServer_ : toClient_;
  for (QuicDatagram& datagram : out) link.send(std::move(datagram), now_);
}

void QuicSimulatedNetwork::injectToServer(QuicDatagram datagram) { toServer_.send(std::move(datagram), now_); }

// The earliest of up to four times: the next arrival on each link and the deadline of each engine
// that exists.
std::optional<QuicTime> QuicSimulatedNetwork::nextEvent() const {
  std::optional<QuicTime> next;
  auto consider = [&](std::optional<QuicTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(toServer_.nextArrival());
  consider(toClient_.nextArrival());
  if (client_) consider(client_->expiry());
  if (server_) consider(server_->expiry());
  return next;
}

void QuicSimulatedNetwork::deliver(QuicSimulatedLink& link, bool toServer) {
  for (QuicDatagram& datagram : link.deliverDue(now_)) {
    if (!toServer) {
      if (client_) client_->receive(datagram, clientPath_, now_);
      continue;
    }
    if (server_) {
      server_->receive(datagram, serverPath_, now_);
    } else if (auto engine = QuicConnectionEngine::accept(serverConfig_, serverPath_, datagram, now_)) {
      server_ = std::move(*engine);
    }
  }
}

bool QuicSimulatedNetwork::step() {
  const std::optional<QuicTime> next = nextEvent();
  if (!next) return false;
  // A deadline may already lie behind the clock; max() keeps time from running backwards.
  now_ = std::max(now_, *next);
  deliver(toServer_, true);
  deliver(toClient_, false);
  // Read after the deliveries, so a server accepted in this very step also gets to write its
  // reply.
  for (QuicConnectionEngine* engine : {client_.get(), server_.get()}) {
    if (engine == nullptr) continue;
    // Asked anew here because receiving a datagram may have moved the deadline.
    if (auto at = engine->expiry(); at && *at <= now_) engine->handleExpiry(now_);
    flush(*engine);
  }
  return true;
}

// The condition is tested before each step, so one that already holds costs no time. An event
// exactly at the limit still runs; on failure the clock stays at the last event handled.
bool QuicSimulatedNetwork::runUntil(const std::function<bool()>& done, Duration limit) {
  const QuicTime end = now_ + limit;
  while (!done()) {
    const std::optional<QuicTime> next = nextEvent();
    if (!next || *next > end) return false;
    step();
  }
  return true;
}

void QuicSimulatedNetwork::runFor(Duration span) {
  const QuicTime end = now_ + span;
  while (true) {
    const std::optional<QuicTime> next = nextEvent();
    if (!next || *next > end) break;
    step();
  }
  // Quiet time counts too: with a span of 5 s and the last event at 2 s, the clock still ends at 5
  // s.
  now_ = std::max(now_, end);
}

}  // namespace qel::platform::quic
