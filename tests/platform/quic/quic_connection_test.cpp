// QuicConnection on virtual time: two connections joined in memory
// (QuicMemoryPair) on a ManualExecutor, so the connection's own timer,
// keep-alive and idle timeout run without real waiting.
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/runtime/manual_executor.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;

struct VirtualPair {
  ManualExecutor loop;
  std::unique_ptr<QuicMemoryPair> pair;
  std::vector<std::pair<QuicConnectionState, std::optional<QuicError>>> clientStates;
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> server;
  std::function<void(std::shared_ptr<QuicConnection>)> onAccept;

  VirtualPair(QuicClientConfiguration clientConfig, QuicServerConfiguration serverConfig) {
    QuicLinkParameters link;
    link.delay = 5ms;
    pair = QuicMemoryPair::create(
               loop, clientConfig, std::move(serverConfig),
               [this](std::shared_ptr<QuicConnection> accepted) {
                 server = accepted;
                 if (onAccept) onAccept(accepted);
               },
               link, link)
               .value();
    client = pair->client();
    client->setStateHandler([this](QuicConnectionState state, const std::optional<QuicError>& error) {
      EXPECT_TRUE(loop.isCurrent());
      clientStates.emplace_back(state, error);
    });
  }

  bool connected() {
    loop.driveUntil([&] {
      return client->state() != QuicConnectionState::preparing && server &&
             server->state() != QuicConnectionState::preparing;
    });
    return client->state() == QuicConnectionState::ready && server->state() == QuicConnectionState::ready;
  }
};

QuicClientConfiguration shortIdleClient(std::optional<Duration> keepAlive) {
  auto config = testing::clientConfig();
  config.transport.idleTimeout = 5s;
  config.transport.keepAliveInterval = keepAlive;
  return config;
}

QuicServerConfiguration shortIdleServer() {
  auto config = testing::serverConfig();
  config.transport.idleTimeout = 5s;
  return config;
}

TEST(QuicConnectionTest, IdleTimeoutFailsTheConnectionAndItsOutstandingReceive) {
  VirtualPair pair(shortIdleClient(std::nullopt), shortIdleServer());
  ASSERT_TRUE(pair.connected());
  std::optional<std::expected<QuicReceived, QuicError>> received;
  auto stream = pair.client->openStream(true).value();
  stream->receive(1, 10, [&](std::expected<QuicReceived, QuicError> got) { received = std::move(got); });
  pair.loop.advance(4s);
  EXPECT_FALSE(received.has_value());
  EXPECT_EQ(pair.client->state(), QuicConnectionState::ready);
  pair.loop.advance(2s);
  ASSERT_TRUE(received.has_value());
  ASSERT_FALSE(received->has_value());
  EXPECT_EQ(received->error().kind, QuicErrorKind::timedOut);
  EXPECT_EQ(received->error().posixErrno, ETIMEDOUT);
  ASSERT_EQ(pair.clientStates.size(), 2u);
  EXPECT_EQ(pair.clientStates[0].first, QuicConnectionState::ready);
  EXPECT_EQ(pair.clientStates[1].first, QuicConnectionState::failed);
  EXPECT_EQ(pair.clientStates[1].second->kind, QuicErrorKind::timedOut);
  // Nothing afterwards.
  stream->receive(1, 10, [&](std::expected<QuicReceived, QuicError> got) { EXPECT_FALSE(got.has_value()); });
  pair.loop.advance(60s);
  EXPECT_EQ(pair.clientStates.size(), 2u);
}

TEST(QuicConnectionTest, KeepAliveHoldsAnIdleConnectionForAnHour) {
  VirtualPair pair(shortIdleClient(1s), shortIdleServer());
  ASSERT_TRUE(pair.connected());
  pair.loop.advance(3600s);
  EXPECT_EQ(pair.client->state(), QuicConnectionState::ready);
  EXPECT_EQ(pair.server->state(), QuicConnectionState::ready);
  // The link goes dead: keep-alive cannot help, the idle timeout ends it.
  pair.pair->toServer().setBlackhole(true);
  pair.pair->toClient().setBlackhole(true);
  pair.loop.advance(30s);
  EXPECT_EQ(pair.client->state(), QuicConnectionState::failed);
}

