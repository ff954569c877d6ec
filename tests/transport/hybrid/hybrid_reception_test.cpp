// Signalling reception on virtual time: envelopes made as the host would
// send them are handed to the viewer's (or the host's) transport with the
// sender's identity and role, as the room's data reception will do; what the
// transport acknowledges, stores, reports and races is checked.
#include <chrono>
#include <memory>
#include <stdexcept>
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

// Tests share one viewer, already bound to "host" under a known session, whose scripted direct
// legs refuse to connect. A message is built by envelope(), passed through receive(), which runs
// the handler to its end and then drains the loop, so assertions see settled state. Results are
// read from the outcome, the transport's own fields, the captured log, the reported failures and
// what reached the other participant. Reading announcements or received types also empties them,
// so a second reading shows what came in between. Work that waits on a delay needs loop.advance()
// as well.
const std::string kFingerprint(64, 'a');
// Same length as kFingerprint but a different value, so candidates sent under it are well formed
// and still match no endpoint offered in these tests.
const std::string kOtherFingerprint(64, 'b');
// Address and port equal those in offerPayload(), so that the default offer and the default
// candidate list describe one and the same host.
const ICECandidate kLanCandidate{"192.168.4.20", 4433, ICECandidate::CandidateKind::host, 100};

// The outcome carries an exception pointer, which has to be rethrown before its type can be
// examined. An empty result means either success or an exception of another type, so it does not
// prove success by itself; comparing with a specific error fails in both of those cases.
std::optional<P2PSignalingError> receptionError(const platform::Outcome<void>& outcome) {
  if (outcome) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const P2PSignalingFailure& failure) {
    return failure.error;
  } catch (...) {
    return std::nullopt;
  }
}

// The offer leaves localPort unset, which a later test relies on to see the port used in its
// place. The encoder's result is dereferenced unchecked, so callers must pass values it can
// encode.
std::string offerPayload(std::string fingerprint = kFingerprint) {
  QUICNativeEndpointOffer offer;
  offer.tlsFingerprint = std::move(fingerprint);
  offer.host = "192.168.4.20";
  offer.port = 4433;
  return *encodeQUICNativeEndpointOffer(offer);
}

// The default fingerprint is the one offerPayload() uses, so the two payloads with default
// arguments form the matching halves of one advertisement. Passing another fingerprint separates
// the candidates from the endpoint; passing another list tests limits and bad entries.
std::string candidatesPayload(std::string fingerprint = kFingerprint,
                              std::vector<ICECandidate> candidates = {kLanCandidate}) {
  return *encodeQUICNativeCandidateEnvelope(QUICNativeCandidateEnvelope::make(std::move(fingerprint), candidates));
}

// Matches a complete log line, not a part of one, so the expected text must include the whole
// reason.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

class HybridReceptionTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // The refusal is installed before the viewer exists, so no leg can be dialled without it.
  // Binding produces mode reports of its own; the loop is drained and the reports cleared at the
  // end, so that a test starts with an empty record.
  HybridReceptionTest() {
    // The host refuses every dial: races end exhausted unless a test says otherwise.
    factory->prepareDirect = [](hybrid_fakes::ScriptedDirectLeg& leg) {
      leg.connectError = QUICDirectError::connectionFailed("refused");
    };
    viewer = makeTransport("viewer");
    viewer->waitForConnection("host", session, false);
    viewer->onDirectFailure = [this](const QELTransportFailure& failure) { failures.push_back(failure); };
    loop.runUntilIdle();
    announced.clear();
  }

  // An envelope of the bound session from `sender` to `target`.
  std::vector<std::uint8_t> envelope(Type type, std::string payload, std::string sender = "host",
                                     std::string target = "viewer") {
    // A new messageId is drawn on each call, so two calls give two distinct messages even with
    // equal payloads. To make a replay, a test must keep the returned bytes and hand in the same
    // ones twice. The timestamp comes from the loop's virtual wall clock, in milliseconds, and so
    // agrees with the time the transport is tested under.
    const P2PSignalingEnvelope value{
        .schemaVersion = signalingSchemaVersion,
        .messageId = platform::Uuid::generate().lowercaseString(),
        .sessionId = session.lowercaseString(),
        .type = std::string(p2pSignalingMessageTypeName(type)),
        .payload = std::move(payload),
        .senderId = std::move(sender),
        .targetId = std::move(target),
        .timestamp = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(loop.clocks().wallNow().time_since_epoch()).count())};
    // The bytes are the canonical JSON text. It is copied into a vector because the transport
    // takes its messages as bytes.
    const auto text = *canonicalEnvelopeJSON(value);
    return {text.begin(), text.end()};
  }
  // The sender and role given here are what the room vouches for, and are independent of the
  // senderId inside the envelope; a test can make the two disagree. The second drain runs work the
  // handler posted, such as a race, before the outcome is returned.
  platform::Outcome<void> receive(const std::shared_ptr<HybridP2PTransport>& transport, std::vector<std::uint8_t> bytes,
                                  std::string sender = "host", std::string role = "streamer") {
    auto outcome = run(transport->handleSignalingMessage(std::move(bytes), std::move(sender), std::move(role)));
    loop.runUntilIdle();
    return outcome;
  }
  // Seals the payload anew on each call, so repeating a call sends a fresh message from the host
  // and not a replay.
  platform::Outcome<void> receive(Type type, std::string payload) {
    return receive(viewer, envelope(type, std::move(payload)));
  }
  // Drops the modes and keeps the reasons in order, then empties the record. Calling it without
  // using the result is the way to discard reports from a test's preparation.
  std::vector<std::string> viewerAnnouncements() {
    std::vector<std::string> reasons;
    for (const auto& [mode, reason] : announced["viewer"]) reasons.push_back(reason);
    announced["viewer"].clear();
    return reasons;
  }

  // Used both to bind the viewer and to fill each envelope, which is what makes the envelopes
  // belong to the bound session. Member initialisers run before the constructor's body, so the
  // value is ready when the viewer is bound.
  platform::Uuid session = platform::Uuid::generate();
  std::vector<QELTransportFailure> failures;
};

// The envelope itself is addressed correctly; what is wrong is the role "player" for a message
// from the host. The refusal shows in the log and not in the outcome, and the message id is not
// kept in the replay set.
TEST_F(HybridReceptionTest, ARefusedEnvelopeIsLoggedAndEndsWithoutError) {
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const auto outcome = receive(viewer, envelope(Type::lanProbe, R"({"prefixes":[]})"), "host", "player");
  EXPECT_TRUE(outcome.has_value());
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_TRUE(capture.messages()[0].starts_with("Rejected P2P signaling envelope: ")) << capture.messages()[0];
  EXPECT_TRUE(viewer->signalingSession.replaySet().empty());
}

// The same bytes are handed in three times. Without a handler the first fails and its id is
// removed from the replay set; the second is then admitted and delivered; the third finds the id
// recorded and is refused. The sender could therefore repeat a message that failed, but not one
// that was handled.
TEST_F(HybridReceptionTest, AReplayIsRefusedWhileACopyOfAFailedMessageIsAdmittedAgain) {
  const auto answer = envelope(Type::rdE2EEAnswer, R"({"k":"v"})");
  EXPECT_EQ(receptionError(receive(viewer, answer)), P2PSignalingError::sessionUnavailable);
  EXPECT_TRUE(viewer->signalingSession.replaySet().empty());

  std::vector<HybridAuthenticatedSignalingMessage> delivered;
  viewer->onAuthenticatedSignalingMessage = [&](HybridAuthenticatedSignalingMessage message) -> asio::awaitable<void> {
    delivered.push_back(std::move(message));
    co_return;
  };
  EXPECT_TRUE(receive(viewer, answer).has_value());
  ASSERT_EQ(delivered.size(), 1U);
  EXPECT_EQ(delivered[0].type, HybridAuthenticatedSignalingType::rdE2EEAnswer);
  EXPECT_EQ(std::string(delivered[0].payload.begin(), delivered[0].payload.end()), R"({"k":"v"})");
  EXPECT_EQ(delivered[0].peerIdentity, "host");
  EXPECT_EQ(delivered[0].sessionId, session);

  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  EXPECT_TRUE(receive(viewer, answer).has_value());  // the replay
  EXPECT_EQ(delivered.size(), 1U);
  EXPECT_TRUE(hasLine(capture.messages(), "Rejected P2P signaling envelope: replay"));
}

