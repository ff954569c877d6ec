/*
 * Gathers a machine's reachable addresses for one UDP port and finds which of a peer's candidates
 * answers a STUN Binding request. Gathering must start from idle and leaves the list under the
 * mutex; the checks then take that list, pair it with the peer's candidates and wait on one task
 * per pair. Each task opens its own flow, and its answer, failure, timer or cancellation competes
 * for a single completion. The mutex guards the state, the candidates, the running checks and the
 * held port forward; handlers and gateway removals run outside it. After a failure or a cancel,
 * only a reset makes the agent usable again.
 */
#include "transport/hybrid/ice_agent.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/p2p/once_flag.hpp"
#include "transport/p2p/udp_flow.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

std::shared_ptr<spdlog::logger> iceLog() { return transportLogger(TransportLoggerOwner::iceAgent); }

// Compares the address as text together with the port and ignores the kind, so an address already
// listed as a host candidate is not added again as a UPnP or reflexive one.
bool holds(const std::vector<ICECandidate>& candidates, std::string_view ip, std::uint16_t port) {
  return std::ranges::any_of(candidates, [&](const ICECandidate& c) { return c.ip == ip && c.port == port; });
}

}  // namespace

std::string_view iceRoleText(ICERole role) { return role == ICERole::controlling ? "controlling" : "controlled"; }

std::string_view iceStateText(ICEState state) {
  static constexpr std::array<std::string_view, 5> texts{"idle", "gathering", "checking", "connected", "failed"};
  // The texts stand in enumerator order, so a new state needs its text at the same place. at()
  // throws for a value past the end.
  return texts.at(std::size_t(state));
}

std::string_view iceErrorText(ICEError error) {
  switch (error) {
    case ICEError::alreadyRunning: return "ICE agent already running";
    case ICEError::noLocalCandidates: return "No local candidates gathered";
    case ICEError::allChecksFailed: return "All connectivity checks failed";
    case ICEError::timeout: return "ICE negotiation timed out";
    case ICEError::cancelled: return "ICE negotiation cancelled";
  }
  // Reached only by a value that is no enumerator; the switch has no default, so a compiler can
  // warn about an error left without text.
  return "ICE negotiation cancelled";
}

std::uint64_t iceCandidatePairRank(std::uint32_t localPriority, std::uint32_t remotePriority) {
  // Widened to 64 bits before the shift, which would otherwise be undefined for a 32-bit value.
  // Priorities 5 and 3 give 5 × 2^32 + 6 + 1; with the sides swapped the last 1 is missing, so the
  // two directions rank differently.
  const std::uint64_t larger = std::max(localPriority, remotePriority);
  const std::uint64_t smaller = std::min(localPriority, remotePriority);
  return (larger << 32) + 2 * smaller + (localPriority > remotePriority ? 1 : 0);
}

std::vector<ICECandidatePair> orderICECandidatePairs(std::span<const ICECandidate> local,
                                                     std::span<const ICECandidate> remote) {
  // The rank's two parts compared in turn: the same order as the rank
  // wherever it does not wrap, and still right where it would. The
  // formation index keeps equal ranks in formation order.
  struct Ranked {
    std::uint32_t larger;
    // Twice a 32-bit priority plus one needs 33 bits, hence the wider type.
    std::uint64_t rest;
    std::size_t formed;
    ICECandidatePair pair;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(local.size() * remote.size());
  for (const auto& l : local) {
    for (const auto& r : remote) {
      const auto tie = l.priority > r.priority ? 1u : 0u;
      // ranked.size() is read before the element goes in, so the pairs are numbered 0, 1, 2 and so
      // on.
      ranked.push_back({std::max(l.priority, r.priority), 2 * std::uint64_t{std::min(l.priority, r.priority)} + tie,
                        ranked.size(), {l, r}});
    }
  }
  // This sort is not stable by itself; the formation index makes the order total. Larger
  // priorities 9 and 7 are decided by the first test, while 9 with 4 and 9 with 6 fall to the
  // second, 8 against 12 before the tie bit.
  std::ranges::sort(ranked, [](const Ranked& a, const Ranked& b) {
    if (a.larger != b.larger) return a.larger > b.larger;
    if (a.rest != b.rest) return a.rest > b.rest;
    return a.formed < b.formed;
  });
  std::vector<ICECandidatePair> pairs;
  pairs.reserve(ranked.size());
  for (auto& entry : ranked) pairs.push_back(std::move(entry.pair));
  return pairs;
}

bool provesICECandidatePair(std::span<const std::uint8_t> response, const STUNTransactionID& transactionID) {
  // Must come first: the reads below reach up to byte 19.
  if (response.size() < 20) return false;
  if (response[0] != 0x01 || response[1] != 0x01) return false;
  // The ID ties the datagram to this very request; a late answer to another check has a different
  // one and proves nothing.
  return std::ranges::equal(response.subspan(8, 12), transactionID);
}

std::vector<std::string> usableIPAddresses(const std::vector<platform::InterfaceAddress>& interfaces) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const auto& entry : interfaces) {
    if (entry.address.empty()) continue;
    if (entry.family == AF_INET) {
      if (entry.address == "127.0.0.1" || entry.address.starts_with("169.254.")) continue;
      v4.push_back(entry.address);
    } else if (entry.family == AF_INET6) {
      if (entry.address.starts_with("::1") || entry.address.starts_with("fe80")) continue;
      // Without a zone suffix find() gives npos and substr() keeps the whole text.
      v6.push_back(entry.address.substr(0, entry.address.find('%')));
    }
  }
  // IPv6 goes behind IPv4, so the front entry is an IPv4 address whenever there is one. Host
  // priorities, which fall with the index, and firstLocalIPAddress() both build on this order.
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

