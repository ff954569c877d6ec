// The host's listener and credential admission on virtual time: start and
// its refusals, the advertised endpoint, the group and stream windows, the
// limits, racing proofs, promotion, rotation and the promoted group's end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "support/log_capture.hpp"
#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_memory_network.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace quic_direct_server_test {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicStream;
using platform::quic::QuicStreamState;

// Runs a real host transport against raw QUIC clients on an in-memory network, with a manual
// executor supplying the time, so windows of 1.5 seconds and rotations of 240 seconds can be
// checked exactly. A test starts the host, connects clients pinned to the advertised fingerprint,
// sends credential prefaces on new streams and then advances the loop; most results show up after
// that advance. The host's callbacks append to vectors in the fixture, and its log lines are
// captured, so a test reads states, failures, rotations, frames and messages afterwards. The
// endpoint saved at start supplies the credential that clients prove.
const auto ignoreSent = [](std::expected<void, platform::quic::QuicError>) {};

// Member order matters: the network is built from the loop, and the log capture is in place before
// the constructor makes the host. The vectors are declared after the host and so are destroyed
// before it, which is why the destructor has to quiet the host first.
struct HostFixture {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<test::MemoryDirectNetwork> network = std::make_shared<test::MemoryDirectNetwork>(*loop);
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicDirectTransport)};
  std::shared_ptr<QUICDirectTransport> host;
  std::optional<QUICDirectEndpoint> endpoint;
  std::vector<QUICDirectState> states;
  std::vector<QELTransportFailure> failures;
  std::vector<QUICDirectEndpoint> rotations;
  std::vector<std::vector<std::uint8_t>> frames;
  int ready = 0;

  explicit HostFixture(QUICDirectRole role = QUICDirectRole::server) {
    auto options = test::manualOptions(loop);
    options.network = network;
    // One running interface with one IPv4 address makes the advertised host predictable; the
    // endpoint test expects exactly this address.
    options.interfaces = std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{
        {.name = "eth0", .up = true, .running = true, .family = AF_INET, .address = "192.0.2.10"}});
    host = QUICDirectTransport::make(role, false, options);
    host->onStateChange = [this](QUICDirectState state) { states.push_back(state); };
    host->onFailure = [this](const QELTransportFailure& failure) { failures.push_back(failure); };
    host->onConnectionReady = [this] { ++ready; };
    host->onEndpointRotated = [this](const QUICDirectEndpoint& rotated) { rotations.push_back(rotated); };
    host->onFrameReceived = [this](const QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
  }

  // Stopping reports a state change, so the state and failure callbacks are cleared first. The
  // loop is then drained while the fixture's members still exist, because queued work may reach
  // the remaining callbacks, which hold a pointer to the fixture.
  ~HostFixture() {
    host->onStateChange = nullptr;
    host->onFailure = nullptr;
    host->stop();
    loop->runUntilIdle();
  }

  // Returns void because ASSERT macros can be used only in functions that do. The saved endpoint
  // is a copy from the moment of starting: after a rotation it still holds the old credential,
  // which the rotation tests use for comparison, and a second start replaces it.
  void start() {
    auto started = host->startServer("stun.example", 3478);
    ASSERT_TRUE(started.has_value()) << started.error().description();
    endpoint = *started;
  }

  // The result is null when the host refuses the group on arrival, and several tests use that as
  // their check. Call start first, since the fingerprint comes from the saved endpoint.
  std::shared_ptr<QuicConnection> client() { return network->rawClient(endpoint->tlsFingerprint); }

  std::vector<std::uint8_t> preface(const QUICDirectClientAuth& auth) {
    return QUICDirectAuthWire::encodeClientAuthPreface(auth).value();
  }

  // Opens a new stream on each call, so two calls on one connection are two separate
  // authentication attempts. The returned stream is needed when the test goes on to read the
  // acknowledgement or send records on it. The host's reaction is visible once the loop has
  // advanced.
  std::shared_ptr<QuicStream> send(const std::shared_ptr<QuicConnection>& connection,
                                   const std::vector<std::uint8_t>& bytes, bool fin = false) {
    auto stream = connection->openStream(true).value();
    stream->send(bytes, fin, ignoreSent);
    return stream;
  }

  // Compares whole messages, not parts of them, so a change of wording in the transport makes a
  // positive check fail but lets a negative check pass unnoticed.
  bool logged(std::string_view line) const {
    return std::ranges::find(log.messages(), std::string(line)) != log.messages().end();
  }
  std::size_t countLogged(std::string_view line) const {
    return static_cast<std::size_t>(std::ranges::count(log.messages(), std::string(line)));
  }
};

