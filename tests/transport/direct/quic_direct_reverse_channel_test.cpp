// The player's reverse channel on virtual time: role limits, the two lanes
// (the reliable lane's cap, the coalescible lane's replacement), the single
// carrier, the 64 finished streams kept open, a teardown that completes
// every message once; and the host reading reverse streams to their end
// within their limits.
#include <gtest/gtest.h>

#include "transport/direct/quic_direct_pair.hpp"

namespace qel::transport {
namespace quic_direct_reverse_channel_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Result = QUICDirectReverseResult;

// For sends made straight on a stream, where the test judges by what the host receives and not by
// the result of the send.
const auto ignoreSent = [](std::expected<void, platform::quic::QuicError>) {};

// Completions in the order they came, by name.
struct Outcomes {
  std::vector<std::pair<std::string, Result>> calls;
  // The completion keeps a pointer to this object, so the object must stay where it is for as long
  // as a message may still complete.
  QUICDirectReverseCompletion named(std::string name) {
    return [this, name = std::move(name)](Result result) { calls.emplace_back(name, std::move(result)); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.first);
    return out;
  }
  // Also true when nothing has completed, so the tests check the names or the number of calls
  // beside it.
  bool allSucceeded() const {
    return std::ranges::all_of(calls, [](const auto& call) { return call.second.has_value(); });
  }
};

Bytes payload(std::size_t size, std::uint8_t fill = 0x33) { return Bytes(size, fill); }

// Builds what the host should deliver: the tag byte first, then the payload. In these tests 5
// marks coalescible input, 6 control and 7 input.
Bytes tagged(std::uint8_t tag, const Bytes& body) {
  Bytes message{tag};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// --- the player's side ------------------------------------------------------------

TEST(QuicDirectReverseChannelTest, PayloadsAtTheRoleLimitsPassAndPastThemAreRefused) {
  test::DirectPair pair;
  pair.connect();
  Outcomes outcomes;
  // The limits here are for the payload, while the log texts below count the tag byte too: 1,200 +
  // 1 = 1,201 and 1,048,576 + 1 = 1,048,577.
  EXPECT_TRUE(pair.client->sendCoalescibleInput(payload(1'200), outcomes.named("coalescible")));
  EXPECT_FALSE(pair.client->sendCoalescibleInput(payload(1'201), outcomes.named("too long")));
  EXPECT_TRUE(pair.client->sendReverseControl(payload(1'048'576, 0x44), outcomes.named("control")));
  EXPECT_FALSE(pair.client->sendReverseControl(payload(1'048'577), outcomes.named("too long")));
  EXPECT_FALSE(pair.client->sendReverseInput(payload(1), 6, outcomes.named("wrong type")));
  EXPECT_TRUE(pair.client->sendReverseInput(payload(2, 0x55), 7, outcomes.named("input")));
  pair.settle(2s);

  EXPECT_TRUE(pair.logged("Coalescible input stream exceeds 1201 byte role limit"));
  EXPECT_TRUE(pair.logged("Control stream exceeds 1048577 byte role limit"));
  EXPECT_FALSE(pair.loggedStarting("Input"));  // a wrong record type is refused silently
  // A refused message is answered by the false return alone. Its completion does not run, so
  // neither "too long" nor "wrong type" appears.
  EXPECT_EQ(outcomes.names(), (std::vector<std::string>{"coalescible", "control", "input"}));
  EXPECT_TRUE(outcomes.allSucceeded());

  ASSERT_EQ(pair.hostFrames.size(), 3u);
  // The test does not rely on the order in which the three arrive. Their sizes of 3, 1,201 and
  // 1,048,577 bytes all differ, so sorting by size gives fixed positions.
  std::ranges::sort(pair.hostFrames, {}, [](const Bytes& frame) { return frame.size(); });
  EXPECT_EQ(pair.hostFrames[0], tagged(7, payload(2, 0x55)));
  EXPECT_EQ(pair.hostFrames[1], tagged(5, payload(1'200)));
  EXPECT_EQ(pair.hostFrames[2], tagged(6, payload(1'048'576, 0x44)));  // 1,048,577 bytes, delivered whole
  // The host keeps an entry for a stream while it buffers it. An entry left behind after delivery
  // would go on using up the budget.
  EXPECT_EQ(pair.host->reverseIncomingBudget().bufferedBytesByStream.size(), 0u);
}

TEST(QuicDirectReverseChannelTest, TheReliableLaneHoldsThirtyTwoMessagesAndSendsThemInOrder) {
  test::DirectPair pair;
  pair.connect();
  Outcomes outcomes;
  // The loop is not run between the sends, so no message can finish and free a place before the
  // 33rd is tried.
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(pair.client->sendReverseControl(Bytes{static_cast<std::uint8_t>(i)}, outcomes.named(std::to_string(i))));
  }
  EXPECT_FALSE(pair.client->sendReverseControl(Bytes{99}, outcomes.named("33rd")));
  EXPECT_TRUE(pair.logged("Control stream rejected at reliable lane cap"));
  pair.settle(2s);

  ASSERT_EQ(outcomes.calls.size(), 32u);
  EXPECT_TRUE(outcomes.allSucceeded());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(outcomes.calls[i].first, std::to_string(i));
  ASSERT_EQ(pair.hostFrames.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(pair.hostFrames[i], (Bytes{6, static_cast<std::uint8_t>(i)}));
}

TEST(QuicDirectReverseChannelTest, ANewerCoalescibleStateReplacesTheOneWaiting) {
  test::DirectPair pair;
  pair.connect();
  Outcomes outcomes;
  // A is taken up at once and B waits behind it. The loop does not run before C is sent, so B is
  // still waiting and can be replaced.
  EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{'A'}, outcomes.named("A")));
  EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{'B'}, outcomes.named("B")));
  EXPECT_TRUE(outcomes.calls.empty());
  EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{'C'}, outcomes.named("C")));
  ASSERT_EQ(outcomes.calls.size(), 1u);  // B's, on the calling thread
  EXPECT_EQ(outcomes.calls[0].first, "B");
  ASSERT_FALSE(outcomes.calls[0].second.has_value());
  const QELTransportFailure& replaced = outcomes.calls[0].second.error();
  EXPECT_EQ(replaced.category, QELTransportFailureCategory::cancelled);
  EXPECT_EQ(replaced.message, "A newer coalescible input state replaced this pending state.");
  EXPECT_FALSE(replaced.technicalDetail);
  EXPECT_TRUE(replaced.retryable);

  pair.settle(1s);
  // B comes first because it was completed inside the call that sent C. A had already been taken
  // up, so it is not replaced, and the host receives A and C but not B.
  EXPECT_EQ(outcomes.names(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(pair.hostFrames, (std::vector<Bytes>{{5, 'A'}, {5, 'C'}}));
}

TEST(QuicDirectReverseChannelTest, WithoutAGroupOnlyTheNegotiatedSingleCarrierTakesMessages) {
  {
    test::DirectPair pair({.clientGroup = false});
    pair.connect();
    Outcomes outcomes;
    EXPECT_TRUE(pair.client->sendReverseControl(Bytes{1, 2, 3}, outcomes.named("control")));
    EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{4}, outcomes.named("coalescible")));
    pair.settle();
    // Both roles share one stream here, so the messages complete and arrive in the order they were
    // sent.
    EXPECT_EQ(outcomes.names(), (std::vector<std::string>{"control", "coalescible"}));
    EXPECT_TRUE(outcomes.allSucceeded());
    // Records on the primary stream: 00 00 00 04, tag, payload.
    EXPECT_EQ(pair.hostFrames, (std::vector<Bytes>{{6, 1, 2, 3}, {5, 4}}));
    // Four header bytes, the tag and the payload: 4 + 1 + 3 = 8 for the control message and 4 + 1
    // + 1 = 6 for the coalescible one.
    EXPECT_EQ(pair.host->bytesReceived(), 8u + 6u);
  }
  {
    // A primary stream without a group and without the host's offer.
    test::ConnectedClient path;
    test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicDirectTransport)};
    auto stream = path.pair->client()->openStream(true).value();
    // The transport takes the stream as its primary one, so the refusal below comes from the
    // missing carrier and not from a missing stream.
    ASSERT_TRUE(path.transport->becomeConnected(nullptr, stream, nullptr, path.transport->lifecycleGeneration()));
    Outcomes outcomes;
    EXPECT_FALSE(path.transport->sendReverseControl(Bytes{1}, outcomes.named("control")));
    EXPECT_TRUE(std::ranges::find(log.messages(), std::string("Control stream rejected while direct transport is not connected")) != log.messages().end());
    EXPECT_TRUE(outcomes.calls.empty());
  }
}

TEST(QuicDirectReverseChannelTest, SixtyFourFinishedStreamsStayOpen) {
  test::DirectPair pair;
  pair.connect();
  Outcomes outcomes;
  for (int i = 0; i < 65; ++i) {
    EXPECT_TRUE(pair.client->sendReverseControl(Bytes{static_cast<std::uint8_t>(i)}, outcomes.named("m")));
    // Settling after every sixteenth message keeps the lane below its cap of 32. The 65th message
    // is sent after the last of these and is settled below.
    if (i % 16 == 15) pair.settle();
  }
  pair.settle(1s);
  EXPECT_EQ(outcomes.calls.size(), 65u);
  EXPECT_TRUE(outcomes.allSucceeded());
  // One stream more than the limit has finished, so one has been let go. Its message still counts
  // as a success and still reached the host.
  EXPECT_EQ(pair.client->completedReverseStreamCount(), 64u);
  EXPECT_EQ(pair.hostFrames.size(), 65u);
}

TEST(QuicDirectReverseChannelTest, StopCompletesEveryMessageOnceInOrder) {
  test::DirectPair pair;
  pair.connect();
  Outcomes outcomes;
  // One in flight (too large to be handed over at once), two queued, one
  // coalescible waiting behind one starting.
  EXPECT_TRUE(pair.client->sendReverseControl(payload(1'000'000), outcomes.named("active")));
  // Lets the large message start before the others are queued. The loop is not run again before
  // the stop, so the later messages are caught in the states their names give.
  pair.loop->runUntilIdle();
  EXPECT_TRUE(pair.client->sendReverseControl(Bytes{1}, outcomes.named("first queued")));
  EXPECT_TRUE(pair.client->sendReverseControl(Bytes{2}, outcomes.named("second queued")));
  EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{3}, outcomes.named("starting")));
  EXPECT_TRUE(pair.client->sendCoalescibleInput(Bytes{4}, outcomes.named("pending")));

  pair.client->stop();
  pair.settle(5s);
  // The messages still waiting complete first, the reliable ones before the coalescible one. The
  // two already taken up follow, so this is not the order of sending.
  EXPECT_EQ(outcomes.names(), (std::vector<std::string>{"first queued", "second queued", "pending", "active", "starting"}));
  for (const auto& [name, result] : outcomes.calls) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().path, QELTransportPath::direct);
    EXPECT_TRUE(result.error().retryable);
  }
  EXPECT_EQ(outcomes.calls[0].second.error().message, "The direct reverse channel was cancelled.");
  EXPECT_EQ(outcomes.calls[3].second.error().message, "The direct reverse channel was cancelled.");
  // Started after the teardown: it could not start.
  EXPECT_EQ(outcomes.calls[4].second.error().category, QELTransportFailureCategory::unreachable);
  EXPECT_EQ(pair.client->completedReverseStreamCount(), 0u);
}