// Clearing targetIdentity leaves the signalling session bound, so the envelope passes admission
// and fails in the later check of the peer. The id must then be taken out of the replay set again,
// and the prefixes must not be stored.
TEST_F(HybridReceptionTest, WithoutABoundTargetTheMessageFailsAsWrongPeerAndIsForgotten) {
  viewer->targetIdentity.reset();
  EXPECT_EQ(receptionError(receive(Type::lanProbe, R"({"prefixes":[]})")), P2PSignalingError::wrongPeer);
  EXPECT_TRUE(viewer->signalingSession.replaySet().empty());
  EXPECT_TRUE(viewer->peerLANPrefixes.empty());
}

// This overload of waitForConnection takes no session id, so the first admitted message supplies
// it. The second probe has a new message id but the same session, and must not start another
// epoch.
TEST_F(HybridReceptionTest, TheEpochCallbackRunsOncePerNewSession) {
  viewer->waitForConnection("host", true);  // no session until the first admitted message
  std::vector<std::pair<std::string, platform::Uuid>> epochs;
  viewer->onAuthenticatedSignalingEpochStarted = [&](std::string peer, platform::Uuid id) -> asio::awaitable<void> {
    epochs.emplace_back(std::move(peer), id);
    co_return;
  };
  EXPECT_TRUE(receive(Type::lanProbe, R"({"prefixes":[]})").has_value());
  EXPECT_TRUE(receive(Type::lanProbe, R"({"prefixes":[]})").has_value());
  ASSERT_EQ(epochs.size(), 1U);
  EXPECT_EQ(epochs[0].first, "host");
  EXPECT_EQ(epochs[0].second, session);
}

// The viewer's LAN probe can only travel inside a session, which the host's
// first message starts: it waits for it instead of failing, and goes once.
TEST_F(HybridReceptionTest, AViewersLANProbeWaitsForTheSessionTheHostStarts) {
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  viewer->waitForConnection("host", true);  // no session until the first admitted message
  viewer->startReceiverDirectNegotiation();
  loop.runUntilIdle();
  // Negotiation has been started and the loop drained, yet nothing has gone out: there is no
  // session for the probe to travel in.
  EXPECT_TRUE(typesReceivedBy("host").empty());
  EXPECT_TRUE(receive(Type::lanProbe, R"({"prefixes":[]})").has_value());
  EXPECT_TRUE(receive(Type::lanProbe, R"({"prefixes":[]})").has_value());
  // Two host probes have been received and one viewer probe was sent: the first started the
  // session and released the waiting probe, the second had nothing left to release.
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{"lan-probe"});
  for (const auto& line : capture.messages()) EXPECT_FALSE(line.starts_with("Failed to publish LAN probe")) << line;
}

// The acknowledgement needs both halves: none after the endpoint, one after the matching
// candidates. The third message repeats the candidates under a new message id, so it is no replay
// and is handled, but the advertisement has already been acknowledged.
TEST_F(HybridReceptionTest, ACompleteAdvertisementIsAcknowledgedOnceBeforeItsSecondHalfIsHandled) {
  typesReceivedBy("host");  // the viewer's own probes
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{});
  ASSERT_TRUE(receive(Type::quicNativeIceCandidates, candidatesPayload()).has_value());
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{"quic-advertisement-ack"});
  ASSERT_TRUE(receive(Type::quicNativeIceCandidates, candidatesPayload()).has_value());
  EXPECT_EQ(typesReceivedBy("host"), std::vector<std::string>{});
  EXPECT_EQ(viewer->lastRemoteICECandidates, std::vector<ICECandidate>{kLanCandidate});
}

