/*
 * Feeds hand-built chunk and parity records to a hybrid receiver and checks the frames it
 * publishes, its counters, its log lines and its requests for a keyframe. start() leaves the
 * receiver waiting for a keyframe, which is why the tests of reassembly open with keyframe chunks:
 * others would be discarded on arrival. Chunks are gathered by frame id until the last missing one
 * arrives or parity restores it, and the finished frame must then follow the last published id or
 * be a keyframe. A gap or a lost partial frame starts a new wait, logged and requested once
 * however much is discarded during it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "transport/receivers/hybrid_stream/hybrid_stream_fixture.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"

namespace qel::transport::hybrid_stream_test {
namespace {

using Ids = std::vector<std::uint32_t>;

// A one-chunk frame: the whole frame in its payload.
Bytes single(std::uint32_t frameId, bool key, std::size_t size = 12) {
  return chunkRecord(frameId, 0, 1, key, static_cast<std::uint32_t>(size),
                     pattern(size, static_cast<std::uint8_t>(frameId)));
}

// The payloads of a frame's chunk records (after the 25-byte header).
std::vector<Bytes> payloadsOf(const std::vector<Bytes>& chunks) {
  std::vector<Bytes> payloads;
  // A chunk must be at least as long as the header, or the range would begin past its end.
  for (const auto& chunk : chunks) payloads.emplace_back(chunk.begin() + videoChunkHeaderSize, chunk.end());
  return payloads;
}

std::vector<Bytes> reedSolomonParity(std::uint32_t frameId, const std::vector<Bytes>& chunks, float ratio) {
  const auto payloads = payloadsOf(chunks);
  // The spans only point into payloads, which therefore has to stay alive and unchanged until the
  // parity is built. The returned packets own their bytes.
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  return VideoFECParityBuilder::reedSolomonPackets(frameId, spans, ratio);
}

class HybridStreamVideoTest : public HybridStreamFixture {
 protected:
  NativeReceiverTraceSnapshot snapshot() { return receiver->nativeReceiverTraceSnapshot(); }
  // The log's keyframe-wait lines, emptied.
  Messages takeWaitReasons() {
    Messages reasons;
    const std::string prefix = "Hybrid receiver waiting for keyframe after ";
    for (const auto& line : log.messages()) {
      // With position 0, rfind can match only at the start of the line, so this is a prefix test.
      // What is kept is the text after the prefix, such as "stale".
      if (line.rfind(prefix, 0) == 0) reasons.push_back(line.substr(prefix.size()));
    }
    // The whole log goes, not just the matching lines, so a test that also looks at other lines
    // has to do so before this call.
    log.messages().clear();
    return reasons;
  }
};

TEST_F(HybridStreamVideoTest, ShortAndInvalidChunks) {
  start();
  deliver(Bytes(24, 0x01));  // 23 bytes after the type byte
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  // Comparing the whole snapshot shows that the short packet moved no counter at all; the wait was
  // already there from start().
  EXPECT_EQ(snapshot(), NativeReceiverTraceSnapshot{.waitingForKeyframe = true});

  deliver(chunkRecord(3, 0, 0, true, 10, pattern(10, 1)));  // chunk count 0
  // The record is 25 header bytes and 10 payload bytes; the type byte is not counted, which leaves
  // 34. The refused packet thus counts as received bytes but not as a video packet.
  EXPECT_EQ(receiver->bytesReceived(), 34u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 0u);
  EXPECT_EQ(receiver->framesDropped(), 1u);
  // Two lines are expected: the refusal and the wait it causes. The first is read before
  // takeWaitReasons() empties the log.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0].rfind("Hybrid receiver dropped invalid video packet: ", 0), 0u) << log.messages()[0];
  EXPECT_EQ(takeWaitReasons(), (Messages{"invalid_video_packet"}));
  EXPECT_EQ(keyframeNeeds, 1);
}

TEST_F(HybridStreamVideoTest, ANonKeyframeAfterAResetIsDiscardedChunkByChunkWithOneNeed) {
  start();
  deliverAll(frameChunks(1, false, pattern(300, 1), 3));
  const auto s = snapshot();
  // The three chunks belong to one frame, yet each adds one here, because a chunk is refused
  // before any frame is assembled. The wait and the request are still counted once.
  EXPECT_EQ(s.framesDroppedWaitingForKeyframe, 3u);
  EXPECT_EQ(s.receiverKeyframeWaitFrames, 3u);
  EXPECT_EQ(s.receiverKeyframeWaits, 1u);
  EXPECT_EQ(s.keyframeRequestsSent, 1u);
  EXPECT_EQ(s.partialFrames, 0);
  EXPECT_EQ(keyframeNeeds, 1);
  EXPECT_EQ(takeWaitReasons(), (Messages{"waiting_for_keyframe"}));
  EXPECT_TRUE(frames.empty());
}

TEST_F(HybridStreamVideoTest, RecoveriesCountOnlyEpisodesThatWereCounted) {
  start();
  deliver(single(1, true));
  EXPECT_EQ(snapshot().receiverKeyframeRecoveries, 0u);  // the reset's wait was never counted
  // Frame 2 is missing, so frame 3 is refused and this wait is counted, unlike the one from
  // start(). Keyframe 4 ends it and makes the single recovery.
  deliver(single(3, false));                             // a gap opens an episode
  deliver(single(4, true));
  const auto s = snapshot();
  EXPECT_EQ(s.receiverKeyframeWaits, 1u);
  EXPECT_EQ(s.receiverKeyframeRecoveries, 1u);
  EXPECT_FALSE(s.waitingForKeyframe);
  EXPECT_EQ(frameIds(), (Ids{1, 4}));
}

TEST_F(HybridStreamVideoTest, TheDeliveryGate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> frames;  // (frame id, keyframe), each in one chunk
    Ids published;
    Messages reasons;
    // Counts the frame that opened the gap, not those discarded during the wait: in the first case
    // 13 adds one, while 14 and 15 add nothing.
    std::uint64_t framesDropped;
  };
  // In the second case 41 would follow 40, but 42 has already started a wait and 41 is no
  // keyframe, so it is discarded. In the third, the second 10 equals the last id and is ignored
  // without a wait, while the later 10 comes after 11 and counts as a gap. In the last, 4294967295
  // plus one is 0 in 32 bits, so 0 is the next id.
  const std::vector<Case> cases{
      {"a gap waits for the next keyframe",
       {{10, true}, {11, false}, {13, false}, {14, false}, {15, false}, {16, true}, {17, false}},
       {10, 11, 16, 17},
       {"video_frame_gap last=11 got=13"},
       1},
      {"a keyframe may jump ahead",
       {{10, true}, {11, false}, {40, true}, {42, false}, {41, false}},
       {10, 11, 40},
       {"video_frame_gap last=40 got=42"},
       1},
      {"a repeat of the last id is refused quietly",
       {{10, true}, {10, true}, {11, false}, {10, false}},
       {10, 11},
       {"video_frame_gap last=11 got=10"},
       1},
      {"frame ids wrap", {{4294967295u, true}, {0, false}, {1, false}}, {4294967295u, 0, 1}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Binding again gives each case a fresh start on the same receiver: the drop count and the
    // last id do not carry over. The collected frames and the log belong to the fixture and are
    // cleared by hand.
    receiver->bindStreamerPeer("streamer", true);
    loop.runUntilIdle();
    frames.clear();
    log.messages().clear();
    // This counter runs on across the cases, so only the difference is compared. It is read after
    // the binding has settled, to leave out whatever that caused.
    const auto needsBefore = keyframeNeeds;
    for (const auto& [id, key] : c.frames) deliver(single(id, key));
    EXPECT_EQ(frameIds(), c.published);
    EXPECT_EQ(takeWaitReasons(), c.reasons);
    EXPECT_EQ(receiver->framesDropped(), c.framesDropped);
    EXPECT_EQ(keyframeNeeds - needsBefore, c.reasons.empty() ? 0 : 1);
  }
}

TEST_F(HybridStreamVideoTest, MultiChunkFramesCompleteInAnyOrderAndAreCutToTheirSize) {
  start();
  const Bytes frame = pattern(1000, 5);
  auto chunks = frameChunks(1, true, frame, 4, 777);
  std::ranges::reverse(chunks);
  deliverAll(chunks);
  deliver(chunks[1]);  // a late duplicate starts nothing: its frame is gone, and it is a new frame
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frameBytes(frames[0]), frame);
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_EQ(frames[0].timestampUs, 777u);
  EXPECT_EQ(frames[0].frameId, 1u);

  // Chunks longer than the frame says: the frame ends at totalSize.
  deliver(chunkRecord(2, 0, 2, false, 15, pattern(10, 1)));
  // Two chunks of 10 bytes make 20 against a stated 15, so the last 5 bytes of this one are cut.
  deliver(chunkRecord(2, 1, 2, false, 15, pattern(10, 2)));
  ASSERT_EQ(frames.size(), 2u);
  Bytes expected = pattern(10, 1);
  const Bytes tail = pattern(5, 2);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(frameBytes(frames[1]), expected);

  // Chunks that fall short of totalSize make no frame.
  deliver(chunkRecord(3, 0, 2, true, 50, pattern(10, 1)));
  // Both chunks are in, but 20 bytes cannot fill the stated 50. The frame is removed rather than
  // kept, as the partial count below shows.
  deliver(chunkRecord(3, 1, 2, true, 50, pattern(10, 2)));
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(snapshot().partialFrames, 1);  // the late duplicate of frame 1
}

TEST_F(HybridStreamVideoTest, ALateChunkGoesStaleWhenALaterFrameStarts) {
  start();
  const auto chunks = frameChunks(1, true, pattern(300, 1), 3);
  deliverAll(chunks);
  deliver(chunks[2]);  // after completion: a partial frame that never completes
  EXPECT_EQ(snapshot().partialFrames, 1);
  advanceSeconds(3.5);
  deliver(frameChunks(2, false, pattern(300, 2), 3)[0]);
  const auto s = snapshot();
  EXPECT_EQ(s.stalePartialFramesDropped, 1u);
  // The one left is frame 2: its first chunk set off the sweep that removed frame 1, and is kept
  // although the receiver now waits for a keyframe.
  EXPECT_EQ(s.partialFrames, 1);
  EXPECT_EQ(receiver->framesDropped(), 1u);
  EXPECT_TRUE(s.waitingForKeyframe);
  EXPECT_EQ(takeWaitReasons(), (Messages{"stale"}));
  EXPECT_EQ(keyframeNeeds, 1);

  // The owner's timeout holds from the next new frame on.
  receiver->setPartialFrameTimeout(0.5);
  advanceSeconds(0.6);
  deliver(frameChunks(3, true, pattern(300, 3), 3)[0]);
  // Frame 2 is 0.6 seconds old against the new limit of 0.5, so the first chunk of frame 3 removes
  // it.
  EXPECT_EQ(snapshot().stalePartialFramesDropped, 2u);
}

TEST_F(HybridStreamVideoTest, TheTwoHundredAndFirstPartialFrameEvictsTheOldest) {
  start();
  // Each frame gets one of its two chunks and so stays partial. They are keyframes because the
  // receiver is still waiting for one and would discard anything else.
  for (std::uint32_t id = 1; id <= 200; ++id) deliver(chunkRecord(id, 0, 2, true, 20, pattern(10, 1)));
  EXPECT_EQ(snapshot().partialFrames, 200);
  EXPECT_EQ(receiver->framesDropped(), 0u);
  deliver(chunkRecord(201, 0, 2, true, 20, pattern(10, 1)));
  EXPECT_EQ(snapshot().partialFrames, 200);
  EXPECT_EQ(snapshot().stalePartialFramesDropped, 1u);
  EXPECT_EQ(takeWaitReasons(), (Messages{"overflow"}));
  // Frame 1 went: its second chunk starts a frame of its own again.
  deliver(chunkRecord(2, 1, 2, true, 20, pattern(10, 2)));
  deliver(chunkRecord(1, 1, 2, true, 20, pattern(10, 2)));
  EXPECT_EQ(frameIds(), (Ids{2}));
}

TEST_F(HybridStreamVideoTest, ParityRestoresLostChunksWhicheverArrivesFirst) {
  struct Case {
    const char* name;
    bool parityFirst;
    std::vector<std::size_t> lost;
    std::uint64_t recovered;
    // Partial frames that remain once everything has been delivered.
    std::int64_t partialsLeft;
  };
  // With the parity held, a frame is rebuilt as soon as enough chunks are
  // in: the chunks still to come are restored too, and arrive to a frame
  // that is gone (a partial frame that never completes).
  const std::vector<Case> cases{
      {"2 % lost, chunks first", false, {17, 62}, 2, 0},
      {"2 % lost, parity first", true, {17, 62}, 10, 1},
      {"the shorter last chunk lost", false, {99}, 1, 0},
      {"a middle and the last chunk lost", false, {3, 99}, 2, 0},
  };
  // That is 119,300 bytes: 99 chunks of 1200 and a last one of 500. A restored last chunk has to
  // come back at its own length, or the comparison with the frame fails.
  const Bytes frame = pattern(100 * 1200 - 700, 9);  // the last chunk is shorter
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver->bindStreamerPeer("streamer", true);
    loop.runUntilIdle();
    frames.clear();
    std::vector<Bytes> chunks;
    for (int i = 0; i < 100; ++i) {
      const auto begin = frame.begin() + i * 1200;
      const auto end = i == 99 ? frame.end() : begin + 1200;
      chunks.push_back(chunkRecord(1, i, 100, true, static_cast<std::uint32_t>(frame.size()), Bytes(begin, end)));
    }
    // Parity is computed over the full set of chunks, before the losses are taken out below.
    const auto parity = reedSolomonParity(1, chunks, 0.1F);
    ASSERT_EQ(parity.size(), 10u);
    std::vector<Bytes> arriving;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (std::ranges::find(c.lost, i) == c.lost.end()) arriving.push_back(chunks[i]);
    }
    if (c.parityFirst) {
      deliverAll(parity);
      deliverAll(arriving);
    } else {
      deliverAll(arriving);
      deliverAll(parity);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frameBytes(frames[0]), frame);
    const auto s = snapshot();
    EXPECT_EQ(s.videoFECParityPacketsReceived, 10u);
    // With ten parity packets held, 90 chunks are enough. When 17 and 62 are lost, the 90th to
    // arrive is number 91, so 17, 62 and 92 to 99 are restored: ten. The eight late chunks then
    // form the one partial frame left. With chunks first, 98 are already in and only the two lost
    // ones are restored.
    EXPECT_EQ(s.videoFECRecoveredChunks, c.recovered);
    EXPECT_EQ(s.videoFECRecoveredFrames, 1u);
    EXPECT_EQ(s.partialFrames, c.partialsLeft);
  }
}

TEST_F(HybridStreamVideoTest, ARestoredChunkForACompletedFrameIsSkipped) {
  start();
  const auto chunks = frameChunks(1, true, pattern(400, 1), 4);
  deliverAll(chunks);
  const auto payloads = payloadsOf(chunks);
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  // One group of four covers the whole frame, hence a single parity packet. It is counted as
  // received but restores nothing and publishes no second frame.
  deliverAll(VideoFECParityBuilder::xorPackets(1, spans, 4));
  const auto s = snapshot();
  EXPECT_EQ(s.videoFECParityPacketsReceived, 1u);
  EXPECT_EQ(s.videoFECRecoveredChunks, 0u);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(HybridStreamVideoTest, AHeaderClaimingFourGibibytesCostsOnlyWhatArrived) {
  start();
  for (int index = 0; index < 8; ++index) deliver(chunkRecord(5, index, 65535, true, 0xFFFFFFFFu, pattern(1200, 1)));
  EXPECT_EQ(snapshot().partialFrames, 1);
  // Eight chunks of 1200 bytes are 9,600, the least that must be held. The upper bound of 153,600
  // leaves room for bookkeeping but would fail if memory were set aside for the claimed size or
  // chunk count.
  EXPECT_GE(receiver->partialFrameBytes(), 8u * 1200u);
  EXPECT_LE(receiver->partialFrameBytes(), 16u * 8u * 1200u);
}

TEST_F(HybridStreamVideoTest, AChunkFloodKeepsPartialFramesWithinTheirByteLimit) {
  start();
  const Bytes payload = pattern(60'000, 3);
  std::uint64_t highest = 0;
  // The rounds send 96,000,000 bytes in total, but under four ids only. The limit of 200 partial
  // frames is therefore never reached, and evictions can come only from the byte limit.
  for (int round = 0; round < 400; ++round) {
    for (std::uint32_t frameId = 1; frameId <= 4; ++frameId) {
      deliver(chunkRecord(frameId, round, 65535, true, 0xFFFFFFFFu, payload));
      highest = std::max(highest, receiver->partialFrameBytes());
    }
  }
  EXPECT_LE(highest, HybridStreamReceiver::maxPartialFrameBytes);
  // A lower bound as well, so that the test cannot pass merely because little was ever held.
  EXPECT_GT(highest, HybridStreamReceiver::maxPartialFrameBytes / 4);
  const auto s = snapshot();
  EXPECT_GT(s.stalePartialFramesDropped, 0u);
  EXPECT_LE(s.partialFrames, 4);
  const auto reasons = takeWaitReasons();
  EXPECT_EQ(reasons, (Messages{"overflow"}));  // one episode
}

}  // namespace
}  // namespace qel::transport::hybrid_stream_test
