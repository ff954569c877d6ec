// What the room brings a hybrid transport, on virtual time: remote input and
// control from the bound peer only (on the room's strand), and signalling
// handed to the session gate on the main loop with the sender's identity and
// the role the service granted. The receiving room and the peer's run on a
// strand of their own, so a test can let the room move on (a re-join)
// between a message's arrival and the main loop's turn.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"
#include "support/log_capture.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The three joined members of the base run on `loop`, while the two rooms added here run on
// `strand`. Running one executor and leaving the other idle is how a test stops between a
// message's arrival and its handling.
class HybridRoomDataTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // Both rooms have joined before the transport is made, and waitForConnection binds it to "peer"
  // and to `session`, the id answer() writes into its envelopes. The final settle() runs whatever
  // the binding queued, so each test starts with both executors idle.
  HybridRoomDataTest() {
    peerRoom = joinOnStrand("peer", {{"qel.role", "streamer"}});
    receiverRoom = joinOnStrand("receiver", {{"qel.role", "player"}});
    receiver =
        HybridP2PTransport::make(receiverRoom, {},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = discovery.discovery()});
    receiver->waitForConnection("peer", session, false);
    // The handler copies the payload out as text, so `handled` lists accepted messages in the
    // order they were handled.
    receiver->onAuthenticatedSignalingMessage =
        [this](HybridAuthenticatedSignalingMessage message) -> asio::awaitable<void> {
      handled.push_back(std::string(message.payload.begin(), message.payload.end()));
      co_return;
    };
    settle();
  }
  // The transport goes first, while both rooms and both executors still exist, and settle() then
  // runs what the shutdown queued. The base destructor drains `loop` alone, so work left on
  // `strand` has to be run here.
  ~HybridRoomDataTest() override {
    receiver->shutdown();
    receiver.reset();
    settle();
  }

  std::shared_ptr<platform::room::Room> joinOnStrand(const std::string& identity,
                                                     platform::room::ParticipantAttributes attributes) {
    // The grant carries the identity and attributes and has to be registered before connect()
    // presents its token. The room learns its role from the service this way, not from anything
    // the client passes.
    service->registerGrant("token-" + identity, {.room = kRoom, .identity = identity, .attributes = attributes});
    auto room = platform::room::Room::create(link, &strand);
    room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {},
                  [](platform::room::RoomResult<void> result) { EXPECT_TRUE(result.has_value()); });
    settle();
    return room;
  }
  void settle() {
    // The sum makes each pass run both executors; a short-circuiting `||` would skip the loop
    // whenever the strand had work. Work on one can queue work on the other, so the passes go on
    // until one finds nothing on either.
    while (strand.runUntilIdle() + loop.runUntilIdle() > 0) {}
  }
  // The room's side alone: the message arrives, the main loop has not run.
  void arrive(std::optional<std::string> sender, Bytes payload, const std::string& topic) {
    // An empty sender stands for data sent by the service itself, with no participant behind it.
    service->injectData(kRoom, std::move(sender), std::move(payload), topic);
    strand.runUntilIdle();
  }
  // An authenticated answer of the bound session, as the peer would send it.
  Bytes answer(const std::string& text) {
    // The session id and the two identities match what the constructor bound. The timestamp comes
    // from the loop's own wall clock, in milliseconds, so the message is current in virtual time
    // however long the test takes.
    const P2PSignalingEnvelope value{
        .schemaVersion = signalingSchemaVersion,
        .messageId = platform::Uuid::generate().lowercaseString(),
        .sessionId = session.lowercaseString(),
        .type = std::string(p2pSignalingMessageTypeName(P2PSignalingMessageType::rdE2EEAnswer)),
        .payload = text,
        .senderId = "peer",
        .targetId = "receiver",
        .timestamp = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(loop.clocks().wallNow().time_since_epoch()).count())};
    const auto json = *canonicalEnvelopeJSON(value);
    return {json.begin(), json.end()};
  }

  // Declared before the rooms that hold its address, so it is destroyed after them.
  platform::ManualExecutor strand;
  std::shared_ptr<platform::room::Room> peerRoom;
  std::shared_ptr<platform::room::Room> receiverRoom;
  std::shared_ptr<HybridP2PTransport> receiver;
  platform::Uuid session = platform::Uuid::generate();
  std::vector<std::string> handled;
};