std::shared_ptr<ICEAgent> ICEAgent::make(ICERole role, Environment environment) {
  // The constructor is private, which rules out std::make_shared. The agent has to be owned by a
  // shared_ptr because its coroutines call shared_from_this().
  return std::shared_ptr<ICEAgent>(new ICEAgent(role, std::move(environment)));
}

ICEAgent::ICEAgent(ICERole role, Environment environment) : role_(role), env_(std::move(environment)) {}

ICEAgent::~ICEAgent() {
  // Nothing else can reach the agent now; a forward it still holds would
  // otherwise stay on the gateway until its lease runs out.
  if (upnpMapping_) removeInBackground(std::move(*upnpMapping_));
}

ICEState ICEAgent::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::vector<ICECandidate> ICEAgent::localCandidates() const {
  const std::lock_guard lock(mutex_);
  return localCandidates_;
}

std::vector<std::string> ICEAgent::localIPAddresses() const {
  return usableIPAddresses(env_.interfaces.interfaceAddresses());
}

void ICEAgent::transition(ICEState state) {
  {
    const std::lock_guard lock(mutex_);
    state_ = state;
  }
  // Called after the lock is gone, since a handler may well ask for state(), which takes the same
  // non-recursive mutex.
  if (onStateChange_) onStateChange_(state);
}

asio::awaitable<ICEAgent::Candidates> ICEAgent::gatherCandidates(std::uint16_t localPort, std::string /*stunServer*/,
                                                                 std::uint16_t /*stunPort*/) {
  // Keeps the agent alive while the coroutine is suspended, even if the caller drops its pointer.
  const auto self = shared_from_this();
  {
    const std::lock_guard lock(mutex_);
    if (state_ != ICEState::idle) co_return std::unexpected(ICEError::alreadyRunning);
    cancelled_ = false;
  }
  transition(ICEState::gathering);

  std::vector<ICECandidate> candidates;
  const auto addresses = localIPAddresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The list index lowers the priority, so the first address gets the highest one among the host
    // candidates.
    candidates.push_back({addresses[i], localPort, ICECandidate::CandidateKind::host,
                          iceCandidatePriority(ICECandidate::CandidateKind::host, i)});
  }

  if (env_.settings.upnpEnabled) {
    const auto mapper = makeMapper(env_.queue);
    // A failed mapping is no error: the gathering goes on without a UPnP candidate.
    if (auto mapping = co_await mapper->tryMapPort(localPort)) {
      if (!holds(candidates, mapping->externalIP, mapping->externalPort)) {
        candidates.push_back({mapping->externalIP, mapping->externalPort, ICECandidate::CandidateKind::upnp,
                              iceCandidatePriority(ICECandidate::CandidateKind::upnp)});
      }
      // Held even when its address was already listed, because the forward exists on the gateway
      // and has to be removed later. The move comes last, after the candidate has copied its
      // fields.
      holdMapping(std::move(*mapping));
    }
  }

  const auto reflexive = co_await STUNClient::discoverReflexiveAddressMulti(
      {.owner = env_.queue, .io = env_.io}, localPort, env_.settings.stunServers, kReflexiveTimeoutSeconds);
  // Failed discovery is only logged; host or UPnP candidates are enough for the gathering to
  // succeed.
  if (reflexive) {
    if (!holds(candidates, reflexive->ip, reflexive->port)) {
      candidates.push_back({reflexive->ip, reflexive->port, ICECandidate::CandidateKind::srflx,
                            iceCandidatePriority(ICECandidate::CandidateKind::srflx)});
    }
  } else {
    iceLog()->warn("STUN discovery failed during candidate gathering: {}", reflexive.error().description());
  }

  {
    // The failed state is set by hand here because transition() would lock the mutex a second
    // time. The lock is released before the handler runs.
    std::unique_lock lock(mutex_);
    if (candidates.empty()) {
      state_ = ICEState::failed;
      lock.unlock();
      if (onStateChange_) onStateChange_(ICEState::failed);
      co_return std::unexpected(ICEError::noLocalCandidates);
    }
    // Copied, as the list is still counted and returned below. The state stays gathering, which
    // startChecks() accepts.
    localCandidates_ = candidates;
  }
  const auto count = [&](ICECandidate::CandidateKind kind) {
    return std::ranges::count(candidates, kind, &ICECandidate::type);
  };
  iceLog()->info("ICE gathered {} candidates (host: {}, srflx: {})", candidates.size(),
                 count(ICECandidate::CandidateKind::host), count(ICECandidate::CandidateKind::srflx));
  co_return candidates;
}

