// The host's media send paths on virtual time: the records it writes, the
// backpressure and lateness rules with their shared drop counter, the
// frame-aware choice of carrier over media credit streams, and the send
// errors that end a connection -- only ever the connection they belong to.
#include <gtest/gtest.h>

#include <thread>

#include "transport/direct/quic_direct_pair.hpp"
#include "transport/direct/quic_direct_test_support.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "transport/wire/audio_parity_record.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport {
namespace quic_direct_media_send_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Environment pendingLimit(int limit) {
  return Environment{{std::string(QUICDirectTransport::pendingSendsVariable), std::to_string(limit)}};
}

// Frames far beyond the congestion window: once handed in, they stay
// pending until the loop runs.
constexpr std::size_t kStuckFrame = 200'000;

Bytes bytes(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// --- helpers of the send paths ------------------------------------------------

TEST(QuicDirectMediaSendTest, PacketHelpersReadOnlyWhatTheyMayRead) {
  EXPECT_FALSE(peekVideoPacketHeader(Bytes(9, 0x01)));
  EXPECT_FALSE(peekVideoPacketHeader(Bytes{0x02, 0, 0, 0, 1, 0, 0, 0, 1, 1}));
  const auto summary = peekVideoPacketHeader(Bytes{0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x00, 0x00, 0x03});
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (QUICDirectVideoPacketSummary{0xDEADBEEF, 0x0102, 1, true}));  // total 0 reads as 1

  EXPECT_TRUE(isPFrameVideoPacket(Bytes{0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0x02}));
  EXPECT_FALSE(isPFrameVideoPacket(Bytes{0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0x01}));
  EXPECT_FALSE(isPFrameVideoPacket(Bytes(9, 0x01)));

  struct Case {
    Bytes packet;
    int pending;
    bool droppable;
  };
  const Bytes stream255{0x08, 1, 0, 255};
  const std::vector<Case> cases{
      {stream255, 15, false},  {stream255, 16, true},        {stream255, 40, true},
      {{0x08, 1, 0, 0}, 16, false}, {{0x08, 2, 0, 255}, 16, false}, {{0x08, 1, 0}, 16, false},
      {{0x02, 1, 0, 255}, 16, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDroppableTimedAudioPacket(c.packet, c.pending, 32), c.droppable) << c.pending << " " << c.packet.size();
  }
}

// --- records on the primary stream ----------------------------------------------

