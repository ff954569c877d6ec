// The connection engine between two real endpoints on a simulated network,
// on virtual time: handshake and trust, streams, datagrams, close, timers
// and loss.
#include "platform/quic/quic_connection_engine.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/quic/quic_simulated_network.hpp"
#include "platform/quic/quic_test_support.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::clientConfig;
using testing::pattern;
using testing::serverConfig;

// The defaults describe a link with 10 ms of delay that loses nothing, so a test names just the
// conditions it cares about.
QuicLinkParameters link(Duration delay = 10ms, double loss = 0.0, std::uint64_t seed = 1) {
  return QuicLinkParameters{.delay = delay, .lossRate = loss, .seed = seed};
}

// Accepts null because the server has no engine until a client packet has reached it, and the
// waits poll it from the start.
bool isConnected(QuicConnectionEngine* engine) {
  return engine != nullptr && engine->state() == QuicEngineState::connected;
}

// Holds a client and a server joined by simulated links and moves them through virtual time.
// Engine calls such as send() and close() need a flush() to put their packets on the link, and
// runUntil() or runFor() to let them arrive. runUntil() repeats its condition until it holds or
// the limit in virtual time has passed, and tells which it was.
struct Simulation {
  QuicSimulatedNetwork network;

  Simulation(QuicClientConfiguration client, QuicServerConfiguration server, QuicLinkParameters toServer = link(),
             QuicLinkParameters toClient = link(10ms, 0.0, 2))
      : network(std::move(client), std::move(server), toServer, toClient) {
    // A constructor cannot use the ASSERT macros, so a failed start is recorded and the test body
    // still runs.
    auto started = network.start();
    EXPECT_TRUE(started.has_value()) << started.error().description();
  }

  // Both accessors dereference without a check. The server's is valid once its engine exists, so a
  // test that has not connected must look at network.server() first.
  QuicConnectionEngine& client() { return *network.client(); }
  QuicConnectionEngine& server() { return *network.server(); }

  // Waits for both sides, since one of them can finish its handshake before the other.
  bool connect(Duration limit = 30s) {
    return network.runUntil([&] { return isConnected(network.client()) && isConnected(network.server()); }, limit);
  }

  // An engine that does not exist yet counts as not failed, so a wait for failure carries on.
  bool failed(QuicConnectionEngine* engine) { return engine != nullptr && engine->error().has_value(); }

  // Reads everything the stream will ever carry, `chunk` bytes at a time.
  std::vector<std::uint8_t> readAll(QuicConnectionEngine& engine, std::int64_t stream, std::size_t chunk = 65536,
                                    Duration limit = 120s) {
    // Collects bytes across all the polls of runUntil(). On an error or a timeout it returns what
    // has arrived so far, so callers notice a short read by comparing with the full data.
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buffer(chunk);
    network.runUntil(
        [&] {
          while (std::size_t n = engine.read(stream, buffer))
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
          // Reading frees flow control credit, but the peer learns of it through a packet. Without
          // this flush a transfer larger than the window would stall.
          network.flush(engine);  // the returned credit goes out
          return engine.finished(stream) || engine.error().has_value();
        },
        limit);
    return received;
  }

  // The first stream the peer opened, once it arrived.
  static std::optional<std::int64_t> acceptStream(const std::vector<QuicEngineEvent>& events) {
    // Looks at the streamOpened events alone and returns the first, so later ones in the same
    // batch are not seen.
    for (const QuicEngineEvent& event : events) {
      if (event.kind == QuicEngineEventKind::streamOpened) return event.streamId;
    }
    return std::nullopt;
  }

  // Waits up to 30 s of virtual time for a stream opened by the peer. It takes the engine's events
  // and drops the others, so a test that needs those, or expects two streams at once, must read
  // the events itself.
  std::int64_t waitForPeerStream(QuicConnectionEngine& engine) {
    std::optional<std::int64_t> stream;
    network.runUntil(
        [&] {
          auto events = engine.takeEvents();
          if (!stream) stream = acceptStream(events);
          return stream.has_value();
        },
        30s);
    EXPECT_TRUE(stream.has_value());
    // The -1 lets the caller go on after the failed expectation without dereferencing an empty
    // optional.
    return stream.value_or(-1);
  }
};

// --- handshake and trust ------------------------------------------------

