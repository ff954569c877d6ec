// Signalling publication and the viewer's probes over a loopback room on
// virtual time: the envelope as sent, its refusals, the publish retries,
// the LAN probe and the browser-probe rounds.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"
#include "support/log_capture.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;
using Type = P2PSignalingMessageType;

// Assigned to lastRemoteICECandidates by tests that need browser probes to go out, since the probe
// loop holds back while the host's candidates are unknown.
const ICECandidate kHostCandidate{"192.0.2.10", 4433, ICECandidate::CandidateKind::host, 100};

// The outcome holds its error as an exception pointer, so it is rethrown here to sort it by type.
// Success and a foreign exception both give nullopt, so comparing with an expected code fails in
// either case.
std::optional<P2PSignalingError> signalingError(const platform::Outcome<void>& outcome) {
  if (outcome) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const P2PSignalingFailure& failure) {
    return failure.error;
  } catch (...) {
    return std::nullopt;
  }
}

// Same scheme as signalingError, but for errors the room itself raises; a signalling failure comes
// back as nullopt here.
std::optional<platform::room::RoomErrorCode> roomError(const platform::Outcome<void>& outcome) {
  if (outcome) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const platform::room::RoomError& error) {
    return error.code();
  } catch (...) {
    return std::nullopt;
  }
}

class HybridSignalingTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // A viewer bound to the host with an active session.
  void bindViewer(HybridTransportConfig config = {}) {
    viewer = makeTransport("viewer", std::move(config));
    // Passing the session along with the peer makes sending possible at once. Binding by identity
    // alone leaves the viewer without a session, and sends are then refused.
    viewer->waitForConnection("host", session, false);
  }
  // The clock is the loop's virtual one, so tests can compare elapsed time for exact equality
  // instead of allowing a tolerance.
  platform::Duration elapsedSince(platform::MonotonicClock::time_point start) {
    return loop.clocks().monotonicNow() - start;
  }
  // Reading takes the messages away: a second call returns what arrived since the first. Tests
  // rely on this to check one phase at a time.
  std::vector<std::string> typesOfHost() {
    std::vector<std::string> types;
    for (auto& type : typesReceivedBy("host")) types.push_back(std::move(type));
    return types;
  }

  // GoogleTest builds a new fixture object for each test, so no two tests share a session id.
  platform::Uuid session = platform::Uuid::generate();
};

// --- sendSignaling -----------------------------------------------------------------

TEST_F(HybridSignalingTest, TheEnvelopeGoesToTheBoundPeerAloneFilledAsTheSessionSays) {
  bindViewer();
  // Taken before the send. No virtual time passes during a successful first try, so the envelope's
  // timestamp must equal this instant cut to whole milliseconds.
  const auto sentAt = loop.clocks().wallNow();
  ASSERT_TRUE(run(viewer->sendSignaling(Type::lanProbe, R"({"prefixes":[]})", "host")).has_value());
  loop.runUntilIdle();

  const auto& received = members["host"].signals->received;
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].sender, "viewer");
  EXPECT_EQ(received[0].topic, "p2p-signaling");
  ASSERT_TRUE(received[0].envelope);
  const auto& envelope = *received[0].envelope;
  EXPECT_EQ(envelope.schemaVersion, 2);
  EXPECT_TRUE(isStrictUUIDText(envelope.messageId));
  // Parsing and printing in lowercase must give back the same text, which shows the id was already
  // lowercase when sent.
  EXPECT_EQ(envelope.messageId, platform::Uuid::parse(envelope.messageId)->lowercaseString());
  EXPECT_EQ(envelope.sessionId, session.lowercaseString());
  EXPECT_EQ(envelope.type, "lan-probe");
  EXPECT_EQ(envelope.payload, R"({"prefixes":[]})");
  EXPECT_EQ(envelope.senderId, "viewer");
  EXPECT_EQ(envelope.targetId, "host");
  EXPECT_EQ(envelope.timestamp,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(sentAt.time_since_epoch()).count()));
  // The third member is in the same room, so its empty list shows the message was directed and not
  // broadcast.
  EXPECT_TRUE(typesReceivedBy("third").empty());
}