// Stands in for the room as the way out for signalling, so that a test can make sending fail. Its
// identity is "viewer", the target that envelope() uses by default.
class RefusingPublisher final : public HybridPlatformSignalingPublisher {
 public:
  std::string localIdentity() const override { return "viewer"; }
  // The bytes are recorded before the refusal, so a refused attempt counts in `published` too. The
  // exception leaves through the coroutine and reaches whoever awaits the publish.
  asio::awaitable<void> publish(std::vector<std::uint8_t> envelope) override {
    published.emplace_back(envelope.begin(), envelope.end());
    if (refuse) throw std::runtime_error("publisher refused");
    co_return;
  }
  bool refuse = true;
  std::vector<std::string> published;
};

TEST_F(HybridReceptionTest, AFailedAcknowledgementThroughAPlatformPublisherUndoesTheMessage) {
  const auto publisher = std::make_shared<RefusingPublisher>();
  // This replaces the fixture's viewer with one that has no room. The fixture's failure callback
  // stays behind on the old transport, so the checks here read outcomes and fields instead.
  viewer = HybridP2PTransport::make(publisher, {},
                                    {.mainLoop = &loop,
                                     .factory = factory,
                                     .pathMonitorQueue = &loop,
                                     .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                     .discovery = discovery.discovery()});
  viewer->waitForConnection("host", session, false);
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  // The envelope is kept so that the second attempt carries the same message id. It would be
  // refused as a replay if the failed first attempt had left its id recorded.
  const auto candidates = envelope(Type::quicNativeIceCandidates, candidatesPayload());
  const auto refused = receive(viewer, candidates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(hybrid_fakes::describeOutcome(refused), "publisher refused");
  // The claim has to be given up when the acknowledgement cannot be sent; if it stayed, the retry
  // would find the advertisement already acknowledged and send nothing.
  EXPECT_FALSE(viewer->nativeAdvertisementAckGate.acknowledgementClaimed);
  EXPECT_TRUE(viewer->nativeOfferSelector.candidatesByFingerprint.empty());  // not dispatched

  publisher->refuse = false;
  ASSERT_TRUE(receive(viewer, candidates).has_value());  // admitted again
  // One entry is the refused acknowledgement and the other the accepted one, so index 1 below is
  // the retry's.
  ASSERT_EQ(publisher->published.size(), 2U);
  EXPECT_EQ(P2PSignalingEnvelope::parseCanonical(publisher->published[1])->type, "quic-advertisement-ack");
  EXPECT_EQ(P2PSignalingEnvelope::parseCanonical(publisher->published[1])->payload, R"({"version":1})");
  EXPECT_EQ(viewer->lastRemoteICECandidates, std::vector<ICECandidate>{kLanCandidate});
}

// Candidates that arrive first are held under their fingerprint and are not yet pending for a
// race. The endpoint with the same fingerprint then picks them up, so the order in which the two
// halves arrive does not matter.
TEST_F(HybridReceptionTest, CandidatesBeforeTheirEndpointAreTakenUpByIt) {
  ASSERT_TRUE(receive(Type::quicNativeIceCandidates, candidatesPayload()).has_value());
  EXPECT_FALSE(viewer->pendingRemoteICECandidates);
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  ASSERT_TRUE(viewer->lastQUICEndpoint);
  EXPECT_EQ(viewer->lastQUICEndpoint->localPort, 4433);  // no localPort in the offer: its port
  EXPECT_EQ(viewer->pendingRemoteICECandidates, std::vector<ICECandidate>{kLanCandidate});
  // The one race scheduled ends exhausted after its two rounds.
  loop.advance(200ms);
  EXPECT_EQ(viewerAnnouncements(), std::vector<std::string>{"QUIC Direct dial exhausted"});
  EXPECT_EQ(viewer->mode(), Mode::connecting);
  EXPECT_FALSE(viewer->quicDirectDialInProgress);
}

TEST_F(HybridReceptionTest, CandidatesOfAnotherCertificateAreKeptAndIdle) {
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  // The endpoint alone may already have caused reports; they are discarded so that the last check
  // concerns the foreign candidates alone.
  viewerAnnouncements();
  ASSERT_TRUE(receive(Type::quicNativeIceCandidates, candidatesPayload(kOtherFingerprint)).has_value());
  // The candidates are stored, since an endpoint with that fingerprint might follow, but they must
  // not become the current remote candidates or cause a mode report.
  EXPECT_TRUE(viewer->nativeOfferSelector.candidatesByFingerprint.contains(kOtherFingerprint));
  EXPECT_TRUE(viewer->lastRemoteICECandidates.empty());
  EXPECT_TRUE(viewerAnnouncements().empty());
}

// Tests both sides of the limit: 64 candidates are stored in full, while 65 leave the list empty,
// so a list that is too long is dropped whole and not cut to 64. The list is cleared before each
// case because the previous case may have filled it.
TEST_F(HybridReceptionTest, LegacyCandidateListsAboveSixtyFourAreIgnored) {
  for (const std::size_t count : {64U, 65U}) {
    viewer->lastRemoteICECandidates.clear();
    const std::vector<ICECandidate> list(count, kLanCandidate);
    ASSERT_TRUE(receive(Type::quicIceCandidates, *encodeICECandidatesJSON(list)).has_value());
    EXPECT_EQ(viewer->lastRemoteICECandidates.size(), count == 64 ? 64U : 0U) << count;
  }
  // Broken JSON is handled like an oversized list: the message ends without error and stores
  // nothing. The list was already empty after the case of 65.
  ASSERT_TRUE(receive(Type::quicIceCandidates, "[{]").has_value());
  EXPECT_TRUE(viewer->lastRemoteICECandidates.empty());
}

// Each payload comes in a correct envelope, so it passes admission and fails on its content. That
// is no error for the sender of the message: the outcome is success, and the user is told through
// one failure report that cannot be retried.
TEST_F(HybridReceptionTest, UnusableNativeAdvertisementsAreReportedAndLeaveNoState) {
  // Keeps the candidate kind `host` and only empties the address, so this case tests the missing
  // address; the relay kind has a case of its own.
  auto relay = kLanCandidate;
  relay.ip = "";
  QUICNativeEndpointOffer wrongAlpn;
  wrongAlpn.tlsFingerprint = kFingerprint;
  wrongAlpn.host = "192.168.4.20";
  wrongAlpn.port = 4433;
  wrongAlpn.alpn = "h3";
  // The type is changed in the finished envelope, after make() has turned the candidate into its
  // wire form, so that nothing but the type name differs from an acceptable one.
  auto relayKind = QUICNativeCandidateEnvelope::make(kFingerprint, std::vector{kLanCandidate});
  relayKind.candidates[0].candidateType = "relay";
  const struct {
    Type type;
    std::string payload;
    std::string message;
    std::string detail;
  } cases[] = {
      {Type::quicNativeIceCandidates, candidatesPayload(kFingerprint, std::vector<ICECandidate>(65, kLanCandidate)),
       "This app couldn’t use the host’s QUIC connection details.", "Rejected quic-native-ice-candidates from host."},
      {Type::quicNativeIceCandidates, candidatesPayload(kFingerprint, {relay}),
       "This app couldn’t use the host’s QUIC connection details.", "Rejected quic-native-ice-candidates from host."},
      {Type::quicNativeIceCandidates, *encodeQUICNativeCandidateEnvelope(relayKind),
       "This app couldn’t use the host’s QUIC connection details.", "Rejected quic-native-ice-candidates from host."},
      {Type::quicNativeIceCandidates, "not json", "This app couldn’t use the host’s QUIC connection details.",
       "Rejected quic-native-ice-candidates from host."},
      {Type::quicNativeEndpoint, *encodeQUICNativeEndpointOffer(wrongAlpn),
       "This app couldn’t use the host’s QUIC connection. Update both QEL apps.",
       "Rejected quic-native-endpoint from host."},
      {Type::quicNativeEndpoint, "{}", "This app couldn’t use the host’s QUIC connection. Update both QEL apps.",
       "Rejected quic-native-endpoint from host."},
  };
  for (const auto& c : cases) {
    // Without this, reports would add up over the cases and the check for exactly one would fail
    // from the second case on.
    failures.clear();
    ASSERT_TRUE(receive(c.type, c.payload).has_value()) << c.detail;
    ASSERT_EQ(failures.size(), 1U) << c.detail;
    EXPECT_EQ(failures[0].path, QELTransportPath::direct);
    EXPECT_EQ(failures[0].category, QELTransportFailureCategory::unsupportedProtocol);
    EXPECT_EQ(failures[0].message, c.message);
    EXPECT_EQ(failures[0].technicalDetail, c.detail);
    EXPECT_FALSE(failures[0].retryable);
  }
  // One check after the loop covers all six cases, since the loop itself clears nothing but the
  // failure list.
  EXPECT_TRUE(viewer->nativeOfferSelector.candidatesByFingerprint.empty());
  EXPECT_FALSE(viewer->lastQUICEndpoint);
}

// The same endpoint is sent twice under different message ids: it is passed over silently at
// first, and reported once remote desktop mode is on. In neither case is it stored. With the
// native hint, the otherwise equal endpoint is accepted in that same mode.
TEST_F(HybridReceptionTest, ABrowserLegacyEndpointIsReportedOnlyInRemoteDesktopMode) {
  QUICDirectEndpoint endpoint{.host = "192.168.4.20",
                              .port = 4433,
                              .tlsFingerprint = kFingerprint,
                              .localPort = 4433,
                              .protocolHint = std::string(webTransportProtocolHint)};
  const auto payload = *encodeQUICDirectEndpointJSON(endpoint);
  ASSERT_TRUE(receive(Type::quicEndpoint, payload).has_value());
  EXPECT_TRUE(failures.empty());
  viewer->remoteDesktopMode = true;
  ASSERT_TRUE(receive(Type::quicEndpoint, payload).has_value());
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "The host’s QUIC connection is unsupported. Update the QEL agent on the host.");
  EXPECT_EQ(failures[0].technicalDetail, "Ignored quic-endpoint protocol webtransport-h3 from host.");
  EXPECT_FALSE(viewer->lastQUICEndpoint);

  endpoint.protocolHint = std::string(nativeProtocolHint);
  ASSERT_TRUE(receive(Type::quicEndpoint, *encodeQUICDirectEndpointJSON(endpoint)).has_value());
  EXPECT_EQ(viewer->lastQUICEndpoint, endpoint);
}