TEST(QuicConnectionEngineTest, HandshakeWithTheTestTrustAnchorAgreesOnAlpnAndMeasuresRtt) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  EXPECT_EQ(sim.client().negotiatedAlpn(), "qel-test");
  EXPECT_EQ(sim.server().negotiatedAlpn(), "qel-test");
  EXPECT_FALSE(sim.client().isServer());
  EXPECT_TRUE(sim.server().isServer());
  const auto events = sim.client().takeEvents();
  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, QuicEngineEventKind::connected);
  // 10 ms each way.
  const QuicConnectionStats stats = sim.client().stats();
  // Two trips of 10 ms make a round trip of 20 ms. The bounds leave a little room below for
  // rounding and more above for delayed acknowledgements.
  EXPECT_GE(stats.smoothedRtt, 19ms);
  EXPECT_LE(stats.smoothedRtt, 40ms);
  EXPECT_GT(stats.bytesSent, 1200u);  // the Initial is padded to 1200
  EXPECT_GT(stats.bytesReceived, 0u);
}

TEST(QuicConnectionEngineTest, HandshakeCompletesAcrossAMinuteOfOneWayDelay) {
  auto client = clientConfig();
  auto server = serverConfig();
  // One round trip takes 120 s here, so the handshake and idle timeouts on both sides are raised
  // far beyond it.
  client.transport.handshakeTimeout = server.transport.handshakeTimeout = 3600s;
  client.transport.idleTimeout = server.transport.idleTimeout = 3600s;
  Simulation sim(client, server, link(60s), link(60s, 0.0, 2));
  ASSERT_TRUE(sim.connect(3600s));
  // The virtual clock starts at 1000 s. Subtracting that gives the elapsed time, which cannot be
  // less than one round trip of 2 * 60 s.
  EXPECT_GE(sim.network.now() - QuicTime(1000s), 120s);
}

TEST(QuicConnectionEngineTest, HandshakeToASilentServerTimesOutWithEtimedout) {
  auto client = clientConfig();
  client.transport.handshakeTimeout = 7s;
  Simulation sim(client, serverConfig(), link(10ms, 1.0));  // every packet to the server is lost
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 60s));
  EXPECT_EQ(sim.client().error()->kind, QuicErrorKind::timedOut);
  EXPECT_EQ(sim.client().error()->posixErrno, ETIMEDOUT);
  // Allows one second over the 7 s timeout, so the failure must come from the handshake timer and
  // not from a longer limit.
  EXPECT_LE(sim.network.now() - QuicTime(1000s), 8s);
}

TEST(QuicConnectionEngineTest, AlpnMismatchFailsBothSidesWithADistinctError) {
  // The client's name is a prefix of the server's, so a match on the beginning alone would wrongly
  // let them connect.
  Simulation sim(clientConfig("qel-relay"), serverConfig("qel-relay-sub"));
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 30s));
  const QuicError& error = *sim.client().error();
  EXPECT_EQ(error.kind, QuicErrorKind::alpnMismatch) << error.description();
  ASSERT_TRUE(error.closeCode.has_value());
  // TLS alert 120 is no_application_protocol.
  EXPECT_EQ(error.closeCode->tlsAlert(), 120);
  // Checked as a pointer first, because sim.server() would dereference null.
  ASSERT_NE(sim.network.server(), nullptr);
  ASSERT_TRUE(sim.server().error().has_value());
  EXPECT_EQ(sim.server().error()->kind, QuicErrorKind::alpnMismatch) << sim.server().error()->description();
}

// One way for a client to distrust the server: the trust and name it uses, and the error it must
// report.
struct TrustCase {
  const char* name;
  QuicTrust trust;
  std::string serverName;
  QuicErrorKind expected;
  unsigned statusBit;  // a GnuTLS status bit that must be set, or 0
};

class QuicTrustTest : public ::testing::TestWithParam<TrustCase> {};