// --- the host's side --------------------------------------------------------------

TEST(QuicDirectReverseChannelTest, TheHostReadsAReverseStreamToItsEndWithinItsRoleLimit) {
  test::DirectPair pair;
  pair.connect();
  // Streams opened on the connection itself go around the client transport, so the test can choose
  // the chunks and the moment of the end.
  const auto clientSide = pair.clientConnection();

  // Chunks of several sizes, then the end: one record, the concatenation.
  auto chunked = clientSide->openStream(true).value();
  Bytes whole;
  for (const std::size_t size : {1u, 700u, 70'000u, 3u}) {
    // The fill is the low byte of the size, 0xBC for 700 and 0x70 for 70,000, so a lost or swapped
    // chunk changes the record. The first piece is a single byte and becomes the tag, 7.
    Bytes piece(size, static_cast<std::uint8_t>(size));
    if (whole.empty()) piece[0] = 7;
    whole.insert(whole.end(), piece.begin(), piece.end());
    chunked->send(piece, false, ignoreSent);
    // Settling after each piece lets the host read it before the next one is sent, so it has to
    // gather the record over several reads.
    pair.settle(50ms);
  }
  chunked->send({}, true, ignoreSent);
  pair.settle();
  ASSERT_EQ(pair.hostFrames.size(), 1u);
  EXPECT_EQ(pair.hostFrames[0], whole);
  // 1 + 700 + 70,000 + 3 = 70,704 bytes. A reverse stream is one record closed by its end, so no
  // length header is added to the count.
  EXPECT_EQ(pair.host->bytesReceived(), whole.size());

  // The whole role limit without its end: nothing is delivered.
  auto endless = clientSide->openStream(true).value();
  // With the tag this is 1,048,577 bytes, the same size that is delivered when the end comes with
  // it. Without the end the host gives up at the limit instead of waiting for more.
  endless->send(tagged(6, payload(1'048'576)), false, ignoreSent);
  pair.settle(1s);
  EXPECT_TRUE(pair.logged("[QUIC P2P] Reverse stream reached role limit before FIN"));
  // The refusal is seen on the sending side too, where the stream fails. The host drops what it
  // had buffered, and the earlier record remains the only one delivered.
  EXPECT_EQ(endless->state(), platform::quic::QuicStreamState::failed);
  EXPECT_EQ(pair.hostFrames.size(), 1u);
  EXPECT_TRUE(pair.host->reverseIncomingBudget().bufferedBytesByStream.empty());
}

}  // namespace quic_direct_reverse_channel_test
}  // namespace qel::transport