// Accepts both final states, because the tests care that the group is over and not which side or
// reason ended it.
bool ended(const std::shared_ptr<QuicConnection>& connection) {
  return connection->state() == QuicConnectionState::failed || connection->state() == QuicConnectionState::cancelled;
}

// --- start ---------------------------------------------------------------------

TEST(QuicDirectServerTest, StartRefusesTheClientRoleAndABusyHost) {
  HostFixture client(QUICDirectRole::client);
  auto refused = client.host->startServer("", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, QUICDirectError::Kind::wrongRole);
  EXPECT_EQ(refused.error().text, "startServer requires .server role");
  // The refusal comes before any state change: not even the starting state is reported.
  EXPECT_TRUE(client.states.empty());

  HostFixture fixture;
  fixture.start();
  // The generation is compared before and after to show that a refused start does not disturb the
  // session already running.
  const auto generation = fixture.host->lifecycleGeneration();
  auto again = fixture.host->startServer("", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, QUICDirectError::Kind::invalidState);
  EXPECT_EQ(again.error().text, "Cannot start server in state waitingForPeer");
  EXPECT_EQ(fixture.host->lifecycleGeneration(), generation);
}

TEST(QuicDirectServerTest, TheEndpointCarriesTheListenersPortTheFingerprintAndTheCapabilitiesInOrder) {
  HostFixture fixture;
  // The wall clock at 1,000 ms since 1970.
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      fixture.loop->clocks().wallNow().time_since_epoch());
  // Steps the wall clock by the difference, so it reads exactly 1,000 ms whatever it showed
  // before. The expiry below is then a fixed number: 1,000 plus a lifetime of 300,000 ms gives
  // 301,000.
  fixture.loop->manualClocks().stepWall(-(wall - 1000ms));
  fixture.start();
  const QUICDirectEndpoint& endpoint = *fixture.endpoint;
  EXPECT_EQ(endpoint.host, "192.0.2.10");
  EXPECT_EQ(endpoint.port, 47000);
  EXPECT_EQ(endpoint.localPort, 47000);
  EXPECT_EQ(endpoint.protocolHint, "native-quic-qel-p2p");
  EXPECT_EQ(endpoint.capabilities,
            (std::vector<std::string>{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"}));
  // A fingerprint of 32 bytes is 64 hex digits and 31 colons, 95 characters in all.
  EXPECT_EQ(endpoint.tlsFingerprint.size(), 95u);
  ASSERT_TRUE(endpoint.clientAuth);
  EXPECT_TRUE(endpoint.clientAuth->isWellFormed());
  EXPECT_EQ(endpoint.clientAuth->secret.size(), 43u);
  EXPECT_EQ(endpoint.clientAuth->expiresAtMs, 301'000u);
  EXPECT_EQ(fixture.host->endpoint(), endpoint);
  // Both states are recorded by the time start returns; the test does not advance the loop itself.
  EXPECT_EQ(fixture.states, (std::vector{QUICDirectState::starting, QUICDirectState::waitingForPeer}));
  EXPECT_TRUE(fixture.logged("QUIC P2P server ready: 192.0.2.10:47000 (local:47000)"));
  // Nothing of the credential is logged.
  for (const auto& line : fixture.log.messages()) EXPECT_EQ(line.find(endpoint.clientAuth->secret), std::string::npos);

  // The listener's option set: the layer's idle timeout, provisional limits
  // until promotion, at most 128 connections.
  const auto& configuration = *fixture.network->serverConfiguration;
  EXPECT_EQ(configuration.alpn, "qel-p2p");
  // Higher than the 65 pending groups the host admits, so a 66th connection gets as far as the
  // host's own refusal and is not stopped by the listener's limit.
  EXPECT_EQ(configuration.maxConnections, 128u);
  EXPECT_EQ(configuration.transport.maxDatagramFrameSize, 1200u);
  EXPECT_EQ(configuration.transport.initialMaxData, 16u << 20);
  EXPECT_EQ(configuration.transport.initialMaxStreamData, 4u << 20);
  EXPECT_EQ(configuration.transport.maxStreamsBidi, 256u);
  EXPECT_EQ(configuration.transport.maxStreamsUni, 100u);
  EXPECT_FALSE(configuration.transport.keepAliveInterval.has_value());
  ASSERT_TRUE(configuration.transport.provisional);
  // Until promotion a client may send 16 KiB over the whole connection, against 16 MiB in the full
  // limits above.
  EXPECT_EQ(configuration.transport.provisional->maxData, 16u << 10);
  // Eight exceeds the four authentication streams the host accepts from one group, so a fifth
  // stream can be opened and reaches the host, which then refuses it itself. Unidirectional
  // streams are not granted at all before promotion.
  EXPECT_EQ(configuration.transport.provisional->maxStreamsBidi, 8u);
  EXPECT_EQ(configuration.transport.provisional->maxStreamsUni, 0u);
}

TEST(QuicDirectServerTest, AListenerWithoutAPortFailsTheStartAndLeavesItStarting) {
  HostFixture fixture;
  // Makes the in-memory listener come up with port zero, which the host must treat as having no
  // port to advertise.
  fixture.network->listenerPort = 0;
  auto started = fixture.host->startServer("", 0);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, QUICDirectError::Kind::listenerFailed);
  EXPECT_EQ(started.error().text, "No port assigned");
  // The error goes back to the caller and the state does not move on to failed. The listener is
  // closed all the same.
  EXPECT_EQ(fixture.host->state(), QUICDirectState::starting);
  EXPECT_FALSE(fixture.network->listening());
}

TEST(QuicDirectServerTest, ACancelledCallerEndsTheStartWithCancelled) {
  HostFixture fixture;
  // The third argument is asked whether the caller has given up. It answers yes from the start, so
  // the start ends with an error and leaves no listener behind.
  auto started = fixture.host->startServer("", 0, [] { return true; });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, QUICDirectError::Kind::cancelled);
  EXPECT_FALSE(fixture.network->listening());
}

// --- windows -------------------------------------------------------------------

TEST(QuicDirectServerTest, ASilentGroupIsRejectedWhenItsWindowEnds) {
  HostFixture fixture;
  fixture.start();
  // Taken before the client connects, so the measured time includes the trip to the host: 10 ms of
  // link delay plus the group's window of 1,500 ms, 1,510 ms in total.
  const auto arrived = fixture.loop->clocks().monotonicNow();
  auto client = fixture.client();
  ASSERT_TRUE(client);
  // Stops at the moment the message appears, which lets the next line compare the elapsed time
  // exactly instead of within a margin.
  fixture.loop->driveUntil([&] { return fixture.logged("Client authentication timed out"); });
  EXPECT_EQ(fixture.loop->clocks().monotonicNow() - arrived, 10ms + 1500ms);  // it arrived one link delay in
  // Gives the close time to cross the link, since the client learns of its rejection later than
  // the host logs it.
  fixture.loop->advance(100ms);
  EXPECT_TRUE(ended(client));
  // An unproved group that runs out of time costs the host nothing: it keeps waiting and reports
  // no failure. Compare the proof owner's timeout further down, which fails the server.
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
  EXPECT_TRUE(fixture.failures.empty());
}

TEST(QuicDirectServerTest, AnIncompletePrefaceIsRejectedWhenItsStreamWindowEnds) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  // Thirty bytes without a FIN leave the host waiting for the rest of the preface, so it is the
  // stream's timer that has to end the attempt.
  auto stream = fixture.send(client, std::vector<std::uint8_t>(30, 0xFC));
  // The two advances bracket the stream window: nothing has happened at 700 ms, and the timeout is
  // logged by 800 ms. That is well inside the group's 1,500 ms, so the connection is still up at
  // the end.
  fixture.loop->advance(700ms);
  EXPECT_FALSE(fixture.logged("Client authentication stream timed out before a complete proof"));
  fixture.loop->advance(100ms);
  EXPECT_TRUE(fixture.logged("Client authentication stream timed out before a complete proof"));
  EXPECT_FALSE(ended(client));  // only the stream goes
}

