// The ICE agent: its texts, pair order and proof rule; gathering against a
// scripted gateway and STUN servers on loopback, with injected interface
// lists; connectivity checks on real loopback sockets. The agent's queue is
// a virtual-time loop; the sockets live on a real I/O queue.
#include "transport/hybrid/ice_agent.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http/curl_http_transport.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/log_capture.hpp"
#include "support/netns/fake_igd.hpp"
#include "support/netns/fake_stun_server.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Kind = ICECandidate::CandidateKind;
using platform::InterfaceAddress;
using test_support::FakeIgd;
using test_support::FakeStunServer;

// Builds one interface entry. `up` sets both the up and the running flag, and the loopback flag
// follows from the name "lo", not from the address.
InterfaceAddress entry(std::string name, int family, std::string address, bool up = true) {
  InterfaceAddress entry;
  entry.name = std::move(name);
  entry.up = entry.running = up;
  // Reads the stored name, since the parameter has been moved from by now.
  entry.loopback = entry.name == "lo";
  entry.family = family;
  entry.address = std::move(address);
  return entry;
}
InterfaceAddress v4(std::string address, std::string name = "eth0") { return entry(name, AF_INET, address); }
InterfaceAddress v6(std::string address, std::string name = "eth0") { return entry(name, AF_INET6, address); }

// An interface list the test may change while the agent runs; counts how
// often it was read.
class ChangingInterfaces final : public platform::InterfaceAddressSource {
 public:
  // Replaces the whole list under the lock, so a concurrent reader gets either the old list or the
  // new one.
  void set(std::vector<InterfaceAddress> addresses) {
    const std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
  }
  int reads() const { return reads_.load(); }
  std::vector<InterfaceAddress> interfaceAddresses() const override {
    // Counted on entry. The tests use the count as a signal: a check reads the interfaces only
    // once an answer has proved its pair.
    ++reads_;
    const std::lock_guard lock(mutex_);
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<int> reads_{0};
  std::vector<InterfaceAddress> addresses_;
};

// Binds a loopback socket to port 0, which makes the kernel pick a free port, then reads that port
// back and closes the socket. The number can then be given to code that binds it itself.
std::uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// A fake STUN server works as a remote peer because a connectivity check is a STUN binding
// request; its answer mode decides whether the pair is proved.
ICECandidate remoteAt(const FakeStunServer& server, std::uint32_t priority) {
  return {"127.0.0.1", server.port(), Kind::host, priority};
}

TEST(ICEAgentValues, TextsOfErrorsStatesAndRoles) {
  const std::vector<std::pair<ICEError, std::string>> errors{
      {ICEError::alreadyRunning, "ICE agent already running"},
      {ICEError::noLocalCandidates, "No local candidates gathered"},
      {ICEError::allChecksFailed, "All connectivity checks failed"},
      {ICEError::timeout, "ICE negotiation timed out"},
      {ICEError::cancelled, "ICE negotiation cancelled"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(iceErrorText(error), text);
  EXPECT_EQ(iceStateText(ICEState::idle), "idle");
  EXPECT_EQ(iceStateText(ICEState::connected), "connected");
  EXPECT_EQ(iceStateText(ICEState::failed), "failed");
  EXPECT_EQ(iceRoleText(ICERole::controlling), "controlling");
  EXPECT_EQ(iceRoleText(ICERole::controlled), "controlled");
  EXPECT_EQ(transportLoggerLabel(TransportLoggerOwner::iceAgent), "ICEAgent");
}

// The rank is (larger << 32) + 2 * smaller, plus 1 when the first priority is the larger one. The
// larger priority therefore decides first, then the smaller, and the last bit only separates
// mirrored pairs.
TEST(ICEAgentValues, PairsRankByTheLargerPriorityThenTheSmallerThenTheTieBit) {
  EXPECT_EQ(iceCandidatePairRank(0x7EFFFFFF, 0x64FFFFFF), (0x7EFFFFFFull << 32) + 2 * 0x64FFFFFFull + 1);
  EXPECT_EQ(iceCandidatePairRank(0x64FFFFFF, 0x7EFFFFFF), (0x7EFFFFFFull << 32) + 2 * 0x64FFFFFFull);
  // Equal priorities leave the last bit at 0.
  EXPECT_EQ(iceCandidatePairRank(0x6EFFFFFF, 0x6EFFFFFF), (0x6EFFFFFFull << 32) + 2 * 0x6EFFFFFFull);

  // Address and port play no part in the ranking, so the address serves as a label.
  const auto candidate = [](std::string ip, std::uint32_t priority) { return ICECandidate{ip, 1, Kind::host, priority}; };
  // Formed: (l1, r1) (l1, r2) (l1, r3) (l2, r1) (l2, r2) (l2, r3).
  const std::vector<ICECandidate> local{candidate("l1", 0x7EFFFFFF), candidate("l2", 0x64FFFFFF)};
  const std::vector<ICECandidate> remote{candidate("r1", 0x64FFFFFF), candidate("r2", 0x7EFFFFFF),
                                         candidate("r3", 0x7EFFFFFF)};
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& pair : orderICECandidatePairs(local, remote)) order.emplace_back(pair.local.ip, pair.remote.ip);
  // (l2, r1) comes last because its larger priority is only 0x64FFFFFF, while each other pair
  // contains a 0x7EFFFFFF.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"l1", "r2"}, {"l1", "r3"},  // both 0x7EFFFFFF: equal ranks keep formation order
                       {"l1", "r1"},                // the tie bit lifts it above ...
                       {"l2", "r2"}, {"l2", "r3"},  // ... the same two priorities the other way round
                       {"l2", "r1"}}));

  // A pair of two 0x6EFFFFFF ranks below both of the mixed pairs.
  const std::vector<ICECandidate> mixedLocal{candidate("a", 0x6EFFFFFF), candidate("b", 0x64FFFFFF),
                                             candidate("c", 0x7EFFFFFF)};
  const std::vector<ICECandidate> mixedRemote{candidate("x", 0x6EFFFFFF)};
  const auto mixed = orderICECandidatePairs(mixedLocal, mixedRemote);
  // The order is c, a, b. The pair with c has the larger priority 0x7EFFFFFF. Those with a and b
  // share 0x6EFFFFFF as the larger, and then a's 0x6EFFFFFF beats b's 0x64FFFFFF as the smaller.
  EXPECT_EQ(mixed.front().local.ip, "c");
  EXPECT_EQ(mixed[1].local.ip, "a");

  // Priorities past 2^31 from a peer would wrap the rank: the order does not.
  const std::vector<ICECandidate> large{candidate("big", 0xFFFFFFFF), candidate("small", 0xFFFFFFFE)};
  // In 64 bits the rank of (big, p) would wrap to 0xFFFFFFE1, while (small, p) would give
  // 0xFFFFFFFFFFFFFFE1 and come out first. The ordering must compare without that wrap.
  const std::vector<ICECandidate> peer{candidate("p", 0xFFFFFFF0)};
  EXPECT_EQ(orderICECandidatePairs(large, peer).front().local.ip, "big");
  // No local candidates means no pairs, even with a remote present.
  EXPECT_TRUE(orderICECandidatePairs({}, peer).empty());
}