void ICEAgent::holdMapping(UPnPPortMapper::Mapping mapping) {
  std::optional<UPnPPortMapper::Mapping> replaced;
  {
    const std::lock_guard lock(mutex_);
    // Stores a copy, since the new mapping is compared with the old one after the lock is
    // released.
    replaced = std::exchange(upnpMapping_, mapping);
  }
  // The same forward made again is the one now held: removing it would undo
  // the new gathering's.
  if (replaced && *replaced != mapping) removeInBackground(std::move(*replaced));
}

// One check in flight: its flow and the completion that only the first of
// the answer, a failure, the timer and a cancel gets.
struct ICEAgent::Check {
  using Completer = platform::Completer<std::optional<ICENominatedPair>>;

  Check(std::shared_ptr<UdpFlow> f, Completer d) : flow(std::move(f)), done(std::move(d)) {}

  // The flag lets the first caller through and turns later ones away, so a timer that fires after
  // an answer changes nothing. cancel() may come from another thread, which is why the claim
  // precedes the completion.
  void complete(std::optional<ICENominatedPair> outcome) {
    if (!once.trySet()) return;
    done(std::move(outcome));
  }

  // Ends the check without result: a cancelled flow calls no handler once it
  // is connected, so its receive would otherwise wait out the timer.
  void cancel() {
    flow->cancel();
    complete(std::nullopt);
  }

  const std::shared_ptr<UdpFlow> flow;
  OnceFlag once;
  const Completer done;
};

// Takes the checks and the mapping out under the lock and ends them after it. Ending a check lets
// checkPair() finish, and its release locks the same mutex to erase the check; finding the list
// already empty does no harm. A startChecks() still waiting then sees cancelled_ and reports the
// cancellation.
void ICEAgent::cancel() {
  std::vector<std::shared_ptr<Check>> taken;
  std::optional<UPnPPortMapper::Mapping> mapping;
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    taken = std::exchange(checkConnections_, {});
    mapping = std::exchange(upnpMapping_, std::nullopt);
  }
  for (const auto& check : taken) check->cancel();
  if (mapping) removeInBackground(std::move(*mapping));
  transition(ICEState::failed);
}

void ICEAgent::reset() {
  // Runs before the lock below is taken, because it locks the mutex itself. The handler hears of
  // the failed state from it, but not of the return to idle.
  cancel();
  std::optional<UPnPPortMapper::Mapping> mapping;
  {
    const std::lock_guard lock(mutex_);
    state_ = ICEState::idle;
    localCandidates_.clear();
    cancelled_ = false;
    // A gathering that runs on may have stored a forward since cancel() took the previous one, so
    // the field is emptied again.
    mapping = std::exchange(upnpMapping_, std::nullopt);
  }
  if (mapping) removeInBackground(std::move(*mapping));
}

// The owner differs by use: the agent's queue while gathering, the io loop for a removal that may
// outlast the agent.
std::shared_ptr<UPnPPortMapper> ICEAgent::makeMapper(platform::RunLoop& owner) const {
  return std::make_shared<UPnPPortMapper>(UPnPPortMapper::Environment{.owner = owner,
                                                                      .io = env_.io,
                                                                      .http = env_.http,
                                                                      .interfaces = env_.interfaces,
                                                                      .ssdpHost = env_.settings.ssdpHost,
                                                                      .ssdpPort = env_.settings.ssdpPort});
}

