// The short-lived streams of a connected path on virtual time: the budgets'
// arithmetic; the player's media credit streams against a scripted host
// (records, empty answers, oversized ones, deadlines); and the host's
// admission and classification of every stream the player opens, hostile
// ones included.
#include <gtest/gtest.h>

#include <limits>

#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_pair.hpp"

namespace qel::transport {
namespace quic_direct_connected_streams_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicConnection;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using platform::quic::QuicStreamState;

// Follows the short-lived streams of a connected path from both ends, on virtual time. A budget,
// first tested alone as arithmetic, tracks incoming streams by address and caps their number and
// buffered bytes. For the player's side, ScriptedHost collects credit streams: the player opens
// one, sends the marker 0xFD and gets one record back, whose end brings delivery and a replacement
// credit. For the host's side, DirectPair joins two transports, and the host sorts each stream by
// its first chunk. Both need connect before streams are used. This callback drops send results, as
// the tests judge by effects.
const auto ignoreSent = [](std::expected<void, platform::quic::QuicError>) {};

// --- budgets -------------------------------------------------------------------------

TEST(QuicDirectConnectedStreamsTest, BudgetsCountStreamsAndBytesWithoutEverWrapping) {
  // Only the addresses matter: they are the keys under which the budget tracks streams.
  int a = 0, b = 0, c = 0;
  // Two streams, and 100 bytes counted over all of them together.
  QUICDirectIncomingStreamBudget budget{2, 100, {}};
  EXPECT_FALSE(budget.addBufferedBytes(1, &a));  // untracked
  EXPECT_FALSE(budget.setBufferedBytes(1, &a));
  EXPECT_TRUE(budget.admit(&a));
  EXPECT_FALSE(budget.admit(&a));  // already tracked
  EXPECT_TRUE(budget.admit(&b));
  EXPECT_FALSE(budget.admit(&c));  // full

  EXPECT_TRUE(budget.addBufferedBytes(60, &a));
  EXPECT_TRUE(budget.addBufferedBytes(40, &b));  // exactly the maximum
  EXPECT_FALSE(budget.addBufferedBytes(1, &b));
  // Added without a guard, 100 plus the largest size_t would wrap to 99 and pass as under the
  // limit.
  EXPECT_FALSE(budget.addBufferedBytes(std::numeric_limits<std::size_t>::max(), &a));
  // Setting replaces the stream's own share instead of adding to it: 60 + 40 = 100 fits, 61 + 40
  // does not, and a refused call leaves the 60 in place.
  EXPECT_TRUE(budget.setBufferedBytes(0, &a));
  EXPECT_TRUE(budget.setBufferedBytes(60, &a));
  EXPECT_FALSE(budget.setBufferedBytes(61, &a));
  EXPECT_FALSE(budget.setBufferedBytes(std::numeric_limits<std::size_t>::max(), &b));
  EXPECT_EQ(budget.bufferedBytesByStream.at(&a), 60u);
  EXPECT_EQ(budget.bufferedBytesByStream.at(&b), 40u);
  // Frees both the slot and the 60 bytes of a, so c gets in and 40 bytes remain.
  budget.release(&a);
  EXPECT_TRUE(budget.admit(&c));
  EXPECT_EQ(budget.bufferedBytes(), 40u);

  // A budget without a byte limit: sums saturate instead of wrapping.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  QUICDirectIncomingStreamBudget open{3, max, {}};
  ASSERT_TRUE(open.admit(&a) && open.admit(&b));
  EXPECT_TRUE(open.setBufferedBytes(max - 1, &a));
  EXPECT_TRUE(open.addBufferedBytes(1, &b));
  EXPECT_FALSE(open.addBufferedBytes(1, &b));
  // (max - 1) + 2 would wrap to 0. It is refused although the limit is max itself, and b keeps its
  // 1 byte.
  EXPECT_FALSE(open.setBufferedBytes(2, &b));
  EXPECT_TRUE(open.setBufferedBytes(0, &a));
  EXPECT_EQ(open.bufferedBytes(), 1u);

  // 8 MiB over 32 streams for what the host takes in from the player, 32 MiB over 16 for the media
  // the player takes in.
  EXPECT_EQ(QUICDirectIncomingStreamBudget::reverse().maximumStreams, 32u);
  EXPECT_EQ(QUICDirectIncomingStreamBudget::reverse().maximumBufferedBytes, 8'388'608u);
  EXPECT_EQ(QUICDirectIncomingStreamBudget::media().maximumStreams, 16u);
  EXPECT_EQ(QUICDirectIncomingStreamBudget::media().maximumBufferedBytes, 33'554'432u);
}

// --- the player's credit streams, against a scripted host ----------------------------

// A host played by the test: it acknowledges the player's proof, then keeps
// every credit stream the player opens, after its marker, for the test to
// answer.
struct ScriptedHost {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<test::MemoryDirectNetwork> network = std::make_shared<test::MemoryDirectNetwork>(*loop);
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicDirectTransport)};
  std::shared_ptr<QUICDirectTransport> client;
  QUICDirectClientAuth auth;
  std::vector<std::shared_ptr<QuicStream>> credits;  // in the order their markers came
  std::vector<Bytes> frames;
  // Tells the proof stream from the credits: the first stream is taken as the proof, later ones as
  // possible credits. It is not reset, so one ScriptedHost serves one connection.
  bool authenticated = false;

  explicit ScriptedHost(int clientCredits, bool remoteDesktop = false) {
    ClientAuthSecret secret{};
    secret.fill(0x5A);
    auth = QUICDirectClientAuth{.version = 1,
                                .connectionId = platform::Uuid::generate(),
                                .secret = encodeClientAuthSecret(secret),
                                .expiresAtMs = 4'000'000'000'000};
    auto options = test::manualOptions(loop);
    options.network = network;
    options.dialledConnectionIsGroup = true;
    // The credit target reaches the client as decimal text in the environment of its options.
    options.environment =
        Environment{{std::string(QUICDirectTransport::mediaCreditsVariable), std::to_string(clientCredits)}};
    client = QUICDirectTransport::make(QUICDirectRole::client, remoteDesktop, options);
    client->onFrameReceived = [this](const QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(network->listen(directServerConfiguration(test::directIdentity().identity),
                                [this](std::shared_ptr<QuicConnection> group) {
                                  // The raw pointer avoids a cycle: the connection keeps this
                                  // handler, and a shared pointer inside it would keep the
                                  // connection alive.
                                  group->setNewStreamHandler([this, group = group.get()](std::shared_ptr<QuicStream> stream) {
                                    if (!authenticated) {
                                      authenticated = true;
                                      stream->receive(50, 50, [this, stream, group](auto) {
                                        group->admit();
                                        stream->send(QUICDirectAuthWire::encodeClientAuthAcknowledgement(
                                                         auth.connectionId),
                                                     false, ignoreSent);
                                      });
                                      return;
                                    }
                                    // Takes just the one marker byte. A stream that starts with
                                    // another byte is left out of credits.
                                    stream->receive(1, 1, [this, stream](std::expected<QuicReceived, platform::quic::QuicError> got) {
                                      if (got && got->bytes == Bytes{0xFD}) credits.push_back(stream);
                                    });
                                  });
                                }));
  }
  ~ScriptedHost() {
    // The callback captures this, so it goes before the stop; the loop then finishes what the stop
    // queued while the members still exist.
    client->onFrameReceived = nullptr;
    client->stop();
    loop->runUntilIdle();
  }

  void connect(const std::set<std::string>& capabilities = test::kAllDirectCapabilities) {
    client->connectToServer("127.0.0.1", 47000, test::directIdentity().fingerprint, capabilities, auth, 1.5,
                            [](std::expected<void, QUICDirectError>) {});
    // Long enough for the handshake, the proof and the markers of the first credits, which the
    // player opens by itself.
    loop->advance(300ms);
    // A failed ASSERT leaves only this method, not the calling test.
    ASSERT_EQ(client->state(), QUICDirectState::connected);
  }

  // Replacements are appended to credits, so an index keeps naming the same stream. With fin false
  // the record stays open for more chunks.
  void answer(std::size_t credit, const Bytes& bytes, bool fin = true) {
    credits.at(credit)->send(bytes, fin, ignoreSent);
    loop->advance(300ms);
  }
  // Counts the credits the player still tracks, whereas credits.size() counts those whose marker
  // ever arrived.
  std::size_t openCredits() const { return client->mediaIncomingBudget().bufferedBytesByStream.size(); }
  bool logged(std::string_view line) const { return std::ranges::find(log.messages(), std::string(line)) != log.messages().end(); }
};