TEST(QuicDirectMediaSendTest, RecordsArriveAsLaidOutAndNothingGoesOutWhileDisconnected) {
  test::DirectPair pair;
  pair.host->sendVideoFrame(bytes(3, 0xAB), true, 0x0102030405060708, 77);  // refused: not connected
  EXPECT_FALSE(pair.host->sendRawPersistent(Bytes{0x09}, false));
  pair.connect();

  pair.host->sendVideoFrame(bytes(3, 0xAB), true, 0x0102030405060708, 77);
  EXPECT_TRUE(pair.host->sendTypedPacket(0x11, Bytes{1, 2}));
  EXPECT_TRUE(pair.host->sendRawPersistent(Bytes{0x09, 0x08}, false));
  pair.settle();

  ASSERT_EQ(pair.clientFrames.size(), 3u);
  const Bytes video{0x01, 0, 0, 0, 77, 0, 0, 0, 1, 0x01, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(pair.clientFrames[0], video);
  EXPECT_EQ(pair.clientFrames[1], (Bytes{0x04, 0x11, 1, 2}));
  EXPECT_EQ(pair.clientFrames[2], (Bytes{0x09, 0x08}));
  EXPECT_EQ(pair.host->framesSent(), 3u);
  EXPECT_EQ(pair.host->bytesSent(), (3u + 29) + (4u + 4) + (2u + 4));
}

TEST(QuicDirectMediaSendTest, FourAudioFramesAreFollowedByTheirParityFromWhichALostOneIsRebuilt) {
  test::DirectPair pair;
  pair.connect();
  const std::vector<Bytes> payloads{{1, 2, 3}, {9, 8, 7, 6, 5}, {4, 4, 4}, {0x10, 0x20, 0x30, 0x40, 0x50}};
  for (std::uint32_t i = 0; i < payloads.size(); ++i) pair.host->sendAudioFrame(payloads[i], 1000 + i, 500 + i);
  pair.host->sendAudioFrame({}, 2000, 600);  // not encodable: skipped
  pair.settle();

  ASSERT_EQ(pair.clientFrames.size(), 5u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto audio = TransportAudioPacket::decode(pair.clientFrames[i]);
    ASSERT_TRUE(audio) << i;
    EXPECT_EQ(audio->current.sequenceNumber, 500 + i);
    EXPECT_EQ(audio->current.payload, payloads[i]);
    EXPECT_FALSE(audio->previous);
  }
  const Bytes& parityRecord = pair.clientFrames[4];
  EXPECT_EQ(parityRecord.size(), 2u * 4 + 5 + 6);
  const auto parity = AudioParityRecord::read(parityRecord);
  ASSERT_TRUE(parity);
  EXPECT_EQ(parity->firstSequence, 500u);
  EXPECT_EQ(parity->lengths, (std::vector<std::uint16_t>{3, 5, 3, 5}));
  const std::vector<std::span<const std::uint8_t>> held{payloads[0], {}, payloads[2], payloads[3]};
  EXPECT_EQ(parity->rebuild(1, held), payloads[1]);
  const std::vector<std::span<const std::uint8_t>> heldButFirst{{}, payloads[1], payloads[2], payloads[3]};
  EXPECT_EQ(parity->rebuild(0, heldButFirst), payloads[0]);  // the short one, its padding cut
  EXPECT_EQ(pair.host->framesSent(), 5u);
}

// --- backpressure ---------------------------------------------------------------

TEST(QuicDirectMediaSendTest, AtThePendingLimitPFramesDropWithTheirLogRuleAndKeyFramesPass) {
  test::DirectPair pair({.hostEnvironment = pendingLimit(8)});
  pair.connect();
  for (std::uint32_t i = 0; i < 8; ++i) pair.host->sendVideoFrame(bytes(kStuckFrame, 1), false, i, i);
  ASSERT_EQ(pair.host->pendingSends(), 8);
  for (std::uint32_t i = 0; i < 200; ++i) pair.host->sendVideoFrame(bytes(10, 2), false, i, 100 + i);
  EXPECT_EQ(pair.host->backpressureDrops(), 200u);
  pair.host->sendVideoFrame(bytes(10, 3), true, 0, 999);
  EXPECT_EQ(pair.host->pendingSends(), 9);  // a key frame goes out above the limit

  for (const int drop : {1, 2, 3, 4, 5, 100, 200}) {
    EXPECT_TRUE(pair.logged("[QUIC P2P] Backpressure: dropped P-frame (8 sends pending, total drops: " +
                            std::to_string(drop) + ")"))
        << drop;
  }
  for (const int drop : {6, 99, 101, 199}) {
    EXPECT_FALSE(pair.logged("[QUIC P2P] Backpressure: dropped P-frame (8 sends pending, total drops: " +
                             std::to_string(drop) + ")"))
        << drop;
  }
  // The raw path shares the counter; typed packets and unenforced raw
  // packets are never dropped.
  EXPECT_FALSE(pair.host->sendRawPersistent(test::videoChunk(5, 0, 1, false), true));
  EXPECT_FALSE(pair.loggedStarting("[QUIC P2P] Backpressure: dropped P-frame packet"));  // 201: not logged
  EXPECT_EQ(pair.host->backpressureDrops(), 201u);
  EXPECT_TRUE(pair.host->sendRawPersistent(test::videoChunk(6, 0, 1, false), false));
  EXPECT_TRUE(pair.host->sendTypedPacket(1, Bytes{1}));

  pair.settle(3s);
  EXPECT_EQ(pair.host->pendingSends(), 0);
  EXPECT_EQ(pair.clientFrames.size(), 8u + 1 + 2);
}

TEST(QuicDirectMediaSendTest, TimedAudioOfStream255IsRefusedFromHalfTheLimit) {
  test::DirectPair pair;
  pair.connect();
  ASSERT_EQ(pair.host->pendingSendLimit(), 32);
  for (std::uint32_t i = 0; i < 15; ++i) pair.host->sendVideoFrame(bytes(kStuckFrame, 1), true, i, i);
  const Bytes stream255{0x08, 1, 0, 255, 9, 9};
  const Bytes stream0{0x08, 1, 0, 0, 9, 9};
  EXPECT_TRUE(pair.host->sendRawPersistent(stream255, true));  // 15 pending
  EXPECT_FALSE(pair.host->sendRawPersistent(stream255, true));  // 16 pending
  EXPECT_TRUE(pair.host->sendRawPersistent(stream0, true));
  EXPECT_EQ(pair.host->backpressureDrops(), 0u);
}

// --- frame-aware carriers ----------------------------------------------------------

TEST(QuicDirectMediaSendTest, AFrameStaysOnTheCreditStreamsItsFirstChunkFoundEvenWhenThePoolRunsDry) {
  test::DirectPair pair({.hostCredits = 3, .clientCredits = 3});
  pair.connect();
  ASSERT_EQ(pair.host->mediaCreditStreamCount(), 3);
  EXPECT_EQ(pair.host->mediaCarrierLabel(), "quic_direct_credit_stream");

  EXPECT_TRUE(pair.host->sendRawPacket(test::videoChunk(1, 0, 3, true, 100, 0xA0)));
  EXPECT_TRUE(pair.host->sendRawPacket(test::videoChunk(2, 0, 1, false, 100, 0xB0)));
  EXPECT_TRUE(pair.host->sendRawPacket(test::videoChunk(3, 0, 1, false, 100, 0xC0)));
  EXPECT_EQ(pair.host->mediaCreditStreamCount(), 0);
  EXPECT_FALSE(pair.host->sendRawPacket(test::videoChunk(1, 1, 3, true)));
  EXPECT_FALSE(pair.host->sendRawPacket(test::videoChunk(1, 2, 3, true)));
  EXPECT_EQ(pair.host->backpressureDrops(), 0u);
  // Its entry went with its last chunk: the frame is decided afresh.
  EXPECT_EQ(pair.host->videoFrameCarrier({1, 0, 3, true}, true), QUICDirectMediaCarrier::persistentStream);
  EXPECT_EQ(pair.host->framesSent(), 3u);

  pair.settle();
  ASSERT_EQ(pair.clientFrames.size(), 3u);
  std::vector<std::uint8_t> fills;
  for (const Bytes& frame : pair.clientFrames) fills.push_back(frame.back());
  std::ranges::sort(fills);
  EXPECT_EQ(fills, (std::vector<std::uint8_t>{0xA0, 0xB0, 0xC0}));
  // The player replaced every credit the host used.
  EXPECT_EQ(pair.host->mediaCreditStreamCount(), 3);
}

TEST(QuicDirectMediaSendTest, CarrierChoicesFollowTheFramesFirstChunk) {
  test::DirectPair pair({.hostCredits = 2, .clientCredits = 2, .hostEnvironment = pendingLimit(8)});
  pair.connect();
  // A chunk whose frame's first chunk was never seen goes on the primary
  // stream and leaves nothing behind.
  EXPECT_EQ(pair.host->videoFrameCarrier({40, 1, 3, false}, false), QUICDirectMediaCarrier::persistentStream);
  EXPECT_EQ(pair.host->videoFrameCarrier({40, 0, 2, false}, false), QUICDirectMediaCarrier::creditStream);
  // Too few credits for the frame: the primary stream.
  EXPECT_EQ(pair.host->videoFrameCarrier({41, 0, 3, true}, true), QUICDirectMediaCarrier::persistentStream);
  EXPECT_EQ(pair.host->videoFrameCarrier({41, 2, 3, true}, true), QUICDirectMediaCarrier::persistentStream);

  for (std::uint32_t i = 0; i < 8; ++i) pair.host->sendVideoFrame(bytes(kStuckFrame, 1), true, i, i);
  // A late P-frame is dropped whole, also once the pending count has fallen.
  EXPECT_FALSE(pair.host->sendRawPacket(test::videoChunk(50, 0, 3, false, 4000)));
  EXPECT_EQ(pair.host->videoFrameCarrier({51, 0, 3, true}, true), QUICDirectMediaCarrier::persistentStream);
  pair.settle(3s);
  ASSERT_EQ(pair.host->pendingSends(), 0);
  EXPECT_FALSE(pair.host->sendRawPacket(test::videoChunk(50, 1, 3, false, 4000)));
  EXPECT_FALSE(pair.host->sendRawPacket(test::videoChunk(50, 2, 3, false, 4000)));
  EXPECT_EQ(pair.host->backpressureDrops(), 3u);
  EXPECT_TRUE(pair.logged("[QUIC P2P] Dropped late P-frame packet (total drops: 3)"));
  EXPECT_EQ(pair.host->videoFrameCarrier({50, 0, 3, false}, false), QUICDirectMediaCarrier::persistentStream);
}

TEST(QuicDirectMediaSendTest, ThePlayerSendsVideoChunksOnItsPrimaryStreamOnly) {
  test::DirectPair pair({.hostCredits = 2, .clientCredits = 2});
  pair.connect();
  EXPECT_TRUE(pair.client->sendRawPacket(test::videoChunk(9, 0, 1, true, 10, 0x77)));
  pair.settle();
  ASSERT_EQ(pair.hostFrames.size(), 1u);
  EXPECT_EQ(pair.hostFrames[0], test::videoChunk(9, 0, 1, true, 10, 0x77));
}

// --- send errors and generations ---------------------------------------------------

// A player-role transport whose primary streams it opens itself on one
// in-memory connection, which it does not hold as its group: a stop ends
// the stream, not the connection, so the path can connect again at once.
struct SendPath {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<QUICDirectTransport> transport =
      QUICDirectTransport::make(QUICDirectRole::client, false, test::manualOptions(loop));
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<platform::quic::QuicConnection> peer;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> peerStreams;
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicDirectTransport)};

  SendPath() {
    pair = platform::quic::QuicMemoryPair::create(
               *loop, test::directClientConfig(), test::directServerConfig(),
               [this](std::shared_ptr<platform::quic::QuicConnection> accepted) {
                 peer = accepted;
                 peer->setNewStreamHandler(
                     [this](std::shared_ptr<platform::quic::QuicStream> stream) { peerStreams.push_back(stream); });
               })
               .value();
    loop->driveUntil([&] { return peer && peer->state() == platform::quic::QuicConnectionState::ready; });
  }
  ~SendPath() {
    transport->onVideoSendFailed = nullptr;
    transport->stop();
    loop->runUntilIdle();
  }

  // A fresh primary stream, connected; the peer has its end once a first
  // record has gone through (a typed one: it leaves the error count alone).
  std::shared_ptr<platform::quic::QuicStream> connect() {
    auto stream = pair->client()->openStream(true).value();
    EXPECT_TRUE(transport->becomeConnected(nullptr, stream, nullptr, transport->lifecycleGeneration()));
    transport->sendTypedPacket(1, Bytes{0});
    loop->advance(100ms);
    return peerStreams.back();
  }

  std::ptrdiff_t count(std::string_view line) const { return std::ranges::count(log.messages(), std::string(line)); }
  std::ptrdiff_t countStarting(std::string_view prefix) const {
    return std::ranges::count_if(log.messages(), [&](const std::string& m) { return m.starts_with(prefix); });
  }
};

