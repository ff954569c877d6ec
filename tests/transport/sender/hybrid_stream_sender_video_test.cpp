// The stream sender's video path on the hybrid transport's scripted legs, on
// virtual time: chunk sizes per mode, pacing, remote-desktop gaps, parity,
// partial delivery, frame ids, the sent-chunk ring and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_teardown.hpp"
#include "transport/wire/video_chunk_header.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_video_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;

// Drives a stream sender's video frames over scripted relay and direct legs and checks the packets
// that come out, along with the counters, the retransmit ring and the failed-frame records. The
// fixture's make sets up a sender that takes frames without startStream, and send then pushes one
// patterned frame through it. The pacing and cancellation tests spawn the send as a task instead,
// so that they decide when virtual time moves. Direct reads of the sender's state take its lock
// first.
const ColourMediaDestinations kDirect = ColourMediaDestinations::direct();
const ColourMediaDestinations kRelay = ColourMediaDestinations::relay();

struct Header {
  std::uint32_t frameId;
  std::uint16_t chunkIndex;
  std::uint16_t totalChunks;
  std::uint32_t totalSize;
};
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Only chunk packets (type byte 0x01) have a header to read.
std::vector<Header> chunkHeaders(const std::vector<Bytes>& packets) {
  std::vector<Header> headers;
  for (const auto& p : packets) {
    // The length check comes first because the header is 25 bytes long and the last field read,
    // totalSize, ends at byte 24.
    if (p.size() < 25 || p[0] != videoChunkTypeByte) continue;
    headers.push_back({be32(p, 1), std::uint16_t(p[5] << 8 | p[6]), std::uint16_t(p[7] << 8 | p[8]), be32(p, 21)});
  }
  return headers;
}

// The result is dereferenced unchecked, so the arguments must form a valid configuration. A fixed
// chunk size includes the 25-byte header: fixed(126) leaves 101 payload bytes.
SenderConfig configWith(bool videoFEC, VideoFECMode mode = VideoFECMode::reedSolomon(0.2F), float maxOverhead = 0.2F,
                        ChunkSizePolicy chunks = ChunkSizePolicy::dynamic(), int groupSize = 5,
                        TimestampMode timestamps = TimestampMode::absolute) {
  return *SenderConfig::make(TopicNamespace::stream, true, videoFEC, groupSize, mode, maxOverhead, timestamps, chunks,
                             false, true, false, 0, false, ViewerRoutingPolicy::replaceDirectTarget);
}

class HybridStreamSenderVideoTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // Releases the sender while the base fixture's loop still exists: this body runs before the
  // members and the base are destroyed. The keyframe callback also points back into this object.
  ~HybridStreamSenderVideoTest() override { sender_test::stopAndRelease(sender, loop); }

  // A streaming sender with the relay leg up (and the direct leg when asked).
  void make(SenderConfig config, bool direct = false, std::optional<double> frameRate = std::nullopt) {
    auto transport = makeTransport("host");
    sender = HybridStreamSender::make(members.at("host").room, config, transport, loop);
    sender->onKeyframeRequested = [this] { ++keyframeRequests; };
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(QUICRelayState::connected);
    Mode mode = Mode::quicRelay;
    if (direct) {
      directLeg = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
      directLeg->setState(QUICDirectState::connected);
      transport->installDirectTransport(directLeg);
      transport->setRelayFanoutRequired(true);
      mode = Mode::quicP2P;
    }
    transport->setMode(mode);
    // Arming makes the sender take frames without startStream. The remote-desktop flag is cleared
    // again under the lock so that the tests get the ordinary frame pacing.
    sender->armForRemoteDesktop();
    const std::lock_guard lock(sender->state().lock);
    auto& s = sender->state();
    s.isRemoteDesktop = false;
    s.cachedTransportMode = mode;
    if (frameRate) {
      StreamMetadata metadata;
      metadata.video.frameRate = *frameRate;
      s.metadata = metadata;
    }
  }
  using Mode = HybridTransportMode;

  // Success here only means that the send returned no error: a frame that is dropped, or ignored
  // because nothing is streaming, passes too. A failed ASSERT leaves this helper, not the calling
  // test.
  void send(std::size_t bytes, bool keyframe = false) {
    Bytes frame(bytes);
    for (std::size_t i = 0; i < bytes; ++i) frame[i] = std::uint8_t(i * 7);
    const auto outcome = run(sender->sendVideoFrame(std::move(frame), keyframe, 1000, 0));
    ASSERT_TRUE(outcome) << hybrid_fakes::describeOutcome(outcome);
  }
  std::vector<Bytes> relaySent() const { return relay->rawSent(); }
  std::vector<Bytes> directSent() const {
    std::vector<Bytes> sent;
    for (const auto& packet : directLeg->sent()) sent.push_back(packet.bytes);
    return sent;
  }

  std::shared_ptr<HybridStreamSender> sender;
  std::shared_ptr<ScriptedRelayLeg> relay;
  std::shared_ptr<ScriptedDirectLeg> directLeg;
  int keyframeRequests = 0;
};

