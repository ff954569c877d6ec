// The primary stream's read loop over a real QUIC stream on virtual time:
// record limits, every way the stream can end, stale completions, and the
// counters.
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test::ConnectedClient;
using test::joined;
using test::record;

// Expected for a stream that ends without a cut-off body. The tests compare it whole, so the path,
// the category, both texts and the final flag must match what the transport reports.
QELTransportFailure closedFailure() {
  return QELTransportFailure{QELTransportPath::direct, QELTransportFailureCategory::disconnected,
                             "The direct host connection closed.", "The QUIC primary stream ended.", true};
}

TEST(QuicDirectPrimaryStreamTest, RecordsArriveInOrderAndCountTheirHeaders) {
  ConnectedClient client;
  auto stream = client.openHostStream();
  // The three records go out joined in one send, so the read loop has to find the boundaries from
  // the length headers and not from how the bytes were handed over.
  client.send(stream, joined({record(1, 0x05), record(300, 0x01), record(2, 0x07)}));
  ASSERT_EQ(client.frames.size(), 3u);
  EXPECT_EQ(client.frames[0], std::vector<std::uint8_t>{0x05});
  EXPECT_EQ(client.frames[1].size(), 300u);
  EXPECT_EQ(client.frames[1][0], 0x01);
  EXPECT_EQ(client.frames[2].size(), 2u);
  EXPECT_EQ(client.transport->framesReceived(), 3u);
  // A record counts its four header bytes as well as its body: 5 + 304 + 6 = 315.
  EXPECT_EQ(client.transport->bytesReceived(), (1u + 4) + (300u + 4) + (2u + 4));
  EXPECT_EQ(client.transport->state(), QUICDirectState::connected);
  EXPECT_TRUE(client.failures.empty());
}

// The length is the one written in the header, so it covers the body without the four header
// bytes. The accepted flag picks which half of the test runs.
struct LimitCase {
  bool remoteDesktop;
  std::uint32_t length;
  bool accepted;
};

class QuicDirectRecordLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A length past the limit ends the stream at its header: nothing of the
// body is waited for or held.
TEST_P(QuicDirectRecordLimitTest, TheLargestRecordIsAcceptedAndOneMoreByteRefused) {
  const LimitCase c = GetParam();
  ConnectedClient client(c.remoteDesktop);
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicDirectTransport));
  auto stream = client.openHostStream();
  if (c.accepted) {
    client.send(stream, record(c.length));
    // The body can be about ten megabytes, so the loop is driven until the frame has come instead
    // of counting on the send alone to deliver it. The assertion after it catches a frame that
    // never came.
    client.loop->driveUntil([&] { return !client.frames.empty(); });
    ASSERT_EQ(client.frames.size(), 1u);
    EXPECT_EQ(client.frames[0].size(), c.length);
    EXPECT_EQ(client.transport->bytesReceived(), std::uint64_t{c.length} + 4);
    EXPECT_EQ(client.transport->state(), QUICDirectState::connected);
    return;
  }
  const std::vector<std::uint8_t> header = record(0);  // the header alone
  std::vector<std::uint8_t> bytes = header;
  // The length goes out with its highest byte first: 10,000,002 is 0x00989682, sent as 00 98 96
  // 82. No body follows, so the refusal can rest on the header alone.
  bytes[0] = static_cast<std::uint8_t>(c.length >> 24);
  bytes[1] = static_cast<std::uint8_t>(c.length >> 16);
  bytes[2] = static_cast<std::uint8_t>(c.length >> 8);
  bytes[3] = static_cast<std::uint8_t>(c.length);
  client.send(stream, bytes);
  EXPECT_TRUE(client.frames.empty());
  EXPECT_EQ(client.transport->state(), QUICDirectState::disconnected);
  // A bad length disconnects the transport and cancels the stream, but it is not reported as a
  // failure. The owner sees just the state change, and the reason is found in the log line checked
  // below.
  EXPECT_TRUE(client.failures.empty());
  EXPECT_FALSE(client.transport->latestFailure());
  EXPECT_EQ(client.clientStreams[0]->state(), platform::quic::QuicStreamState::cancelled);
  const std::string expected = "Invalid frame length: " + std::to_string(c.length);
  EXPECT_NE(std::find(log.messages().begin(), log.messages().end(), expected), log.messages().end());
}

