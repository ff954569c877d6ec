// The relay receiver's media paths on virtual time: video order, gaps and
// keyframe requests, audio recovery and its flush, sideband records, and
// reverse sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "transport/receivers/relay/receiver_fixture.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/receivers/relay/quic_relay_reverse_input_stream.hpp"
#include "transport/wire/audio_packet_send_history.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport::receivertest {
namespace {

class ReceiverMediaTest : public ReceiverFixture {
 protected:
  void SetUp() override {
    make({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
    connectAndSettle();
    ASSERT_EQ(receiver->state(), QUICRelayReceiverState::connected);
  }
  void send(const Bytes& record) {
    relay.sendV1(record);
    loop.advance(6ms);  // one link delay
  }
};

TEST_F(ReceiverMediaTest, FramesBeforeTheFirstKeyframeAreDroppedOnceEach) {
  send(videoRecord(3, false, {1, 2}, 0, 2, 4));
  send(videoRecord(3, false, {3, 4}, 1, 2, 4));
  send(videoRecord(4, false));
  send(videoRecord(5, true));
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{5});
  const auto trace = receiver->nativeReceiverTraceSnapshot();
  EXPECT_EQ(trace.framesDroppedWaitingForKeyframe, 2u);
  EXPECT_EQ(trace.receiverKeyframeWaits, 1u);
  EXPECT_EQ(trace.receiverKeyframeRecoveries, 1u);
  EXPECT_FALSE(trace.waitingForKeyframe);
}

TEST_F(ReceiverMediaTest, ReorderWindowDeliversInOrderOrWaitsForAKeyframe) {
  send(videoRecord(0xFFFFFFFF, true));
  send(videoRecord(1, false));  // ahead of 0: parked
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{0xFFFFFFFF});
  send(videoRecord(0, false));  // fills the hole within 50 ms
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 1}));
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().videoFramesReordered, 1u);

  send(videoRecord(3, false));  // 2 never comes
  loop.advance(60ms);
  auto trace = receiver->nativeReceiverTraceSnapshot();
  EXPECT_EQ(trace.videoReorderTimeouts, 1u);
  EXPECT_TRUE(trace.waitingForKeyframe);
  send(videoRecord(4, false));
  send(videoRecord(6, true));
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 1, 6}));
}

TEST_F(ReceiverMediaTest, FramesAfterAKeyframeStillAssembledWaitUpToThePartialFrameTimeout) {
  send(videoRecord(10, true, {1, 2}, 0, 2, 4));  // half a keyframe
  send(videoRecord(11, false));                  // complete, parked behind it
  loop.advance(2900ms);
  EXPECT_TRUE(frameIds().empty());
  send(videoRecord(10, true, {3, 4}, 1, 2, 4));
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{10, 11}));
}

TEST_F(ReceiverMediaTest, ConfiguredReorderTimeoutAppliesOnTheNetworkLoop) {
  receiver->setVideoReorderTimeout(0.2);
  send(videoRecord(1, true));
  send(videoRecord(3, false));
  loop.advance(150ms);
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().videoReorderTimeouts, 0u);
  send(videoRecord(2, false));
  EXPECT_EQ(frameIds(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(ReceiverMediaTest, KeyframeRequestsRepeatEveryHalfSecondNineTimes) {
  send(videoRecord(7, false));      // no keyframe yet: a wait begins
  std::vector<std::size_t> counts;  // at 0, 0.5, 1.0 ... 5.0 s
  loop.advance(10ms);               // the first request's way to the relay
  for (int step = 0; step <= 10; ++step) {
    counts.push_back(reverseOfType(0x06).size());
    loop.advance(500ms);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9}));
  EXPECT_EQ(reverseOfType(0x06)[0], (Bytes{0x06, 0x0A, 0x00}));
  EXPECT_EQ(keyframesNeeded, 9);
  // A later request starts a new episode at once.
  send(videoRecord(8, false));
  loop.advance(10ms);
  EXPECT_EQ(reverseOfType(0x06).size(), 10u);
}