// Packets are at most 16384 bytes on the direct leg and 49152 on the relay, header included. So
// 16359 payload bytes just fill one direct packet, and one byte more gives a second packet of 25 +
// 1 = 26 bytes. An empty frame still sends a bare header that announces one chunk and a total size
// of 0.
TEST_F(HybridStreamSenderVideoTest, ChunkSizesFollowTheModeAndAnEmptyFrameIsOnePacket) {
  struct Case {
    bool direct;
    std::size_t bytes;
    std::vector<std::size_t> packetSizes;
  };
  const Case cases[] = {
      {true, 16359, {16384}},      {true, 16360, {16384, 26}}, {false, 49127, {49152}},
      {false, 49128, {49152, 26}}, {false, 0, {25}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh sender because videoFramesSent is compared with 1. The previous
    // round has already shut its transport down and released its sender.
    make(configWith(false), c.direct);
    send(c.bytes);
    const auto sent = c.direct ? directSent() : relaySent();
    std::vector<std::size_t> sizes;
    for (const auto& packet : sent) sizes.push_back(packet.size());
    EXPECT_EQ(sizes, c.packetSizes) << c.bytes << (c.direct ? " direct" : " relay");
    const auto headers = chunkHeaders(sent);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0].totalChunks, c.packetSizes.size());
    EXPECT_EQ(headers[0].totalSize, c.bytes);
    EXPECT_EQ(sender->videoFramesSent(), 1U);
    sender->transport()->shutdown();
    sender.reset();
  }
}

TEST_F(HybridStreamSenderVideoTest, ChunksAreSpreadOverPartOfTheFrameInterval) {
  // 10 chunks of 101 bytes at 50 frames/s: 1.2 ms apart.
  make(configWith(false, {}, 0.2F, ChunkSizePolicy::fixed(126)), false, 50.0);
  // The chunks share 60 % of the frame interval: 20 ms x 0.6 / 10 is 1.2 ms, given in nanoseconds.
  EXPECT_EQ(sender->chunkPacingInterval(10), 1'200'000U);
  auto task = platform::spawn(loop, sender->sendVideoFrame(Bytes(1010), false, 0, 0));
  const auto start = loop.clocks().monotonicNow();
  std::vector<std::chrono::nanoseconds> sentAt;
  // Each round runs what is due, stamps the new packets with the current virtual time and only
  // then jumps to the next timer. Jumping before stamping would record times that are too late.
  for (;;) {
    loop.runUntilIdle();
    while (sentAt.size() < relaySent().size()) sentAt.push_back(loop.clocks().monotonicNow() - start);
    if (task.isDone()) break;
    loop.advanceToNextTimer();
  }
  ASSERT_EQ(sentAt.size(), 10U);
  // Ten chunks have nine gaps between them, and 9 x 1.2 ms is 10.8 ms.
  EXPECT_GE(sentAt[9] - sentAt[0], 10'800us);
  EXPECT_LT(sentAt[9] - sentAt[0], 12ms);

  // Without a description: 25 frames/s.
  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().metadata.reset();
  }
  EXPECT_EQ(sender->chunkPacingInterval(10), 2'400'000U);

  // Targets less than 50 µs ahead are not slept: at 12 µs apart (25
  // frames/s), chunks 0 to 4 go out before the first wait, at one instant.
  const std::size_t before = relaySent().size();
  const auto at = loop.clocks().monotonicNow();
  // 2000 chunks share 24 ms. Chunk 4 is due at 48 µs, still under the 50 µs limit, while chunk 5
  // at 60 µs is the first one that has to wait.
  auto burst = platform::spawn(loop, sender->sendVideoFrame(Bytes(2000 * 101), false, 0, 0));
  loop.runUntilIdle();
  EXPECT_EQ(relaySent().size() - before, 5U);
  EXPECT_EQ(loop.clocks().monotonicNow(), at);
  burst.cancel();
  loop.runUntilIdle();
}

