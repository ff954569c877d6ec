/*
 * Hands legacy video chunks and audio packets straight to a receiver that was never started, and
 * compares the published frames, the counters and the exact log lines. A single-chunk frame is
 * decided at once, while other chunks are gathered by frame id until as many distinct ones are in
 * as the header states, and then assembled. Unfinished frames are removed when a later frame
 * starts, by age, by number or by the bytes they hold. Time stands still unless a test advances
 * it, so the ages in the log are exact.
 */
#include <gtest/gtest.h>

#include "transport/receivers/p2p_stream/p2p_stream_fixture.hpp"

namespace qel::transport::p2p_stream_test {
namespace {

using Messages = std::vector<std::string>;

// The helpers neither go through the room nor run the executor. Results are checked right after
// the call, so these tests also require the receiver to publish before it returns.
class P2PStreamChunksTest : public P2PStreamFixture {
 protected:
  void video(const Bytes& packet) { receiver->receiveVideoPacket(packet); }
  void sound(const Bytes& packet) { receiver->receiveAudioPacket(packet); }
  // One chunk of a three-chunk frame of nine bytes.
  void third(std::uint32_t frameId, int index) {
    // The seed follows the index: chunk 0 holds 0, 7, 14, chunk 1 holds 3, 10, 17 and chunk 2
    // holds 6, 13, 20. Chunks joined in the wrong order would therefore show.
    video(legacyChunk(frameId, index, 3, true, 77, 9, pattern(3, static_cast<std::uint8_t>(index * 3))));
  }
};

TEST_F(P2PStreamChunksTest, SingleChunkFramesTakeTheirTotalSize) {
  struct Case {
    const char* name;
    std::size_t packetSize;
    std::uint32_t totalSize;
    std::optional<Bytes> published;
    Messages logged;
  };
  // A packet of 30 bytes carries 6 after the header. A total of 4 cuts them to 4, while a total of
  // 7 cannot be filled and gives no frame and no log line, though the packet is still counted. A
  // header alone, 24 bytes, is one byte too short.
  const Case cases[] = {
      {"header only", 24, 1, std::nullopt, {"Video packet too small: 24 bytes (raw: 24)"}},
      {"one byte", 25, 1, pattern(1, 0), {"Video frame #1: 1 bytes, keyframe=true"}},
      {"longer than the total", 30, 4, pattern(4, 0), {"Video frame #1: 4 bytes, keyframe=true"}},
      {"shorter than the total", 30, 7, std::nullopt, {}},
      {"total size 0", 30, 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    log.messages().clear();
    // A new receiver for each case starts its counters at zero, which is why the expected line
    // says #1 each time. Its frames need a subscription of their own.
    receiver = P2PStreamReceiver::create(viewer, executor);
    subscriptions.push_back(receiver->videoFrameReceived().subscribe([this](auto& f) { frames.push_back(f); }));
    auto packet = legacyChunk(1, 0, 1, true, 5, c.totalSize, pattern(c.packetSize - 24, 0));
    packet.resize(c.packetSize);
    video(packet);
    EXPECT_EQ(log.messages(), c.logged);
    ASSERT_EQ(frames.size(), c.published ? 1u : 0u);
    if (c.published) EXPECT_EQ(frameBytes(frames[0]), *c.published);
    EXPECT_EQ(receiver->videoPacketsReceived(), c.packetSize >= 25 ? 1u : 0u);
    EXPECT_EQ(receiver->partialFrameCount(), 0u);
  }
}

TEST_F(P2PStreamChunksTest, SingleChunkFramesAreLoggedEverySixtieth) {
  // The number in the line is the count of frames, not the id, which starts at 0 here. A line
  // appears for the first and then after every 60 more: 1, 61, 121.
  for (std::uint32_t id = 0; id < 121; ++id) video(legacyChunk(id, 0, 1, false, id, 1, {9}));
  EXPECT_EQ(log.messages(), (Messages{"Video frame #1: 1 bytes, keyframe=false", "Video frame #61: 1 bytes, keyframe=false",
                                      "Video frame #121: 1 bytes, keyframe=false"}));
}

TEST_F(P2PStreamChunksTest, ChunksCompleteInAnyOrderWithTheFirstHeadersValues) {
  third(1, 2);
  // Later headers disagree on size, time and keyframe: the first one holds.
  video(legacyChunk(1, 0, 3, false, 999, 4, pattern(3, 0)));
  // A second copy of chunk 0 with other bytes: the first copy stays, and this one is counted as a
  // packet and logged.
  video(legacyChunk(1, 0, 3, false, 999, 4, pattern(3, 50)));
  video(legacyChunk(1, 1, 3, false, 999, 4, pattern(3, 3)));

  ASSERT_EQ(frames.size(), 1u);
  Bytes expected = pattern(3, 0);
  for (const auto& more : {pattern(3, 3), pattern(3, 6)}) expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(frameBytes(frames[0]), expected);
  EXPECT_EQ(frames[0].timestampUs, 77u);
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_EQ(frames[0].frameId, 1u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 4u);
  EXPECT_EQ(receiver->videoFramesReceived(), 1u);
  EXPECT_EQ(receiver->partialFrameCount(), 0u);
  EXPECT_EQ(receiver->partialFrameBytes(), 0u);
  // The start line counts chunks from 1, so index 2 reads as 3/3, while the duplicate line gives
  // the index itself.
  EXPECT_EQ(log.messages(), (Messages{"Frame 1 started: chunk 3/3, 9 bytes total, keyframe=true",
                                      "Duplicate chunk received: frame 1, chunk 0",
                                      "Frame 1 complete: 9 bytes (reassembled from 3 chunks in 0.000s), keyframe=true"}));
}

TEST_F(P2PStreamChunksTest, ProgressAndCompletionLinesCarryTheAge) {
  // The first four chunks of this frame leave no line in the log, not even one for its start; the
  // expected list begins with the fifth.
  for (int index = 0; index < 4; ++index)
    video(legacyChunk(100, index, 6, false, 0, 6, {static_cast<std::uint8_t>(index)}));
  advanceSeconds(2.25);
  video(legacyChunk(100, 4, 6, false, 0, 6, {4}));
  video(legacyChunk(100, 5, 6, false, 0, 6, {5}));
  // The same age of 2.25 seconds appears as 2.2 in the line with one decimal and as 2.250 in the
  // other.
  EXPECT_EQ(log.messages(), (Messages{"Frame 100: received chunk 5/6 (5/6 total, age: 2.2s)",
                                      "Frame 100 complete: 6 bytes (reassembled from 6 chunks in 2.250s), keyframe=false"}));
}

TEST_F(P2PStreamChunksTest, UnfinishedFramesTimeOutWhenTheNextFrameStarts) {
  third(7, 0);
  third(7, 1);
  third(7, 2);  // completed
  third(7, 1);  // a late chunk starts the frame again
  video(legacyChunk(8, 0, 0, false, 0, 1, {1}));             // total 0: never completes
  // One of 14 chunks is in, so 13 are missing and the line gives their number; the two missing
  // from frame 7 are listed by index.
  video(legacyChunk(9, 0, 14, false, 0, 14, {1}));           // more than ten missing
  advanceSeconds(5.5);
  log.messages().clear();
  EXPECT_EQ(receiver->framesDropped(), 0u);  // stalled: no timer looks
  // The first chunk of a new frame sets off the sweep. Frame 20 itself stays as the one partial
  // frame, and the one published frame is 7 from before its late chunk.
  third(20, 0);
  EXPECT_EQ(log.messages(),
            (Messages{"⏱️ Dropping timed-out frame 7: received 1/3 chunks after 5.5s (missing: 0,2)",
                      "⏱️ Dropping timed-out frame 8: received 1/0 chunks after 5.5s (missing: )",
                      "⏱️ Dropping timed-out frame 9: received 1/14 chunks after 5.5s (missing: 13 chunks)"}));
  EXPECT_EQ(receiver->framesDropped(), 3u);
  EXPECT_EQ(receiver->partialFrameCount(), 1u);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(P2PStreamChunksTest, AnIndexPastTheTotalFailsCompletion) {
  third(9, 0);
  // Index 5 does not exist in a frame of three, yet it is stored and counted. Chunk 1 then makes
  // three, which starts assembly, and that fails because chunk 2 is absent. The frame is removed
  // but not counted as dropped.
  third(9, 5);
  log.messages().clear();
  third(9, 1);
  EXPECT_EQ(log.messages(), (Messages{"Failed to assemble frame 9 despite having all chunks"}));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(receiver->partialFrameCount(), 0u);
  EXPECT_EQ(receiver->framesDropped(), 0u);
}

TEST_F(P2PStreamChunksTest, OverflowEvictsOnlyFramesOlderThanASecond) {
  for (std::uint32_t id = 1; id <= 3; ++id) third(id, 0);
  advanceSeconds(0.9);
  // These 201 frames bring the total to 204 against a limit of 200. The oldest are 0.9 seconds
  // old, so nothing may be evicted yet.
  for (std::uint32_t id = 4; id <= 204; ++id) third(id, 0);
  EXPECT_EQ(receiver->partialFrameCount(), 204u);  // over the cap, all young
  EXPECT_EQ(receiver->framesDropped(), 0u);

  advanceSeconds(0.2);
  log.messages().clear();
  third(205, 0);
  // Frames 1 to 3 are now 1.1 seconds old and go, oldest first. The others are at most 0.2 seconds
  // old, so eviction stops at 202, still above the limit. The number in each line includes the new
  // frame and the one about to go.
  EXPECT_EQ(log.messages(), (Messages{"Dropping oldest partial frame 1 to make room (age: 1.1s, buffer: 205/200)",
                                      "Dropping oldest partial frame 2 to make room (age: 1.1s, buffer: 204/200)",
                                      "Dropping oldest partial frame 3 to make room (age: 1.1s, buffer: 203/200)"}));
  EXPECT_EQ(receiver->partialFrameCount(), 202u);
  EXPECT_EQ(receiver->framesDropped(), 3u);
}

TEST_F(P2PStreamChunksTest, BytesHeldInPartialFramesStayBounded) {
  const Bytes payload = pattern(16'000, 3);
  // Up to 160,000,000 bytes arrive without the clock moving. The one-second grace of the limit by
  // number cannot hold here, or the bytes would grow without end.
  for (std::uint32_t id = 0; id < 10'000; ++id) {
    video(legacyChunk(id, 0, 2, false, 0, 32'000, payload));
    ASSERT_LE(receiver->partialFrameBytes(), P2PStreamReceiver::kPartialFrameByteLimit);
  }
  EXPECT_GT(receiver->framesDropped(), 0u);
  // Each frame is either still held or counted as dropped, so none disappears unnoticed.
  EXPECT_EQ(receiver->partialFrameCount() + receiver->framesDropped(), 10'000u);
  EXPECT_NE(log.messages().back().find("to make room (age: 0.0s, buffer: "), std::string::npos);

  // The newest frames are the ones kept and still complete.
  video(legacyChunk(9'999, 1, 2, false, 0, 32'000, payload));
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(P2PStreamChunksTest, AClaimedFourGibibyteFrameReservesOnlyWhatArrived) {
  video(legacyChunk(3, 0, 2, false, 0, 0xFFFFFFFF, pattern(10, 0)));
  // Both chunks are in, but 20 bytes do not fill the stated size, so having the full number of
  // chunks is not enough. The frame is removed and its bytes are released.
  video(legacyChunk(3, 1, 2, false, 0, 0xFFFFFFFF, pattern(10, 1)));
  EXPECT_EQ(log.messages().back(), "Failed to assemble frame 3 despite having all chunks");
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(receiver->partialFrameBytes(), 0u);
}

TEST_F(P2PStreamChunksTest, AudioPacketsInBothFormsAndTheirRefusals) {
  Bytes unsequenced;
  putBE(unsequenced, 1234, 8);
  putBE(unsequenced, 8, 4);
  // The first four payload bytes read as 4, and the packet is 4 + 16 bytes
  // long: taken for the form with sequence (as documented).
  const Bytes looksSequenced = {0, 0, 0, 4, 0xA1, 0xA2, 0xA3, 0xA4};
  // The packet is 20 bytes. Read with a sequence number, bytes 0 to 3 are that number, bytes 4 to
  // 11 hold the low half of 1234 followed by the length 8, and the next four give a length of 4.
  // Hence the expected time of 1234 shifted up by 32 bits, plus 8.
  unsequenced.insert(unsequenced.end(), looksSequenced.begin(), looksSequenced.end());

  Bytes plain;
  putBE(plain, 555, 8);
  putBE(plain, 3, 4);
  plain.insert(plain.end(), {7, 8, 9, 0xEE});  // a trailing byte is ignored

  Bytes sequenced = sequencedAudio(1, 0x0102030405060708, {0xB1, 0xB2, 0xB3, 0xB4});
  ASSERT_EQ(sequenced.size(), 20u);

  // Builds the form without a sequence number, with a payload of zeros whose size is chosen apart
  // from the stated length. A length of 10 with 5 bytes gives 17 where 12 + 10 = 22 are needed.
  auto declaring = [](std::uint32_t length, std::size_t payload) {
    Bytes out;
    putBE(out, 1, 8);
    putBE(out, length, 4);
    out.resize(out.size() + payload);
    return out;
  };

  struct Case {
    const char* name;
    Bytes packet;
    std::optional<AudioFrame> published;
    Messages logged;
  };
  const Case cases[] = {
      {"with sequence", sequenced, AudioFrame{{0xB1, 0xB2, 0xB3, 0xB4}, 0x0102030405060708, std::nullopt}, {}},
      {"without sequence", plain, AudioFrame{{7, 8, 9}, 555, std::nullopt}, {}},
      {"misread as sequenced", unsequenced,
       AudioFrame{{0xA1, 0xA2, 0xA3, 0xA4}, (std::uint64_t{1234} << 32) | 8, std::nullopt}, {}},
      {"twelve bytes", Bytes(12, 0), std::nullopt, {"Audio packet too small: 12 bytes"}},
      {"length 0", declaring(0, 4), std::nullopt, {"Audio packet declared unreasonable size: 0"}},
      {"length 1,000,001", declaring(1'000'001, 4), std::nullopt,
       {"Audio packet declared unreasonable size: 1000001"}},
      {"short payload", declaring(10, 5), std::nullopt, {"Audio packet size mismatch: expected 22, got 17"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio.clear();
    log.messages().clear();
    sound(c.packet);
    EXPECT_EQ(log.messages(), c.logged);
    ASSERT_EQ(audio.size(), c.published ? 1u : 0u);
    if (c.published) EXPECT_EQ(audio[0], *c.published);
  }

  audio.clear();
  // One million is the largest length accepted; the case above with one byte more is refused.
  sound(declaring(1'000'000, 1'000'000));
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].data.size(), 1'000'000u);
  // The receiver is shared by the cases, so this counts the three published there and the large
  // one. Refused packets are not counted.
  EXPECT_EQ(receiver->audioPacketsReceived(), 4u);
}

}  // namespace
}  // namespace qel::transport::p2p_stream_test