TEST(QuicDirectServerTest, BadPrefacesRejectOnlyTheirStreamsAndAFifthStreamIsRefused) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  for (int i = 0; i < 4; ++i) fixture.send(client, std::vector<std::uint8_t>(50, 0x11));
  fixture.loop->advance(100ms);
  // Four messages for four streams show that each preface was judged separately and that a bad one
  // did not end the group.
  EXPECT_EQ(fixture.countLogged("Client authentication rejected: invalidMarker"), 4u);
  // This proof is valid, yet the host stays in its waiting state: rejected streams still count
  // towards the group's four, so a client cannot keep guessing on one connection.
  fixture.send(client, fixture.preface(*fixture.endpoint->clientAuth));
  fixture.loop->advance(100ms);
  EXPECT_TRUE(fixture.logged("Rejecting excess stream from unauthenticated QUIC group"));
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
}

TEST(QuicDirectServerTest, AnAlsoRanIsKeptAndItsGroupMayStillProve) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  // No bytes and a FIN make a stream that finished without attempting a proof. It is kept open on
  // the host's side and not treated as a bad preface.
  auto alsoRan = fixture.send(client, {}, true);
  fixture.loop->advance(100ms);
  EXPECT_TRUE(fixture.logged("Retaining completed also-ran authentication stream"));
  fixture.send(client, fixture.preface(*fixture.endpoint->clientAuth));
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.host->state(), QUICDirectState::connected);
  // The client's end is still ready, so the host did not reset the empty stream even when the
  // other one was promoted.
  EXPECT_EQ(alsoRan->state(), QuicStreamState::ready);
}