void ICEAgent::removeInBackground(UPnPPortMapper::Mapping mapping) const {
  // Nobody waits for it; the task keeps its mapper, and nothing of the
  // agent, so it may run on after the agent is gone.
  auto mapper = makeMapper(env_.io);
  platform::spawn(env_.io, [mapper, mapping = std::move(mapping)]() -> asio::awaitable<void> {
    co_await mapper->removeMapping(mapping);
  });
}

std::string ICEAgent::firstLocalIPAddress() const {
  const auto addresses = localIPAddresses();
  // The fallback is the unspecified address, so a nominated pair has a local address text even
  // without a usable interface.
  return addresses.empty() ? std::string("0.0.0.0") : addresses.front();
}

asio::awaitable<ICEAgent::Nomination> ICEAgent::startChecks(std::uint16_t localPort,
                                                            std::vector<ICECandidate> remoteCandidates,
                                                            double timeoutSeconds) {
  const auto self = shared_from_this();
  {
    const std::lock_guard lock(mutex_);
    // Gathering is allowed as well as idle, because a successful gathering does not change the
    // state back. Connected and failed are refused until reset().
    if (state_ != ICEState::idle && state_ != ICEState::gathering) co_return std::unexpected(ICEError::alreadyRunning);
    cancelled_ = false;
  }
  transition(ICEState::checking);

  auto local = localCandidates();
  // With no local candidate there would be no pairs at all; this stand-by entry gives each remote
  // candidate exactly one. Its address is not used for sending, as only the remote half of a pair
  // reaches checkPair().
  if (local.empty()) local.push_back({"0.0.0.0", localPort, ICECandidate::CandidateKind::host, 0});
  const auto pairs = orderICECandidatePairs(local, remoteCandidates);
  iceLog()->info("ICE checking {} candidate pairs", pairs.size());

  // NaN is handled apart because std::clamp would hand it through. A timeout of 5.0 becomes 3.0,
  // and -1.0 becomes 0.0.
  const double perCheck = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, kMaximumCheckSeconds);
  using Found = std::optional<ICENominatedPair>;
  platform::TaskGroup<Found> group(env_.queue);
  const std::weak_ptr<ICEAgent> weak = self;
  // One task per pair, so 2 local and 3 remote candidates make 6 checks, two for each remote
  // address. Spawning follows the rank order.
  for (const auto& pair : pairs) {
    group.spawn([weak, localPort, remote = pair.remote, perCheck]() -> asio::awaitable<Found> {
      const auto agent = weak.lock();
      if (!agent) co_return std::nullopt;
      co_return co_await agent->checkPair(localPort, remote, perCheck);
    });
  }
  Found nominated;
  while (auto next = co_await group.next()) {
    // The first test asks whether the task delivered a value, the second whether that value holds
    // a pair; a check without an answer delivers an empty one.
    if (*next && **next) {
      nominated = std::move(**next);
      // Ends only the search for a winner. If one pair answers after 20 ms and another stays
      // silent, the result still waits for the silent one's timer, up to 3 seconds.
      break;
    }
  }
  // The other checks are not cut short: each ends by its own outcome.
  co_await group.waitAll();

  std::unique_lock lock(mutex_);
  // Cancellation is tested along with the result and under the lock, so a cancel that arrives
  // after an answer still wins over the nomination.
  if (cancelled_ || !nominated) {
    state_ = ICEState::failed;
    const auto error = cancelled_ ? ICEError::cancelled : ICEError::allChecksFailed;
    lock.unlock();
    if (onStateChange_) onStateChange_(ICEState::failed);
    co_return std::unexpected(error);
  }
  state_ = ICEState::connected;
  lock.unlock();
  if (onStateChange_) onStateChange_(ICEState::connected);
  iceLog()->info("ICE nominated: {}:{} <-> {}:{} (RTT: {:.1f}ms)", nominated->localIP, nominated->localPort,
                 nominated->remoteIP, nominated->remotePort, nominated->rttMs);
  co_return std::move(*nominated);
}