TEST(QuicDirectMediaSendTest, FiveConsecutiveVideoErrorsStopThePathAndTheCountCarriesUntilASuccess) {
  SendPath path;
  auto peerEnd = path.connect();
  for (std::uint32_t i = 0; i < 6; ++i) path.transport->sendVideoFrame(bytes(kStuckFrame, 1), true, i, i);
  peerEnd->stopSending(3);  // the peer refuses the rest
  path.loop->advance(200ms);

  EXPECT_EQ(path.countStarting("[QUIC P2P] Video send error #1: "), 1);
  EXPECT_EQ(path.countStarting("[QUIC P2P] Video send error #3: "), 1);
  EXPECT_EQ(path.countStarting("[QUIC P2P] Video send error #4"), 0);
  EXPECT_EQ(path.count("[QUIC P2P] 5 consecutive send errors -- disconnecting"), 1);
  // The sixth belonged to the connection the fifth ended.
  EXPECT_EQ(path.count("[QUIC P2P] 6 consecutive send errors -- disconnecting"), 0);
  EXPECT_EQ(path.transport->state(), QUICDirectState::disconnected);
  EXPECT_EQ(path.transport->pendingSends(), 0);

  // The count carries over to the next connection: its first error is the
  // sixth, and stops it too.
  peerEnd = path.connect();
  path.transport->sendVideoFrame(bytes(kStuckFrame, 1), true, 0, 0);
  peerEnd->stopSending(3);
  path.loop->advance(200ms);
  EXPECT_EQ(path.count("[QUIC P2P] 6 consecutive send errors -- disconnecting"), 1);
  EXPECT_EQ(path.transport->state(), QUICDirectState::disconnected);

  // One success ends the run.
  peerEnd = path.connect();
  path.transport->sendVideoFrame(bytes(10, 1), true, 0, 0);
  path.loop->advance(100ms);
  path.transport->sendVideoFrame(bytes(kStuckFrame, 1), true, 0, 0);
  peerEnd->stopSending(3);
  path.loop->advance(200ms);
  EXPECT_EQ(path.countStarting("[QUIC P2P] Video send error #1: "), 2);
  EXPECT_EQ(path.count("[QUIC P2P] 7 consecutive send errors -- disconnecting"), 0);
}