// Remote desktop raises the limit by 53 bytes, from 10,000,001 to 10,000,054. Each limit is tested
// with the value one above it. A zero length is refused in both modes, and 0xFFFFFFFF must be
// logged as 4294967295, which shows that the length is handled as unsigned.
INSTANTIATE_TEST_SUITE_P(Limits, QuicDirectRecordLimitTest,
                         ::testing::Values(LimitCase{false, 10'000'001, true}, LimitCase{false, 10'000'002, false},
                                           LimitCase{true, 10'000'054, true}, LimitCase{true, 10'000'055, false},
                                           LimitCase{false, 0, false}, LimitCase{true, 0, false},
                                           LimitCase{false, 0xFFFFFFFF, false}));

struct CloseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;  // sent with the FIN
  // Counts only the records completed by these last bytes. The test adds one for the whole record
  // it sends beforehand.
  std::size_t delivered;
  bool failureReported;
  bool streamCancelled;
  const char* logged;  // a warning, or nothing
};

class QuicDirectStreamEndTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(QuicDirectStreamEndTest, TheStreamEndsAsItsLastBytesSay) {
  const CloseCase& c = GetParam();
  ConnectedClient client;
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicDirectTransport));
  auto stream = client.openHostStream();
  client.send(stream, record(3));  // one whole record first
  ASSERT_EQ(client.frames.size(), 1u);
  // The bytes and the end of the stream go out in the same send. With no bytes, the end comes
  // alone, straight after a finished record.
  client.send(stream, c.bytes, true);
  EXPECT_EQ(client.frames.size(), 1 + c.delivered) << c.name;
  EXPECT_EQ(client.transport->framesReceived(), 1 + c.delivered) << c.name;
  EXPECT_EQ(client.transport->state(), QUICDirectState::disconnected) << c.name;
  // Connected and then disconnected, nothing more: an end that was handled twice and announced
  // again would add a third state.
  ASSERT_EQ(client.states.size(), 2u) << c.name;
  EXPECT_EQ(client.states.back(), QUICDirectState::disconnected) << c.name;
  if (c.failureReported) {
    ASSERT_EQ(client.failures.size(), 1u) << c.name;
    EXPECT_EQ(client.failures[0], closedFailure()) << c.name;
    EXPECT_EQ(client.transport->latestFailure(), closedFailure()) << c.name;
  } else {
    EXPECT_TRUE(client.failures.empty()) << c.name;
  }
  // Compared as two booleans, so a case that expects no cancellation also fails if the stream was
  // cancelled.
  EXPECT_EQ(client.clientStreams[0]->state() == platform::quic::QuicStreamState::cancelled, c.streamCancelled)
      << c.name;
  const bool warned = std::find(log.messages().begin(), log.messages().end(),
                                std::string(c.logged)) != log.messages().end();
  EXPECT_EQ(warned, std::string(c.logged).size() > 0) << c.name;
}

// An end with no body byte read, even after a complete header, is reported as a closed connection.
// In the cut body the header declares 0x0A, ten bytes, and only five follow, so the stream is
// cancelled with a warning and no failure. A record that arrives together with the end is still
// delivered, and the end then passes without a failure.
INSTANTIATE_TEST_SUITE_P(
    Ends, QuicDirectStreamEndTest,
    ::testing::Values(CloseCase{"at a record boundary", {}, 0, true, false, ""},
                      CloseCase{"after two header bytes", {0x00, 0x00}, 0, true, false, ""},
                      CloseCase{"with a whole header", {0x00, 0x00, 0x00, 0x08}, 0, true, false, ""},
                      CloseCase{"in the middle of a body",
                                {0x00, 0x00, 0x00, 0x0A, 1, 2, 3, 4, 5},
                                0,
                                false,
                                true,
                                "QUIC P2P primary stream ended with an incomplete frame"},
                      CloseCase{"with the last record", record(5), 1, false, false, ""}),
    [](const auto& info) {
      // Test names may not hold spaces, so they are taken out: "at a record boundary" becomes
      // "atarecordboundary". Names that differ only in their spaces would collide.
      std::string name = info.param.name;
      std::erase(name, ' ');
      return name;
    });