// Sends the request and suspends on one completion that the callback chain, the timer or a cancel
// can fulfil. Every failure ends as an empty result, so the caller need not tell a timeout from a
// socket error.
asio::awaitable<std::optional<ICENominatedPair>> ICEAgent::checkPair(std::uint16_t localPort, ICECandidate remote,
                                                                     double timeoutSeconds) {
  const auto self = shared_from_this();
  const auto& clocks = env_.queue.clocks();
  // Taken before the flow is opened, so the reported round trip includes opening it and the hops
  // between the loops.
  const auto started = clocks.monotonicNow();
  const auto transactionID = drawSTUNTransactionID();
  if (!transactionID) {
    iceLog()->warn("ICE check not sent: {}", transactionID.error());
    co_return std::nullopt;
  }
  const auto request = buildSTUNBindingRequest(*transactionID);
  // UdpFlow binds the unspecified address of the remote's family.
  auto flow = UdpFlow::make(env_.io, remote.ip, remote.port, localPort);

  std::shared_ptr<Check> check;
  // Whatever ends the wait, the connection goes and leaves the list.
  const auto release = [&] {
    flow->cancel();
    if (!check) return;
    const std::lock_guard lock(mutex_);
    std::erase(checkConnections_, check);
  };
  // The destructor runs the release on each way out, an exception or a destroyed coroutine
  // included. It is declared after everything the release refers to and is therefore destroyed
  // before it.
  struct Release {
    const decltype(release)& run;
    ~Release() { run(); }
  } releaseAtEnd{release};

  // Limited again because checkPair() is public and can be called without startChecks(). The upper
  // bound keeps the conversion to the clock's duration in range.
  const auto timeout = std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 86400.0)));
  auto waiting = platform::awaitCompletion<std::optional<ICENominatedPair>>(
      [&](Check::Completer done) -> platform::CompletionCleanup {
        check = std::make_shared<Check>(flow, std::move(done));
        {
          const std::lock_guard lock(mutex_);
          // Listed before the flow starts, so a cancel() during the opening finds the check.
          checkConnections_.push_back(check);
        }
        const auto queue = env_.queue.executor();
        const auto alive = env_.queue.lifetime();
        // The flow calls back on its own strand; the check goes on on the
        // agent's queue, while that is still there.
        const auto onQueue = [queue, alive](auto work) {
          if (const auto kept = alive.lock()) asio::post(queue, std::move(work));
        };
        // Never withdrawn: when it fires after another outcome its claim
        // fails. It holds the check weakly, so that the check's flow goes
        // with the check and not with the timer.
        env_.queue.after(timeout, [weakCheck = std::weak_ptr<Check>(check)] {
          if (const auto pending = weakCheck.lock()) pending->complete(std::nullopt);
        });
        const std::weak_ptr<ICEAgent> weakAgent = self;
        // The flow keeps its state handler until its last report, which a
        // loop that stops first never makes: the handler holds the check
        // weakly, or check and flow would keep each other.
        flow->start([weakCheck = std::weak_ptr<Check>(check), onQueue, request, id = *transactionID, started,
                     weakAgent, remote, localPort](UdpFlow::State state, std::error_code) {
          // The weak pointer is locked on the queue and not on the flow's strand, so a check that
          // ended in between is noticed here.
          onQueue([=] {
            const auto check = weakCheck.lock();
            if (!check) return;
            // Any report but ready ends the check. One that follows an outcome has no effect,
            // since complete() takes only the first.
            if (state != UdpFlow::State::ready) {
              check->complete(std::nullopt);
              return;
            }
            // From here on the nested handlers capture the locked check itself and keep it alive
            // until they are called or dropped.
            check->flow->send(std::vector<std::uint8_t>(request.begin(), request.end()), [=](std::error_code sent) {
              onQueue([=] {
                if (sent) {
                  check->complete(std::nullopt);
                  return;
                }
                // One datagram is read and no second is awaited, so an unrelated one that arrives
                // first ends the check without a pair.
                check->flow->receive(kSTUNMaximumResponseBytes, [=](std::error_code received,
                                                                    std::vector<std::uint8_t> datagram) {
                  onQueue([=, datagram = std::move(datagram)] {
                    const auto agent = weakAgent.lock();
                    // The agent is needed below for the clock and the local address; if it is
                    // gone, the check ends empty.
                    if (received || !agent || !provesICECandidatePair(datagram, id)) {
                      check->complete(std::nullopt);
                      return;
                    }
                    // Counted in nanoseconds and divided by 1e6, which keeps the fraction:
                    // 12,340,000 ns become 12.34 ms.
                    const auto elapsed = agent->env_.queue.clocks().monotonicNow() - started;
                    check->complete(ICENominatedPair{
                        .localIP = agent->firstLocalIPAddress(),
                        .localPort = localPort,
                        .remoteIP = remote.ip,
                        .remotePort = remote.port,
                        .rttMs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6,
                    });
                  });
                });
              });
            });
          });
        });
        // A cancelled caller ends the check at once.
        return [check = check] { check->cancel(); };
      });
  co_return co_await std::move(waiting);
}

}  // namespace qel::transport