TEST(QuicDirectServerTest, The66thPendingGroupIsRefused) {
  HostFixture fixture;
  fixture.start();
  std::vector<std::shared_ptr<QuicConnection>> clients;
  // All 65 must be pending at once for the limit to apply, so they connect back to back without an
  // advance in between.
  for (int i = 0; i < 65; ++i) {
    auto client = fixture.client();
    ASSERT_TRUE(client) << i;
    clients.push_back(client);
  }
  // The 66th is cancelled as it arrives: its handshake never completes.
  EXPECT_FALSE(fixture.client());
  EXPECT_EQ(fixture.countLogged("Rejecting QUIC connection group: groupLimitReached"), 1u);
  // The oldest and the newest group are both alive, which shows that the newcomer was refused and
  // that no earlier group was dropped to make room for it.
  EXPECT_FALSE(ended(clients.front()));
  EXPECT_FALSE(ended(clients.back()));
}

// --- proof and promotion ---------------------------------------------------------

TEST(QuicDirectServerTest, TheFirstValidProofWinsAndTheOtherGroupsGoOnPromotion) {
  HostFixture fixture;
  fixture.start();
  // Both groups are connected before either sends, so the race is between proofs and not between
  // handshakes. The first preface is sent first and wins.
  auto first = fixture.client();
  auto second = fixture.client();
  auto winner = fixture.send(first, fixture.preface(*fixture.endpoint->clientAuth));
  fixture.send(second, fixture.preface(*fixture.endpoint->clientAuth));
  std::vector<std::uint8_t> acknowledgement;
  // Asks for exactly 18 bytes, the length of the acknowledgement. If the receive fails, the vector
  // stays empty and the comparison below reports it.
  winner->receive(18, 18, [&](std::expected<platform::quic::QuicReceived, platform::quic::QuicError> got) {
    if (got) acknowledgement = got->bytes;
  });
  fixture.loop->advance(200ms);
  EXPECT_EQ(acknowledgement,
            QUICDirectAuthWire::encodeClientAuthAcknowledgement(fixture.endpoint->clientAuth->connectionId));
  EXPECT_EQ(fixture.host->state(), QUICDirectState::connected);
  EXPECT_EQ(fixture.ready, 1);
  // The second group sent a correct credential too and still ends, because a credential admits one
  // group.
  EXPECT_TRUE(ended(second));
  EXPECT_FALSE(ended(first));
  EXPECT_TRUE(fixture.host->connectTime().has_value());
  const auto timing = fixture.host->connectedPathTiming();
  ASSERT_TRUE(timing);
  // The host's path timing exists after promotion but has no value for authentication.
  EXPECT_FALSE(timing->authentication().has_value());
  EXPECT_TRUE(fixture.logged("QUIC P2P connected (server authenticated client connection group)"));

  // The winner's records arrive on its proving stream.
  winner->send(test::joined({test::record(4, 0x03), test::record(2, 0x07)}), false, ignoreSent);
  fixture.loop->advance(100ms);
  ASSERT_EQ(fixture.frames.size(), 2u);
  EXPECT_EQ(fixture.frames[0], (std::vector<std::uint8_t>{0x03, 7, 14, 21}));

  // A group after promotion is outside the window; no rotation once connected.
  auto late = fixture.client();
  EXPECT_TRUE(fixture.logged("Rejecting QUIC connection group outside authentication window"));
  // Passes the 240-second rotation point with time to spare, so a schedule still running after
  // promotion would show up here.
  fixture.loop->advance(300s);
  EXPECT_TRUE(fixture.rotations.empty());
  EXPECT_EQ(fixture.ready, 1);
}