TEST(QuicDirectConnectedStreamsTest, ThePlayerOpensCreditsOnlyWithATargetAndTheHostsOffer) {
  struct Case {
    int credits;
    bool offered;
    std::size_t expected;
  };
  // A target without the offer, or the offer without a target, opens nothing. 16 is also the
  // stream limit of the media budget.
  for (const Case c : {Case{0, true, 0}, Case{4, false, 0}, Case{4, true, 4}, Case{16, true, 16}}) {
    ScriptedHost host(c.credits);
    auto capabilities = test::kAllDirectCapabilities;
    if (!c.offered) capabilities.erase("media-credit-stream-v1");
    host.connect(capabilities);
    EXPECT_EQ(host.credits.size(), c.expected) << c.credits << c.offered;
    EXPECT_EQ(host.openCredits(), c.expected);
  }
}

TEST(QuicDirectConnectedStreamsTest, ACreditRecordIsDeliveredOnceAndItsCreditReplaced) {
  ScriptedHost host(2);
  host.connect();
  ASSERT_EQ(host.credits.size(), 2u);

  // In several chunks: delivered once, as their concatenation.
  const Bytes first(70'000, 0x21);
  const Bytes second(10, 0x22);
  host.answer(0, first, false);
  host.answer(0, second, false);
  // Nothing is delivered before the end flag, even with 70,010 bytes sent.
  EXPECT_TRUE(host.frames.empty());
  host.answer(0, {}, true);
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0], whole);
  EXPECT_EQ(host.client->bytesReceived(), whole.size());
  EXPECT_EQ(host.credits.size(), 3u);  // replaced
  EXPECT_EQ(host.openCredits(), 2u);

  // Ended without content: nothing delivered, the credit replaced.
  host.answer(1, {}, true);
  EXPECT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.credits.size(), 4u);
  EXPECT_EQ(host.openCredits(), 2u);
  EXPECT_EQ(host.client->mediaCarrierLabel(), "quic_direct_credit_stream");
}

