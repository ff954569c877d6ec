// The host's direct server and its advertisement with scripted servers over
// a loopback room on virtual time: what a start does with the server it
// finds, the candidates and the credential it advertises, the refresh and
// the rotations.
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
using Kind = ICECandidate::CandidateKind;
using hybrid_fakes::ScriptedDirectLeg;

// Runs the host from the shared room fixture against scripted servers. Time is virtual:
// runUntilIdle() finishes the work that is ready without passing a scripted delay, and only
// advance() lets delays and expiries come due.
class HybridDirectServerTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // Runs ten more virtual seconds before the base fixture is torn down, so a pending timer, such
  // as a one-second scripted start, fires while the host and the room still exist.
  ~HybridDirectServerTest() override { loop.advance(10s); }

  // A host bound to the viewer whose first advertisement (and the refresh
  // after it) has gone out; the viewer's inbox is emptied.
  std::shared_ptr<ScriptedDirectLeg> advertise() {
    host = makeTransport("host");
    platform::spawn(loop, host->connect("viewer"));
    loop.runUntilIdle();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // helper returns one.
    EXPECT_EQ(factory->directs.size(), 1U);
    // The messages of the first advertisement still wait in the inbox here. A test that cares only
    // about later ones calls advertisements() once and drops the result.
    return factory->directs.back();
  }
  // The messages the viewer received, decoded: "candidates N" or
  // "endpoint <connection id>".
  std::vector<std::string> advertisements() {
    // Delivers what is still queued, so a test can trigger something and call this at once.
    loop.runUntilIdle();
    std::vector<std::string> result;
    for (const auto& signal : members["viewer"].signals->received) {
      if (!signal.envelope) {
        // Unreadable or unexpected messages get a line of their own instead of being skipped, so
        // an exact comparison of the list fails on them.
        result.push_back("(not an envelope)");
      } else if (signal.envelope->type == "quic-native-ice-candidates") {
        const auto envelope = decodeQUICNativeCandidateEnvelope(signal.envelope->payload);
        // A candidate list that does not decode shows up as "candidates 0".
        result.push_back("candidates " + std::to_string(envelope ? envelope->candidates.size() : 0));
      } else if (signal.envelope->type == "quic-native-endpoint") {
        const auto offer = decodeQUICNativeEndpointOffer(signal.envelope->payload);
        result.push_back("endpoint " + (offer && offer->clientAuth ? offer->clientAuth->connectionId.lowercaseString()
                                                                   : std::string("without credential")));
      } else {
        result.push_back(signal.envelope->type);
      }
    }
    // Each call therefore reports only what arrived since the one before.
    members["viewer"].signals->received.clear();
    return result;
  }
  // Must build the same text as advertisements() does. The endpoint has to carry a credential,
  // since clientAuth is read unchecked.
  static std::string endpointLine(const QUICDirectEndpoint& endpoint) {
    return "endpoint " + endpoint.clientAuth->connectionId.lowercaseString();
  }
  // Milliseconds on the loop's own wall clock, which moves with advance(), so expiry times built
  // from it agree with the virtual time of the test.
  std::uint64_t nowMs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(loop.clocks().wallNow().time_since_epoch()).count());
  }
  // Calls the start directly, without a new connect(), so it meets whatever server the current
  // attempt already has. Time does not move, so a delayed start is still pending on return.
  void restartAdvertisement() {
    platform::spawn(loop, host->startAndAdvertiseQUICDirectServer());
    loop.runUntilIdle();
  }
};