// The client is the side that judges the certificate, so it fails first. The server is then given
// time to receive the close that tells it why.
TEST_P(QuicTrustTest, ClientRefusesTheServerAndTheServerHearsWhy) {
  const TrustCase& param = GetParam();
  auto client = clientConfig();
  client.trust = param.trust;
  client.serverName = param.serverName;
  Simulation sim(client, serverConfig());
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 30s));
  const QuicError& error = *sim.client().error();
  EXPECT_EQ(error.kind, param.expected) << error.description();
  EXPECT_TRUE(error.gnutlsError.has_value());
  // A pin mismatch sets no status bit in its case, so the certificate status is checked for the
  // other two alone.
  if (param.statusBit != 0) {
    ASSERT_TRUE(error.certificateStatus.has_value());
    EXPECT_NE(*error.certificateStatus & param.statusBit, 0u) << error.description();
  }
  // The refusal must travel as a TLS alert inside the close code, not as an application code.
  ASSERT_TRUE(error.closeCode.has_value());
  EXPECT_TRUE(error.closeCode->tlsAlert().has_value());
  // The server learns of it through the client's CONNECTION_CLOSE.
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.server()); }, 30s));
  EXPECT_FALSE(isConnected(sim.network.server()));
}

// Each case breaks one thing. The first trusts the certificate of another identity, the second
// trusts the right certificate but asks for another host, and the third pins the fingerprint of
// another identity.
INSTANTIATE_TEST_SUITE_P(
    Refusals, QuicTrustTest,
    ::testing::Values(TrustCase{"untrustedCertificate", QuicTrust::anchors(testing::makeIdentity().certificatePem),
                                "localhost", QuicErrorKind::certificateRejected, GNUTLS_CERT_INVALID},
                      TrustCase{"wrongHostName", QuicTrust::anchors(testing::serverIdentity().certificatePem),
                                "other.example", QuicErrorKind::certificateRejected, GNUTLS_CERT_UNEXPECTED_OWNER},
                      TrustCase{"pinMismatch", QuicTrust::pinnedLeaf(testing::makeIdentity().fingerprint()),
                                "localhost", QuicErrorKind::pinMismatch, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicConnectionEngineTest, ExpiredCertificateIsReportedAsExpired) {
  auto server = serverConfig();
  QuicSelfSignedOptions expired;
  // Valid from 48 hours ago for 24 hours, so it ran out a day ago. Certificate dates use the wall
  // clock, while the connection itself runs on virtual time.
  expired.notBefore = WallClock::now() - std::chrono::hours(48);
  expired.validity = std::chrono::hours(24);
  server.identity = testing::makeIdentity(expired);
  auto client = clientConfig();
  // The server's own certificate is the anchor, which leaves its dates as the reason for the
  // refusal.
  client.trust = QuicTrust::anchors(server.identity.certificatePem);
  Simulation sim(client, server);
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 30s));
  const QuicError& error = *sim.client().error();
  EXPECT_EQ(error.kind, QuicErrorKind::certificateRejected);
  ASSERT_TRUE(error.certificateStatus.has_value());
  EXPECT_NE(*error.certificateStatus & GNUTLS_CERT_EXPIRED, 0u) << error.description();
}

TEST(QuicConnectionEngineTest, PinnedLeafIsAcceptedWithoutCaOrNameCheck) {
  auto client = clientConfig();
  // The pin names the server's exact certificate, which is enough to accept it although no anchor
  // is given.
  client.trust = QuicTrust::pinnedLeaf(testing::serverIdentity().fingerprint());
  client.serverName = "192.0.2.1";  // neither a name nor an address the certificate carries
  Simulation sim(client, serverConfig());
  EXPECT_TRUE(sim.connect());
}

TEST(QuicConnectionEngineTest, SystemTrustStoreRefusesASelfSignedServer) {
  auto client = clientConfig();
  client.trust = QuicTrust::systemStore();
  Simulation sim(client, serverConfig());
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 30s));
  EXPECT_EQ(sim.client().error()->kind, QuicErrorKind::certificateRejected);
}

// --- streams ----------------------------------------------------------------

TEST(QuicConnectionEngineTest, BidirectionalStreamEchoesWithFin) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  const std::int64_t stream = *sim.client().openStream(true);
  ASSERT_TRUE(sim.client().send(stream, bytesOf("hello"), true));
  sim.network.flush(sim.client());

  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  // Both ends know a stream by the same id.
  EXPECT_EQ(serverStream, stream);
  EXPECT_EQ(sim.readAll(sim.server(), serverStream), bytesOf("hello"));
  ASSERT_TRUE(sim.server().send(serverStream, bytesOf("hello back"), true));
  sim.network.flush(sim.server());
  EXPECT_EQ(sim.readAll(sim.client(), stream), bytesOf("hello back"));
  // Finished means that the peer's FIN has arrived and the data before it has been read.
  EXPECT_TRUE(sim.client().finished(stream));
  // FIN sent: nothing more may follow.
  EXPECT_FALSE(sim.client().send(stream, bytesOf("late"), false));
}

