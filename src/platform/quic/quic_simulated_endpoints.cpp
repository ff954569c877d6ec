/*
 * Carries datagrams between endpoints over links that are made when a pair of hosts first needs
 * one. An endpoint's send function looks up the remote address, queues the datagrams on the link,
 * and a loop timer later hands them to the tap and then to the receiving endpoint. All of this
 * shares one State, which owns the hosts and links; timers, links and send functions hold it or
 * each other weakly, so destroying the simulator ends the traffic.
 */
#include "platform/quic/quic_simulated_endpoints.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qel::platform::quic {

// One ordered pair of hosts: a simulated link whose deliveries run as
// timers on the loop, each scheduling the next.
class QuicSimulatedEndpoints::Link final : public std::enable_shared_from_this<Link> {
 public:
  Link(std::weak_ptr<State> state, QuicLinkParameters parameters, std::size_t from, std::size_t to)
      : state_(std::move(state)), link_(parameters), from_(from), to_(to) {}

  QuicSimulatedLink& link() { return link_; }
  void send(QuicDatagram datagram, RunLoop& loop);

 private:
  void scheduleNext(RunLoop& loop);
  void deliverDue();

  // Weak because State owns the links: a strong pointer here would form a cycle and neither would
  // be freed.
  std::weak_ptr<State> state_;
  QuicSimulatedLink link_;
  // Indexes into State::hosts. They stay valid because hosts are appended or given a new endpoint,
  // but not removed or reordered.
  std::size_t from_;
  std::size_t to_;
};

struct QuicSimulatedEndpoints::State {
  struct Host {
    QuicAddress address;
    QuicLinkParameters line;
    // Weak: the caller of add() owns the endpoint. Once it is gone, the host remains and datagrams
    // for it still reach the tap, but go no further.
    std::weak_ptr<QuicEndpoint> endpoint;
  };

  explicit State(RunLoop& runLoop) : loop(runLoop) {}

  std::optional<std::size_t> hostAt(const QuicAddress& address) const {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (hosts[i].address == address) return i;
    }
    return std::nullopt;
  }

  // The key is ordered, so {0, 1} and {1, 0} are separate links. Parameters are fixed when the
  // link is made, and the reference stays good as long as State lives.
  Link& linkBetween(std::size_t from, std::size_t to, const std::shared_ptr<State>& self) {
    auto& link = links[{from, to}];
    if (!link) {
      QuicLinkParameters parameters = hosts[from].line;
      // Lines of 10 ms and 30 ms give a link of 40 ms in each direction; the other parameters are
      // the sender's alone.
      parameters.delay = hosts[from].line.delay + hosts[to].line.delay;
      // Mixes in the receiver so that one sender's links draw different losses: seed 1 gives
      // 1000005 towards host 2 and 1000006 towards host 3.
      parameters.seed = hosts[from].line.seed * 1'000'003u + to;
      link = std::make_shared<Link>(self, parameters, from, to);
    }
    return *link;
  }

  RunLoop& loop;
  std::vector<Host> hosts;
  std::map<std::pair<std::size_t, std::size_t>, std::shared_ptr<Link>> links;
  Tap tap;
};

void QuicSimulatedEndpoints::Link::send(QuicDatagram datagram, RunLoop& loop) {
  link_.send(std::move(datagram), loop.clocks().monotonicNow());
  scheduleNext(loop);
}

// A timer for the earliest arrival; every datagram in flight is covered
// (spare timers find nothing due).
void QuicSimulatedEndpoints::Link::scheduleNext(RunLoop& loop) {
  if (auto arrival = link_.nextArrival()) {
    loop.after(*arrival - loop.clocks().monotonicNow(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverDue();
    });
  }
}

void QuicSimulatedEndpoints::Link::deliverDue() {
  // Held until the function returns, so a tap or endpoint that destroys the simulator does not
  // free the hosts under this loop.
  auto state = state_.lock();
  if (!state) return;
  // Copies, not references: a callback may call add(), which can reallocate the host vector.
  const QuicAddress from = state->hosts[from_].address;
  const QuicAddress to = state->hosts[to_].address;
  for (const QuicDatagram& datagram : link_.deliverDue(state->loop.clocks().monotonicNow())) {
    if (state->tap) state->tap(from, to, datagram);
    // Looked up for each datagram, so an endpoint replaced halfway through a batch receives the
    // rest of it.
    if (auto endpoint = state->hosts[to_].endpoint.lock()) endpoint->deliver(datagram, from);
  }
  scheduleNext(state->loop);
}

QuicSimulatedEndpoints::QuicSimulatedEndpoints(RunLoop& loop) : state_(std::make_shared<State>(loop)) {}

// Deliveries still scheduled find no state and do nothing.
QuicSimulatedEndpoints::~QuicSimulatedEndpoints() = default;

std::shared_ptr<QuicEndpoint> QuicSimulatedEndpoints::add(const QuicAddress& address, QuicLinkParameters line) {
  const std::optional<std::size_t> existing = state_->hostAt(address);
  // A new host gets the index that push_back below will give it; the send function needs it before
  // the entry exists.
  const std::size_t index = existing.value_or(state_->hosts.size());
  auto send = [weak = std::weak_ptr<State>(state_), index](std::vector<QuicDatagram>& datagrams,
                                                            const QuicAddress& remote) {
    auto state = weak.lock();
    if (!state) return;
    // Resolved at each send, so a host added later becomes reachable without any change to the
    // endpoints already there.
    const std::optional<std::size_t> to = state->hostAt(remote);
    if (!to) return;
    Link& link = state->linkBetween(index, *to, state);
    for (QuicDatagram& datagram : datagrams) link.send(std::move(datagram), state->loop);
  };
  auto endpoint = QuicEndpoint::simulated(state_->loop, address, std::move(send));
  if (existing) {
    // The host's new endpoint (a restart): it keeps the line and the links,
    // and what is still in flight to the address reaches it.
    state_->hosts[index].endpoint = endpoint;
  } else {
    state_->hosts.push_back({address, line, endpoint});
  }
  return endpoint;
}

// Both addresses must belong to hosts: value() throws std::bad_optional_access otherwise, whereas
// inject() ignores the datagram.
QuicSimulatedLink& QuicSimulatedEndpoints::link(const QuicAddress& from, const QuicAddress& to) {
  return state_->linkBetween(state_->hostAt(from).value(), state_->hostAt(to).value(), state_).link();
}

void QuicSimulatedEndpoints::inject(const QuicAddress& from, const QuicAddress& to, QuicDatagram datagram) {
  const std::optional<std::size_t> sender = state_->hostAt(from);
  const std::optional<std::size_t> receiver = state_->hostAt(to);
  if (!sender || !receiver) return;
  // Takes the ordinary link, so an injected datagram is delayed, counted and possibly lost like
  // the sender's own.
  state_->linkBetween(*sender, *receiver, state_).send(std::move(datagram), state_->loop);
}

void QuicSimulatedEndpoints::setTap(Tap tap) { state_->tap = std::move(tap); }

}  // namespace qel::platform::quic