TEST_F(HybridRoomDataTest, RemoteInputAndControlComeFromTheBoundPeerOnTheRoomsStrand) {
  std::vector<std::string> calls;
  // The suffix turns a call from the wrong executor into a mismatch: "input m off strand" instead
  // of "input m".
  receiver->onRemoteInputReceived = [&](std::span<const std::uint8_t> bytes) {
    calls.push_back("input " + std::string(bytes.begin(), bytes.end()) + (strand.isCurrent() ? "" : " off strand"));
  };
  receiver->onRemoteControlReceived = [&](std::span<const std::uint8_t> bytes) {
    calls.push_back("control " + std::string(bytes.begin(), bytes.end()));
  };
  receiver->onRemoteControlFrameReceived = [&](std::span<const std::uint8_t> bytes,
                                               HybridRemoteSidebandCarrier carrier) {
    calls.push_back("frame " + std::string(bytes.begin(), bytes.end()) +
                    (carrier == HybridRemoteSidebandCarrier::signaling ? " by signalling" : " by direct"));
  };
  struct Row {
    const char* name;
    std::optional<std::string> sender;
    const char* topic;
    std::vector<std::string> calls;
    // How much the drop counter should grow for this one message, not its total.
    std::uint64_t dropped;
  };
  // Control from the peer fires both control callbacks, the plain one first. A sender other than
  // the bound peer is counted as dropped, but an unknown topic is ignored without being counted.
  const std::vector<Row> rows{
      {"input from the peer", "peer", "remote/input", {"input m"}, 0},
      {"control from the peer", "peer", "remote/control", {"control m", "frame m by signalling"}, 0},
      {"input from a third participant", "third", "remote/input", {}, 1},
      {"control from a third participant", "third", "remote/control", {}, 1},
      {"control from the service", std::nullopt, "remote/control", {}, 1},
      {"an unknown topic", "peer", "remote/other", {}, 0},
  };
  for (const auto& row : rows) {
    calls.clear();
    const auto before = receiver->droppedRoomRemoteMessages();
    // The main loop is not run before the checks, so the callbacks must have been made during the
    // strand's turn.
    arrive(row.sender, Bytes{'m'}, row.topic);
    EXPECT_EQ(calls, row.calls) << row.name;
    EXPECT_EQ(receiver->droppedRoomRemoteMessages() - before, row.dropped) << row.name;
  }

  // Unbound, nobody's input is taken.
  receiver->releaseSignalingPeer();
  calls.clear();
  arrive("peer", Bytes{'m'}, "remote/input");
  EXPECT_TRUE(calls.empty());
}