TEST(QuicConnectionEngineTest, UnidirectionalStreamsCarryDataBothWays) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  const std::int64_t up = *sim.client().openStream(false);
  const std::int64_t down = *sim.server().openStream(false);
  EXPECT_EQ(up, 2);    // client-initiated unidirectional
  EXPECT_EQ(down, 3);  // server-initiated unidirectional
  ASSERT_TRUE(sim.client().send(up, bytesOf("up"), true));
  ASSERT_TRUE(sim.server().send(down, bytesOf("down"), true));
  sim.network.flush(sim.client());
  sim.network.flush(sim.server());
  EXPECT_EQ(sim.readAll(sim.server(), up), bytesOf("up"));
  EXPECT_EQ(sim.readAll(sim.client(), down), bytesOf("down"));
  // Nothing goes back on the peer's unidirectional stream, and trying
  // leaves the connection intact.
  auto back = sim.client().send(down, bytesOf("back"), false);
  // An ASSERT, since error() must not be read from a successful result.
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, QuicErrorKind::invalidArgument);
  EXPECT_EQ(sim.client().state(), QuicEngineState::connected);
}

TEST(QuicConnectionEngineTest, ExactReadsOfAnySizeReassembleAcrossPacketBoundaries) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  const auto data = pattern(200'000);
  const std::int64_t stream = *sim.client().openStream(true);
  // Two sends make one continuous stream; the FIN goes with the second. The split at 70,001 is not
  // meant to line up with any packet.
  ASSERT_TRUE(sim.client().send(stream, std::span(data).first(70'001), false));
  ASSERT_TRUE(sim.client().send(stream, std::span(data).subspan(70'001), true));
  sim.network.flush(sim.client());
  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  // More than 3000 bytes span several packets, so the reads that follow have to cross from one to
  // the next.
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.server().readableBytes(serverStream) > 3000; }, 10s));

  // Single bytes first, then odd sizes that straddle packets.
  std::vector<std::uint8_t> received;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t byte = 0;
    ASSERT_EQ(sim.server().read(serverStream, {&byte, 1}), 1u);
    received.push_back(byte);
  }
  const auto rest = sim.readAll(sim.server(), serverStream, 1337);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, data);
}

TEST(QuicConnectionEngineTest, SlowReaderPushesBackOnTheSender) {
  auto server = serverConfig();
  // The stream window of 64 KiB is the tighter limit. The connection window of 1 MiB leaves room,
  // so the bound checked below comes from the stream.
  server.transport.initialMaxStreamData = 64 * 1024;
  server.transport.initialMaxData = 1 << 20;
  Simulation sim(clientConfig(), server);
  ASSERT_TRUE(sim.connect());
  const auto data = pattern(4 << 20);
  const std::int64_t stream = *sim.client().openStream(true);
  // The engine accepts all 4 MiB at once and holds what the window does not yet allow out, so a
  // successful send() does not mean that the data has left.
  ASSERT_TRUE(sim.client().send(stream, data, true));
  sim.network.flush(sim.client());
  sim.network.runFor(5s);
  // Nobody reads: no more than the stream window may leave.
  EXPECT_LE(sim.client().writtenBytes(stream), 64u * 1024);
  EXPECT_GT(sim.client().writtenBytes(stream), 0u);
  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  // Each round of reading returns credit, so the rest of the data follows window by window.
  EXPECT_EQ(sim.readAll(sim.server(), serverStream), data);
}

TEST(QuicConnectionEngineTest, ThousandSequentialStreamsReuseRaisedStreamCredit) {
  auto server = serverConfig();
  // With eight streams allowed at a time, the loop can reach 1000 just if the credit of finished
  // streams is given back.
  server.transport.maxStreamsBidi = 8;
  Simulation sim(clientConfig(), server);
  ASSERT_TRUE(sim.connect());
  for (int i = 0; i < 1000; ++i) {
    std::expected<std::int64_t, QuicError> stream;
    // Opening can fail for a moment while new stream credit is on its way, so it is retried as
    // virtual time passes. If it never succeeds, the result holds the last error, which the
    // message prints.
    ASSERT_TRUE(sim.network.runUntil(
        [&] {
          stream = sim.client().openStream(true);
          return stream.has_value();
        },
        10s))
        << "stream " << i << ": " << stream.error().description();
    const std::string text = "request " + std::to_string(i);
    ASSERT_TRUE(sim.client().send(*stream, bytesOf(text), true));
    sim.network.flush(sim.client());
    const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
    ASSERT_EQ(sim.readAll(sim.server(), serverStream), bytesOf(text));
    ASSERT_TRUE(sim.server().send(serverStream, bytesOf("ok"), true));
    sim.network.flush(sim.server());
    ASSERT_EQ(sim.readAll(sim.client(), *stream), bytesOf("ok"));
    // Releasing tells the engine that the application is done with the stream. The server's
    // release is what lets the client open another one.
    sim.client().release(*stream);
    sim.server().release(serverStream);
  }
}

TEST(QuicConnectionEngineTest, ResetAndStopSendingReachThePeerWithTheirCodes) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  const std::int64_t resetStream = *sim.client().openStream(true);
  const std::int64_t stoppedStream = *sim.client().openStream(true);
  // Both streams carry data first, so that the server knows them before it is asked about a reset
  // or told to stop one.
  ASSERT_TRUE(sim.client().send(resetStream, bytesOf("partial"), false));
  ASSERT_TRUE(sim.client().send(stoppedStream, bytesOf("more"), false));
  sim.network.flush(sim.client());
  ASSERT_TRUE(sim.network.runUntil(
      [&] { return sim.server().readableBytes(resetStream) > 0 && sim.server().readableBytes(stoppedStream) > 0; },
      10s));

  sim.client().resetStream(resetStream, 7);
  sim.server().stopSending(stoppedStream, 9);
  sim.network.flush(sim.client());
  sim.network.flush(sim.server());
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.server().resetCode(resetStream).has_value(); }, 10s));
  EXPECT_EQ(sim.server().resetCode(resetStream), 7u);
  // A reset discards what was received but not yet read, so the "partial" bytes are gone.
  EXPECT_EQ(sim.server().readableBytes(resetStream), 0u);

  // The sender notices the stop as it next writes.
  ASSERT_TRUE(sim.client().send(stoppedStream, bytesOf("ignored"), false));
  sim.network.flush(sim.client());
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.client().sendingStopped(stoppedStream); }, 10s));
  // Once the stop is known, a further write is refused with its own error kind, and the connection
  // goes on.
  auto refused = sim.client().send(stoppedStream, bytesOf("x"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, QuicErrorKind::stopSending);
}