TEST_F(HybridReceptionTest, RequestsDuringARaceBecomeOneMoreRace) {
  viewer->lastQUICEndpoint =
      QUICNativeEndpointOffer{.tlsFingerprint = kFingerprint, .host = "192.168.4.20", .port = 4433}.endpoint();
  // The flag is set by hand and no race really runs, so nothing will finish it; the test has to
  // call finishDirectDial() itself.
  viewer->quicDirectDialInProgress = true;  // a race is running
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  // Three requests leave a single flag behind, not a queue of three, though each writes its own
  // log line.
  for (int i = 0; i < 3; ++i) viewer->scheduleDirectRerace("QUIC endpoint");
  loop.runUntilIdle();
  EXPECT_TRUE(viewer->directReraceRequested);
  EXPECT_EQ(std::ranges::count(capture.messages(),
                               std::string("Coalesced QUIC Direct re-race request while a full candidate race is "
                                           "active: QUIC endpoint")),
            3);
  viewerAnnouncements();

  // A generation one behind the current one stands for a race that was since replaced. Were its
  // finish accepted, it would clear the flag of the race that is still running.
  viewer->finishDirectDial(viewer->directAttemptGeneration - 1, "refreshed NAT mappings or candidates");
  EXPECT_TRUE(viewer->quicDirectDialInProgress);  // a stale finish changes nothing
  // The finish with the current generation consumes the request and starts the further race. After
  // its rounds in virtual time there is one exhausted report, which shows that the three requests
  // made one race.
  viewer->finishDirectDial(viewer->directAttemptGeneration, "refreshed NAT mappings or candidates");
  EXPECT_FALSE(viewer->directReraceRequested);
  loop.advance(200ms);
  EXPECT_EQ(viewerAnnouncements(), std::vector<std::string>{"QUIC Direct dial exhausted"});

  // Once the direct path is up, a pending request is dropped.
  viewer->quicDirectDialInProgress = true;
  // The request is made while the race still counts as running, and the mode changes before the
  // finish; the finish must look at the mode at that moment and start nothing.
  viewer->scheduleDirectRerace("QUIC endpoint");
  viewer->setMode(Mode::quicP2P);
  viewer->finishDirectDial(viewer->directAttemptGeneration, "refreshed NAT mappings or candidates");
  loop.runUntilIdle();
  EXPECT_FALSE(viewer->directReraceRequested);
  EXPECT_TRUE(viewerAnnouncements().empty());
}