TEST(QuicConnectionTest, CancelCompletesEverythingOutstandingWithCancelled) {
  VirtualPair pair(testing::clientConfig(), testing::serverConfig());
  ASSERT_TRUE(pair.connected());
  auto stream = pair.client->openStream(true).value();
  std::vector<QuicErrorKind> errors;
  stream->receive(1, 10, [&](std::expected<QuicReceived, QuicError> got) { errors.push_back(got.error().kind); });
  pair.client->receiveDatagram([&](std::expected<QuicDatagram, QuicError> got) { errors.push_back(got.error().kind); });
  pair.client->cancel();
  EXPECT_EQ(errors, (std::vector<QuicErrorKind>{QuicErrorKind::cancelled, QuicErrorKind::cancelled}));
  EXPECT_EQ(pair.client->state(), QuicConnectionState::cancelled);
  EXPECT_EQ(pair.clientStates.back().first, QuicConnectionState::cancelled);
  // The peer hears the close.
  pair.loop.driveUntil([&] { return pair.server->state() == QuicConnectionState::failed; });
  EXPECT_EQ(pair.server->error()->kind, QuicErrorKind::closedByPeer);
}

TEST(QuicConnectionTest, StreamStatesFollowResetsAndTheConnection) {
  VirtualPair pair(testing::clientConfig(), testing::serverConfig());
  ASSERT_TRUE(pair.connected());
  std::vector<std::shared_ptr<QuicStream>> serverStreams;
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { serverStreams.push_back(stream); });

  auto resetByPeer = pair.client->openStream(true).value();
  auto stillOpen = pair.client->openStream(true).value();
  std::vector<std::pair<QuicStreamState, std::optional<QuicError>>> resetStates;
  std::vector<QuicStreamState> openStates;
  resetByPeer->setStateHandler(
      [&](QuicStreamState state, const std::optional<QuicError>& error) { resetStates.emplace_back(state, error); });
  stillOpen->setStateHandler(
      [&](QuicStreamState state, const std::optional<QuicError>&) { openStates.push_back(state); });
  EXPECT_EQ(resetByPeer->state(), QuicStreamState::ready);
  for (auto& stream : {resetByPeer, stillOpen})
    stream->send(bytesOf("x"), false, [](std::expected<void, QuicError>) {});
  pair.loop.driveUntil([&] { return serverStreams.size() == 2; });

  // The server resets its direction of the first stream.
  std::optional<QuicStreamState> serverSide;
  serverStreams[0]->setStateHandler(
      [&](QuicStreamState state, const std::optional<QuicError>&) { serverSide = state; });
  serverStreams[0]->reset(21);
  EXPECT_EQ(serverSide, QuicStreamState::cancelled);
  pair.loop.driveUntil([&] { return !resetStates.empty(); });
  ASSERT_EQ(resetStates.size(), 1u);
  EXPECT_EQ(resetStates[0].first, QuicStreamState::failed);
  EXPECT_EQ(resetStates[0].second->kind, QuicErrorKind::streamReset);
  EXPECT_EQ(resetStates[0].second->closeCode, (QuicCloseCode{QuicCloseCode::Space::application, 21}));
  EXPECT_TRUE(openStates.empty());

  // Cancelling the connection cancels the streams still open, once.
  pair.client->cancel();
  EXPECT_EQ(openStates, (std::vector<QuicStreamState>{QuicStreamState::cancelled}));
  EXPECT_EQ(resetStates.size(), 1u);
}