TEST_F(HybridRoomDataTest, SignallingReachesTheGateWithTheRoleOnlyTheServiceCouldHaveSet) {
  struct Row {
    const char* name;
    bool canUpdateMetadata;
    std::optional<std::string> role;
    std::optional<std::string> refusal;
  };
  // The first two rows claim the same role and differ in one permission. A participant who may
  // edit its own metadata could have written the role itself, so the role proves nothing and is
  // refused just as a missing one is.
  const std::vector<Row> rows{
      {"the service's streamer", false, "streamer", std::nullopt},
      {"a self-editing participant claiming streamer", true, "streamer", "wrongRole"},
      {"no role", false, std::nullopt, "wrongRole"},
  };
  int n = 0;
  for (const auto& row : rows) {
    service->setPermissions(kRoom, "peer", {.canUpdateMetadata = row.canUpdateMetadata});
    service->setAttributes(kRoom, "peer",
                           row.role ? platform::room::ParticipantAttributes{{"qel.role", *row.role}}
                                    : platform::room::ParticipantAttributes{});
    // Runs the work these changes queue before the message arrives, and before the log capture
    // begins.
    settle();
    handled.clear();
    const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
    // A text per row, "answer 0" then "answer 1", so a message left over from an earlier row could
    // not pass for this one.
    const auto text = "answer " + std::to_string(n++);
    arrive("peer", answer(text), "p2p-signaling");
    EXPECT_TRUE(handled.empty()) << row.name << ": handled before the main loop ran";
    settle();
    EXPECT_EQ(handled, row.refusal ? std::vector<std::string>{} : std::vector<std::string>{text}) << row.name;
    const auto expectedLog = row.refusal ? std::vector<std::string>{"Rejected P2P signaling envelope: " + *row.refusal}
                                         : std::vector<std::string>{};
    EXPECT_EQ(capture.messages(), expectedLog) << row.name;
  }

  // A handler's failure stays inside the transport.
  receiver->onAuthenticatedSignalingMessage = [](HybridAuthenticatedSignalingMessage) -> asio::awaitable<void> {
    // The co_return after the throw makes the lambda a coroutine, so the exception travels through
    // the awaitable and not out of the call that creates it.
    throw std::runtime_error("handler failed");
    co_return;
  };
  // The last row left the peer without a role. With that state the gate would refuse the message
  // and the failing handler would never run.
  service->setPermissions(kRoom, "peer", {});
  service->setAttributes(kRoom, "peer", {{"qel.role", "streamer"}});
  arrive("peer", answer("failing"), "p2p-signaling");
  // There is no expectation to check: an exception escaping the transport would come out of this
  // call and fail the test.
  settle();
}

TEST_F(HybridRoomDataTest, ASenderWhoRejoinedBeforeTheMainLoopRanIsDroppedWhenAdmissionIsAsked) {
  struct Row {
    const char* name;
    bool admission;
    bool rejoin;
    bool handled;
  };
  const std::vector<Row> rows{
      {"admission asked, same sid", true, false, true},
      {"admission asked, re-joined", true, true, false},
      {"no admission, re-joined", false, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    std::vector<std::string> asked;
    // The previous row's predicate refers to that row's `asked`, which no longer exists, so it is
    // removed before anything can call it.
    receiver->shouldAdmitRoomSignaling = nullptr;
    if (row.admission) {
      receiver->shouldAdmitRoomSignaling = [&](platform::room::Room& room,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& sender) {
        EXPECT_EQ(&room, receiverRoom.get());
        asked.push_back(sender->identity().value_or("?"));
        return true;
      };
    }
    handled.clear();
    const auto text = "answer " + std::to_string(n++);
    arrive("peer", answer(text), "p2p-signaling");
    if (row.rejoin) {
      // The message has reached the receiver's room and waits for the main loop. Only the strand
      // runs after the re-join, so the loop finds a changed participant when it takes the message
      // up.
      service->rejoinClient(kRoom, "peer");
      strand.runUntilIdle();
    }
    settle();
    EXPECT_EQ(handled, row.handled ? std::vector<std::string>{text} : std::vector<std::string>{}) << row.name;
    // After a re-join the message is dropped before the predicate is asked, so `asked` stays empty
    // although an admission check is installed.
    EXPECT_EQ(asked, row.admission && !row.rejoin ? std::vector<std::string>{"peer"} : std::vector<std::string>{})
        << row.name;
  }

  // The predicate's refusal drops the message.
  receiver->shouldAdmitRoomSignaling = [](platform::room::Room&,
                                          const std::shared_ptr<platform::room::RemoteParticipant>&) { return false; };
  handled.clear();
  arrive("peer", answer("refused"), "p2p-signaling");
  settle();
  EXPECT_TRUE(handled.empty());
}

}  // namespace
}  // namespace qel::transport
