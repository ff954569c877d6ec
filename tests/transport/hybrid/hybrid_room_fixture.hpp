// A hybrid transport on virtual time with what it finds the network with
// kept local: listed interfaces, no STUN server, no UPnP, the ICE agent on
// the test's loop, and a scripted reflexive-address query. HybridRoomFixture
// adds a loopback room with a host, a viewer and a third participant; the
// data each of them receives is kept, signalling envelopes decoded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "hybrid_fakes.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/hybrid_error_text.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/p2p/p2p_signaling_envelope.hpp"

namespace qel::transport::hybrid_fakes {

// A gateway that never answers: UPnP stays off in these tests.
class NoHttp final : public platform::HttpTransport {
 public:
  // Fails at once without suspending, so a caller gets its error with no virtual time passing.
  asio::awaitable<platform::HttpOutcome> send(platform::HttpRequest) override {
    co_return std::unexpected(platform::HttpTransportError{.reason = "no network in this test"});
  }
};

// An IPv4 interface that is up, running and not loopback, with a /24 prefix; tests vary the name
// and address alone.
inline platform::InterfaceAddress ipv4Interface(std::string name, std::string address) {
  return {.name = std::move(name),
          .up = true,
          .running = true,
          .loopback = false,
          .family = AF_INET,
          .address = std::move(address),
          .zone = {},
          .prefixLength = 24};
}

// Answers a reflexive query per server host from a table; a host the table
// lacks fails as a timed-out query would.
class ScriptedReflexive {
 public:
  // The returned function refers to this object, so the object must stay in place for as long as a
  // transport may query. The table is read at the time of each query, so answers added after
  // query() still count.
  HybridPathDiscovery::ReflexiveQuery query() {
    return [this](STUNServer server, double timeoutSeconds) -> asio::awaitable<STUNResult> {
      // Recorded before the lookup, so queries that fail are listed too, and `asked` and
      // `timeouts` match index by index.
      asked.push_back(server);
      timeouts.push_back(timeoutSeconds);
      // The host alone is the key; the port of the server asked plays no part.
      const auto found = answers.find(server.host);
      if (found == answers.end()) co_return std::unexpected(STUNError::of(STUNError::Kind::timeout));
      co_return found->second;
    };
  }
  std::map<std::string, STUNReflexiveAddress> answers;
  std::vector<STUNServer> asked;
  std::vector<double> timeouts;
};

// Owns the parts a transport's path discovery points at. It hands out addresses of its own
// members, so it must outlive the transports made with it and must not be moved meanwhile.
struct LocalDiscovery {
  explicit LocalDiscovery(platform::RunLoop& loop,
                          std::vector<platform::InterfaceAddress> addresses = {ipv4Interface("eth0", "192.168.4.17")})
      : loop(loop), interfaces(std::make_shared<platform::ListedInterfaceAddressSource>(std::move(addresses))) {}

  HybridPathDiscovery discovery() {
    P2PNetworkSettings settings;
    // A query for one of these hosts ends in the scripted timeout unless the test has put an
    // answer for it in `reflexive.answers`.
    settings.browserProbeServers = {
        {"probe-a", 19302}, {"probe-b", 3478}, {"probe-c", 443}, {"probe-d", 3478}, {"probe-e", 3478}};
    settings.upnpEnabled = false;
    return {.interfaces = interfaces,
            .iceQueue = iceQueue ? iceQueue : &loop,
            .io = &loop,
            .http = &http,
            .settings = settings,
            .queryReflexiveAddress = reflexive.query()};
  }
  void setInterfaces(std::vector<platform::InterfaceAddress> addresses) {
    // Replaces the source instead of changing it, so the new list reaches discoveries made after
    // this call; one handed out earlier keeps the source it was given.
    interfaces = std::make_shared<platform::ListedInterfaceAddressSource>(std::move(addresses));
  }