TEST(QuicDirectConnectedStreamsTest, ACreditRecordMayReachTheRecordLimitButNotPassIt) {
  ScriptedHost host(2);
  host.connect();
  ASSERT_EQ(host.credits.size(), 2u);
  // The largest record that passes is 10,000,001 bytes; the one byte pushed on below makes the
  // next record fail.
  Bytes atLimit(10'000'001, 0x31);
  host.answer(0, atLimit);
  host.loop->advance(2s);
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0].size(), 10'000'001u);
  EXPECT_EQ(host.credits.size(), 3u);

  atLimit.push_back(0x31);
  host.answer(1, atLimit);
  host.loop->advance(2s);
  EXPECT_TRUE(host.logged("[QUIC P2P] Media credit stream exceeded receive budget"));
  EXPECT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.credits.size(), 3u);  // not replaced
  // Going over the limit costs the player that one credit, not the connection.
  EXPECT_EQ(host.client->state(), QUICDirectState::connected);
}

TEST(QuicDirectConnectedStreamsTest, ACreditUnansweredForThreeSecondsExpiresAndIsNotReplaced) {
  ScriptedHost host(1);
  host.connect();
  ASSERT_EQ(host.credits.size(), 1u);
  // The credit opened within the 300 milliseconds of connect, so it is now at most 2.8 seconds
  // old; the next 700 milliseconds take it to between 3.2 and 3.5, past the limit of three.
  host.loop->advance(2'500ms);
  EXPECT_FALSE(host.logged("[QUIC P2P] Incoming role stream completion timed out"));
  host.loop->advance(700ms);
  EXPECT_TRUE(host.logged("[QUIC P2P] Incoming role stream completion timed out"));
  EXPECT_EQ(host.openCredits(), 0u);
  host.loop->advance(1s);
  EXPECT_EQ(host.credits.size(), 1u);
  // The expiry shows at the host's end of the stream too.
  EXPECT_EQ(host.credits[0]->state(), QuicStreamState::failed);
}

// --- the host's admission and classification ------------------------------------------

TEST(QuicDirectConnectedStreamsTest, TheHostKeepsCreditsUpToItsTargetAndMarksCreditModeEvenWithNone) {
  {
    test::DirectPair pair({.hostCredits = 4, .clientCredits = 4});
    pair.connect();
    EXPECT_EQ(pair.host->mediaCreditStreamCount(), 4);
    // The first credit and the full set each get one line; the steps between get none.
    EXPECT_EQ(pair.countLogged("[QUIC P2P] Media credit streams ready: 1/4"), 1u);
    EXPECT_EQ(pair.countLogged("[QUIC P2P] Media credit streams ready: 4/4"), 1u);
    EXPECT_FALSE(pair.logged("[QUIC P2P] Media credit streams ready: 2/4"));
    EXPECT_FALSE(pair.logged("[QUIC P2P] Media credit streams ready: 3/4"));
    // A stream recognised as a credit leaves the reverse budget, so credits take no room from the
    // player's other streams.
    EXPECT_TRUE(pair.host->reverseIncomingBudget().bufferedBytesByStream.empty());
  }
  {
    // With a target of 0 the host keeps neither credit, yet being offered them is enough to switch
    // its carrier label.
    test::DirectPair pair({.hostCredits = 0, .clientCredits = 2});
    pair.connect();
    EXPECT_EQ(pair.host->mediaCreditStreamCount(), 0);
    EXPECT_EQ(pair.host->mediaCarrierLabel(), "quic_direct_credit_stream");
  }
}

TEST(QuicDirectConnectedStreamsTest, TheHostClassifiesEachStreamByItsFirstChunk) {
  struct Case {
    const char* name;
    Bytes first;
    bool fin;
    std::string log;  // empty: none of the rejection lines
    bool delivered;
  };
  // 0xFD is 253 and 0x42 is 66, the numbers in the log lines. The marker makes a credit only when
  // it is the whole first chunk; one byte more turns it into an invalid tag.
  const std::vector<Case> cases{
      {"credit marker and one more byte", {0xFD, 0x01}, false,
       "[QUIC P2P] Rejecting server-side stream with invalid role tag 253", false},
      {"late preface", {0xFC, 1, 2}, false, "", false},
      {"unknown", {0x42}, true, "[QUIC P2P] Rejecting server-side stream with invalid role tag 66", false},
      {"empty", {}, true, "", false},
  };
  for (const Case& c : cases) {
    // A fresh pair for each row, so that no log line or tracked stream carries over.
    test::DirectPair pair;
    pair.connect();
    auto stream = pair.clientConnection()->openStream(true).value();
    stream->send(c.first, c.fin, ignoreSent);
    pair.settle();
    if (!c.log.empty()) EXPECT_TRUE(pair.logged(c.log)) << c.name;
    EXPECT_FALSE(pair.loggedStarting("[QUIC P2P] Reverse stream")) << c.name;
    EXPECT_EQ(pair.hostFrames.empty(), !c.delivered) << c.name;
    EXPECT_TRUE(pair.host->reverseIncomingBudget().bufferedBytesByStream.empty()) << c.name;
    EXPECT_EQ(pair.host->mediaCreditStreamCount(), 0) << c.name;
  }

  // Coalescible input: its role limit holds from the first chunk on.
  for (const std::size_t size : {1'201u, 1'202u}) {
    test::DirectPair pair;
    pair.connect();
    Bytes message(size, 0x07);
    message[0] = 5;
    auto stream = pair.clientConnection()->openStream(true).value();
    stream->send(message, true, ignoreSent);
    pair.settle();
    EXPECT_EQ(pair.hostFrames.size(), size == 1'201u ? 1u : 0u) << size;
    EXPECT_EQ(pair.logged("[QUIC P2P] Reverse stream exceeded receive budget"), size == 1'202u) << size;
  }
}

TEST(QuicDirectConnectedStreamsTest, TheHostAdmitsThirtyTwoStreamsAndGivesEachThreeSeconds) {
  test::DirectPair pair;
  pair.connect();
  std::vector<std::shared_ptr<QuicStream>> streams;
  // One stream more than the budget's 32. Each sends three bytes and stays open, so the admitted
  // ones hold 96 bytes.
  for (int i = 0; i < 33; ++i) {
    auto stream = pair.clientConnection()->openStream(true).value();
    stream->send(Bytes{6, 1, 2}, false, ignoreSent);
    streams.push_back(stream);
  }
  pair.settle();
  EXPECT_EQ(pair.countLogged("[QUIC P2P] Rejecting incoming reverse stream at role/budget cap"), 1u);
  EXPECT_EQ(pair.host->reverseIncomingBudget().bufferedBytesByStream.size(), 32u);
  EXPECT_EQ(pair.host->reverseIncomingBudget().bufferedBytes(), 32u * 3);

  // No stream has reached three seconds yet; the next half second takes the 32 admitted ones past
  // it together. The rejected stream adds no timeout, hence 32 and not 33.
  pair.settle(2'500ms);
  EXPECT_FALSE(pair.logged("[QUIC P2P] Incoming role stream completion timed out"));
  pair.settle(500ms);
  EXPECT_EQ(pair.countLogged("[QUIC P2P] Incoming role stream completion timed out"), 32u);
  EXPECT_TRUE(pair.host->reverseIncomingBudget().bufferedBytesByStream.empty());
  EXPECT_TRUE(pair.hostFrames.empty());
  EXPECT_EQ(pair.host->state(), QUICDirectState::connected);
}

TEST(QuicDirectConnectedStreamsTest, AHostileClientCannotPushTheHostPastItsBudgets) {
  test::DirectPair pair({.hostCredits = 2, .clientCredits = 2});
  pair.connect();
  const auto clientSide = pair.clientConnection();
  // A coalescible message far past its limit, then 100 streams of junk
  // and of reverse messages that never end.
  auto flood = clientSide->openStream(true).value();
  // 2 MiB, against the 1,201 bytes such a message may have.
  flood->send(Bytes(2u << 20, 0x05), true, ignoreSent);
  std::vector<std::shared_ptr<QuicStream>> streams;
  for (int i = 0; i < 100; ++i) {
    auto stream = clientSide->openStream(true).value();
    // Sizes stay within 1 to 2,000 bytes: i = 54 gives 1 + 1998 = 1,999 and i = 55 gives 1 + 35 =
    // 36. Every third stream gets the tag 6, 34 in all, so these alone outnumber the 32 slots.
    Bytes junk(1 + i * 37 % 2000, static_cast<std::uint8_t>(0x10 + i % 200));
    if (i % 3 == 0) junk[0] = 6;  // a reverse message that never ends
    stream->send(junk, false, ignoreSent);
    streams.push_back(stream);
  }

  std::size_t received = 0;
  // 40 steps of 100 milliseconds make four seconds, longer than the three a stream may stay open,
  // so the loop also covers the expiries. The bounds are checked after each step, since a check at
  // the end would miss a peak.
  for (int step = 0; step < 40; ++step) {
    pair.host->sendVideoFrame(Bytes(1'000, 0x66), true, step, step);
    pair.settle(100ms);
    const auto budget = pair.host->reverseIncomingBudget();
    ASSERT_LE(budget.bufferedBytesByStream.size(), 32u);
    ASSERT_LE(budget.bufferedBytes(), 8u << 20);
    // Counts the whole list anew each time instead of adding up. A video payload of 1,000 bytes
    // arrives as a frame of 1,025.
    received = std::ranges::count_if(pair.clientFrames, [](const Bytes& frame) { return frame.size() == 1'025; });
  }
  // One frame per step got through, so the junk did not hold up the media.
  EXPECT_EQ(received, 40u);
  EXPECT_TRUE(pair.logged("[QUIC P2P] Reverse stream exceeded receive budget"));
  EXPECT_TRUE(pair.host->reverseIncomingBudget().bufferedBytesByStream.empty());  // every one ended or expired
  EXPECT_TRUE(pair.hostFrames.empty());
  EXPECT_EQ(pair.host->state(), QUICDirectState::connected);
}

}  // namespace quic_direct_connected_streams_test
}  // namespace qel::transport