TEST(ICEAgentValues, OnlyAMatchingSuccessOfTwentyBytesOrMoreProvesAPair) {
  const STUNTransactionID id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Makes a message of the given size with the binding success type 0x0101 and the transaction id
  // in bytes 8 to 19. Length and cookie stay zero, so a case that passes shows they are not
  // required.
  const auto success = [&](std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = 0x01;
    bytes[1] = 0x01;
    // The second bound lets the buffer be shorter than a header: with 19 bytes the last id byte is
    // left out.
    for (std::size_t i = 0; i < 12 && 8 + i < size; ++i) bytes[8 + i] = id[i];
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool proves;
  };
  auto error = success(20);
  // Turns the type into 0x0111, a binding error response, with the id still matching.
  error[1] = 0x11;
  auto foreign = success(20);
  // Flips the last of the twelve id bytes, so a comparison that stops early would be caught.
  foreign[19] ^= 0xFF;
  auto otherCookie = success(32);
  otherCookie[4] = 0x55;
  // The agent's own request carries the matching id, so only its message type keeps an echo of it
  // from proving the pair.
  const auto request = buildSTUNBindingRequest(id);
  const std::vector<Case> cases{
      {"a bare success header", success(20), true},
      {"a success with attributes and any cookie", otherCookie, true},
      {"19 bytes", success(19), false},
      {"nothing", {}, false},
      {"an error response", error, false},
      {"another transaction", foreign, false},
      {"a request", std::vector<std::uint8_t>(request.begin(), request.end()), false},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(provesICECandidatePair(testCase.bytes, id), testCase.proves) << testCase.name;
  }
}