TEST(QuicConnectionTest, SendCompletesOnlyAsTheSlowReaderMakesRoom) {
  auto server = testing::serverConfig();
  server.transport.initialMaxStreamData = 32 * 1024;
  server.transport.maxStreamWindow = 32 * 1024;
  VirtualPair pair(testing::clientConfig(), server);
  ASSERT_TRUE(pair.connected());
  std::shared_ptr<QuicStream> serverStream;
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { serverStream = stream; });
  auto stream = pair.client->openStream(true).value();
  const auto data = testing::pattern(256 * 1024);
  bool sent = false;
  stream->send(data, true, [&](std::expected<void, QuicError> result) { sent = result.has_value(); });
  pair.loop.advance(10s);
  EXPECT_FALSE(sent);  // the peer reads nothing, so the window stays shut
  ASSERT_NE(serverStream, nullptr);

  std::vector<std::uint8_t> received;
  bool fin = false;
  std::function<void()> readMore = [&] {
    serverStream->receive(1000, 1000, [&](std::expected<QuicReceived, QuicError> got) {
      ASSERT_TRUE(got.has_value());
      if (!got->fin) {
        EXPECT_EQ(got->bytes.size(), 1000u);
      }
      received.insert(received.end(), got->bytes.begin(), got->bytes.end());
      fin = got->fin;
      if (!fin) readMore();
    });
  };
  readMore();
  pair.loop.driveUntil([&] { return fin; });
  EXPECT_TRUE(sent);
  EXPECT_EQ(received, data);
}

// A sender that closes once its data is acknowledged loses none of it: the
// measure counts the bytes written but not acknowledged, through a path
// that loses everything for a while, until the peer has them.
TEST(QuicConnectionTest, StreamBytesCountAsUnacknowledgedUntilThePeerHasThem) {
  VirtualPair pair(testing::clientConfig(), testing::serverConfig());
  ASSERT_TRUE(pair.connected());
  std::shared_ptr<QuicStream> serverStream;
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { serverStream = stream; });
  auto stream = pair.client->openStream(true).value();
  const auto data = testing::pattern(8 * 1024);  // within the first congestion window
  pair.pair->toServer().setBlackhole(true);
  bool written = false;
  stream->send(data, true, [&](std::expected<void, QuicError> result) { written = result.has_value(); });
  pair.loop.driveUntil([&] { return written; });
  ASSERT_TRUE(written) << "handed to packets, which the path loses";
  pair.loop.advance(200ms);
  EXPECT_EQ(pair.client->stats().unacknowledgedStreamBytes, data.size());

  pair.pair->toServer().setBlackhole(false);
  pair.loop.driveUntil([&] { return pair.client->stats().unacknowledgedStreamBytes == 0; });
  EXPECT_EQ(pair.client->stats().unacknowledgedStreamBytes, 0u);
  ASSERT_NE(serverStream, nullptr);
  std::vector<std::uint8_t> received;
  bool fin = false;
  std::function<void()> readMore = [&] {
    serverStream->receive(1, 64 * 1024, [&](std::expected<QuicReceived, QuicError> got) {
      ASSERT_TRUE(got.has_value());
      received.insert(received.end(), got->bytes.begin(), got->bytes.end());
      fin = got->fin;
      if (!fin) readMore();
    });
  };
  readMore();
  pair.loop.driveUntil([&] { return fin; });
  EXPECT_EQ(received, data);
}