TEST_F(HybridDirectServerTest, TheViewerGetsTheCandidatesBeforeTheEndpointAndNobodyElseGetsEither) {
  const auto server = advertise();
  const auto endpoint = *server->endpoint();
  // The first advertisement, then the refresh's with the gathered list.
  EXPECT_EQ(advertisements(),
            (std::vector<std::string>{"candidates 1", endpointLine(endpoint), "candidates 1", endpointLine(endpoint)}));
  // The third member is in the same room, so an empty inbox shows the messages were addressed to
  // the viewer and not broadcast.
  EXPECT_TRUE(typesReceivedBy("third").empty());
  EXPECT_TRUE(host->directCandidateTask);
  EXPECT_FALSE(host->quicDirectServerStarting);
  // The one candidate joins the fixture's interface address to the port the server listens on,
  // with the priority of the first host candidate.
  EXPECT_EQ(host->advertisedQUICCandidates, (std::vector<ICECandidate>{{"192.168.4.17", endpoint.localPort, Kind::host,
                                                                        iceCandidatePriority(Kind::host, 0)}}));
}

TEST_F(HybridDirectServerTest, TheAdvertisedPayloadsCarryTheEndpointAndItsCandidates) {
  host = makeTransport("host");
  // Sets up by hand the target, role and session binding that connect() would otherwise make, so
  // no server start runs and the single publish below accounts for all the messages.
  host->targetIdentity = "viewer";
  host->isInitiator = true;
  host->signalingSession.bind("viewer", std::nullopt, true);
  const auto server = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server, &loop);
  server->setEndpoint(hybrid_fakes::scriptedEndpoint(nowMs()));
  // Publishing accepts only the credential of the installed server, so the server must be in place
  // first.
  host->installDirectTransport(server);
  const auto endpoint = *server->endpoint();
  // Different kinds, ports and priorities, so the comparison after decoding shows that each field
  // and the order survive the envelope.
  const std::vector<ICECandidate> candidates{{"203.0.113.7", 50000, Kind::srflx, 1000},
                                             {"192.168.4.17", 4433, Kind::upnp, 900}};
  ASSERT_TRUE(run(host->publishQUICDirectAdvertisement(endpoint, candidates)).has_value());
  loop.runUntilIdle();

  const auto& received = members["viewer"].signals->received;
  ASSERT_EQ(received.size(), 2U);
  const auto envelope = decodeQUICNativeCandidateEnvelope(received[0].envelope->payload);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->tlsFingerprint, endpoint.tlsFingerprint);
  EXPECT_EQ(envelope->protocolName, "native-quic-qel-p2p");
  EXPECT_EQ(envelope->iceCandidates(), candidates);
  const auto offer = decodeQUICNativeEndpointOffer(received[1].envelope->payload);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->alpn, "qel-p2p");
  EXPECT_EQ(offer->certificateHashAlgorithm, "sha-256");
  EXPECT_EQ(offer->localPort, endpoint.localPort);
  // Compares the whole endpoint rebuilt from the offer, credential included, with the one the
  // server holds.
  EXPECT_EQ(offer->endpoint(), endpoint);
}

TEST_F(HybridDirectServerTest, TwoQuickCallsStartOneServer) {
  // Holds the first start open for a second, so the second call arrives while it is still in
  // progress.
  factory->prepareDirect = [](ScriptedDirectLeg& leg) { leg.startDelay = 1s; };
  host = makeTransport("host");
  platform::spawn(loop, host->connect("viewer"));
  loop.runUntilIdle();
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  restartAdvertisement();
  EXPECT_EQ(factory->directs.size(), 1U);
  EXPECT_TRUE(host->quicDirectServerStarting);
  const auto& lines = capture.messages();
  EXPECT_NE(std::ranges::find(lines, "QUIC P2P server start already in progress"), lines.end());
  // Passes the one-second delay: the first start completes, the flag drops, and the server has
  // been started once.
  loop.advance(2s);
  EXPECT_FALSE(host->quicDirectServerStarting);
  EXPECT_EQ(factory->directs.front()->starts, 1);
}