TEST(ICEAgentValues, UsableAddressesAreIPv4FirstWithoutLoopbackLinkLocalOrZones) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"loopback and link-local only",
       {v4("127.0.0.1", "lo"), v6("::1", "lo"), v4("169.254.3.4"), v6("fe80::1%en0")}, {}},
      {"IPv6 listed first still comes last",
       {v6("2001:db8::5"), v4("192.0.2.7"), v4("198.51.100.2", "wlan0")},
       {"192.0.2.7", "198.51.100.2", "2001:db8::5"}},
      {"a zone suffix is cut", {v6("2001:db8::5%en0")}, {"2001:db8::5"}},
      {"other loopback addresses stay, duplicates too",
       {v4("127.0.0.2", "lo"), v4("192.0.2.7"), v4("192.0.2.7", "br0")}, {"127.0.0.2", "192.0.2.7", "192.0.2.7"}},
      {"down interfaces count: flags play no part",
       {entry("eth1", AF_INET, "10.0.0.9", false)}, {"10.0.0.9"}},
      {"other families and empty entries are skipped",
       {entry("x", AF_PACKET, "aa:bb"), v4("")}, {}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(usableIPAddresses(testCase.interfaces), testCase.expected) << testCase.name;
  }
}

// The agent's queue on virtual time; sockets and background removals on a
// real I/O queue; HTTP through libcurl's worker. The loops are declared after
// what the agent's environment refers to, and the I/O queue before the
// agent's queue, whose timers still hold flows of the I/O loop.
class ICEAgentTest : public ::testing::Test {
 protected:
  // The environment refers to the fixture's queues, HTTP transport and interface list, so a test's
  // agent must not outlive the fixture. State changes are recorded in `notifications`.
  std::shared_ptr<ICEAgent> makeAgent(P2PNetworkSettings settings) {
    auto agent = ICEAgent::make(ICERole::controlling,
                                {.queue = queue, .io = io, .http = http, .interfaces = interfaces, .settings = settings});
    agent->setOnStateChange([this](ICEState state) {
      const std::lock_guard lock(notificationsMutex);
      // A repeated state is recorded again, so the tests can count notifications as well as order
      // them.
      notifications.push_back(state);
    });
    return agent;
  }

  // Local STUN servers; UPnP only with a gateway's SSDP port.
  static P2PNetworkSettings localSettings(std::vector<STUNServer> stun, std::optional<std::uint16_t> ssdpPort = {}) {
    P2PNetworkSettings settings;
    settings.stunServers = std::move(stun);
    // Passing an SSDP port is what turns UPnP on; without one the gateway step is disabled.
    settings.upnpEnabled = ssdpPort.has_value();
    settings.ssdpHost = "127.0.0.1";
    settings.ssdpPort = ssdpPort.value_or(9);
    return settings;
  }

  std::vector<ICEState> seen() {
    const std::lock_guard lock(notificationsMutex);
    // Returns a copy, so the caller compares a stable list after the lock is released.
    return notifications;
  }

  // Runs the queue until the task ends. Virtual time moves (timer by timer)
  // only once `mayAdvance` holds, so that real answers on their way are not
  // overtaken by a timeout.
  template <class T>
  const T& finish(const platform::Task<T>& task, const std::function<bool()>& mayAdvance = [] { return true; }) {
    // A real-time bound next to the virtual clock: a task that never ends fails the test by an
    // exception, where the loop would otherwise spin forever.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // Ready work runs before the task is looked at, so time never moves while something can
      // still run without it.
      queue.runUntilIdle();
      if (task.isDone()) break;
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("the agent did not finish");
      if (queue.pendingTimers() > 0 && mayAdvance()) {
        // Jumps straight to the next deadline, so a 3 s timeout costs no real waiting and elapsed
        // virtual time can be compared exactly.
        queue.advanceToNextTimer();
      } else {
        // Gives the I/O queue and the fake servers real time to answer.
        std::this_thread::sleep_for(1ms);
      }
    }
    // The reference points into the task, so callers keep the task in a named variable for as long
    // as they use the result.
    return task.result().value();
  }

  auto gather(const std::shared_ptr<ICEAgent>& agent, std::uint16_t port) {
    // The host and port given here are not the servers asked: the queries go to the settings' STUN
    // servers.
    return platform::spawn(queue, agent->gatherCandidates(port, "stun.example.net", 3478));
  }
  auto check(const std::shared_ptr<ICEAgent>& agent, std::vector<ICECandidate> remote, double timeout) {
    // The local port is 0, so the tests that use this helper leave the choice of source port to
    // the system.
    return platform::spawn(queue, agent->startChecks(0, std::move(remote), timeout));
  }

  static std::vector<FakeIgd::Request> deletions(const FakeIgd& igd) {
    std::vector<FakeIgd::Request> found;
    for (const auto& request : igd.requests()) {
      // The SOAP action names the operation, so mapping requests and description fetches are left
      // out.
      if (request.soapAction.find("#DeletePortMapping") != std::string::npos) found.push_back(request);
    }
    return found;
  }

  // Waits for the background removals, then a little longer for any
  // removal too many.
  static std::vector<FakeIgd::Request> settledDeletions(const FakeIgd& igd, std::size_t expected) {
    // Polls until the expected number has arrived or 10 s have passed. It returns what it found
    // without judging it, so callers must assert the count.
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (deletions(igd).size() < expected && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(300ms);
    return deletions(igd);
  }

  platform::CurlHttpTransport http;
  ChangingInterfaces interfaces;
  platform::SerialQueue io{"qel.test.ice-io"};
  platform::ManualExecutor queue;
  std::mutex notificationsMutex;
  std::vector<ICEState> notifications;
  // Collects the agent's log lines for the whole test. Where a test loops over several agents the
  // lines add up, so such tests look at the last line or search the list.
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::iceAgent)};
};