// --- datagrams -----------------------------------------------------------------

TEST(QuicConnectionEngineTest, DatagramsTravelBothWaysAndOversizedOnesAreRefused) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  ASSERT_TRUE(sim.client().sendDatagram(bytesOf("ping")));
  ASSERT_TRUE(sim.server().sendDatagram(bytesOf("pong")));
  sim.network.flush(sim.client());
  sim.network.flush(sim.server());
  std::optional<QuicDatagram> atServer;
  std::optional<QuicDatagram> atClient;
  ASSERT_TRUE(sim.network.runUntil(
      [&] {
        // Takes a datagram just while the slot is empty. Without the check, a later poll would
        // overwrite the one received with an empty result.
        if (!atServer) atServer = sim.server().takeDatagram();
        if (!atClient) atClient = sim.client().takeDatagram();
        return atServer && atClient;
      },
      10s));
  EXPECT_EQ(*atServer, bytesOf("ping"));
  EXPECT_EQ(*atClient, bytesOf("pong"));

  // Refused by the sender itself, so the caller gets the error at once and nothing goes out.
  auto tooLarge = sim.client().sendDatagram(pattern(5000));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, QuicErrorKind::datagramTooLarge);
}

TEST(QuicConnectionEngineTest, DatagramsAreRefusedWhenThePeerTakesNone) {
  auto server = serverConfig();
  // A limit of 0 tells the peer that this side takes no datagrams, which the client knows once the
  // handshake is done.
  server.transport.maxDatagramFrameSize = 0;
  Simulation sim(clientConfig(), server);
  ASSERT_TRUE(sim.connect());
  auto sent = sim.client().sendDatagram(bytesOf("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, QuicErrorKind::datagramsUnsupported);
}

// --- close and timers ------------------------------------------------------

TEST(QuicConnectionEngineTest, ApplicationCloseDeliversCodeAndReason) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  // Opened before the close, so the send below fails because the connection has ended and not
  // because the stream is unknown.
  const std::int64_t stream = *sim.server().openStream(true);
  sim.client().close(42, "bye for now");
  sim.network.flush(sim.client());
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.server()); }, 10s));
  const QuicError& error = *sim.server().error();
  EXPECT_EQ(error.kind, QuicErrorKind::closedByPeer);
  // The code space is compared too: an application's 42 must not turn into a transport code with
  // the same number.
  EXPECT_EQ(error.closeCode, (QuicCloseCode{QuicCloseCode::Space::application, 42}));
  EXPECT_EQ(error.reason, "bye for now");
  // Nothing works on a closed connection, on either side.
  EXPECT_FALSE(sim.server().send(stream, bytesOf("x"), false));
  EXPECT_EQ(sim.client().openStream(true).error().kind, QuicErrorKind::closedLocally);
  // The closing period ends and the engines go quiet.
  sim.network.runFor(10s);
  EXPECT_EQ(sim.client().state(), QuicEngineState::closed);
  // No expiry means that no timer is pending, so a driver that sleeps until the next one has
  // nothing left to wake for.
  EXPECT_FALSE(sim.client().expiry().has_value());
  EXPECT_FALSE(sim.server().expiry().has_value());
}