TEST(QuicDirectPrimaryStreamTest, AResetStreamReportsTheClassifiedReceiveError) {
  ConnectedClient client;
  // The capture starts before the host stream is opened, so the change to connected is the first
  // line it holds.
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicDirectTransport));
  auto stream = client.openHostStream();
  client.send(stream, record(2));
  stream->reset(7);
  // Virtual time has to move on before the reset can reach the client's pending read.
  client.loop->advance(200ms);
  EXPECT_EQ(client.transport->state(), QUICDirectState::disconnected);
  ASSERT_EQ(client.failures.size(), 1u);
  EXPECT_EQ(client.failures[0].path, QELTransportPath::direct);
  const auto& lines = log.messages();
  // The count and the order are both fixed: the receive error, then the failure made from it, and
  // the state change last. An extra log line anywhere on this path breaks the test.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "QUIC P2P state: disconnected -> connected");
  EXPECT_TRUE(lines[1].starts_with("QUIC P2P receive error: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("QUIC P2P failure [")) << lines[2];
  EXPECT_EQ(lines[3], "QUIC P2P state: connected -> disconnected");
}

TEST(QuicDirectPrimaryStreamTest, LateCompletionsOfAStoppedPathChangeNothing) {
  ConnectedClient client;
  auto stream = client.openHostStream();
  client.send(stream, record(4));
  ASSERT_EQ(client.frames.size(), 1u);
  client.transport->stop();
  // This send carries a whole record and the end of the stream, so both data and an end come after
  // the stop. The counters must stay at the one earlier record, and the stop itself must not be
  // reported as a failure.
  client.send(stream, record(4), true);
  EXPECT_EQ(client.frames.size(), 1u);
  EXPECT_EQ(client.transport->framesReceived(), 1u);
  EXPECT_TRUE(client.failures.empty());
  EXPECT_EQ(client.states, (std::vector<QUICDirectState>{QUICDirectState::connected, QUICDirectState::disconnected}));
}

TEST(QuicDirectPrimaryStreamTest, TheOwnerMayStopThePathFromTheFrameCallback) {
  ConnectedClient client;
  // This takes the place of the fixture's own handler, so the frame has to be recorded here. The
  // packet is stored before the stop tears the path down.
  client.transport->onFrameReceived = [&](const QUICReceivedFrame& frame) {
    client.frames.push_back(frame.packet);
    client.transport->stop();
  };
  auto stream = client.openHostStream();
  // Both records are sent together, so the second may already be waiting when the callback stops
  // the path. The read loop has to notice the stop after the callback returns and not deliver it.
  client.send(stream, joined({record(2, 0x01), record(2, 0x02)}));
  EXPECT_EQ(client.frames.size(), 1u);
  EXPECT_EQ(client.transport->state(), QUICDirectState::disconnected);
  EXPECT_TRUE(client.failures.empty());
  EXPECT_EQ(client.pair->client()->state(), platform::quic::QuicConnectionState::cancelled);
}

TEST(QuicDirectPrimaryStreamTest, TheOldStreamsCompletionsChangeNothingOnceAnotherIsPrimary) {
  ConnectedClient client;
  auto first = client.openHostStream();
  client.send(first, record(4, 0x01));
  auto second = client.openHostStream();
  client.send(second, {0x00});  // the stream reaches the client
  ASSERT_EQ(client.clientStreams.size(), 2u);
  // The second stream is made primary while the first one still has a read pending. The generation
  // is read at the moment of the call, so it is the current one.
  ASSERT_TRUE(client.transport->becomeConnected(client.pair->client(), client.clientStreams[1], nullptr,
                                                client.transport->lifecycleGeneration()));
  // The old stream's pending header read completes with more data, and
  // then with its end: neither counts.
  client.send(first, record(4, 0x02), true);
  EXPECT_EQ(client.frames.size(), 1u);
  EXPECT_TRUE(client.failures.empty());
  EXPECT_EQ(client.transport->state(), QUICDirectState::connected);
  // The new one reads on (its first byte already came: three more finish
  // the header).
  client.send(second, {0x00, 0x00, 0x02, 0x03, 0x09});
  // With the byte sent earlier the header reads 00 00 00 02, which leaves 03 09 as the two-byte
  // body. A header read that lost its first byte at the switch would go wrong here.
  ASSERT_EQ(client.frames.size(), 2u);
  EXPECT_EQ(client.frames[1], (std::vector<std::uint8_t>{0x03, 0x09}));
}

TEST(QuicDirectPrimaryStreamTest, AnEmptyRecordIsNeitherCountedNorDelivered) {
  ConnectedClient client;
  // Called directly because the read loop refuses a zero length at the header and would not get
  // this far. The four bytes passed as the record's size must not be counted either.
  client.transport->deliverReceivedFrame(std::vector<std::uint8_t>{}, 4);
  EXPECT_TRUE(client.frames.empty());
  EXPECT_EQ(client.transport->framesReceived(), 0u);
  EXPECT_EQ(client.transport->bytesReceived(), 0u);
  // A record that was a stream's whole content counts its own length.
  const std::vector<std::uint8_t> whole{0x05, 1, 2};
  // The second argument is what the byte counter grows by. Here it is the three bytes of the
  // record, with no four-byte header added.
  client.transport->deliverReceivedFrame(std::span<const std::uint8_t>(whole), whole.size());
  EXPECT_EQ(client.transport->bytesReceived(), 3u);
  EXPECT_EQ(client.frames.size(), 1u);
}

}  // namespace
}  // namespace qel::transport