TEST_F(ICEAgentTest, NothingUsableNoGatewayAndNoStunAnswerFailsTheGathering) {
  // Each of these is dropped by the address filter, so there are no host candidates. The SSDP port
  // has no gateway behind it and the STUN server stays silent, which leaves the other two sources
  // empty as well.
  interfaces.set({v4("127.0.0.1", "lo"), v6("::1", "lo"), v4("169.254.3.4"), v6("fe80::1%en0")});
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  const auto agent = makeAgent(localSettings({{"127.0.0.1", silent.port()}}, freeUdpPort()));

  auto task = gather(agent, freeUdpPort());
  EXPECT_EQ(finish(task), std::unexpected(ICEError::noLocalCandidates));
  EXPECT_EQ(agent->state(), ICEState::failed);
  EXPECT_EQ(seen(), (std::vector<ICEState>{ICEState::gathering, ICEState::failed}));
  EXPECT_TRUE(agent->localCandidates().empty());
  // One line in all: the gateway that did not answer leaves no entry, and no "gathered" line is
  // written.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"STUN discovery failed during candidate gathering: STUN request timed out"}));
  // A failed agent refuses until reset.
  auto again = gather(agent, 4000);
  EXPECT_EQ(finish(again), std::unexpected(ICEError::alreadyRunning));
  // After a failure, reset() is the way back to idle, where a new gathering is accepted.
  agent->reset();
  EXPECT_EQ(agent->state(), ICEState::idle);
}

TEST_F(ICEAgentTest, HostCandidatesTakeTheirIndexWhateverOrderTheFamiliesAreListedIn) {
  const std::uint16_t port = 40123;
  // The index counts through the filtered list with IPv4 first. The IPv6 address therefore gets
  // index 2, and 512 less than the first, even when the interfaces list it at the top.
  const std::vector<ICECandidate> expected{{"192.0.2.7", port, Kind::host, 0x7EFFFFFF},
                                           {"198.51.100.2", port, Kind::host, 0x7EFFFFFF - 256},
                                           {"2001:db8::5", port, Kind::host, 0x7EFFFFFF - 512}};
  for (const auto& list : {std::vector{v4("192.0.2.7"), v4("198.51.100.2"), v6("2001:db8::5%en0")},
                           std::vector{v6("2001:db8::5%en0"), v4("192.0.2.7"), v4("198.51.100.2")}}) {
    interfaces.set(list);
    // No STUN servers and no gateway, so host candidates are the only source.
    const auto agent = makeAgent(localSettings({}));
    auto task = gather(agent, port);
    EXPECT_EQ(finish(task), expected);
    EXPECT_EQ(agent->localCandidates(), expected);
    // A successful gathering does not change the state again; the agent stays in `gathering` until
    // checks start or it is ended.
    EXPECT_EQ(agent->state(), ICEState::gathering);
  }
  EXPECT_EQ(log.messages().back(), "ICE gathered 3 candidates (host: 3, srflx: 0)");
}