TEST(QuicConnectionEngineTest, IdleTimeoutEndsASilentConnectionWithEtimedout) {
  auto client = clientConfig();
  auto server = serverConfig();
  client.transport.idleTimeout = server.transport.idleTimeout = 3s;
  Simulation sim(client, server);
  ASSERT_TRUE(sim.connect());
  // Idle time is counted from here, since the handshake has used some virtual time already.
  const QuicTime connectedAt = sim.network.now();
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 60s));
  EXPECT_GE(sim.network.now() - connectedAt, 3s);
  EXPECT_LE(sim.network.now() - connectedAt, 4s);
  EXPECT_EQ(sim.client().error()->kind, QuicErrorKind::timedOut);
  EXPECT_EQ(sim.client().error()->posixErrno, ETIMEDOUT);
}

TEST(QuicConnectionEngineTest, KeepAliveHoldsAnIdleConnectionOpen) {
  auto client = clientConfig();
  auto server = serverConfig();
  client.transport.idleTimeout = server.transport.idleTimeout = 3s;
  // Just the client sends keep-alives, every second against an idle limit of 3 s. They keep the
  // server awake, and its acknowledgements keep the client awake. The 120 s below are forty times
  // the idle limit.
  client.transport.keepAliveInterval = 1s;
  Simulation sim(client, server);
  ASSERT_TRUE(sim.connect());
  sim.network.runFor(120s);
  EXPECT_TRUE(isConnected(sim.network.client()));
  EXPECT_TRUE(isConnected(sim.network.server()));
}

TEST(QuicConnectionEngineTest, BlackholedPeerTimesOutDespiteKeepAlive) {
  auto client = clientConfig();
  auto server = serverConfig();
  client.transport.idleTimeout = server.transport.idleTimeout = 3s;
  client.transport.keepAliveInterval = 1s;
  Simulation sim(client, server);
  ASSERT_TRUE(sim.connect());
  // Both directions go dark after the handshake. The client still sends its keep-alives, but
  // sending alone must not hold the connection open when nothing comes back.
  sim.network.toServer().setBlackhole(true);
  sim.network.toClient().setBlackhole(true);
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.client()); }, 60s));
  EXPECT_EQ(sim.client().error()->kind, QuicErrorKind::timedOut);
}

// --- loss and hostile input ---------------------------------------------------