TEST_F(HybridDirectServerTest, AWaitingServerIsRepublishedWhileItsCredentialHoldsAndRotatedOnceItExpired) {
  const auto server = advertise();
  const auto first = *server->endpoint();
  advertisements();

  restartAdvertisement();
  // A republish sends one pair of messages. A newly started server sends two, because its refresh
  // follows.
  EXPECT_EQ(advertisements(), (std::vector<std::string>{"candidates 1", endpointLine(first)}));
  EXPECT_EQ(server->rotations, 0);

  loop.advance(301s);  // the credential has expired
  restartAdvertisement();
  // ASSERT, because the lines below are only meaningful for a rotated endpoint.
  ASSERT_EQ(server->rotations, 1);
  const auto rotated = *server->endpoint();
  EXPECT_NE(rotated.clientAuth->connectionId, first.clientAuth->connectionId);
  EXPECT_EQ(advertisements(), (std::vector<std::string>{"candidates 1", endpointLine(rotated)}));
  EXPECT_EQ(factory->directs.size(), 1U);
}

TEST_F(HybridDirectServerTest, AServerWhoseExpiredCredentialCannotBeRotatedIsStoppedAndCleared) {
  const auto server = advertise();
  advertisements();
  // Makes the scripted rotation fail, so the host is left with a credential it can neither
  // advertise nor renew.
  server->rotationError = QUICDirectError::invalidState("Credential rotation requires a waiting server");
  loop.advance(301s);
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  restartAdvertisement();
  EXPECT_TRUE(advertisements().empty());
  EXPECT_EQ(server->stops, 1);
  // With the transport cleared, a later start finds no server and can make a new one.
  EXPECT_EQ(host->currentDirectTransport(), nullptr);
  EXPECT_EQ(factory->directs.size(), 1U);  // no new server in this call
  const auto& lines = capture.messages();
  EXPECT_NE(std::ranges::find(lines,
                              "Refusing to republish expired QUIC proof: Invalid state: Credential rotation "
                              "requires a waiting server"),
            lines.end())
      << (lines.empty() ? "" : lines.front());
}

TEST_F(HybridDirectServerTest, AConnectedServerIsLeftAloneAndAStoppedOneIsReplaced) {
  const auto server = advertise();
  advertisements();
  // A connected server already carries the viewer, so another start must neither publish nor
  // replace it.
  server->setState(QUICDirectState::connected);
  restartAdvertisement();
  EXPECT_TRUE(advertisements().empty());
  EXPECT_EQ(factory->directs.size(), 1U);

  // A failed server cannot be reused: the start stops it once and installs a new one.
  server->setState(QUICDirectState::failed);
  restartAdvertisement();
  ASSERT_EQ(factory->directs.size(), 2U);
  EXPECT_EQ(server->stops, 1);
  EXPECT_EQ(host->currentDirectTransport(), factory->directs.back());
  EXPECT_EQ(advertisements().size(), 4U);  // the new server's advertisement and its refresh
}

TEST_F(HybridDirectServerTest, AnEmptyCandidateListPublishesOnlyTheEndpoint) {
  const auto server = advertise();
  advertisements();
  ASSERT_TRUE(run(host->publishQUICDirectAdvertisement(*server->endpoint(), {})).has_value());
  // The candidates message is left out altogether; an empty one would appear here as "candidates
  // 0".
  EXPECT_EQ(advertisements(), std::vector<std::string>{endpointLine(*server->endpoint())});
}

TEST_F(HybridDirectServerTest, OnlyTheInstalledServersCurrentUnexpiredCredentialIsAdvertised) {
  const auto server = advertise();
  advertisements();
  const auto first = *server->endpoint();
  // Takes the endpoint by value, so each case below spoils one thing in its own copy and the
  // server's endpoint stays intact.
  const auto refused = [&](QUICDirectEndpoint endpoint) {
    return hybrid_fakes::hybridError(run(host->publishQUICDirectAdvertisement(std::move(endpoint), {})));
  };
  server->fireEndpointRotated(nowMs());  // the server rotated the first credential away
  loop.runUntilIdle();
  advertisements();
  // No time has passed, so the first credential is refused for being superseded, not for its age.
  EXPECT_EQ(refused(first), HybridTransportError::notConnected);

  auto expired = *server->endpoint();
  // The boundary case: a credential that expires at this very millisecond already counts as
  // expired.
  expired.clientAuth->expiresAtMs = nowMs();
  EXPECT_EQ(refused(expired), HybridTransportError::notConnected);
  auto malformed = *server->endpoint();
  malformed.clientAuth->secret = "short";
  EXPECT_EQ(refused(malformed), HybridTransportError::notConnected);
  auto missing = *server->endpoint();
  missing.clientAuth.reset();
  EXPECT_EQ(refused(missing), HybridTransportError::notConnected);
  EXPECT_TRUE(advertisements().empty());

  // Suppressing direct for the session takes the target away, so even the server's current
  // endpoint is refused, now with a different error.
  host->suppressDirectForSession();
  EXPECT_EQ(refused(*server->endpoint()), HybridTransportError::noTargetIdentity);
}