TEST_F(ICEAgentTest, GatheringGivesHostThenUpnpThenReflexiveAndASecondGatheringIsRefused) {
  interfaces.set({v4("192.0.2.7"), v6("2001:db8::5")});
  FakeIgd igd;
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  FakeStunServer answering("127.0.0.1", FakeStunServer::Answer::xorMapped);
  // The silent server is listed first, so the test also shows that one missing answer does not
  // cost the candidate that the other server reports.
  const auto agent = makeAgent(localSettings({{"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}},
                                             igd.ssdpPort()));
  const auto port = freeUdpPort();

  auto task = gather(agent, port);
  // Time stands still until the answer is in: the gateway's listening
  // window and the STUN timeout are both on the virtual clock. The answer
  // travels through real sockets after the server has read the request, so
  // the timeout waits a real grace beyond that (a loaded machine can take
  // milliseconds); a run that gets its answer ends without waiting for it.
  std::optional<std::chrono::steady_clock::time_point> bothAsked;
  const auto& candidates = finish(task, [&] {
    // The clock may not move until both servers have been asked, or the STUN timeout could expire
    // before a request was even read.
    if (answering.requests() == 0 || silent.requests() == 0) return false;
    if (!bothAsked) bothAsked = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *bothAsked > 3s;
  });
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(*candidates, (std::vector<ICECandidate>{{"192.0.2.7", port, Kind::host, 0x7EFFFFFF},
                                                    {"2001:db8::5", port, Kind::host, 0x7EFFFEFF},
                                                    {"203.0.113.7", port, Kind::upnp, 0x6EFFFFFF},
                                                    {"127.0.0.1", port, Kind::srflx, 0x64FFFFFF}}));
  // The reflexive query went out from the gathered port, to the settings' servers.
  EXPECT_EQ(answering.lastSourcePort(), port);
  // The total includes the UPnP candidate, which neither count in brackets covers: 2 + 1 + 1 = 4.
  EXPECT_EQ(log.messages().back(), "ICE gathered 4 candidates (host: 2, srflx: 1)");
  EXPECT_EQ(seen(), std::vector<ICEState>{ICEState::gathering});

  // The refusal must leave everything alone: the state, the notifications and the candidates
  // already gathered are checked after it.
  auto second = gather(agent, port);
  EXPECT_EQ(finish(second), std::unexpected(ICEError::alreadyRunning));
  EXPECT_EQ(agent->state(), ICEState::gathering);
  EXPECT_EQ(seen(), std::vector<ICEState>{ICEState::gathering});
  EXPECT_EQ(agent->localCandidates(), *candidates);
}

TEST_F(ICEAgentTest, AnAddressAlreadyGatheredIsNotAddedAgain) {
  const std::uint16_t port = freeUdpPort();
  interfaces.set({v4("192.0.2.10")});
  // The gateway and the STUN server both report the host candidate itself.
  FakeIgd igd(FakeIgd::Script{.externalAddress = "192.0.2.10"});
  // This form of the server reports a fixed address and port, not the real source, so its answer
  // equals the host candidate.
  FakeStunServer server("127.0.0.1", "192.0.2.10", port);
  const auto agent = makeAgent(localSettings({{"127.0.0.1", server.port()}}, igd.ssdpPort()));

  auto task = gather(agent, port);
  // The callback never lets virtual time move, so the gathering has to finish on the real answers
  // alone. The host entry was there first and keeps its higher priority.
  EXPECT_EQ(finish(task, [] { return false; }),
            (std::vector<ICECandidate>{{"192.0.2.10", port, Kind::host, 0x7EFFFFFF}}));
  EXPECT_EQ(log.messages().back(), "ICE gathered 1 candidates (host: 1, srflx: 0)");

  // The mapping was kept all the same, and reset() removes it.
  EXPECT_TRUE(deletions(igd).empty());
  agent->reset();
  const auto removed = settledDeletions(igd, 1);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].body.find("<NewExternalPort>" + std::to_string(port) + "</NewExternalPort>"), std::string::npos);
}

TEST_F(ICEAgentTest, ResetOnAFreshAgentNotifiesFailedAndEndsIdle) {
  const auto agent = makeAgent(localSettings({}));
  // Even with nothing running, reset() announces `failed`. The step to `idle` that follows is not
  // announced, so listeners see only the one change.
  agent->reset();
  EXPECT_EQ(seen(), std::vector<ICEState>{ICEState::failed});
  EXPECT_EQ(agent->state(), ICEState::idle);
  EXPECT_EQ(agent->role(), ICERole::controlling);
  // Idle again: a gathering may begin.
  interfaces.set({v4("192.0.2.7")});
  auto task = gather(agent, 5000);
  EXPECT_TRUE(finish(task).has_value());
}

// However the agent's session ends, the forward it made leaves the gateway,
// and only once.
TEST_F(ICEAgentTest, ThePortForwardIsRemovedOnceWhenTheAgentIsCancelledResetOrReleased) {
  enum class End { cancel, reset, cancelThenReset, release };
  for (const auto end : {End::cancel, End::reset, End::cancelThenReset, End::release}) {
    SCOPED_TRACE(static_cast<int>(end));
    interfaces.set({v4("192.0.2.7")});
    // A new gateway for each ending, so its request list holds only this round's mapping and
    // removal.
    FakeIgd igd;
    auto agent = makeAgent(localSettings({}, igd.ssdpPort()));
    const auto port = freeUdpPort();
    auto task = gather(agent, port);
    // With no STUN servers set, the UPnP candidate is the last one, which proves that the forward
    // was made.
    ASSERT_EQ(finish(task, [] { return false; }).value().back().type, Kind::upnp);
    switch (end) {
      case End::cancel: agent->cancel(); break;
      case End::reset: agent->reset(); break;
      case End::cancelThenReset:
        agent->cancel();
        agent->reset();
        break;
      // Nothing is called on the agent here: dropping the last pointer below has to be enough.
      case End::release: break;
    }
    // This releases the shared pointer and is not ICEAgent::reset(). It happens in each case, so
    // the count of one also shows that releasing an agent already cancelled or reset sends no
    // second removal.
    agent.reset();
    const auto removed = settledDeletions(igd, 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0].body.find("<NewExternalPort>" + std::to_string(port) + "</NewExternalPort>"),
              std::string::npos);
  }
}