TEST(QuicConnectionEngineTest, TransferUnderFivePercentLossArrivesByteExact) {
  // Each direction loses 5 percent, with its own seed, so lost data and lost acknowledgements both
  // have to be repaired.
  Simulation sim(clientConfig(), serverConfig(), link(5ms, 0.05, 11), link(5ms, 0.05, 12));
  ASSERT_TRUE(sim.connect());
  const auto data = pattern(8 << 20);
  const std::int64_t stream = *sim.client().openStream(true);
  ASSERT_TRUE(sim.client().send(stream, data, true));
  sim.network.flush(sim.client());
  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  // The limit is 600 s of virtual time, longer than the default, because repairing losses slows
  // the transfer.
  EXPECT_EQ(sim.readAll(sim.server(), serverStream, 65536, 600s), data);
  // Makes sure that packets really were lost; without losses the comparison above would prove
  // little.
  EXPECT_GT(sim.network.toServer().droppedCount(), 0u);
}

TEST(QuicConnectionEngineTest, GarbageDatagramsDoNotDisturbTheConnection) {
  Simulation sim(clientConfig(), serverConfig());
  // Before the client's Initial and after the connection exists.
  sim.network.injectToServer(pattern(1200, 1));
  // The first byte has the long header bit set, but the packet ends after two bytes, before a full
  // header.
  sim.network.injectToServer({0xc0, 0x00});
  ASSERT_TRUE(sim.connect());
  // Sizes run from 40 to 1020 bytes, each with other contents. They arrive among the real packets
  // of the stream that follows.
  for (std::uint32_t i = 0; i < 50; ++i) sim.network.injectToServer(pattern(40 + i * 20, i));
  const std::int64_t stream = *sim.client().openStream(true);
  ASSERT_TRUE(sim.client().send(stream, bytesOf("still here"), true));
  sim.network.flush(sim.client());
  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  EXPECT_EQ(sim.readAll(sim.server(), serverStream), bytesOf("still here"));
  EXPECT_FALSE(sim.server().error().has_value());
}

// --- hostile or careless peers and configurations ----------------------------

TEST(QuicConnectionEngineTest, HalfOpenServerConnectionGivesUpAtItsHandshakeTimeout) {
  auto client = clientConfig();
  // The client's own limits are far longer, so it does not end the attempt first.
  client.transport.handshakeTimeout = client.transport.idleTimeout = 3600s;
  auto server = serverConfig();
  server.transport.handshakeTimeout = 5s;
  // The client keeps knocking but never hears the server: a half-open
  // connection, as a spoofed Initial makes.
  Simulation sim(client, server, link(), link(10ms, 1.0, 2));
  ASSERT_TRUE(sim.network.runUntil([&] { return sim.failed(sim.network.server()); }, 60s));
  EXPECT_EQ(sim.server().error()->kind, QuicErrorKind::timedOut);
  // The server's 5 s start when the client's first packet arrives, about 10 ms in; one second of
  // room is left.
  EXPECT_LE(sim.network.now() - QuicTime(1000s), 6s);
}

TEST(QuicConnectionEngineTest, PeerStreamCreditReturnsOnlyAsTheApplicationReleasesStreams) {
  auto server = serverConfig();
  server.transport.maxStreamsUni = 4;
  Simulation sim(clientConfig(), server);
  ASSERT_TRUE(sim.connect());
  // Empty streams with FIN close at once on the server; its application
  // never looks at them. The client must run out of credit, or a peer could
  // pile up closed streams without end.
  std::vector<std::int64_t> opened;
  // Twelve attempts against a limit of four. The pause before each gives the server time to return
  // credit, so it would show if closing a stream were enough.
  for (int i = 0; i < 12; ++i) {
    sim.network.runFor(200ms);
    auto stream = sim.client().openStream(false);
    if (!stream) {
      // The failure must name the stream limit, since another error here would end the loop for
      // the wrong reason.
      EXPECT_EQ(stream.error().kind, QuicErrorKind::streamLimit);
      break;
    }
    opened.push_back(*stream);
    ASSERT_TRUE(sim.client().send(*stream, bytesOf("x"), true));
    sim.network.flush(sim.client());
  }
  EXPECT_EQ(opened.size(), 4u);
  sim.network.runFor(1s);
  // Another second changes nothing: credit does not come back with time.
  ASSERT_FALSE(sim.client().openStream(false).has_value());

  // Releasing the streams frees the credit, and the flush below sends the new limit to the client.
  for (std::int64_t id : opened) sim.server().release(id);
  sim.network.flush(sim.server());
  std::expected<std::int64_t, QuicError> next;
  EXPECT_TRUE(sim.network.runUntil(
      [&] {
        next = sim.client().openStream(false);
        return next.has_value();
      },
      10s));
}