TEST_F(HybridReceptionTest, AFailedRaceOverTheRelayKeepsTheDirectTransportAndReportsNothing) {
  viewer->setMode(Mode::quicRelay);
  viewerAnnouncements();
  // The slot is noted before the endpoint arrives, so that the comparison afterwards shows the
  // failed race did not put another transport in its place.
  const auto slot = viewer->directTransportSlot();
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  EXPECT_TRUE(viewerAnnouncements().empty());
  EXPECT_EQ(viewer->directTransportSlot(), slot);
  EXPECT_EQ(viewer->mode(), Mode::quicRelay);
}

// The candidates go first so that the endpoint has something to take up. They do become pending,
// but the endpoint itself is not stored and no race is reported, so the working direct path is
// left alone.
TEST_F(HybridReceptionTest, AnEndpointWhileDirectUpdatesOnlyTheCandidates) {
  viewer->setMode(Mode::quicP2P);
  viewerAnnouncements();
  ASSERT_TRUE(receive(Type::quicNativeIceCandidates, candidatesPayload()).has_value());
  ASSERT_TRUE(receive(Type::quicNativeEndpoint, offerPayload()).has_value());
  EXPECT_EQ(viewer->pendingRemoteICECandidates, std::vector<ICECandidate>{kLanCandidate});
  EXPECT_FALSE(viewer->lastQUICEndpoint);
  EXPECT_EQ(viewer->mode(), Mode::quicP2P);
  EXPECT_TRUE(viewerAnnouncements().empty());
}