// A peer that writes its last bytes and closes at once: the reader that
// had not asked for them yet when the close came still gets them, then the
// close's error.
TEST(QuicConnectionTest, WhatThePeerSentBeforeItsCloseIsStillRead) {
  VirtualPair pair(testing::clientConfig(), testing::serverConfig());
  ASSERT_TRUE(pair.connected());
  std::shared_ptr<QuicStream> serverStream;
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { serverStream = stream; });
  auto stream = pair.client->openStream(true).value();
  const auto data = testing::pattern(3000);
  stream->send(data, false, [](std::expected<void, QuicError>) {});
  pair.client->close(0, "done");
  pair.loop.driveUntil([&] { return pair.server->state() == QuicConnectionState::failed; });
  ASSERT_EQ(pair.server->state(), QuicConnectionState::failed);
  ASSERT_NE(serverStream, nullptr);

  std::vector<std::uint8_t> received;
  std::optional<QuicError> ended;
  std::function<void()> readMore = [&] {
    serverStream->receive(1, 1000, [&](std::expected<QuicReceived, QuicError> got) {
      if (!got) {
        ended = got.error();
        return;
      }
      received.insert(received.end(), got->bytes.begin(), got->bytes.end());
      readMore();
    });
  };
  readMore();
  pair.loop.driveUntil([&] { return ended.has_value(); });
  EXPECT_EQ(received, data);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind, QuicErrorKind::closedByPeer);
}

TEST(QuicConnectionTest, ReceiveWithAMinimumAboveThePeersWindowStillCompletes) {
  auto server = testing::serverConfig();
  server.transport.initialMaxStreamData = 16 * 1024;
  server.transport.maxStreamWindow = 16 * 1024;
  VirtualPair pair(testing::clientConfig(), server);
  ASSERT_TRUE(pair.connected());
  std::shared_ptr<QuicStream> serverStream;
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { serverStream = stream; });
  auto stream = pair.client->openStream(true).value();
  const auto data = testing::pattern(100 * 1024);
  stream->send(data, true, [](std::expected<void, QuicError>) {});
  pair.loop.driveUntil([&] { return serverStream != nullptr; });
  ASSERT_NE(serverStream, nullptr);

  // One receive for more than the window: the bytes must be taken (and the
  // credit returned) as they come, or sender and receiver wait on each other.
  std::optional<std::expected<QuicReceived, QuicError>> got;
  auto keep = [&](std::expected<QuicReceived, QuicError> result) { got = std::move(result); };
  serverStream->receive(64 * 1024, 64 * 1024, keep);
  pair.loop.advance(30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().description();
  EXPECT_EQ((*got)->bytes, std::vector<std::uint8_t>(data.begin(), data.begin() + 64 * 1024));
  EXPECT_FALSE((*got)->fin);

  got.reset();
  serverStream->receive(64 * 1024, 64 * 1024, keep);
  pair.loop.advance(30s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->bytes, std::vector<std::uint8_t>(data.begin() + 64 * 1024, data.end()));
  EXPECT_TRUE((*got)->fin);
}

// What a peer can make a server hold before the server admits it, trying
// everything at once: bulk on its first stream, more streams, datagrams.
// With provisional limits that is the small window and nothing else; without
// them, the full windows from the start. Admitted, every peer has the full
// limits: the server, reading nothing, ends up holding the whole connection
// window, and datagrams are taken again.
struct AdmissionCase {
  const char* name;
  std::optional<QuicProvisionalLimits> provisional;
  std::uint64_t heldBeforeAdmission;
  std::uint64_t clientCreditBeforeAdmission;  // connection bytes the client may still send
  bool moreStreamsBeforeAdmission;
};

class QuicAdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(QuicAdmissionTest, APeerGetsTheFullLimitsOnlyOnceAdmitted) {
  const AdmissionCase& c = GetParam();
  auto serverConfig = testing::serverConfig();
  serverConfig.transport.provisional = c.provisional;
  const QuicTransportSettings full = serverConfig.transport;
  VirtualPair pair(testing::clientConfig(), serverConfig);
  ASSERT_TRUE(pair.connected());
  std::vector<std::shared_ptr<QuicStream>> unread;  // the server's, never read
  pair.server->setNewStreamHandler([&](std::shared_ptr<QuicStream> stream) { unread.push_back(stream); });
  bool credit = false;
  pair.client->setStreamCreditHandler([&] { credit = true; });
  const auto ignore = [](std::expected<void, QuicError>) {};
  const auto bulk = testing::pattern(full.initialMaxStreamData);