TEST(QuicDirectMediaSendTest, TheOldConnectionsFailingSendsNeitherStopNorReportOnTheNewOne) {
  SendPath path;
  std::vector<VideoSendFailure> reported;
  path.transport->onVideoSendFailed = [&](const VideoSendFailure& failure, const std::function<bool()>&) {
    reported.push_back(failure);
  };
  path.connect();
  for (std::uint32_t i = 0; i < 6; ++i) path.transport->sendVideoFrame(bytes(kStuckFrame, 1), false, i, i);
  for (std::uint32_t i = 0; i < 6; ++i) path.transport->sendAudioFrame(bytes(40'000, 2), i, i);
  EXPECT_TRUE(path.transport->sendRawPersistent(test::videoChunk(42, 0, 1, true, kStuckFrame), false));
  ASSERT_EQ(path.transport->pendingSends(), 7);

  // Stopped from another thread, the old stream is cancelled on the network
  // queue -- after the path has connected again.
  std::thread([&] { path.transport->stop(); }).join();
  auto fresh = path.pair->client()->openStream(true).value();
  ASSERT_TRUE(path.transport->becomeConnected(nullptr, fresh, nullptr, path.transport->lifecycleGeneration()));
  path.loop->advance(500ms);

  EXPECT_EQ(path.transport->state(), QUICDirectState::connected);
  EXPECT_TRUE(reported.empty());
  EXPECT_GE(path.countStarting("QUIC P2P raw send failed: "), 1);
  EXPECT_EQ(path.countStarting("[QUIC P2P] Video send error"), 0);
  EXPECT_EQ(path.countStarting("[QUIC P2P] Audio send error"), 0);
  EXPECT_EQ(path.transport->pendingSends(), 0);
}

TEST(QuicDirectMediaSendTest, AFailedRawVideoSendOfTheCurrentConnectionIsReported) {
  SendPath path;
  std::vector<VideoSendFailure> reported;
  std::vector<bool> current;
  path.transport->onVideoSendFailed = [&](const VideoSendFailure& failure, const std::function<bool()>& isCurrent) {
    reported.push_back(failure);
    current.push_back(isCurrent());
  };
  auto peerEnd = path.connect();
  EXPECT_TRUE(path.transport->sendRawPersistent(test::videoChunk(42, 0, 1, true, kStuckFrame), false));
  EXPECT_TRUE(path.transport->sendRawPersistent(Bytes(kStuckFrame, 0x09), false));  // not video: not reported
  peerEnd->stopSending(3);
  path.loop->advance(200ms);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (VideoSendFailure{42, 0, true}));
  EXPECT_TRUE(current[0]);
  EXPECT_EQ(path.countStarting("QUIC P2P raw send failed: "), 2);
  EXPECT_EQ(path.transport->pendingSends(), 0);
}

}  // namespace quic_direct_media_send_test
}  // namespace qel::transport