TEST(QuicConnectionEngineTest, DatagramThatCannotFitAPacketIsRefusedAndNeverStallsStreams) {
  Simulation sim(clientConfig(), serverConfig());
  ASSERT_TRUE(sim.connect());
  // Room in the peer's frame limit, but not in one packet on this path.
  auto tooLarge = sim.client().sendDatagram(pattern(1300));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, QuicErrorKind::datagramTooLarge);

  // The largest datagram accepted really goes out, and stream data after it.
  std::size_t size = 1300;
  while (size > 0 && !sim.client().sendDatagram(pattern(size, 9))) --size;
  // The loop counts down from 1300 and stops at the first size accepted, which that call has
  // already queued. The bound makes sure that the limit found is close to a packet's size and not
  // needlessly small.
  ASSERT_GT(size, 1000u);
  const std::int64_t stream = *sim.client().openStream(true);
  // Sent after the datagram on purpose: a datagram that was accepted but fits no packet would hold
  // up the stream data behind it.
  ASSERT_TRUE(sim.client().send(stream, bytesOf("behind the datagram"), true));
  sim.network.flush(sim.client());
  std::optional<QuicDatagram> datagram;
  ASSERT_TRUE(sim.network.runUntil(
      [&] {
        if (!datagram) datagram = sim.server().takeDatagram();
        return datagram.has_value();
      },
      10s));
  // Compares with the accepted size, so one of the refused larger attempts arriving instead would
  // be noticed.
  EXPECT_EQ(*datagram, pattern(size, 9));
  const std::int64_t serverStream = sim.waitForPeerStream(sim.server());
  EXPECT_EQ(sim.readAll(sim.server(), serverStream), bytesOf("behind the datagram"));
}

TEST(QuicConnectionEngineTest, UnreadEmptyDatagramsAreBoundedToo) {
  auto server = serverConfig();
  // The queue is limited to 1024 bytes, a limit that empty datagrams would never reach if just
  // their contents were counted.
  server.transport.datagramReceiveBufferBytes = 1024;
  Simulation sim(clientConfig(), server);
  ASSERT_TRUE(sim.connect());
  // Empty datagrams carry no bytes but still cost a record each.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sim.client().sendDatagram({}));
  sim.network.flush(sim.client());
  sim.network.runFor(1s);
  std::size_t queued = 0;
  while (sim.server().takeDatagram()) ++queued;
  EXPECT_GT(queued, 0u);
  // Allows at most 1024 / 64 = 16 of the 200 sent, so each queued datagram must count for at least
  // 64 bytes even when it is empty.
  EXPECT_LE(queued, 1024u / 64u);
}

TEST(QuicConnectionEngineTest, TrustThatWouldCheckNothingIsRefusedBeforeConnecting) {
  const QuicPath path{*QuicAddress::parse("127.0.0.1", 4000), *QuicAddress::parse("127.0.0.1", 4433)};
  // Starts from a working configuration and takes away what the check relies on. Without a server
  // name, the system store would accept a valid certificate for some other host, and a pin without
  // a fingerprint has nothing to compare.
  auto noName = clientConfig();
  noName.trust = QuicTrust::systemStore();
  noName.serverName.clear();
  auto noPin = clientConfig();
  noPin.trust = QuicTrust::pinnedLeaf({});
  auto noAnchors = clientConfig();
  noAnchors.trust = QuicTrust::anchors("");
  for (const auto& config : {noName, noPin, noAnchors}) {
    // Calls the engine directly, without the simulated network: the refusal has to come from
    // connect() itself, before there are packets to exchange.
    auto engine = QuicConnectionEngine::connect(config, path, QuicTime(1000s));
    ASSERT_FALSE(engine.has_value());
    // Either kind will do, since a refusal may come from checking the arguments or from setting up
    // TLS. What matters is that no engine is returned.
    EXPECT_TRUE(engine.error().kind == QuicErrorKind::invalidArgument ||
                engine.error().kind == QuicErrorKind::tlsSetupFailed)
        << engine.error().description();
  }
}

}  // namespace
}  // namespace qel::platform::quic