TEST_F(HybridSignalingTest, RefusalsBeforeAnythingIsPublished) {
  viewer = makeTransport("viewer");
  viewer->waitForConnection("host");  // bound, but no session until the host speaks
  EXPECT_EQ(signalingError(run(viewer->sendSignaling(Type::lanProbe, "{}", "host"))),
            P2PSignalingError::sessionUnavailable);
  // Supplies the session that the first binding lacked, so the refusals below come from the later
  // checks on target and size.
  viewer->waitForConnection("host", session, false);
  EXPECT_EQ(hybrid_fakes::hybridError(run(viewer->sendSignaling(Type::lanProbe, "{}", "third"))),
            HybridTransportError::noTargetIdentity);
  // Two separate limits apply. 13000 plain characters exceed the payload limit and count as
  // malformed. 12000 pass it, but as quotes they escape to 24000 characters, and the finished
  // envelope is oversize.
  EXPECT_EQ(signalingError(run(viewer->sendSignaling(Type::lanProbe, std::string(13000, 'x'), "host"))),
            P2PSignalingError::malformed);
  // Within the payload limit, but every quote doubles in the envelope's text.
  EXPECT_EQ(signalingError(run(viewer->sendSignaling(Type::lanProbe, std::string(12000, '"'), "host"))),
            P2PSignalingError::oversize);
  EXPECT_TRUE(typesReceivedBy("host").empty());
  EXPECT_TRUE(typesReceivedBy("third").empty());
}

TEST_F(HybridSignalingTest, ADisconnectedRoomFailsAtOnce) {
  bindViewer();
  bool left = false;
  // Leaving completes through a callback, so the loop has to run before the room counts as
  // disconnected; the flag proves that it did.
  members["viewer"].room->disconnect([&left](platform::room::RoomResult<void>) { left = true; });
  loop.runUntilIdle();
  ASSERT_TRUE(left);
  const auto start = loop.clocks().monotonicNow();
  EXPECT_EQ(hybrid_fakes::hybridError(run(viewer->sendSignaling(Type::lanProbe, "{}", "host"))),
            HybridTransportError::notConnected);
  // Zero elapsed time shows that a missing connection is not retried, unlike a failed publish,
  // which goes through its pauses.
  EXPECT_EQ(elapsedSince(start), platform::Duration::zero());
}

TEST_F(HybridSignalingTest, AFailingPublishIsTriedTenTimesOverItsPauses) {
  bindViewer();
  // Ten failures use up every try. There are nine pauses, none after the last try, and the caller
  // then gets the room's own error unchanged.
  service->failNextPublishes(kRoom, "viewer", 10);
  const auto start = loop.clocks().monotonicNow();
  const auto failed = run(viewer->sendSignaling(Type::lanProbe, "{}", "host"));
  EXPECT_EQ(roomError(failed), platform::room::RoomErrorCode::publishFailed);
  // 0.2 + 0.4 + 0.8 + 6 × 1 s between the ten tries.
  EXPECT_EQ(elapsedSince(start), std::chrono::milliseconds(7400));
  EXPECT_TRUE(typesReceivedBy("host").empty());

  // Nine failures leave the tenth try to succeed. The message arrives once, so the failed tries
  // delivered nothing to the host.
  service->failNextPublishes(kRoom, "viewer", 9);
  EXPECT_TRUE(run(viewer->sendSignaling(Type::lanProbe, "{}", "host")).has_value());
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{"lan-probe"});
}

TEST_F(HybridSignalingTest, ARetryStopsWhenTheTaskIsCancelledOrThePeerReBound) {
  bindViewer();
  service->failNextPublishes(kRoom, "viewer", 10);
  // Spawned rather than run to completion, because the test has to step in while the send is
  // waiting between tries.
  auto task = platform::spawn(loop, viewer->sendSignaling(Type::lanProbe, "{}", "host"));
  // Tries fall at 0 and 200 ms and the next is due at 600 ms, so 300 ms lies inside the 400 ms
  // pause. Cancelling there must end the wait with a cancellation, not with the publish error.
  loop.advance(300ms);  // two tries so far, the second pause running
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(platform::isCancellation(task.result().error()));

  service->failNextPublishes(kRoom, "viewer", 10);
  auto rebound = platform::spawn(loop, viewer->sendSignaling(Type::lanProbe, "{}", "host"));
  loop.advance(100ms);
  // At 100 ms the send is in its first pause. When it resumes at 200 ms its target is no longer
  // the bound peer, so it gives up with the error a send to a stranger gets. A retry blind to the
  // change would still be pausing at 1100 ms, with its next try due at 1400 ms.
  viewer->waitForConnection("third", session, false);
  loop.advance(1s);
  ASSERT_TRUE(rebound.isDone());
  EXPECT_EQ(hybrid_fakes::hybridError(rebound.result()), HybridTransportError::noTargetIdentity);
  EXPECT_TRUE(typesReceivedBy("host").empty());
}