TEST_F(ICEAgentTest, ASecondGatheringOnANewAgentFindsTheFirstAgentsForwardRemoved) {
  interfaces.set({v4("192.0.2.7")});
  FakeIgd igd;
  const auto firstPort = freeUdpPort();
  auto first = makeAgent(localSettings({}, igd.ssdpPort()));
  auto gathered = gather(first, firstPort);
  finish(gathered, [] { return false; });
  first.reset();  // released without cancel, as a hybrid transport's next gathering does

  const auto second = makeAgent(localSettings({}, igd.ssdpPort()));
  // A different port tells the two forwards apart in the gateway's requests. The second agent is
  // still alive at the end, so only the first port may have been removed.
  auto again = gather(second, static_cast<std::uint16_t>(firstPort + 1));
  finish(again, [] { return false; });
  const auto removed = settledDeletions(igd, 1);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].body.find("<NewExternalPort>" + std::to_string(firstPort) + "</NewExternalPort>"),
            std::string::npos);
}

TEST_F(ICEAgentTest, EveryRemoteIsCheckedOnceForEachLocalCandidate) {
  struct Case {
    std::vector<InterfaceAddress> interfaces;
    std::size_t remotes;
    std::string line;
    int requestsEach;
  };
  // Each server gets one request per local candidate: 2 remotes with 1 local address make 2 pairs,
  // 3 remotes with 2 make 6.
  const std::vector<Case> cases{
      {{}, 2, "ICE checking 2 candidate pairs", 1},  // the single "0.0.0.0" stand-in
      {{v4("192.0.2.7"), v4("198.51.100.2")}, 3, "ICE checking 6 candidate pairs", 2},
  };
  for (const auto& testCase : cases) {
    interfaces.set(testCase.interfaces);
    const auto agent = makeAgent(localSettings({}));
    // Gathering with no interfaces would fail and leave the agent refusing checks, so that case
    // starts them straight from idle.
    if (!testCase.interfaces.empty()) {
      auto gathered = gather(agent, 0);
      ASSERT_TRUE(finish(gathered).has_value());
    }
    std::vector<std::unique_ptr<FakeStunServer>> servers;
    std::vector<ICECandidate> remote;
    for (std::size_t i = 0; i < testCase.remotes; ++i) {
      servers.push_back(std::make_unique<FakeStunServer>("127.0.0.1", FakeStunServer::Answer::xorMapped));
      // Falling priorities, 256 apart, as for the host addresses of one peer.
      remote.push_back(remoteAt(*servers.back(), 0x7EFFFFFF - 256 * std::uint32_t(i)));
    }
    auto task = check(agent, remote, 3.0);
    // Every check is answered: no check waits for its timer.
    ASSERT_TRUE(finish(task, [] { return false; }).has_value());
    EXPECT_EQ(agent->state(), ICEState::connected);
    const auto lines = log.messages();
    // Searched for, not taken from the end, because a nomination is logged after it and earlier
    // rounds left their own lines.
    EXPECT_NE(std::ranges::find(lines, testCase.line), lines.end()) << testCase.line;
    for (const auto& server : servers) EXPECT_EQ(server->requests(), testCase.requestsEach);
  }
}