  platform::RunLoop& loop;
  platform::RunLoop* iceQueue = nullptr;  // the ICE agent's; none: `loop`
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces;
  NoHttp http;
  ScriptedReflexive reflexive;
};

// A network path that never changes.
class QuietPathSource final : public platform::NetworkPathSource {
 public:
  // The handler is discarded, so no path update can arrive.
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// One received signalling message, its envelope decoded.
struct ReceivedSignal {
  std::string sender;
  std::string topic;
  std::optional<P2PSignalingEnvelope> envelope;
  std::vector<std::uint8_t> payload;
};

// Keeps everything the room delivers, whatever the topic. The payload is a view, so it is copied;
// data without a sender is stored under an empty name.
class SignalRecorder final : public platform::room::RoomDelegate {
 public:
  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    const std::string text(payload.begin(), payload.end());
    received.push_back({sender ? sender->identity().value_or("") : "",
                        topic,
                        P2PSignalingEnvelope::parseCanonical(text),
                        {payload.begin(), payload.end()}});
  }
  // The envelope types received so far, cleared.
  std::vector<std::string> takeTypes() {
    std::vector<std::string> types;
    for (const auto& signal : received) types.push_back(signal.envelope ? signal.envelope->type : "(not an envelope)");
    received.clear();
    return types;
  }
  std::vector<ReceivedSignal> received;
};

// The service, the members' rooms and the transports share one manual loop, so nothing moves until
// a test runs it. The constructor leaves three members joined, while `host` and `viewer` stay
// empty until a test makes them.
class HybridRoomFixture : public ::testing::Test {
 protected:
  static constexpr const char* kRoom = "session";

  struct Member {
    std::shared_ptr<platform::room::Room> room;
    std::shared_ptr<SignalRecorder> signals = std::make_shared<SignalRecorder>();
  };

  HybridRoomFixture() {
    // The room exists before any grant names it.
    service->createRoom(kRoom);
    for (const auto* identity : {"host", "viewer", "third"}) members[identity] = join(identity);
  }
  ~HybridRoomFixture() override {
    for (auto* transport : {&host, &viewer}) {
      // A test may have made one transport, both or none, hence the null check. Each is shut down
      // before its reference is dropped, and the loop then runs what that queued while the rooms
      // are still alive.
      if (*transport) (*transport)->shutdown();
      transport->reset();
    }
    loop.runUntilIdle();
  }

  Member join(const std::string& identity) {
    service->registerGrant("token-" + identity, {.room = kRoom, .identity = identity});
    Member member{platform::room::Room::create(link, &loop)};
    // Added before connecting, so data delivered during the join is recorded too.
    member.room->addDelegate(member.signals);
    bool done = false;
    member.room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                         [&done](platform::room::RoomResult<void> result) {
                           EXPECT_TRUE(result.has_value());
                           done = true;
                         });
    loop.runUntilIdle();
    // The callback checks the result; this checks that the callback ran at all before the loop
    // went idle.
    EXPECT_TRUE(done) << identity;
    return member;
  }

  std::shared_ptr<HybridP2PTransport> makeTransport(const std::string& identity, HybridTransportConfig config = {},
                                                    LocalDiscovery* local = nullptr) {
    auto transport = HybridP2PTransport::make(members.at(identity).room, std::move(config),
                                              {.mainLoop = &loop,
                                               .factory = factory,
                                               .pathMonitorQueue = &loop,
                                               .pathSources = [] { return std::make_unique<QuietPathSource>(); },
                                               .discovery = (local ? *local : discovery).discovery()});
    // Installed after the transport is made, so `announced` holds the mode changes from then on,
    // in order and under the member's identity.
    transport->onModeChange = [this, identity](HybridTransportMode mode, const std::string& reason) {
      announced[identity].emplace_back(mode, reason);
    };
    return transport;
  }

  // Runs a coroutine on the loop to its end and returns how it ended.
  template <class T>
  platform::Outcome<T> run(asio::awaitable<T> work) {
    auto task = platform::spawn(loop, std::move(work));
    task.join();
    return task.result();
  }

  // Drains the loop first and clears what it returns, so a second call lists just the messages
  // that came in between.
  std::vector<std::string> typesReceivedBy(const std::string& identity) {
    loop.runUntilIdle();
    return members.at(identity).signals->takeTypes();
  }

  // The members below take its address while they are initialised, so it has to be declared first;
  // it is also destroyed last.
  platform::ManualExecutor loop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::map<std::string, Member> members;
  LocalDiscovery discovery{loop};
  std::shared_ptr<ScriptedHybridFactory> factory = std::make_shared<ScriptedHybridFactory>(&loop);
  std::shared_ptr<HybridP2PTransport> host;
  std::shared_ptr<HybridP2PTransport> viewer;
  std::map<std::string, std::vector<std::pair<HybridTransportMode, std::string>>> announced;
};

// The error a failed outcome carries, as the hybrid transport's own.
template <class T>
std::optional<HybridTransportError> hybridError(const platform::Outcome<T>& outcome) {
  // Success and a failure of another type both give an empty result, so a test that expects
  // success must check the outcome itself.
  if (outcome) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const HybridTransportFailure& failure) {
    return failure.error;
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
std::string describeOutcome(const platform::Outcome<T>& outcome) {
  return outcome ? std::string("success") : describeError(outcome.error());
}

}  // namespace qel::transport::hybrid_fakes