TEST_F(ReceiverMediaTest, OwnersRequestsWaitForTheReceiversRetryAndAKeyframeEndsIt) {
  const auto counts = ownerRequestsAgainstTheRetry([this] { return reverseOfType(0x06).size(); },
                                                   [this](const Bytes& record) { relay.sendV1(record); });
  EXPECT_EQ(counts, (std::vector<RequestCounts>{{1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {3, 3}}));
}

TEST_F(ReceiverMediaTest, AudioIsRecoveredFromRedundancyAndFlushedAfter12Milliseconds) {
  AudioPacketSendHistory history;
  history.setFecEnabled(true);
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 6; ++i) packets.push_back(history.nextPacket(Bytes{i, i, i}, i * 20'000u)->bytes);
  send(packets[0]);
  send(packets[2]);  // 1 lost: rebuilt from 2's redundancy
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[1].data, (Bytes{1, 1, 1}));
  // 3 and 4 lost; 4 (5's redundancy) and 5 wait behind the gap until the
  // 12 ms flush gives 3 up.
  relay.sendV1(packets[5]);
  loop.advance(5ms);
  EXPECT_EQ(audio.size(), 3u);
  loop.advance(13ms);
  ASSERT_EQ(audio.size(), 5u);
  EXPECT_EQ(audio[3].data, (Bytes{4, 4, 4}));
  EXPECT_EQ(audio[4].data, (Bytes{5, 5, 5}));
}

TEST_F(ReceiverMediaTest, AudioParityRebuildsASingleLoss) {
  std::vector<Bytes> payloads{{1, 2, 3}, {4, 5, 6, 7}, {8, 9}, {10, 11, 12}};
  // The last of the group is lost; the other three were delivered. (The
  // group's first number has a top byte above 1: that byte tells audio
  // parity from video parity.)
  constexpr std::uint32_t first = 0x05000000;
  for (std::uint32_t s : {0u, 1u, 2u}) send(*TransportAudioPacket::encode(first + s, s * 20'000, payloads[s]));
  Bytes parity(4, 0);
  for (const auto& p : payloads) {
    for (std::size_t i = 0; i < p.size(); ++i) parity[i] ^= p[i];
  }
  Bytes record{0x03, 0x05, 0, 0, 0, 4, 0, 3, 0, 4, 0, 2, 0, 3};
  record.insert(record.end(), parity.begin(), parity.end());
  send(record);
  std::vector<Bytes> data;
  for (const auto& frame : audio) data.push_back(frame.data);
  EXPECT_EQ(data, payloads);
  EXPECT_GT(audio[3].timestamp, audio[2].timestamp);
  // Parity that cannot help is dropped.
  send(Bytes{0x03, 0x05, 0, 0, 0, 9, 1});
  EXPECT_EQ(audio.size(), 4u);
}

TEST_F(ReceiverMediaTest, StreamDescriptionsAreAdmittedInRevisionOrder) {
  send(sidebandRecord(1, metadataJson("stream-a", 2)));
  send(sidebandRecord(1, metadataJson("stream-a", 2)));  // duplicate
  send(sidebandRecord(1, metadataJson("stream-a", 1)));  // older
  send(sidebandRecord(1, metadataJson("stream-a", 3)));
  send(sidebandRecord(1, "{not json"));
  send(sidebandRecord(2, "{not json"));
  send(sidebandRecord(5, "{}"));
  ASSERT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata[1].revision, 3u);
  EXPECT_TRUE(receiver->hasStreamMetadata());
  receiver->disconnect();
  loop.runUntilIdle();
  EXPECT_FALSE(receiver->hasStreamMetadata());
}

// What the receiver published, in one order: stream numbers, descriptions
// (stream and revision) and audio frames (their first payload byte).
class ReceiverStreamChangeTest : public ReceiverMediaTest {
 protected:
  void SetUp() override {
    ReceiverMediaTest::SetUp();
    subscriptions.push_back(receiver->streamChanged().subscribe(
        [this](std::uint64_t stream) { events.push_back("stream " + std::to_string(stream)); }));
    subscriptions.push_back(receiver->metadataReceived().subscribe([this](const StreamMetadata& m) {
      events.push_back("description " + m.streamId + "/" + std::to_string(m.revision.value_or(0)));
    }));
    subscriptions.push_back(receiver->audioFrameReceived().subscribe(
        [this](const AudioFrame& frame) { events.push_back("audio " + std::to_string(frame.data.at(0))); }));
  }
  void describe(const std::string& streamId, std::uint64_t revision, AudioConfig audio = opusStereo()) {
    StreamMetadata metadata;
    metadata.streamId = streamId;
    metadata.revision = revision;
    metadata.audio = std::move(audio);
    send(sidebandRecord(1, metadata.encodedText().value()));
  }
  void sendAudio(std::uint32_t sequence) {
    send(*TransportAudioPacket::encode(sequence, sequence * 20'000u, Bytes{static_cast<std::uint8_t>(sequence)}));
  }
  // The relay ends the connection; the receiver is back after its backoff
  // (which grows: no picture came on these connections).
  void reconnect() {
    relay.sendRaw({}, true);
    loop.advance(100ms);
    for (int i = 0; i < 100 && receiver->state() != QUICRelayReceiverState::connected; ++i) loop.advance(100ms);
    ASSERT_EQ(receiver->state(), QUICRelayReceiverState::connected);
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
  static AudioConfig opusStereo() { return AudioConfig(SMAudioCodec::opus, 48000, 2, 16); }

  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

TEST_F(ReceiverStreamChangeTest, ANewStreamOrOtherAudioIsNumberedBeforeItsDescription) {
  const test_support::LogCapture log(transportLogger(TransportLoggerOwner::quicRelayReceiver));
  describe("a", 1);
  sendAudio(1);
  EXPECT_EQ(take(), (Events{"stream 1", "description a/1", "audio 1"}));
  describe("a", 1);  // the same description again
  describe("a", 2);  // a new revision, the same audio
  EXPECT_EQ(take(), (Events{"description a/2"}));
  describe("a", 3, AudioConfig(SMAudioCodec::pcm, 48000, 2, 24));
  describe("b", 1, AudioConfig(SMAudioCodec::pcm, 48000, 2, 24));
  sendAudio(0);
  EXPECT_EQ(take(), (Events{"stream 2", "description a/3", "stream 3", "description b/1", "audio 0"}));

  // The replaced stream comes back: refused, and said once.
  describe("a", 4);
  describe("a", 5);
  EXPECT_EQ(take(), Events{});
  const auto& lines = log.messages();
  EXPECT_EQ(std::ranges::count(lines, "Ignoring stream a: it was replaced by stream b; its descriptions are dropped"), 1)
      << ::testing::PrintToString(lines);
  describe("b", 0);
  EXPECT_EQ(std::ranges::count(lines, "Ignoring older stream metadata revision 0"), 1);
}

TEST_F(ReceiverStreamChangeTest, AudioThatStartsOverOnANewConnectionIsANewStreamUntilDescribedAgain) {
  describe("a", 1);
  for (std::uint32_t s = 40; s <= 42; ++s) sendAudio(s);
  ASSERT_EQ(take(), (Events{"stream 1", "description a/1", "audio 40", "audio 41", "audio 42"}));

  // The numbering goes on after a reconnect (a few late or repeated frames
  // included): the same stream.
  ASSERT_NO_FATAL_FAILURE(reconnect());
  sendAudio(30);
  sendAudio(31);
  EXPECT_EQ(take(), (Events{"audio 30", "audio 31"}));

  // It starts over: a new number before the first frame, and the repeated
  // description of the same stream is published once for it.
  ASSERT_NO_FATAL_FAILURE(reconnect());
  sendAudio(0);
  sendAudio(1);
  describe("a", 1);
  describe("a", 1);
  EXPECT_EQ(take(), (Events{"stream 2", "audio 0", "audio 1", "description a/1"}));

  // A new stream resets the numbering it follows: its audio after a
  // reconnect is not compared with the previous stream's.
  describe("b", 1);
  ASSERT_NO_FATAL_FAILURE(reconnect());
  sendAudio(7);
  EXPECT_EQ(take(), (Events{"stream 3", "description b/1", "audio 7"}));
}

// The sender keeps its stream id across a change of audio decoder and
// numbers the new decoder's audio from 0: that audio plays at once, under
// the number the description gave it, and is the numbering a reconnect
// continues.
TEST_F(ReceiverStreamChangeTest, AudioOfAnotherDecoderUnderTheSameStreamIdPlaysFromItsFirstFrame) {
  describe("a", 1);
  for (std::uint32_t s = 100; s <= 102; ++s) sendAudio(s);
  ASSERT_EQ(take(), (Events{"stream 1", "description a/1", "audio 100", "audio 101", "audio 102"}));

  describe("a", 2, AudioConfig(SMAudioCodec::opus, 24000, 1, 16));
  sendAudio(0);
  sendAudio(1);
  describe("a", 3, AudioConfig(SMAudioCodec::aac, 44100, 2, 16));
  sendAudio(0);
  EXPECT_EQ(take(), (Events{"stream 2", "description a/2", "audio 0", "audio 1", "stream 3", "description a/3",
                            "audio 0"}));

  ASSERT_NO_FATAL_FAILURE(reconnect());
  sendAudio(1);
  EXPECT_EQ(take(), (Events{"audio 1"}));
}

TEST_F(ReceiverMediaTest, ReverseRecordsOnV1GoOutUnchangedAndEmptyOnesAreRefused) {
  EXPECT_FALSE(receiver->sendReverseRecord({}, false));
  EXPECT_TRUE(receiver->sendReverseRecord(Bytes{0x05, 1, 2}, true));
  loop.advance(10ms);
  EXPECT_EQ(reverseOfType(0x05), std::vector<Bytes>{(Bytes{0x05, 1, 2})});
  EXPECT_EQ(receiver->reverseFramesQueued(), 1u);
  // The relay still serves the viewer: an empty frame would have closed it.
  send(videoRecord(1, true));
  EXPECT_EQ(frameIds(), std::vector<std::uint32_t>{1});
  receiver->disconnect();
  EXPECT_FALSE(receiver->sendReverseRecord(Bytes{0x07, 1}, false));
}

class ReceiverV2ReverseTest : public ReceiverFixture {};

TEST_F(ReceiverV2ReverseTest, MotionInputIsCoalescedAndRelabelled) {
  make({.backend = QUICRelayReceiverBackend::networkFramework}, true);
  connectAndSettle();
  ASSERT_EQ(relay.last()->version, 2);
  EXPECT_FALSE(receiver->sendReverseRecord({}, true));
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(receiver->sendReverseRecord(Bytes{0x05, i}, true));
  EXPECT_TRUE(receiver->sendReverseRecord(Bytes{0x05, 0xAA}, false));
  loop.advance(20ms);
  EXPECT_EQ(relay.records, (std::vector<Bytes>{{0x07, 9}, {0x07, 0xAA}}));
  EXPECT_EQ(receiver->reverseFramesQueued(), 11u);
}

TEST(ReverseInputStream, OneMotionInFlightTheNewestPending) {
  QUICRelayReverseInputStream stream;
  auto writes = stream.admit({0x05, 1}, 1, ++stream.latestMotionSequence, true);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].motionInFlight);
  EXPECT_TRUE(stream.admit({0x05, 2}, 1, ++stream.latestMotionSequence, true).empty());
  EXPECT_TRUE(stream.admit({0x05, 3}, 1, ++stream.latestMotionSequence, true).empty());
  EXPECT_EQ(stream.motionCompleted(1), (Bytes{0x07, 3}));
  EXPECT_TRUE(stream.motionInFlight);
  EXPECT_EQ(stream.motionCompleted(1), std::nullopt);
  EXPECT_FALSE(stream.motionInFlight);
  // A new generation starts clean.
  stream.motionInFlight = true;
  EXPECT_EQ(stream.admit({0x05, 4}, 2, ++stream.latestMotionSequence, true).size(), 1u);
}

}  // namespace
}  // namespace qel::transport::receivertest