  pair.client->openStream(true).value()->send(bulk, false, ignore);
  auto second = pair.client->openStream(true);
  auto oneWay = pair.client->openStream(false);
  EXPECT_EQ(second.has_value(), c.moreStreamsBeforeAdmission);
  EXPECT_EQ(oneWay.has_value(), c.moreStreamsBeforeAdmission);
  if (!c.moreStreamsBeforeAdmission) {
    EXPECT_EQ(second.error().kind, QuicErrorKind::streamLimit);
    EXPECT_EQ(oneWay.error().kind, QuicErrorKind::streamLimit);
  }
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(pair.client->sendDatagram(testing::pattern(1000, i)));
  pair.loop.advance(5s);
  EXPECT_EQ(pair.server->stats().receiveBufferedBytes, c.heldBeforeAdmission);
  EXPECT_EQ(pair.client->stats().sendCreditLeft, c.clientCreditBeforeAdmission);

  pair.server->admit();
  pair.loop.advance(1s);
  EXPECT_EQ(credit, !c.moreStreamsBeforeAdmission);  // stream credit came with admission
  // Streams up to the full count, each filled to its window: the server
  // holds the whole connection window.
  std::uint64_t sent = full.initialMaxStreamData;
  while (sent < full.initialMaxData) {
    auto stream = pair.client->openStream(true);
    ASSERT_TRUE(stream.has_value()) << stream.error().description();
    (*stream)->send(bulk, false, ignore);
    sent += bulk.size();
  }
  pair.loop.advance(5s);
  std::uint64_t streamBytes = 0;
  for (auto& stream : unread) {
    stream->receive(1, SIZE_MAX, [&](std::expected<QuicReceived, QuicError> got) {
      if (got) streamBytes += got->bytes.size();
    });
  }
  EXPECT_EQ(streamBytes, full.initialMaxData);

  std::optional<QuicDatagram> datagram;
  pair.server->receiveDatagram(
      [&](std::expected<QuicDatagram, QuicError> got) { datagram = got.value_or(QuicDatagram{}); });
  ASSERT_TRUE(pair.client->sendDatagram(bytesOf("admitted")));
  pair.loop.advance(1s);
  // Datagrams sent before a provisional peer was admitted were dropped.
  EXPECT_EQ(datagram, c.provisional ? bytesOf("admitted") : testing::pattern(1000, 0));
}

INSTANTIATE_TEST_SUITE_P(Limits, QuicAdmissionTest,
                         // Default settings: a 4 MiB connection window, 1 MiB per stream.
                         ::testing::Values(AdmissionCase{"provisional", QuicProvisionalLimits{}, 16u << 10, 0, false},
                                           AdmissionCase{"none", std::nullopt, (1u << 20) + 16 * (1000 + 64), 3u << 20,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::platform::quic

namespace qel::platform::quic {
namespace {

// A peer may send datagram frames the application never reads (the direct
// path advertises them but takes none): with a budget of 0 every arrival is
// dropped at once, and nothing piles up however many come.
TEST(QuicConnectionTest, UnreadDatagramsBeyondAZeroBudgetAreDroppedNotHeld) {
  auto client = testing::clientConfig();
  client.transport.maxDatagramFrameSize = 1200;
  auto server = testing::serverConfig();
  server.transport.maxDatagramFrameSize = 1200;
  server.transport.datagramReceiveBufferBytes = 0;
  VirtualPair pair(client, server);
  ASSERT_TRUE(pair.connected());
  for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(pair.client->sendDatagram(testing::pattern(1000, i)));
  pair.loop.advance(2s);
  EXPECT_GT(pair.server->stats().bytesReceived, 200u * 1000u);  // they did arrive
  EXPECT_EQ(pair.server->stats().receiveBufferedBytes, 0u);
  EXPECT_EQ(pair.server->state(), QuicConnectionState::ready);
}

}  // namespace
}  // namespace qel::platform::quic