TEST_F(ICEAgentTest, OnlyTheAnsweringRemoteIsNominatedWithinOneTimeout) {
  // The loopback entry comes first but is filtered out, so the nominated local address has to be
  // 192.0.2.7.
  interfaces.set({v4("127.0.0.1", "lo"), v4("192.0.2.7")});
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  FakeStunServer erroring("127.0.0.1", FakeStunServer::Answer::errorResponse);
  FakeStunServer foreign("127.0.0.1", FakeStunServer::Answer::foreignTransaction);
  FakeStunServer answering("127.0.0.1", FakeStunServer::Answer::xorMapped);
  const auto agent = makeAgent(localSettings({}));
  const auto started = queue.clocks().monotonicNow();

  // The only peer that answers properly has the lowest priority: the nomination goes to a proved
  // pair, not to the highest-ranked one.
  auto task = check(agent,
                    {remoteAt(silent, 0x7EFFFFFF), remoteAt(erroring, 0x7EFFFEFF), remoteAt(foreign, 0x7EFFFDFF),
                     remoteAt(answering, 0x64FFFFFF)},
                    10.0);
  // The answer has been taken once the interface list was read for it.
  const auto& result = finish(task, [&] {
    // Time is held until the proof is taken and the other servers have their requests. The silent
    // check can then end only by its timeout.
    return interfaces.reads() > 0 && erroring.requests() > 0 && foreign.requests() > 0 && silent.requests() > 0;
  });
  ASSERT_TRUE(result.has_value()) << iceErrorText(result.error());
  // The round trip is 0.0 because virtual time did not move between request and answer, and the
  // local port is the 0 passed in.
  EXPECT_EQ(*result, (ICENominatedPair{.localIP = "192.0.2.7", .localPort = 0, .remoteIP = "127.0.0.1",
                                       .remotePort = answering.port(), .rttMs = 0.0}));
  // The silent check held the result until its own timeout, 3 s and not 10.
  EXPECT_EQ(queue.clocks().monotonicNow() - started, 3s);
  EXPECT_EQ(seen(), (std::vector<ICEState>{ICEState::checking, ICEState::connected}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "ICE checking 4 candidate pairs",
                                "ICE nominated: 192.0.2.7:0 <-> 127.0.0.1:" + std::to_string(answering.port()) +
                                    " (RTT: 0.0ms)"}));

  // A connected agent refuses new checks and keeps its state, just as one that is gathering does.
  auto again = check(agent, {remoteAt(answering, 1)}, 1.0);
  EXPECT_EQ(finish(again), std::unexpected(ICEError::alreadyRunning));
  EXPECT_EQ(agent->state(), ICEState::connected);
}

TEST_F(ICEAgentTest, NoAnswerThatProvesThePairMeansAllChecksFailed) {
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  FakeStunServer erroring("127.0.0.1", FakeStunServer::Answer::errorResponse);
  FakeStunServer foreign("127.0.0.1", FakeStunServer::Answer::foreignTransaction);
  // The empty list makes no pairs and must end in the same error and the same two notifications as
  // checks that went unproved.
  for (const auto& remote : {std::vector{remoteAt(silent, 3), remoteAt(erroring, 2), remoteAt(foreign, 1)},
                             std::vector<ICECandidate>{}}) {
    notifications.clear();
    const auto agent = makeAgent(localSettings({}));
    auto task = check(agent, remote, 0.5);
    EXPECT_EQ(finish(task, [&] { return remote.empty() || (erroring.requests() > 0 && foreign.requests() > 0); }),
              std::unexpected(ICEError::allChecksFailed));
    EXPECT_EQ(agent->state(), ICEState::failed);
    EXPECT_EQ(seen(), (std::vector<ICEState>{ICEState::checking, ICEState::failed}));
    // The line with the pair count is still the last one: failed checks add no entry of their own.
    EXPECT_EQ(log.messages().back(), "ICE checking " + std::to_string(remote.size()) + " candidate pairs");
  }
  EXPECT_EQ(interfaces.reads(), 0);  // nothing proved a pair
}

TEST_F(ICEAgentTest, AChecksTimeoutIsTheSmallerOfTheCallersAndThreeSeconds) {
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  // The middle case shows the caller's shorter limit being kept, the first shows 10 s cut to 3 s,
  // and the last sits on the boundary.
  const std::vector<std::pair<double, platform::Duration>> cases{{10.0, 3s}, {0.5, 500ms}, {3.0, 3s}};
  for (const auto& [timeout, expected] : cases) {
    const auto agent = makeAgent(localSettings({}));
    const auto started = queue.clocks().monotonicNow();
    auto task = check(agent, {remoteAt(silent, 1)}, timeout);
    EXPECT_EQ(finish(task), std::unexpected(ICEError::allChecksFailed));
    // An exact comparison works because only the timers move the clock, and the difference leaves
    // out what earlier rounds used.
    EXPECT_EQ(queue.clocks().monotonicNow() - started, expected) << timeout;
  }
}

TEST_F(ICEAgentTest, APairFoundWhileCancelRunsStillEndsCancelled) {
  interfaces.set({v4("192.0.2.7")});
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  FakeStunServer answering("127.0.0.1", FakeStunServer::Answer::xorMapped);
  const auto agent = makeAgent(localSettings({}));
  const auto started = queue.clocks().monotonicNow();
  auto task = check(agent, {remoteAt(answering, 2), remoteAt(silent, 1)}, 3.0);

  // The answering check has its pair; the silent one is still waiting.
  const auto bound = std::chrono::steady_clock::now() + 20s;
  // Runs the queue without moving its clock, so the silent check cannot time out and the operation
  // is still open when cancel() comes.
  while (interfaces.reads() == 0 && std::chrono::steady_clock::now() < bound) {
    queue.runUntilIdle();
    std::this_thread::sleep_for(1ms);
  }
  // Without a proved pair by now, the test would only show an ordinary cancellation.
  ASSERT_GT(interfaces.reads(), 0);
  agent->cancel();
  // The cancellation wins over the pair already found, which is dropped.
  EXPECT_EQ(finish(task), std::unexpected(ICEError::cancelled));
  EXPECT_EQ(agent->state(), ICEState::failed);
  // `failed` is announced twice: the agent does not hold back a notification that repeats the
  // current state.
  EXPECT_EQ(seen(), (std::vector<ICEState>{ICEState::checking, ICEState::failed, ICEState::failed}));
  // The cancelled check ended at once, not at its timeout.
  EXPECT_LT(queue.clocks().monotonicNow() - started, 3s);
}