TEST_F(HybridDirectServerTest, ARotationIsReadvertisedUnlessItsCredentialHasAlreadyExpired) {
  const auto server = advertise();
  advertisements();
  server->fireEndpointRotated(nowMs());
  EXPECT_EQ(advertisements(), (std::vector<std::string>{"candidates 1", endpointLine(*server->endpoint())}));
  server->fireEndpointRotated(nowMs(), 0);  // already expired when the task runs
  EXPECT_TRUE(advertisements().empty());
}

TEST_F(HybridDirectServerTest, AnAttemptThatEndsWhileTheServerStartsStopsItAndPublishesNothing) {
  factory->prepareDirect = [](ScriptedDirectLeg& leg) { leg.startDelay = 1s; };
  host = makeTransport("host");
  platform::spawn(loop, host->connect("viewer"));
  // Halfway through the start delay: the server exists but has not finished starting.
  loop.advance(500ms);
  ASSERT_EQ(factory->directs.size(), 1U);
  const auto server = factory->directs.front();
  // Ends the attempt without cancelling the start, as a newer attempt's
  // bookkeeping does.
  ++host->directAttemptGeneration;
  // The start finishes at one second, finds the generation changed, stops its own server and
  // clears the starting flag without publishing.
  loop.advance(1s);
  EXPECT_EQ(server->stops, 1);
  EXPECT_FALSE(host->quicDirectServerStarting);
  EXPECT_EQ(host->currentDirectTransport(), server);  // left for the next start to replace
  EXPECT_TRUE(advertisements().empty());

  restartAdvertisement();
  // The replacement has the same one-second delay, because prepareDirect still applies to it.
  loop.advance(2s);
  EXPECT_EQ(factory->directs.size(), 2U);
  EXPECT_EQ(advertisements().size(), 4U);
}

TEST_F(HybridDirectServerTest, ConnectionReadyActivatesTheDirectPathOnlyForTheCurrentAttempt) {
  auto server = advertise();
  server->fireConnectionReady();
  loop.runUntilIdle();
  EXPECT_EQ(host->mode(), Mode::quicP2P);
  EXPECT_EQ(announced["host"].back(), std::pair(Mode::quicP2P, std::string("QUIC Direct connection established")));

  platform::spawn(loop, host->connect("third"));
  loop.runUntilIdle();
  ASSERT_EQ(factory->directs.size(), 2U);
  const auto stale = factory->directs.back();
  // Ends the attempt this server belongs to, so its ready callback below arrives late.
  host->resetDirectAttempt();
  stale->fireConnectionReady();
  loop.runUntilIdle();
  // Reset and late callback together stop the server exactly once.
  EXPECT_EQ(stale->stops, 1);
}

TEST_F(HybridDirectServerTest, TheRefreshPublishesNothingOnceTheDirectPathIsUp) {
  platform::ManualExecutor iceLoop;  // the gathering waits here until the test runs it
  discovery.iceQueue = &iceLoop;
  const auto server = advertise();
  EXPECT_EQ(advertisements().size(), 2U);  // the first advertisement only
  host->setMode(Mode::quicP2P);
  // Emptied so that a refresh which still stored its gathered list would be noticed below.
  host->advertisedQUICCandidates = {};
  // The order matters: the gathering finishes on its own queue first, then the host's loop handles
  // the result.
  iceLoop.runUntilIdle();
  loop.runUntilIdle();
  EXPECT_TRUE(advertisements().empty());
  EXPECT_TRUE(host->advertisedQUICCandidates.empty());
  // iceLoop is a local and dies before the fixture's host, so the host is shut down and the queue
  // drained while it still exists.
  host->shutdown();
  iceLoop.runUntilIdle();
}

