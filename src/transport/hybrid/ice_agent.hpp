// The ICE agent of one negotiation: it gathers the addresses at which this
// machine can be reached on one local UDP port (its interface addresses, a
// port forward on the local gateway, the address public STUN servers see)
// and checks a peer's candidates with one STUN Binding request each,
// nominating the first pair that is answered.
//
//   auto agent = ICEAgent::make(ICERole::controlling, {.queue = iceQueue, .io = ioLoop, .http = http,
//                                                      .interfaces = interfaces, .settings = settings});
//   auto candidates = co_await agent->gatherCandidates(listenerPort, "", 0);   // on iceQueue
//   auto pair = co_await agent->startChecks(listenerPort, remoteCandidates, 5.0);
//   agent->cancel();
//
// A port forward the agent made is removed from the gateway in the background
// when the agent is cancelled, reset or released, so none outlives the
// session by its lease.
//
// Thread note: gatherCandidates, startChecks and checkPair are coroutines on
// `queue` (the ICE agent queue in programs), which also runs the checks'
// network callbacks and timers; sockets live on `io`, which also runs the
// background removal of a port forward. state(), localCandidates(),
// localIPAddresses(), cancel() and reset() may be called from any thread. The
// state handler is set before the agent is put to work and is called with no
// lock held, on the thread that made the transition. The loops, the HTTP
// transport and the interface source outlive the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/http/http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/hybrid/ice_candidate.hpp"
#include "transport/p2p/p2p_network_settings.hpp"
#include "transport/p2p/stun_client.hpp"
#include "transport/p2p/upnp_port_mapper.hpp"

namespace qel::transport {

enum class ICERole : std::uint8_t { controlling, controlled };
std::string_view iceRoleText(ICERole role);

enum class ICEState : std::uint8_t { idle, gathering, checking, connected, failed };
std::string_view iceStateText(ICEState state);

enum class ICEError : std::uint8_t { alreadyRunning, noLocalCandidates, allChecksFailed, timeout, cancelled };
// The user text of an error.
std::string_view iceErrorText(ICEError error);

struct ICENominatedPair {
  std::string localIP;
  std::uint16_t localPort = 0;
  std::string remoteIP;
  std::uint16_t remotePort = 0;
  double rttMs = 0;

  friend bool operator==(const ICENominatedPair&, const ICENominatedPair&) = default;
};

struct ICECandidatePair {
  ICECandidate local;
  ICECandidate remote;

  friend bool operator==(const ICECandidatePair&, const ICECandidatePair&) = default;
};

// max(L, R) × 2^32 + 2 × min(L, R) + (1 when L > R): the larger priority in
// the upper half. Exact for priorities below 2^31, the range every candidate
// of this program has; a peer's larger ones wrap here, but the pairs are
// ordered by the parts (orderICECandidatePairs), which never wrap.
std::uint64_t iceCandidatePairRank(std::uint32_t localPriority, std::uint32_t remotePriority);

// Every local candidate with every remote one (local order outside, remote
// inside), by descending rank; equal ranks keep that order.
std::vector<ICECandidatePair> orderICECandidatePairs(std::span<const ICECandidate> local,
                                                     std::span<const ICECandidate> remote);

// Whether a check's first datagram proves its pair: 20 bytes or more, a
// Binding success type (0x01 0x01) and the request's transaction ID in bytes
// 8 to 19. Nothing else is read.
bool provesICECandidatePair(std::span<const std::uint8_t> response, const STUNTransactionID& transactionID);

// The usable addresses among `interfaces` as texts: IPv4 first, each family
// in list order; "127.0.0.1", "169.254.*", "::1*" and "fe80*" dropped, a zone
// suffix cut, duplicates kept. Interface flags play no part.
std::vector<std::string> usableIPAddresses(const std::vector<platform::InterfaceAddress>& interfaces);

class ICEAgent : public std::enable_shared_from_this<ICEAgent> {
 public:
  struct Environment {
    platform::RunLoop& queue;
    platform::RunLoop& io;
    platform::HttpTransport& http;
    const platform::InterfaceAddressSource& interfaces;
    // The STUN servers of gathering, whether UPnP is tried and where the
    // SSDP search goes.
    P2PNetworkSettings settings;
  };

  using StateHandler = std::function<void(ICEState state)>;
  using Candidates = std::expected<std::vector<ICECandidate>, ICEError>;
  using Nomination = std::expected<ICENominatedPair, ICEError>;

  static constexpr double kReflexiveTimeoutSeconds = 2.0;
  static constexpr double kMaximumCheckSeconds = 3.0;

  static std::shared_ptr<ICEAgent> make(ICERole role, Environment environment);
  ~ICEAgent();

  ICEAgent(const ICEAgent&) = delete;
  ICEAgent& operator=(const ICEAgent&) = delete;

  ICERole role() const { return role_; }
  ICEState state() const;
  // The list of the last successful gathering.
  std::vector<ICECandidate> localCandidates() const;
  void setOnStateChange(StateHandler handler) { onStateChange_ = std::move(handler); }

  // usableIPAddresses() of the interfaces as they are now.
  std::vector<std::string> localIPAddresses() const;

  // Host candidates, then the UPnP candidate, then the server-reflexive one.
  // The STUN server and port are not consulted: the servers come from the
  // settings. Only from idle; the state stays gathering after a success.
  asio::awaitable<Candidates> gatherCandidates(std::uint16_t localPort, std::string stunServer,
                                               std::uint16_t stunPort);

  // Ends the checks in flight without result, removes a held port forward in
  // the background and marks the agent failed. A gathering under way runs on.
  void cancel();
  // cancel(), then back to idle with no candidates (not notified).
  void reset();

  // Checks every pair at once, each for min(timeoutSeconds, 3) seconds, and
  // nominates the first answered one once every check has ended.
  asio::awaitable<Nomination> startChecks(std::uint16_t localPort, std::vector<ICECandidate> remoteCandidates,
                                          double timeoutSeconds);
  // One Binding request from `localPort` to `remote`; the pair when it is
  // answered in time.
  asio::awaitable<std::optional<ICENominatedPair>> checkPair(std::uint16_t localPort, ICECandidate remote,
                                                             double timeoutSeconds);

 private:
  struct Check;

  ICEAgent(ICERole role, Environment environment);

  // Sets the state under the lock, then notifies without it.
  void transition(ICEState state);
  void holdMapping(UPnPPortMapper::Mapping mapping);
  void removeInBackground(UPnPPortMapper::Mapping mapping) const;
  std::shared_ptr<UPnPPortMapper> makeMapper(platform::RunLoop& owner) const;
  std::string firstLocalIPAddress() const;

  const ICERole role_;
  const Environment env_;
  StateHandler onStateChange_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  ICEState state_ = ICEState::idle;
  std::vector<ICECandidate> localCandidates_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<Check>> checkConnections_;
  std::optional<UPnPPortMapper::Mapping> upnpMapping_;
};

}  // namespace qel::transport