TEST(QuicDirectServerTest, AWrongSecretRejectsTheStreamAndLeavesTheCredentialUsable) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  auto wrong = *fixture.endpoint->clientAuth;
  // A secret of the right size and encoding but with other contents, so the preface decodes
  // properly and the rejection comes from comparing secrets.
  ClientAuthSecret other{};
  other.fill(1);
  wrong.secret = encodeClientAuthSecret(other);
  fixture.send(client, fixture.preface(wrong));
  fixture.loop->advance(100ms);
  EXPECT_TRUE(fixture.logged("Client authentication rejected: secretMismatch"));
  // The second attempt uses the same connection: a mismatch neither ends the group nor uses up the
  // credential.
  fixture.send(client, fixture.preface(*fixture.endpoint->clientAuth));
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.host->state(), QUICDirectState::connected);
}

// --- rotation ------------------------------------------------------------------

TEST(QuicDirectServerTest, AWaitingHostRotatesItsCredentialEvery240SecondsAndDropsKnownGroups) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  // Keep the group past its own window: it has proved nothing, so the
  // window ends it first; a fresh group arrives just before the rotation.
  fixture.loop->advance(239s);
  // Connected about one second before the rotation, this group is still inside its 1.5-second
  // window when checked at roughly 240.05 seconds. Its end therefore comes from the rotation and
  // not from its own timer.
  auto waiting = fixture.client();
  fixture.loop->advance(1s);
  ASSERT_EQ(fixture.rotations.size(), 1u);
  // Refers into the vector, so it stays valid as long as no further rotation is appended; the last
  // check confirms that there was none.
  const QUICDirectEndpoint& rotated = fixture.rotations[0];
  EXPECT_NE(rotated.clientAuth->connectionId, fixture.endpoint->clientAuth->connectionId);
  // A rotation replaces the credential but keeps the listener and its certificate, so the port and
  // the pin still hold.
  EXPECT_EQ(rotated.port, fixture.endpoint->port);
  EXPECT_EQ(rotated.tlsFingerprint, fixture.endpoint->tlsFingerprint);
  EXPECT_EQ(fixture.host->endpoint(), rotated);
  fixture.loop->advance(50ms);
  EXPECT_TRUE(ended(waiting));
  EXPECT_TRUE(fixture.logged("Rotated expiring direct-session credential"));

  // The old credential no longer proves anything; the new one does.
  auto next = fixture.client();
  fixture.send(next, fixture.preface(*fixture.endpoint->clientAuth));
  fixture.loop->advance(100ms);
  // The old credential fails on its connection id. The group survives this and proves the new
  // credential on its next stream.
  EXPECT_TRUE(fixture.logged("Client authentication rejected: connectionMismatch"));
  fixture.send(next, fixture.preface(*rotated.clientAuth));
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.host->state(), QUICDirectState::connected);

  // Two full rotation periods pass while connected, and the count stays at one.
  fixture.loop->advance(480s);
  EXPECT_EQ(fixture.rotations.size(), 1u);
}