TEST_F(HybridReceptionTest, TheHostStoresLANProbesAndIgnoresTheAdvertisement) {
  host = makeTransport("host");
  // The host is put into its role by hand: initiator, target and signalling session are set
  // directly instead of through waitForConnection(), which the fixture uses for the viewer.
  host->isInitiator = true;
  host->targetIdentity = "viewer";
  host->signalingSession.bind("viewer", session, false);
  // Reverses the direction everywhere at once: the ids inside the envelope, the identity given by
  // the room and the role, which for the viewer is "player".
  const auto fromViewer = [&](Type type, std::string payload) {
    return receive(host, envelope(type, std::move(payload), "viewer", "host"), "viewer", "player");
  };
  ASSERT_TRUE(fromViewer(Type::quicNativeEndpoint, offerPayload()).has_value());
  ASSERT_TRUE(fromViewer(Type::quicNativeIceCandidates, candidatesPayload()).has_value());
  ASSERT_TRUE(fromViewer(Type::quicAdvertisementAck, std::string(advertisementAcknowledgementPayload)).has_value());
  EXPECT_FALSE(host->lastQUICEndpoint);
  EXPECT_TRUE(host->nativeOfferSelector.candidatesByFingerprint.empty());
  EXPECT_TRUE(host->nativeAdvertisementAckGate.acknowledgementClaimed);

  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  ASSERT_TRUE(fromViewer(Type::lanProbe, R"({"prefixes":["192.168.4.0/24"]})").has_value());
  EXPECT_EQ(host->peerLANPrefixes, std::vector<std::string>{"192.168.4.0/24"});
  // A probe that cannot be parsed is logged and leaves the prefixes of the last good one in place
  // instead of clearing them.
  ASSERT_TRUE(fromViewer(Type::lanProbe, "[").has_value());
  EXPECT_EQ(host->peerLANPrefixes, std::vector<std::string>{"192.168.4.0/24"});
  EXPECT_TRUE(hasLine(capture.messages(), "Failed to parse LAN probe from viewer"));
}

}  // namespace
}  // namespace qel::transport
