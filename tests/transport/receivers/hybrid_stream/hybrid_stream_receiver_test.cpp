/*
 * Checks the receiver's session behaviour: whose records and room messages it accepts, how it asks
 * for keyframes, what binding, stopping and restarting clear, and how its counters, path metrics
 * and trace are worked out. Most tests use the fixture's receiver, delivering records or
 * publishing to the room, running the loop until idle where work was queued, and then reading
 * counters, events or log lines. The last test builds a receiver with a parse queue of its own, so
 * it must guard shared data and wait for the receiver to be destroyed before the loop goes.
 */
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/p2p/quic_path_timing.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_fixture.hpp"

namespace qel::transport::hybrid_stream_test {
namespace {

// Declares the standard colour policy, and the stream id is the one thing callers vary, so a test
// can tell a second description from the first.
StreamMetadata description(std::string streamId = "stream-1") {
  StreamMetadata metadata;
  metadata.streamId = std::move(streamId);
  metadata.name = "Programme";
  metadata.video.codec = SMVideoCodec::h265;
  metadata.video.width = 1920;
  metadata.video.height = 1080;
  metadata.video.frameRateNumerator = 25;
  metadata.video.frameRate = 25;
  metadata.video.bitrate = 8'000'000;
  metadata.mediaPolicy = core::MediaPolicy::standard(core::SessionType::colour);
  return metadata;
}

Bytes encoded(const StreamMetadata& metadata) { return *metadata.encodedPayload(); }

// The event logs also hold what other participants published, such as the third one's chat
// message. Keeping lines that begin with "viewer " leaves what the receiver itself sent.
Messages fromViewer(const Messages& data) {
  Messages kept;
  for (const auto& line : data) {
    if (line.rfind("viewer ", 0) == 0) kept.push_back(line);
  }
  return kept;
}

using HybridStreamReceiverTest = HybridStreamFixture;

TEST_F(HybridStreamReceiverTest, RecordsOfUnknownTypesAndEmptyOnesChangeNothing) {
  start();
  const auto before = receiver->nativeReceiverTraceSnapshot();
  // The last record has no bytes at all, so its length must be checked before a type byte is read.
  // Others have a type but no body, or a type the receiver does not know.
  for (const Bytes& record : {Bytes{0x00, 1, 2, 3}, Bytes{0x07, 1, 2}, Bytes{0x09, 9, 9, 9, 9}, Bytes{0x04},
                              Bytes{0x04, 0x09, '{', '}'}, Bytes{}}) {
    deliver(record);
  }
  // Comparing whole snapshots catches a change in any traced counter, not just in those checked
  // one by one below.
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot(), before);
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 0u);
  EXPECT_EQ(receiver->audioPacketsReceived(), 0u);
  EXPECT_EQ(receiver->framesDropped(), 0u);
  EXPECT_TRUE(frames.empty() && audio.empty() && descriptions.empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HybridStreamReceiverTest, RoomTopicsCountOnlyWhileReceivingButSidebandRecordsAlways) {
  // Accepts the streamer without starting to receive: the sender is the right one, but room topics
  // are not being listened to yet.
  receiver->acceptConnection("streamer");
  loop.runUntilIdle();
  publish(streamer, "qel/metadata", encoded(description()));
  EXPECT_TRUE(descriptions.empty());
  // A message ignored because receiving has not started is not counted as untrusted; that count is
  // for wrong senders.
  EXPECT_EQ(receiver->untrustedRoomMessagesDropped(), 0u);

  // The same description is taken at once as a sideband record, because the direct path does not
  // wait for startReceiving.
  deliver(sideband(1, encoded(description())));
  ASSERT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(receiver->metadata(), description());

  receiver->startReceiving();
  publish(streamer, "qel/metadata", encoded(description("stream-2")));
  ASSERT_EQ(descriptions.size(), 2u);
  EXPECT_EQ(descriptions[1].streamId, "stream-2");
}

TEST_F(HybridStreamReceiverTest, RoomTopicDataFromAnyoneButTheBoundStreamerIsDroppedAndCounted) {
  start();
  const color::ColorMetadataMessage hlg(
      color::ColorConfiguration(color::ColorPrimaries::rec2020, color::TransferFunction::hlg,
                                color::MatrixCoefficients::bt2020nc, core::SignalRange::video));
  const color::TimecodeMessage timecode(1, 2, 3, 4, false, 25, color::TimecodeSource::software);
  struct Case {
    std::string topic;
    Bytes payload;
  };
  // One message for each kind of room topic, under both prefixes, so that the sender check is
  // shown to cover them all.
  const std::vector<Case> cases{{"qel/metadata", encoded(description())},
                                {"qel/color", *hlg.encoded()},
                                {"editorial/timecode", *timecode.encoded()},
                                {"qel/control", textBytes("{\"type\":\"stream-ended\"}")}};
  for (const auto& [topic, payload] : cases) publish(third, topic, payload);
  // All four are counted and none has an effect. The same four from the bound streamer then all
  // take effect and leave the count at four.
  EXPECT_EQ(receiver->untrustedRoomMessagesDropped(), cases.size());
  EXPECT_TRUE(descriptions.empty() && colours.empty() && timecodes.empty() && events.empty());

  for (const auto& [topic, payload] : cases) publish(streamer, topic, payload);
  EXPECT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(colours.size(), 1u);
  EXPECT_EQ(timecodes.size(), 1u);
  EXPECT_EQ(events, (Messages{"streamEnded"}));
  EXPECT_EQ(receiver->untrustedRoomMessagesDropped(), cases.size());

  // Released, the streamer is no longer heard either.
  receiver->releaseStreamerPeer();
  // With nobody bound, the former streamer is treated like any stranger: its message is dropped
  // and the count goes from 4 to 5.
  publish(streamer, "qel/timecode", *timecode.encoded());
  EXPECT_EQ(timecodes.size(), 1u);
  EXPECT_EQ(receiver->untrustedRoomMessagesDropped(), cases.size() + 1);
}

TEST_F(HybridStreamReceiverTest, AnEditorialTopicMovesKeyframeRequestsToTheEditorialControlTopic) {
  start();
  receiver->requestKeyframe();
  loop.runUntilIdle();
  // The topic's name alone makes the switch, whoever sent the message. A chat topic is not subject
  // to the sender check, so nothing is counted as dropped.
  publish(third, "editorial/chat", textBytes("hello"));
  EXPECT_TRUE(receiver->useEditorialTopics());
  EXPECT_EQ(receiver->untrustedRoomMessagesDropped(), 0u);
  receiver->requestKeyframe();
  loop.runUntilIdle();

  // The first request was sent before the switch and the second after it, so they must appear in
  // this order on the two control topics.
  const auto data = fromViewer(streamerEvents->takeData());
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].rfind("viewer qel/control {", 0), 0u) << data[0];
  EXPECT_EQ(data[1].rfind("viewer editorial/control {", 0), 0u) << data[1];
  // Published to everyone, the third participant too.
  EXPECT_EQ(fromViewer(thirdEvents->takeData()).size(), 2u);
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().keyframeRequestsSent, 2u);
  EXPECT_EQ(log.messages(),
            (Messages{"Keyframe requested via control channel", "Keyframe requested via control channel"}));
}