TEST(QuicDirectServerTest, RotationByTheOwnerNeedsAWaitingServerAndCallsNoObserver) {
  HostFixture fixture;
  auto early = fixture.host->rotateClientAuthCredential();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text, "Credential rotation requires a waiting server");
  fixture.start();
  // The owner gets the new endpoint as the return value, so the rotation callback stays silent
  // here; the scheduled rotation later in the test does call it.
  auto rotated = fixture.host->rotateClientAuthCredential();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->clientAuth, fixture.endpoint->clientAuth);
  EXPECT_TRUE(fixture.rotations.empty());
  // The schedule starts over from the owner's rotation.
  fixture.loop->advance(239s);
  EXPECT_TRUE(fixture.rotations.empty());
  fixture.loop->advance(1s);
  EXPECT_EQ(fixture.rotations.size(), 1u);
}

// --- the promoted group's end ----------------------------------------------------

TEST(QuicDirectServerTest, ThePromotedGroupCancelledDisconnectsAndFailedReportsFirst) {
  // The first pass cancels the connection on the host's side; the second has the peer close it
  // with an error code. Both end disconnected, but a failure is required in the second pass only.
  for (const bool withError : {false, true}) {
    HostFixture fixture;
    fixture.start();
    auto client = fixture.client();
    fixture.send(client, fixture.preface(*fixture.endpoint->clientAuth));
    fixture.loop->advance(100ms);
    ASSERT_EQ(fixture.host->state(), QUICDirectState::connected);
    // The fixture is new in each pass and has one client, so the last link is the promoted one.
    const auto& server = fixture.network->links.back()->server;
    if (withError) {
      client->close(42, "going away");
    } else {
      server->cancel();
    }
    fixture.loop->advance(100ms);
    EXPECT_EQ(fixture.host->state(), QUICDirectState::disconnected) << withError;
    if (withError) {
      ASSERT_FALSE(fixture.failures.empty());
      EXPECT_EQ(fixture.failures[0].path, QELTransportPath::direct);
      // The peer's close reason is its own text: neither logged nor reported.
      for (const auto& failure : fixture.failures) {
        EXPECT_EQ(failure.technicalDetail.value_or("").find("going away"), std::string::npos);
      }
      for (const auto& line : fixture.log.messages()) EXPECT_EQ(line.find("going away"), std::string::npos) << line;
    }
    EXPECT_EQ(fixture.ready, 1);
  }
}

TEST(QuicDirectServerTest, StopEndsEveryGroupAndTheListener) {
  HostFixture fixture;
  fixture.start();
  auto client = fixture.client();
  fixture.host->stop();
  fixture.loop->advance(100ms);
  EXPECT_TRUE(ended(client));
  EXPECT_FALSE(fixture.network->listening());
  EXPECT_EQ(fixture.host->state(), QUICDirectState::disconnected);
  // The endpoint is withdrawn on stopping, so its credential is no longer offered.
  EXPECT_FALSE(fixture.host->endpoint().has_value());
  // A stopped host starts again.
  fixture.start();
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
}