TEST(RemoteDesktopChunkGapTest, TheGapFollowsTheThroughputOrTheFrameRate) {
  struct Case {
    std::int64_t chunks;
    double throughput;
    double frameRate;
    std::uint32_t gapUs;
  };
  // A 16359-byte chunk takes 327 µs at 50 MB/s and the gap is longer, 384 µs; at 10 MB/s it takes
  // 1636 µs, yet the gap is only 1500. Without a throughput the frame rate decides, but not in
  // proportion: at 60 frames/s 10 chunks get 750 µs, and 100 chunks get 200 rather than 75. With
  // neither, or with a rate that is not a number, the gap is 900. A single chunk has no gap.
  const Case cases[] = {{10, 50'000'000, 0, 384}, {10, 10'000'000, 0, 1500}, {10, 0, 60, 750},          {10, 0, 0, 900},
                        {1, 50'000'000, 60, 0},   {100, 0, 60, 200},         {10, 0, std::nan(""), 900}};
  for (const auto& c : cases) {
    EXPECT_EQ(remoteDesktopChunkGapUs(c.chunks, 16359, c.throughput, c.frameRate), c.gapUs)
        << c.chunks << " chunks, " << c.throughput << " B/s, " << c.frameRate << " frames/s";
  }
}

TEST_F(HybridStreamSenderVideoTest, XorParityCoversWholeGroupsOfTwoOrMore) {
  make(configWith(true, VideoFECMode::xorParity()));
  std::vector<Bytes> payloads(11, Bytes(10, 1));
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  // With groups of five, eleven payloads make groups starting at chunks 0 and 5. Chunk 10 is left
  // alone and gets no parity, whereas a remainder of two would.
  const auto eleven = sender->xorParityPackets(7, spans);
  ASSERT_EQ(eleven.size(), 2U);
  EXPECT_EQ(eleven[0], VideoFECParityBuilder::xorPacket(7, 0, std::span(spans).subspan(0, 5)));
  EXPECT_EQ(eleven[1], VideoFECParityBuilder::xorPacket(7, 5, std::span(spans).subspan(5, 5)));
  EXPECT_EQ(sender->xorParityPackets(7, std::span(spans).subspan(0, 2)).size(), 1U);
}