TEST_F(HybridStreamReceiverTest, AKeyframeRequestIsCountedEvenWhenItCannotBePublished) {
  start();
  // Leaves the room while the receiver is still running, so that publishing the request has to
  // fail.
  viewer->disconnect([](platform::room::RoomResult<void>) {});
  loop.runUntilIdle();
  // Removes whatever was logged up to the disconnect, so that the single line expected below can
  // come from the request alone.
  log.messages().clear();
  receiver->requestKeyframe();
  loop.runUntilIdle();
  // The counter records requests made, not requests delivered.
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().keyframeRequestsSent, 1u);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Failed to send keyframe request: ", 0), 0u) << log.messages()[0];
}

TEST_F(HybridStreamReceiverTest, BindingWithoutForceStillClearsVideoStateAndWaitsForAKeyframe) {
  start();
  const Bytes frame = pattern(300, 3);
  deliverAll(frameChunks(1, true, frame, 3));
  // A single chunk of frame 2 leaves a partial frame behind for the bind to clear.
  deliver(frameChunks(2, false, frame, 3)[0]);
  ASSERT_EQ(frameIds(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(receiver->nativeReceiverTraceSnapshot().partialFrames, 1);
  EXPECT_FALSE(receiver->nativeReceiverTraceSnapshot().waitingForKeyframe);

  // Binds the same streamer again without force. Even so the partial frame goes and the keyframe
  // wait returns, since frames after the bind may not continue those before it.
  receiver->bindStreamerPeer("streamer", false);
  loop.runUntilIdle();
  const auto snapshot = receiver->nativeReceiverTraceSnapshot();
  EXPECT_EQ(snapshot.partialFrames, 0);
  EXPECT_TRUE(snapshot.waitingForKeyframe);
  EXPECT_EQ(log.messages().front(), "Binding Direct signaling to streamer streamer reset=false");
  // The next frame must be a keyframe again.
  deliverAll(frameChunks(2, false, frame, 3));
  // Frame 2 arrives complete and directly follows frame 1, but it is not a keyframe, so it is
  // withheld and the count stays at 1.
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(HybridStreamReceiverTest, StopAndStartKeepTheFrameCountButRestartThePacketCounts) {
  start();
  deliver(chunkRecord(1, 0, 1, true, 10, pattern(10, 1)));
  deliver(chunkRecord(2, 0, 1, false, 10, pattern(10, 2)));
  ASSERT_EQ(receiver->videoFramesReceived(), 2u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 2u);
  // Each record is 34 bytes: 10 of payload and 24 of chunk header. Bytes are counted as received,
  // headers included.
  EXPECT_EQ(receiver->bytesReceived(), 2u * 34u);

  receiver->stopReceiving();
  loop.runUntilIdle();
  EXPECT_FALSE(receiver->isReceiving());
  EXPECT_EQ(log.messages().back(), "Hybrid receiver stopped. Received 2 video, 0 audio packets");
  receiver->startReceiving();
  loop.runUntilIdle();
  // The frame total runs on across a restart, while packets and bytes start again from 0. A caller
  // comparing the two must not expect them to cover the same period.
  EXPECT_EQ(receiver->videoFramesReceived(), 2u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 0u);
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  EXPECT_TRUE(receiver->nativeReceiverTraceSnapshot().waitingForKeyframe);
}

TEST_F(HybridStreamReceiverTest, ThroughputIsBitsOverTimeSinceTheStart) {
  EXPECT_EQ(receiver->throughputMbps(), 0.0);
  start();
  // No time has passed since the start, so the rate must come out as 0 instead of dividing by
  // zero.
  EXPECT_EQ(receiver->throughputMbps(), 0.0);
  // With its 24-byte header the record is 125,000 bytes, or 1,000,000 bits; over the one second
  // that follows this is exactly 1 Mbit/s.
  deliver(chunkRecord(1, 0, 1, true, 124'976, pattern(124'976, 1)));
  advanceSeconds(1.0);
  EXPECT_DOUBLE_EQ(receiver->throughputMbps(), 1.0);
}

TEST_F(HybridStreamReceiverTest, PathMetricsOnlyOnTheDirectPathAndLossOnlyOnceAudioCounted) {
  start();
  EXPECT_EQ(receiver->receiverPathMetrics(), std::nullopt);  // connecting

  auto leg = std::make_shared<hybrid_fakes::ScriptedDirectLeg>(QUICDirectRole::client, &loop);
  leg->pathTiming = QUICPathTiming::make(
      loop, [] { return std::chrono::milliseconds(12); }, loop.clocks().monotonicNow(), loop.clocks());
  receiver->transport()->installDirectTransport(leg);
  // A direct leg is installed, yet the relay mode still gives no metrics: the mode decides, not
  // the presence of a leg.
  receiver->transport()->setMode(HybridTransportMode::quicRelay);
  EXPECT_EQ(receiver->receiverPathMetrics(), std::nullopt);

  receiver->transport()->setMode(HybridTransportMode::quicP2P);
  auto metrics = receiver->receiverPathMetrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->route, core::ReceiverPathMetrics::Route::direct);
  EXPECT_TRUE(metrics->roundTrip);
  // Before any audio has been counted the loss is absent, not 0, so that "unknown" cannot be read
  // as "no loss".
  EXPECT_EQ(metrics->audioLossPercent, std::nullopt);

  // Sequence 0, then 3 given up after the gap: 1 and 2 missing of 4.
  for (std::uint32_t sequence : {0u, 3u, 4u, 5u}) {
    deliver(*TransportAudioPacket::encode(sequence, 1000 + sequence, pattern(8, 1)));
  }
  // Long enough for the 12 ms gap flush to give up on packets 1 and 2; until then they are merely
  // awaited and not yet lost.
  advanceSeconds(0.05);
  metrics = receiver->receiverPathMetrics();
  ASSERT_TRUE(metrics && metrics->audioLossPercent);
  // Sequences 0 to 5 make six expected packets, of which two are missing: 33.3 %.
  EXPECT_DOUBLE_EQ(*metrics->audioLossPercent, 2.0 * 100.0 / 6.0);
  receiver->transport()->installDirectTransport(nullptr);
}

TEST_F(HybridStreamReceiverTest, TheTraceSnapshotNeverReportsReordering) {
  start();
  deliverAll(frameChunks(5, true, pattern(90, 1), 3));
  // Frame 6 never came. The receiver does not hold frame 7 back to wait for it but starts a
  // keyframe wait, so the reorder counters stay at 0 and one wait is counted.
  deliver(chunkRecord(7, 0, 1, false, 4, pattern(4, 1)));
  const auto snapshot = receiver->nativeReceiverTraceSnapshot();
  EXPECT_EQ(snapshot.videoFramesReordered, 0u);
  EXPECT_EQ(snapshot.videoReorderTimeouts, 0u);
  EXPECT_EQ(snapshot.pendingReorderedFrames, 0);
  EXPECT_EQ(snapshot.receiverKeyframeWaits, 1u);
}

TEST_F(HybridStreamReceiverTest, OnItsOwnParseQueueSynchronousReadsWaitForTheRecordsBeforeThem) {
  // No parse queue is passed in, so the receiver works on its own, and its callbacks run off the
  // test's thread.
  auto own = HybridStreamReceiver::make(
      viewer, {},
      {.mainLoop = &loop,
       .transport = {.mainLoop = &loop,
                     .factory = factory,
                     .pathMonitorQueue = &loop,
                     .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                     .discovery = discovery.discovery()}});
  // Guards `published`, which the subscriber fills from the parse queue while the test reads it
  // here.
  std::mutex lock;
  std::vector<std::uint32_t> published;
  auto subscription = own->videoFrameReceived().subscribe([&](const core::ReceivedVideoFrame& frame) {
    const std::lock_guard guard(lock);
    published.push_back(frame.frameId);
  });
  for (std::uint32_t id = 1; id <= 50; ++id) {
    own->transport()->onDataReceived(chunkRecord(id, 0, 1, id == 1, 10, pattern(10, 1)));
  }
  // Nothing waits explicitly for the 50 records: the read is queued behind them and returns once
  // they are parsed. If it overtook them, the checks below would see fewer frames or a receiver
  // still waiting for its keyframe.
  const auto snapshot = own->nativeReceiverTraceSnapshot();
  EXPECT_FALSE(snapshot.waitingForKeyframe);
  EXPECT_EQ(own->videoFramesReceived(), 50u);
  {
    const std::lock_guard guard(lock);
    EXPECT_EQ(published.size(), 50u);
    EXPECT_EQ(published.back(), 50u);
  }
  own->stopReceiving();
  loop.runUntilIdle();
  // The stop's last task on the parse queue may hold the receiver a moment
  // longer, and whoever holds it last takes it apart: that must happen
  // while the loop it belongs to is still there.
  const std::weak_ptr<HybridStreamReceiver> gone = own;
  // Gives up the test's own reference; the weak pointer then shows when the last other holder has
  // let go.
  own.reset();
  // The limit turns a receiver that is never released into a failed check instead of a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace qel::transport::hybrid_stream_test