// Stands in for the room as the way out for envelopes. It records each envelope before throwing,
// so the size of published counts the tries, including failed ones.
class FailingPublisher final : public HybridPlatformSignalingPublisher {
 public:
  std::string localIdentity() const override { return "embedded-viewer"; }
  asio::awaitable<void> publish(std::vector<std::uint8_t> envelope) override {
    published.push_back(std::string(envelope.begin(), envelope.end()));
    if (fail) throw std::runtime_error("publisher refused");
    co_return;
  }
  bool fail = true;
  std::vector<std::string> published;
};

TEST_F(HybridSignalingTest, APlatformPublishersErrorPassesAtOnce) {
  const auto publisher = std::make_shared<FailingPublisher>();
  // Built from a publisher instead of a room member. The same loop serves as main loop and path
  // monitor queue, so virtual time governs both.
  viewer = HybridP2PTransport::make(publisher, {},
                                    {.mainLoop = &loop,
                                     .factory = factory,
                                     .pathMonitorQueue = &loop,
                                     .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                     .discovery = discovery.discovery()});
  viewer->waitForConnection("host", session, false);
  const auto start = loop.clocks().monotonicNow();
  const auto outcome = run(viewer->sendSignaling(Type::lanProbe, "{}", "host"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(hybrid_fakes::describeOutcome(outcome), "publisher refused");
  // One recorded envelope and no elapsed time together show that the retry schedule covers room
  // publishes, not a platform publisher's errors.
  EXPECT_EQ(publisher->published.size(), 1U);
  EXPECT_EQ(elapsedSince(start), platform::Duration::zero());
  // With no room to name the sender, the identity comes from the publisher's localIdentity.
  EXPECT_EQ(P2PSignalingEnvelope::parseCanonical(publisher->published[0])->senderId, "embedded-viewer");
}

TEST_F(HybridSignalingTest, AuthenticatedSignalingTakesOnlyBoundedUTF8Text) {
  bindViewer();
  const auto send = [&](std::vector<std::uint8_t> payload) {
    return run(viewer->sendAuthenticatedSignaling(HybridAuthenticatedSignalingType::rdE2EEAnswer, std::move(payload)));
  };
  // The bytes 0xff and 0xfe can never occur in UTF-8. The next payload is valid text but, at 12 ×
  // 1024 + 1 bytes, too long; both are refused as malformed.
  EXPECT_EQ(signalingError(send({0xff, 0xfe})), P2PSignalingError::malformed);
  EXPECT_EQ(signalingError(send(std::vector<std::uint8_t>(12289, 'a'))), P2PSignalingError::malformed);
  EXPECT_TRUE(send({'{', '}'}).has_value());
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{"rd-e2ee-answer"});
}

// --- the probes --------------------------------------------------------------------

TEST_F(HybridSignalingTest, AViewerWithoutPrivateAddressesStillPublishesItsLANProbe) {
  discovery.setInterfaces({hybrid_fakes::ipv4Interface("eth0", "203.0.113.9")});
  bindViewer();
  viewer->startReceiverDirectNegotiation();
  loop.runUntilIdle();
  const auto& received = members["host"].signals->received;
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].envelope->type, "lan-probe");
  // The probe still goes out, with a payload equal to a default-constructed one: an empty prefix
  // list is a message in its own right, not a reason to stay silent.
  EXPECT_EQ(decodeLANProbePayload(received[0].envelope->payload), LANProbePayload{});
  EXPECT_TRUE(viewer->localLANPrefixes.empty());
}

TEST_F(HybridSignalingTest, TheLANProbeCarriesThePrivatePrefixes) {
  discovery.setInterfaces(
      {hybrid_fakes::ipv4Interface("eth0", "192.168.4.17"), hybrid_fakes::ipv4Interface("eth1", "10.9.8.7")});
  bindViewer();
  viewer->startReceiverDirectNegotiation();
  loop.runUntilIdle();
  const auto& received = members["host"].signals->received;
  ASSERT_EQ(received.size(), 1U);
  // Each address is cut to its /24 network, so the last octets 17 and 7 become 0. The list is not
  // in interface order: eth1's network comes first.
  EXPECT_EQ(decodeLANProbePayload(received[0].envelope->payload)->prefixes,
            (std::vector<std::string>{"10.9.8.0/24", "192.168.4.0/24"}));
}