TEST_F(HybridStreamSenderVideoTest, ParityStaysWithinHalfTheFrameWhateverTheCeiling) {
  // Reed-Solomon at overhead 1: four parity packets for four chunks, of
  // which only half the frame's bytes may go.
  make(configWith(true, VideoFECMode::reedSolomon(1.0F), 0.8F, ChunkSizePolicy::fixed(1025)));
  send(4000);
  const auto stats = sender->transportStats();
  // bytesSent includes the parity, so the difference is the data: four chunks of 1000 bytes with
  // 25 header bytes each make 4100. The parity may then take at most 2050 bytes, although the
  // configured ceiling is 0.8.
  const std::uint64_t dataBytes = stats.bytesSent - stats.videoProtectionBytesSent;
  EXPECT_EQ(dataBytes, 4000U + 4 * 25);
  EXPECT_GT(stats.videoProtectionBytesSent, 0U);
  EXPECT_LE(stats.videoProtectionBytesSent, dataBytes / 2);
  EXPECT_EQ(stats.videoEncodedBytesSent, 4000U);
  EXPECT_EQ(stats.retransmitBufferDepth, 4U) << "parity is never kept";
}

TEST_F(HybridStreamSenderVideoTest, AKeyframeOnlyTheRelayTookCountsAsDroppedAndIsKeptForTheRelay) {
  make(configWith(false), true);
  directLeg->acceptSends = false;
  send(100, true);
  EXPECT_EQ(sender->droppedFrameCount(), 1U);
  EXPECT_EQ(sender->videoFramesSent(), 0U);
  EXPECT_EQ(sender->videoPacketsSent(), 1U) << "the relay accepted it";
  const std::lock_guard lock(sender->state().lock);
  const auto& s = sender->state();
  ASSERT_EQ(s.retransmitBuffer.size(), 1U);
  EXPECT_EQ(s.retransmitBuffer.entries()[0].legs, kRelay);
  EXPECT_EQ(s.retransmitBuffer.entries()[0].packet.size(), 125U);
  EXPECT_EQ(s.lastAcceptedKeyframeIds.at(std::uint16_t(kRelay.rawValue << 8)), 0U);
  EXPECT_FALSE(s.lastAcceptedKeyframeIds.contains(std::uint16_t(kDirect.rawValue << 8)));
  // A failed frame is recorded with its leg above the low 32 bits and the frame id in them. The id
  // is 0 here, so only the shifted leg value remains.
  EXPECT_EQ(s.failedVideoFrameIds, (std::deque<std::uint64_t>{std::uint64_t(kDirect.rawValue) << 32}));
  EXPECT_TRUE(sender->referenceRecovery().chains().isUrgentRetry({0, kDirect.rawValue}) ||
              sender->referenceRecovery().chains().isAwaiting({0, kDirect.rawValue}))
      << "the direct leg lost its reference";
  EXPECT_FALSE(sender->referenceRecovery().chains().isAwaiting({0, kRelay.rawValue}));
}

TEST_F(HybridStreamSenderVideoTest, FrameIdsWrapAndTheRingKeepsTheNewest500) {
  make(configWith(false));
  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().frameIdCounter = 4294967295U;
  }
  send(0);
  send(0);
  const auto headers = chunkHeaders(relaySent());
  ASSERT_EQ(headers.size(), 2U);
  EXPECT_EQ(headers[0].frameId, 4294967295U);
  EXPECT_EQ(headers[1].frameId, 0U);
  for (int i = 0; i < 499; ++i) send(0);  // 501 chunks in all
  const std::lock_guard lock(sender->state().lock);
  const auto& s = sender->state();
  EXPECT_EQ(s.retransmitBuffer.size(), 500U);
  // Each empty frame adds one chunk. The first has id 4294967295, the second 0 and the 501st 499.
  // With 500 slots the last one lands in slot 0, so the next write goes to slot 1, which holds the
  // oldest entry.
  EXPECT_EQ(s.retransmitBuffer.writeIndex(), 1U);
  EXPECT_EQ(s.retransmitBuffer.entries()[0].frameId, 499U) << "the 501st overwrote the oldest";
  EXPECT_EQ(s.retransmitBuffer.entries()[1].frameId, 0U);
}