// --- candidates ------------------------------------------------------------------

TEST_F(HybridDirectServerTest, InitialHostCandidatesFollowTheInterfaceOrder) {
  // The helper builds an IPv4 entry, so the family is corrected on the next line. Listed first on
  // purpose: the result still puts IPv4 ahead of IPv6.
  auto v6 = hybrid_fakes::ipv4Interface("eth0", "2001:db8::5");
  v6.family = AF_INET6;
  discovery.setInterfaces(
      {v6, hybrid_fakes::ipv4Interface("eth0", "192.168.4.17"), hybrid_fakes::ipv4Interface("lo", "127.0.0.1"),
       hybrid_fakes::ipv4Interface("eth1", "169.254.3.3"), hybrid_fakes::ipv4Interface("eth2", "10.0.0.2")});
  host = makeTransport("host");
  const auto endpoint = hybrid_fakes::scriptedEndpoint(nowMs(), 300'000, "198.51.100.1");
  // Loopback and link-local addresses are dropped. Each further place lowers the priority by
  // 0x100: 0x7effffff, 0x7efffeff, 0x7efffdff. The endpoint's own address is not used while
  // interfaces supply candidates.
  EXPECT_EQ(host->initialHostCandidates(endpoint),
            (std::vector<ICECandidate>{{"192.168.4.17", 4433, Kind::host, 0x7effffff},
                                       {"10.0.0.2", 4433, Kind::host, 0x7efffeff},
                                       {"2001:db8::5", 4433, Kind::host, 0x7efffdff}}));

  discovery.setInterfaces({});
  host = makeTransport("host");
  EXPECT_EQ(host->initialHostCandidates(endpoint),
            (std::vector<ICECandidate>{{"198.51.100.1", 4433, Kind::host, 0x7effffff}}));
  EXPECT_TRUE(host->initialHostCandidates(hybrid_fakes::scriptedEndpoint(nowMs(), 1, "0.0.0.0")).empty());
}

TEST_F(HybridDirectServerTest, AFailedGatheringFallsBackToTheEndpointsAddressByItsKind) {
  discovery.setInterfaces({});  // nothing to gather: the agent fails
  host = makeTransport("host");
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const auto gather = [&](const char* address) {
    // A failed gathering is still a successful result holding the fallback list, so value() is
    // valid here.
    return run(host->gatherQUICDirectCandidates(hybrid_fakes::scriptedEndpoint(nowMs(), 1, address))).value();
  };
  // A private address falls back to a host candidate and a public one to srflx, both with priority
  // 0.
  EXPECT_EQ(gather("192.168.1.5"), (std::vector<ICECandidate>{{"192.168.1.5", 4433, Kind::host, 0}}));
  EXPECT_EQ(gather("203.0.113.7"), (std::vector<ICECandidate>{{"203.0.113.7", 4433, Kind::srflx, 0}}));
  EXPECT_TRUE(gather("0.0.0.0").empty());
  EXPECT_TRUE(host->iceAgent);
  const auto& lines = capture.messages();
  // One failure line for each of the three calls, the wildcard one included.
  EXPECT_EQ(std::ranges::count(lines, "Failed to gather QUIC P2P ICE candidates: No local candidates gathered"), 3);
}

TEST_F(HybridDirectServerTest, AFullAdvertisementLogsNoCredential) {
  // Starts before the host exists, so the lines of the first advertisement, the refresh and the
  // rotation are all captured.
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const auto server = advertise();
  server->fireEndpointRotated(nowMs());
  loop.runUntilIdle();
  const auto auth = *server->endpoint()->clientAuth;
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(capture.messages().empty());
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find(auth.secret), std::string::npos) << line;
    EXPECT_EQ(line.find(auth.connectionId.lowercaseString()), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qel::transport