// A proof owner whose acknowledgement cannot leave (the client grants no
// stream credit) stays between proof and promotion.
struct StalledOwner {
  HostFixture fixture;
  std::shared_ptr<QuicConnection> owner;

  StalledOwner() {
    fixture.start();
    // With no stream credit from the client, the host's 18 bytes of acknowledgement stay queued.
    // The client's own preface still gets through, because that direction is governed by the
    // limits the host grants.
    owner = fixture.network->rawClient(fixture.endpoint->tlsFingerprint,
                                       [](auto& configuration) { configuration.transport.initialMaxStreamData = 0; });
    fixture.send(owner, fixture.preface(*fixture.endpoint->clientAuth));
    // Long enough for the proof to arrive and be accepted, and short enough to stay well within
    // the group's 1,500 ms window.
    fixture.loop->advance(50ms);
  }
};

TEST(QuicDirectServerTest, AProofOwnerThatTimesOutBeforePromotionFailsTheServer) {
  StalledOwner stalled;
  auto& fixture = stalled.fixture;
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
  // Another group is refused while the credential has an owner.
  EXPECT_FALSE(fixture.client());
  EXPECT_TRUE(fixture.logged("Rejecting QUIC connection group: groupNotAuthenticated"));
  // Together with the 50 ms already spent in the constructor, this carries the owner past the end
  // of its window.
  fixture.loop->advance(1500ms);
  // Unlike a silent group, the owner takes the server down with it: the credential is already
  // claimed, and other groups are being refused on its account.
  EXPECT_EQ(fixture.host->state(), QUICDirectState::failed);
  ASSERT_EQ(fixture.failures.size(), 1u);
  EXPECT_EQ(fixture.failures[0].category, QELTransportFailureCategory::authenticationRejected);
  EXPECT_EQ(fixture.failures[0].technicalDetail,
            "The authenticated proof owner timed out before acknowledgement promotion.");
  EXPECT_FALSE(fixture.network->listening());
  EXPECT_FALSE(fixture.host->endpoint().has_value());
  EXPECT_EQ(fixture.ready, 0);
}

// A stop ends the stalled acknowledgement's send with its group: that
// failure belongs to the stopped session, not to a start that follows.
TEST(QuicDirectServerTest, AnAcknowledgementEndedByAStopLeavesTheNextStartAlone) {
  StalledOwner stalled;
  auto& fixture = stalled.fixture;
  // The loop is not advanced between the stop and the new start, so late callbacks from the old
  // session arrive while the new one is already waiting. That is the situation under test.
  fixture.host->stop();
  fixture.start();
  fixture.loop->advance(100ms);
  // Nor is the end of the old owner's connection.
  stalled.owner->cancel();
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_TRUE(fixture.network->listening());
}

TEST(QuicDirectServerTest, AProofOwnerClosingBeforePromotionFailsTheServerAndCancelsTheListener) {
  StalledOwner stalled;
  auto& fixture = stalled.fixture;
  stalled.owner->cancel();
  fixture.loop->advance(100ms);
  EXPECT_EQ(fixture.host->state(), QUICDirectState::failed);
  ASSERT_EQ(fixture.failures.size(), 1u);
  // The layer fails the acknowledgement's pending send with the connection,
  // ahead of the group's own end: either reason fails the server alike.
  const std::string& detail = *fixture.failures[0].technicalDetail;
  EXPECT_TRUE(detail.starts_with("The proof-owning connection group ") ||
              detail.starts_with("Client authentication acknowledgement failed: "))
      << detail;
  EXPECT_EQ(fixture.failures[0].message, "The host rejected the direct-session credential.");
  EXPECT_FALSE(fixture.network->listening());
  // A failed host starts again.
  fixture.start();
  // The restart needs no stop in between: a failed state does not count as busy.
  EXPECT_EQ(fixture.host->state(), QUICDirectState::waitingForPeer);
}

}  // namespace quic_direct_server_test
}  // namespace qel::transport