TEST_F(HybridSignalingTest, ARoundWithoutAnyPublicMappingPublishesAndCountsNothing) {
  discovery.reflexive.answers = {{"probe-c", {"10.0.0.5", 1000}}};  // private: dropped
  bindViewer();
  viewer->lastRemoteICECandidates = {kHostCandidate};
  run(viewer->publishBrowserProbe("test"));
  // A round that yields nothing to publish leaves the count alone, so it does not use up one of
  // the three permitted rounds. All five servers were still asked, each with the same timeout.
  EXPECT_EQ(viewer->browserProbeCount, 0);
  EXPECT_EQ(discovery.reflexive.asked.size(), 5U);
  EXPECT_EQ(discovery.reflexive.timeouts, std::vector<double>(5, 1.5));
  EXPECT_TRUE(typesReceivedBy("host").empty());
}

TEST_F(HybridSignalingTest, TheProbeLoopPublishesThreeRoundsOfDistinctMappingsThenEndsItself) {
  // Probes a and b report the same mapping and count once, c is private and dropped, d gives no
  // answer, and e adds a second. That leaves two mappings per round, so three rounds make the six
  // messages expected below.
  discovery.reflexive.answers = {{"probe-a", {"203.0.113.5", 40000}},
                                 {"probe-b", {"203.0.113.5", 40000}},
                                 {"probe-c", {"10.0.0.5", 1000}},
                                 {"probe-e", {"198.51.100.7", 40001}}};
  bindViewer();
  viewer->startReceiverDirectNegotiation();
  loop.advance(6s);
  EXPECT_EQ(typesOfHost(), std::vector<std::string>{"lan-probe"});  // the host's candidates are not known yet
  viewer->lastRemoteICECandidates = {kHostCandidate};

  loop.advance(30s);
  EXPECT_EQ(typesOfHost(), std::vector<std::string>(6, "browser-probe"));
  EXPECT_EQ(viewer->browserProbeCount, 3);
  // The loop clears its own task handle after the last round, so an empty handle means it has
  // finished.
  EXPECT_FALSE(viewer->browserProbeTask);

  // The round limit holds for the initial probe too.
  run(viewer->publishInitialBrowserProbe("QUIC endpoint or candidates", viewer->directAttemptGeneration, "host"));
  EXPECT_TRUE(typesOfHost().empty());
}

TEST_F(HybridSignalingTest, TheInitialProbeGoesOutOncePerNegotiation) {
  discovery.reflexive.answers = {{"probe-a", {"203.0.113.5", 40000}}};
  bindViewer();
  viewer->startReceiverDirectNegotiation();
  loop.runUntilIdle();
  // Called for its side effect: it discards the LAN probe, so the later check sees browser probes
  // alone.
  typesOfHost();
  viewer->lastRemoteICECandidates = {kHostCandidate};
  // Both calls pass the same generation, which marks them as belonging to one negotiation; the
  // second therefore publishes nothing and adds no round.
  const auto generation = viewer->directAttemptGeneration;
  run(viewer->publishInitialBrowserProbe("QUIC endpoint or candidates", generation, "host"));
  run(viewer->publishInitialBrowserProbe("QUIC endpoint or candidates", generation, "host"));
  EXPECT_EQ(typesOfHost(), std::vector<std::string>{"browser-probe"});
  EXPECT_EQ(viewer->browserProbeCount, 1);
}

TEST_F(HybridSignalingTest, RemoteDesktopModeSendsTheMappingsAsNativeProbes) {
  discovery.reflexive.answers = {{"probe-d", {"198.51.100.7", 40001}}};
  bindViewer();
  viewer->remoteDesktopMode = true;
  viewer->lastRemoteICECandidates = {kHostCandidate};
  // The capture has to exist before the probe is published, or the line searched for at the end
  // would be missed.
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  run(viewer->publishBrowserProbe("periodic"));
  loop.runUntilIdle();
  const auto& received = members["host"].signals->received;
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].envelope->type, "quic-native-probe");
  const auto probe = decodeQUICNativeProbeEnvelope(received[0].envelope->payload);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->ip, "198.51.100.7");
  EXPECT_EQ(probe->port, 40001);
  EXPECT_EQ(probe->protocolName, "native-quic-qel-p2p");
  const auto& lines = capture.messages();
  // One server answered, hence 1/1 mapping. This is the first round of the permitted three, hence
  // attempt 1/3.
  EXPECT_NE(std::ranges::find(lines, "Published quic-native-probe 1/1 mapping(s) for periodic, attempt 1/3"),
            lines.end());
}

}  // namespace
}  // namespace qel::transport