TEST_F(HybridStreamSenderVideoTest, CancellingDuringPacingCountsAndKeepsNothing) {
  make(configWith(false, {}, 0.2F, ChunkSizePolicy::fixed(126)), false, 50.0);
  auto task = platform::spawn(loop, sender->sendVideoFrame(Bytes(1010), true, 0, 0));
  loop.runUntilIdle();
  ASSERT_EQ(relaySent().size(), 1U) << "waiting after the first chunk";
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_FALSE(task.result()) << "the cancellation is passed on";
  EXPECT_EQ(relaySent().size(), 1U);
  // The chunk that already reached the relay is not counted, because the frame never finished. The
  // frame is still recorded below as failed on that leg.
  EXPECT_EQ(sender->videoPacketsSent(), 0U);
  EXPECT_EQ(sender->bytesSent(), 0U);
  const std::lock_guard lock(sender->state().lock);
  EXPECT_TRUE(sender->state().retransmitBuffer.empty());
  EXPECT_EQ(sender->state().failedVideoFrameIds, (std::deque<std::uint64_t>{std::uint64_t(kRelay.rawValue) << 32}));
}

TEST_F(HybridStreamSenderVideoTest, AFrameBeyondTheChunkFieldsIsRefusedAsDropped) {
  // 26-byte chunks carry one byte: 65536 bytes would need 65536 chunks.
  make(configWith(false, {}, 0.2F, ChunkSizePolicy::fixed(26)));
  // The chunk count in the header has 16 bits and ends at 65535, so this frame is one chunk too
  // long. It is refused before its first packet, and the send still returns no error.
  send(65536);
  EXPECT_TRUE(relaySent().empty());
  EXPECT_EQ(sender->droppedFrameCount(), 1U);
  const std::lock_guard lock(sender->state().lock);
  EXPECT_EQ(sender->state().failedVideoFrameIds, (std::deque<std::uint64_t>{std::uint64_t(kRelay.rawValue) << 32}));
}

TEST_F(HybridStreamSenderVideoTest, TimestampsResolveToMicrosecondsOrZero) {
  make(configWith(false));
  struct Case {
    platform::MediaTime time;
    std::uint64_t us;
  };
  const Case absolute[] = {{platform::MediaTime::fromSeconds(1.5, 1000), 1'500'000},
                           {platform::MediaTime::fromSeconds(-1, 1000), 0},
                           {platform::MediaTime::positiveInfinity(), 0},
                           {platform::MediaTime::negativeInfinity(), 0},
                           {platform::MediaTime::invalid(), 0},
                           {platform::MediaTime::indefinite(), 0}};
  for (const auto& c : absolute) EXPECT_EQ(sender->resolveVideoTimestamp(c.time), c.us);

  sender->transport()->shutdown();
  make(configWith(false, {}, 0.2F, ChunkSizePolicy::dynamic(), 5, TimestampMode::relativeToEpoch));
  // The first time resolved becomes the epoch, so the order of these calls matters: 10 s gives 0,
  // and 10.5 s then gives 500'000.
  EXPECT_EQ(sender->resolveVideoTimestamp(platform::MediaTime::fromSeconds(10, 1000)), 0U);
  EXPECT_EQ(sender->resolveVideoTimestamp(platform::MediaTime::fromSeconds(10.5, 1000)), 500'000U);
  EXPECT_EQ(sender->resolveVideoTimestamp(platform::MediaTime::fromSeconds(9, 1000)), 0U) << "before the epoch";
}

TEST_F(HybridStreamSenderVideoTest, NothingIsSentWithoutAStreamOrAnyLeg) {
  make(configWith(false));
  sender->stopStream();
  send(10);
  EXPECT_EQ(sender->droppedFrameCount(), 0U) << "not streaming: nothing counted";
  // Arming makes the sender take frames again, so the drop that follows comes from the
  // disconnected relay, the only leg set up here.
  sender->armForRemoteDesktop();
  relay->setState(QUICRelayState::disconnected);
  send(10);
  EXPECT_EQ(sender->droppedFrameCount(), 1U) << "no leg admitted";
  EXPECT_TRUE(relaySent().empty());
}

}  // namespace hybrid_stream_sender_video_test
}  // namespace qel::transport