TEST_F(ICEAgentTest, TheNominatedLocalAddressIsTheMachinesFirstAtThatMoment) {
  interfaces.set({v4("192.0.2.7")});
  const auto agent = makeAgent(localSettings({}));
  auto gathered = gather(agent, 0);
  ASSERT_EQ(finish(gathered).value().front().ip, "192.0.2.7");

  struct Case {
    std::vector<InterfaceAddress> now;
    std::string localIP;
  };
  FakeStunServer answering("127.0.0.1", FakeStunServer::Answer::xorMapped);
  const auto port = freeUdpPort();
  for (const auto& [now, localIP] : std::vector<Case>{{{v6("2001:db8::9"), v4("198.51.100.9")}, "198.51.100.9"},
                                                      {{v4("127.0.0.1", "lo"), v6("fe80::2")}, "0.0.0.0"}}) {
    interfaces.set(now);
    // Calls the single check directly, so one agent can run it twice without the state rule that
    // refuses a second startChecks().
    auto task = platform::spawn(queue, agent->checkPair(port, remoteAt(answering, 1), 3.0));
    const auto& pair = finish(task, [] { return false; });
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->localIP, localIP);  // not the gathered 192.0.2.7
    EXPECT_EQ(pair->localPort, port);
    // A non-zero port must really be bound for the request, since a peer would expect traffic from
    // the port that was announced.
    EXPECT_EQ(answering.lastSourcePort(), port);
  }
}

// cancel() from two other threads while a gathering and the checks run on
// the agent's own queue thread: every operation ends, the agent ends failed
// or connected, and the state getters may be read throughout.
TEST(ICEAgentThreads, CancelRacesGatheringAndChecks) {
  platform::CurlHttpTransport http;
  ChangingInterfaces interfaces;
  interfaces.set({v4("192.0.2.7"), v4("198.51.100.2")});
  platform::SerialQueue io("qel.test.ice-io");
  // A real serial queue replaces the virtual one here, so the 0.2 s timeout below runs in real
  // time and cancel() truly comes from other threads.
  platform::SerialQueue queue("com.qel.ice-agent");
  FakeStunServer stun("127.0.0.1", FakeStunServer::Answer::xorMapped);
  FakeStunServer answering("127.0.0.1", FakeStunServer::Answer::xorMapped);
  FakeStunServer silent("127.0.0.1", FakeStunServer::Answer::silence);
  P2PNetworkSettings settings;
  settings.stunServers = {{"127.0.0.1", stun.port()}};
  settings.upnpEnabled = false;

  // The rounds shift the moment of cancelling: the second thread waits 0, 7, ... 35 ms, while the
  // test thread cancels in its pass number `round`, so different stages are hit.
  for (int round = 0; round < 6; ++round) {
    const auto agent = ICEAgent::make(ICERole::controlled,
                                      {.queue = queue, .io = io, .http = http, .interfaces = interfaces, .settings = settings});
    // Atomic, because notifications may come from more than one thread.
    std::atomic<int> notified{0};
    agent->setOnStateChange([&](ICEState) { ++notified; });
    auto gathering = platform::spawn(queue, agent->gatherCandidates(0, "", 0));
    auto checks = platform::spawn(
        queue, agent->startChecks(0, {remoteAt(answering, 2), remoteAt(silent, 1)}, 0.2));
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 7));
      agent->cancel();
    });
    for (int i = 0; i < 20; ++i) {
      (void)agent->state();
      (void)agent->localCandidates();
      if (i == round) agent->cancel();
      std::this_thread::sleep_for(1ms);
    }
    // The thread uses this round's agent by reference, so it must end before the round does.
    canceller.join();
    gathering.join();
    checks.join();
    // Only says that the coroutine ended with a value and not by an exception. That value may
    // itself be an ICE error, since the race decides how far the operation came.
    ASSERT_TRUE(gathering.result().has_value());
    ASSERT_TRUE(checks.result().has_value());
    const auto ended = agent->state();
    EXPECT_TRUE(ended == ICEState::failed || ended == ICEState::connected) << iceStateText(ended);
    EXPECT_GE(notified.load(), 2);
  }
}

}  // namespace
}  // namespace qel::transport
