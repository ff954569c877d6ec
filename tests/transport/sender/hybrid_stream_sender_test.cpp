// The stream sender's lifecycle, its send-failure hooks and admission, and
// the stream description, colour metadata and timecode it delivers, on a
// loopback room with the hybrid transport's scripted legs, on virtual time.
#include "transport/sender/hybrid_stream_sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/hybrid/hybrid_room_fixture.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_test {

using namespace std::chrono_literals;
using hybrid_fakes::HybridRoomFixture;

const ColourMediaDestinations kDirect = ColourMediaDestinations::direct();
const ColourMediaDestinations kRelay = ColourMediaDestinations::relay();

// Calls with the same arguments give equal descriptions, which the revision tests depend on. A
// test overrides one argument to change just the name, the audio format or the video bitrate.
StreamMetadata description(std::string name = "Grade", std::int64_t sampleRate = 48000,
                           std::int64_t bitrate = 8'000'000) {
  return StreamMetadata{
      .streamId = "S",
      .name = std::move(name),
      .startTime = {},
      .video = VideoConfig(SMVideoCodec::h264, 1920, 1080, 30, 1, 8, ChromaSubsampling::yuv420, false, false, bitrate,
                           ColorConfig::rec709()),
      .audio = AudioConfig(SMAudioCodec::pcm, sampleRate, 2, 16),
  };
}

// Waits for another thread's effect, with a bound that is not a timing.
template <class F>
bool within(F done, std::chrono::milliseconds bound = 10s) {
  // Uses the real clock because the send loop runs on its own thread and virtual time does not
  // move it. The condition is polled on the calling thread, so it must do its own locking or read
  // atomics.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HybridStreamSenderTest : public HybridRoomFixture {
 protected:
  // Stops first so the send loop can end, and runs the loop so the stop's clean-up finishes while
  // the sender exists. The transport is then shut down, the sender released and the last queued
  // work drained.
  ~HybridStreamSenderTest() override {
    if (sender) sender->stopStream();
    loop.runUntilIdle();
    if (sender) sender->transport()->shutdown();
    sender.reset();
    loop.runUntilIdle();
  }

  void make(SenderConfig config = {}, std::shared_ptr<platform::room::Room> room = nullptr) {
    if (!room) room = members.at("host").room;
    // The room is passed as a copy here and moved only into the sender afterwards, so this order
    // must stay. The main loop and the path monitor share one test loop, which keeps their work on
    // virtual time.
    auto transport =
        HybridP2PTransport::make(room, HybridTransportConfig{},
                                 {.mainLoop = &loop,
                                  .factory = factory,
                                  .pathMonitorQueue = &loop,
                                  .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                  .discovery = discovery.discovery()});
    sender = HybridStreamSender::make(std::move(room), config, std::move(transport), loop);
    sender->onKeyframeRequested = [this] { ++keyframeRequests; };
    // Keeps every reported count in order, so tests can check the sequence of changes and not just
    // the final number.
    sender->onViewerCountChanged = [this](int count) { viewerCounts.push_back(count); };
  }

  // The count is changed by the send loop's thread when it ends, hence the lock.
  std::uint32_t liveLoops() {
    const std::lock_guard lock(sender->state().lock);
    return sender->state().liveSendLoops;
  }
  // Runs the loop first so that published messages arrive, then decodes those on the metadata
  // topic. The result covers everything received since the participant joined, so later calls
  // return longer lists and not just the new messages.
  std::vector<StreamMetadata> metadataReceivedBy(const std::string& identity) {
    loop.runUntilIdle();
    std::vector<StreamMetadata> received;
    for (const auto& signal : members.at(identity).signals->received) {
      if (signal.topic != "qel/metadata") continue;
      auto parsed = StreamMetadata::decode(signal.payload);
      EXPECT_TRUE(parsed.has_value());
      if (parsed) received.push_back(*parsed);
    }
    return received;
  }

  std::shared_ptr<HybridStreamSender> sender;
  int keyframeRequests = 0;
  std::vector<int> viewerCounts;
};

// --- lifecycle -------------------------------------------------------------------

TEST_F(HybridStreamSenderTest, AStartOnARoomNotYetConnectedThrowsAndChangesNothing) {
  auto unconnected = platform::room::Room::create(link, &loop);
  make({}, unconnected);
  // This viewer and the byte count below are markers: a start that reset its state before checking
  // the room would wipe them.
  sender->connectedViewers.insert("viewer");
  {
    const std::lock_guard lock(sender->state().lock);
    sender->state().bytesSent = 7;
  }
  const auto outcome = run(sender->startStream(description()));
  ASSERT_FALSE(outcome);
  // The failed result holds an exception pointer, so its type can be checked only by throwing it
  // again.
  EXPECT_THROW(std::rethrow_exception(outcome.error()), P2PTransportFailure);
  EXPECT_FALSE(sender->isStreaming());
  EXPECT_EQ(sender->bytesSent(), 7U);
  EXPECT_EQ(sender->connectedViewers.size(), 1U);
  EXPECT_TRUE(viewerCounts.empty());
  EXPECT_EQ(liveLoops(), 0U);
  EXPECT_EQ(sender->currentBitrateMbps(), 0.0) << "no start time yet";
}

TEST_F(HybridStreamSenderTest, AStartResetsTheStreamAndPublishesItsDescription) {
  make();
  {
    auto& s = sender->state();
    const std::lock_guard lock(s.lock);
    // Leaves traces of an earlier stream in the counters, the chunk buffer and the accepted
    // keyframe table, all of which the start has to clear.
    s.frameIdCounter = 41;
    s.bytesSent = 9;
    SentChunk old;
    old.frameId = 3;  // from a stream before
    s.retransmitBuffer.store(old);
    s.lastAcceptedKeyframeIds[0x0200] = 3;
  }
  ASSERT_TRUE(run(sender->startStream(description())));
  EXPECT_TRUE(sender->isStreaming());
  EXPECT_EQ(viewerCounts, (std::vector<int>{0, 1, 2})) << "reset, then the two viewers already there registered";
  // The next frame id is 0 again instead of 41, so an old chunk kept under id 3 could be mistaken
  // for the new stream's frame 3; the buffer is therefore emptied but keeps its capacity.
  const auto stats = sender->transportStats();
  EXPECT_EQ(stats.bytesSent, 0U);
  EXPECT_EQ(stats.nextVideoFrameId, 0U);
  EXPECT_EQ(stats.retransmitBufferDepth, 0U) << "a new stream's frame ids must not match the old stream's chunks";
  EXPECT_EQ(stats.retransmitBufferCapacity, 500U);
  EXPECT_FALSE(stats.lastVideoFrameIdSent || stats.lastKeyframeFrameIdSent || stats.lastNAKFrameId);
  EXPECT_EQ(stats.rawPendingSendBytes, 0U) << "not in relay mode";
  EXPECT_TRUE(sender->state().lastAcceptedKeyframeIds.empty());
  ASSERT_EQ(metadataReceivedBy("viewer").size(), 1U);
  EXPECT_EQ(metadataReceivedBy("viewer")[0].name, "Grade");
}

TEST_F(HybridStreamSenderTest, TwoStartsRunOneLoopAndAStopEndsIt) {
  make();
  ASSERT_TRUE(run(sender->startStream(description())));
  // Starting again while already streaming has to reuse the running loop, since two loops would
  // both take frames from the one queue.
  ASSERT_TRUE(run(sender->startStream(description())));
  // Read without waiting because a start counts its loop before it returns. The end is counted on
  // the loop's own thread, so the check after the stop has to poll.
  EXPECT_EQ(liveLoops(), 1U);
  sender->stopStream();
  EXPECT_TRUE(within([&] { return liveLoops() == 0; })) << "one wake ends a waiting loop";
  EXPECT_FALSE(sender->isStreaming());
  ASSERT_TRUE(run(sender->startStream(description())));
  EXPECT_EQ(liveLoops(), 1U) << "a start after a stop starts a new loop";
}

TEST_F(HybridStreamSenderTest, AFrameInFlightFinishesBeforeTheStoppedLoopEnds) {
  make();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> transmitted{0};
  // Stands in for the real transmission and blocks on the loop's thread until released. The flags
  // are atomic because two threads use them, and they are captured by reference, so the loop must
  // end before this test returns.
  sender->pendingFrameTransmitter = [&](PendingFrame) {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++transmitted;
  };
  ASSERT_TRUE(run(sender->startStream(description())));
  {
    const std::lock_guard lock(sender->state().lock);
    // Two empty frames: one to be caught in flight, one still waiting when the stop comes.
    sender->state().pendingFrames.resize(2);
  }
  // Frames put into the queue directly wake nobody, so the semaphore is released by hand.
  sender->state().wake.release();
  // Without this wait the stop could come before the loop had taken the first frame, and nothing
  // would be in flight.
  ASSERT_TRUE(within([&] { return inside.load(); }));
  sender->stopStream();
  // The stop returns without waiting for the frame, so the loop is still counted here while the
  // transmitter holds it.
  EXPECT_EQ(liveLoops(), 1U) << "still transmitting";
  release = true;
  EXPECT_TRUE(within([&] { return liveLoops() == 0; }));
  EXPECT_EQ(transmitted, 1) << "the queued frame was dropped by the stop";
}

TEST_F(HybridStreamSenderTest, AStopsCleanUpLeavesARestartedStreamAlone) {
  make();
  ASSERT_TRUE(run(sender->startStream(description())));
  viewerCounts.clear();
  sender->stopStream();
  // A restart before the main loop ran the stop's clean-up.
  ASSERT_TRUE(run(sender->startStream(description())));
  // Marks the restarted stream's viewer set; the first stop's clean-up, if it still took effect,
  // would empty it.
  sender->connectedViewers.insert("viewer");
  // Drops the counts reported by the restart itself, so anything recorded afterwards can come only
  // from the late clean-up.
  viewerCounts.clear();
  loop.runUntilIdle();
  EXPECT_TRUE(sender->isStreaming());
  EXPECT_TRUE(sender->connectedViewers.contains("viewer"));
  EXPECT_TRUE(viewerCounts.empty());

  sender->stopStream();
  // This time the stream is still stopped when the clean-up runs, so it empties the set and
  // reports 0.
  loop.runUntilIdle();
  EXPECT_TRUE(sender->connectedViewers.empty()) << "with no restart the clean-up runs";
  EXPECT_EQ(viewerCounts, std::vector<int>{0});
}

TEST_F(HybridStreamSenderTest, WarmUpIsDisabledOnlyOnAHostCandidate) {
  struct Case {
    bool warmupPacing;
    std::optional<CandidateType> candidate;  // absent: no statistics yet
    bool disabled;
  };
  // The flag needs both a configured warm-up and a known host candidate. Missing statistics count
  // as not host, and with pacing off in the configuration the flag stays false even on a host
  // candidate.
  const Case cases[] = {{true, CandidateType::host, true},
                        {true, CandidateType::relay, false},
                        {true, CandidateType::srflx, false},
                        {true, std::nullopt, false},
                        {false, CandidateType::host, false}};
  for (const auto& c : cases) {
    // Dereferences the result directly, so this combination of settings has to be valid; the
    // warm-up pacing value is the one argument that differs between rows.
    auto config = *SenderConfig::make(TopicNamespace::stream, true, true, 5, VideoFECMode::reedSolomon(0.2F), 0.2F,
                                      TimestampMode::absolute, ChunkSizePolicy::dynamic(), c.warmupPacing, true, false,
                                      0, false, ViewerRoutingPolicy::replaceDirectTarget);
    make(config);
    if (c.candidate) {
      TransportStats stats;
      stats.candidateType = *c.candidate;
      // Has to come before the start, which is where the candidate type is looked at and the flag
      // decided.
      sender->transport()->setStats(stats);
    }
    ASSERT_TRUE(run(sender->startStream(description())));
    const std::lock_guard lock(sender->state().lock);
    EXPECT_EQ(sender->state().warmupDisabled, c.disabled);
  }
}

TEST_F(HybridStreamSenderTest, ArmingForRemoteDesktopStreamsWithoutADescription) {
  make();
  // A plain call with nothing to run to completion: streaming, the loop and the start time are in
  // place as soon as it returns.
  sender->armForRemoteDesktop();
  EXPECT_TRUE(sender->isStreaming());
  EXPECT_EQ(liveLoops(), 1U);
  EXPECT_TRUE(sender->startTime().has_value());
  const std::lock_guard lock(sender->state().lock);
  EXPECT_TRUE(sender->state().isRemoteDesktop);
  EXPECT_TRUE(sender->state().warmupDisabled);
  EXPECT_TRUE(metadataReceivedBy("viewer").empty());
}

// --- failures, admission, viewers --------------------------------------------------

TEST_F(HybridStreamSenderTest, SendFailuresRequestAKeyframeOncePerFrameAndLeg) {
  make();
  ASSERT_TRUE(run(sender->startStream(description())));
  // Reports one failure and returns how many keyframe requests it caused, so the expected results
  // are 1 or 0. The predicate agrees to the attempt, and a refusing one is tried separately below.
  const auto fail = [&](std::uint32_t frameId, ColourMediaDestinations legs, bool keyframe = false) {
    // A failure after the last request's spacing, so each new one can request.
    loop.advance(2s);
    const int before = keyframeRequests;
    sender->handleVideoSendFailure({.frameId = frameId, .streamId = 0, .isKeyFrame = keyframe}, legs,
                                   [] { return true; });
    return keyframeRequests - before;
  };
  EXPECT_EQ(fail(10, kRelay), 1);
  EXPECT_EQ(fail(10, kRelay), 0) << "already handled";
  EXPECT_EQ(fail(10, kDirect), 1) << "the other leg is another failure";
  // The 63 ids from 100 to 162 join the two entries for frame 10, one per leg, which makes 65. The
  // limit is 64, so the oldest, frame 10 on the relay, falls out.
  for (std::uint32_t id = 100; id < 163; ++id) fail(id, kRelay);  // 65 distinct entries, oldest evicted
  EXPECT_EQ(sender->state().failedVideoFrameIds.size(), 64U);
  EXPECT_EQ(fail(10, kRelay), 1) << "the evicted entry counts as new";

  int predicateCalls = 0;
  // The comma expression counts the call and then returns false, which refuses the attempt. The
  // count shows that the predicate was asked exactly once.
  sender->handleVideoSendFailure({.frameId = 500, .streamId = 0, .isKeyFrame = false}, kRelay,
                                 [&] { return ++predicateCalls, false; });
  EXPECT_EQ(predicateCalls, 1);
  // Had the refused attempt been remembered, this failure would be taken for a repeat and no
  // keyframe would be requested.
  EXPECT_EQ(fail(500, kRelay), 1) << "a refused attempt is not kept";

  {
    const std::lock_guard lock(sender->state().lock);
    // The key places the leg's raw value above the low eight bits, which are zero here. With
    // keyframe 1105 accepted, the loss of 1100 is already repaired and needs no request, while
    // 1110 came later and does.
    sender->state().lastAcceptedKeyframeIds[std::uint16_t(kRelay.rawValue * 256)] = 1105;
  }
  EXPECT_EQ(fail(1100, kRelay), 0) << "before a keyframe the leg accepted";
  EXPECT_EQ(fail(1110, kRelay), 1);
  {
    const std::lock_guard lock(sender->state().lock);
    // Six below the point where 32-bit ids wrap. Frame 3 is therefore 9 frames later (6 to reach
    // the wrap and 3 more), and a plain comparison would wrongly call it older.
    sender->state().lastAcceptedKeyframeIds[std::uint16_t(kRelay.rawValue * 256)] = 4294967290U;
  }
  EXPECT_EQ(fail(3, kRelay), 1) << "3 follows 4294967290 across the wrap";

  sender->stopStream();
  EXPECT_EQ(fail(7000, kRelay), 0) << "nothing while idle";
}

TEST_F(HybridStreamSenderTest, BackpressureFollowsTheQueueWhenNoLegIsUp) {
  make();
  // Sets the queue length with empty frames. The stream is not started, so no loop takes them
  // away.
  const auto queue = [&](std::size_t count) {
    const std::lock_guard lock(sender->state().lock);
    sender->state().pendingFrames.resize(count);
  };
  queue(0);
  EXPECT_FALSE(sender->isBackpressured()) << "no leg, nothing queued, transport not saturated";
  queue(1);
  EXPECT_FALSE(sender->isBackpressured());
  queue(2);
  EXPECT_TRUE(sender->isBackpressured()) << "two queued frames hold the producer back";
}

TEST_F(HybridStreamSenderTest, ViewersExcludeUnknownStreamerServiceAndEmptyIdentities) {
  // "  UnKnown\n" is refused after trimming and case folding, and " " is blank once trimmed. "Ana
  // B" keeps its inner space, and "unknown-2" is not the reserved word as a whole.
  for (const auto* identity : {"  UnKnown\n", "Main-STREAMER", " ", "Ana B", "unknown-2", "qel-recorder"}) {
    members[identity] = join(identity);
  }
  make();
  std::vector<std::string> identities;
  for (const auto& viewer : sender->viewerParticipants()) {
    identities.push_back(viewer.identity);
    EXPECT_TRUE(viewer.joinedAt.has_value());
  }
  // The order of the participants is not part of the rule, so the names are sorted; "Ana B" comes
  // first because capitals sort before small letters.
  std::ranges::sort(identities);
  EXPECT_EQ(identities, (std::vector<std::string>{"Ana B", "third", "unknown-2", "viewer"}));
}

// --- side channel --------------------------------------------------------------------

TEST_F(HybridStreamSenderTest, TheRevisionChangesExactlyWithTheDescription) {
  make();
  ASSERT_TRUE(run(sender->startStream(description())));
  ASSERT_TRUE(run(sender->sendMetadata(description())));
  auto received = metadataReceivedBy("viewer");
  ASSERT_EQ(received.size(), 2U) << "both publications arrive";
  const std::uint64_t first = *received[0].revision;
  EXPECT_EQ(*received[1].revision, first);
  // Reads the loop's manual wall clock anew on every call, so later comparisons follow the steps
  // made below.
  const auto wallMs = [&] {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(loop.clocks().wallNow().time_since_epoch()).count());
  };
  // The revision starts no lower than the current wall time in milliseconds. It may be higher,
  // hence the comparison is not for equality.
  EXPECT_GE(first, wallMs());

  loop.manualClocks().stepWall(1s);
  ASSERT_TRUE(run(sender->sendMetadata(description("Renamed"))));
  const std::uint64_t renamed = *metadataReceivedBy("viewer").back().revision;
  EXPECT_GT(renamed, first);
  EXPECT_GE(renamed, wallMs());

  // Puts the clock an hour behind the last revision. Taking the time as it stands would make the
  // number go down, so the next revision is the last one plus 1.
  loop.manualClocks().stepWall(-1h);
  ASSERT_TRUE(run(sender->sendMetadata(description("Behind"))));
  EXPECT_EQ(*metadataReceivedBy("viewer").back().revision, renamed + 1) << "a clock behind the last revision";

  sender->stopStream();
  // The description equals the last one sent, so the stop and start must not use up a new number.
  ASSERT_TRUE(run(sender->startStream(description("Behind"))));
  EXPECT_EQ(*metadataReceivedBy("viewer").back().revision, renamed + 1) << "kept across a restart";
}

TEST_F(HybridStreamSenderTest, OnlyAnAudioChangeRestartsAudioNumbering) {
  make();
  ASSERT_TRUE(run(sender->startStream(description())));
  // Pretends that audio is under way, with 12 as the next number and an epoch set, so a restart of
  // the numbering shows in both values.
  const auto numberAudio = [&] {
    const std::lock_guard lock(sender->state().lock);
    sender->state().audioPacketHistory.nextSequenceNumber = 12;
    sender->state().audioEpochTimestamp = platform::MediaTime::zero();
  };
  const auto nextAudioNumber = [&] {
    const std::lock_guard lock(sender->state().lock);
    return std::pair(sender->state().audioPacketHistory.nextSequenceNumber,
                     sender->state().audioEpochTimestamp.has_value());
  };
  numberAudio();
  ASSERT_TRUE(run(sender->sendMetadata(description("Grade", 48000, 12'000'000))));
  EXPECT_EQ(nextAudioNumber(), std::pair(12U, true)) << "a video bitrate change";
  // Keeps the bitrate of the call before, so the sample rate is the sole difference from the
  // description last sent.
  ASSERT_TRUE(run(sender->sendMetadata(description("Grade", 44100, 12'000'000))));
  EXPECT_EQ(nextAudioNumber(), std::pair(0U, false)) << "a sample rate change";
}

TEST_F(HybridStreamSenderTest, ALateJoinerIsSentTheDescriptionOnlyWhileStreaming) {
  make();
  // The result is not checked, because what matters is that nothing was published.
  run(sender->resendMetadataForLateJoiner());
  EXPECT_TRUE(metadataReceivedBy("viewer").empty()) << "before the start";
  ASSERT_TRUE(run(sender->startStream(description())));
  run(sender->resendMetadataForLateJoiner());
  const auto received = metadataReceivedBy("viewer");
  // One from the start and one from the resend. They share a revision because the description did
  // not change.
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].revision, received[0].revision);
  sender->stopStream();
  run(sender->resendMetadataForLateJoiner());
  // The list is cumulative, so still 2 means that the resend after the stop published nothing.
  EXPECT_EQ(metadataReceivedBy("viewer").size(), 2U) << "after the stop";
}

TEST_F(HybridStreamSenderTest, ColourMetadataAndTimecodeReachTheirTopics) {
  // This configuration puts the topics under "editorial/" where the other tests see "qel/". The
  // stream is not started, so no description is mixed into the received messages compared below.
  make(SenderConfig::editorialSession());
  const std::vector<std::uint8_t> colour{1, 2, 3};
  const auto delivered = run(sender->sendColorMetadata(colour));
  ASSERT_TRUE(delivered);
  // The room publication succeeds even with no leg to carry the data, so success and an empty set
  // of destinations go together.
  EXPECT_TRUE(delivered->destinations.isEmpty()) << "no leg is up";
  ASSERT_TRUE(run(sender->sendTimecode({9, 8})));
  // This call is for the legs alone: with none up it reaches nothing and leaves no message in the
  // room, which is why the list below holds two entries and not three.
  EXPECT_TRUE(sender->sendTimecodePacket(colour).destinations.isEmpty());
  loop.runUntilIdle();
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> topics;
  for (const auto& signal : members.at("viewer").signals->received) topics.emplace_back(signal.topic, signal.payload);
  EXPECT_EQ(topics, (std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{{"editorial/color", {1, 2, 3}},
                                                                                    {"editorial/timecode", {9, 8}}}));
}

TEST_F(HybridStreamSenderTest, ColourMetadataIsKeptWhenPublishingFails) {
  make({}, platform::room::Room::create(link, &loop));  // never connected
  const auto outcome = run(sender->sendColorMetadata({4, 5}));
  EXPECT_FALSE(outcome);
  const std::lock_guard lock(sender->state().lock);
  // The bytes must be stored whatever the outcome of publishing, so a failed call still leaves the
  // latest metadata in the sender's state.
  EXPECT_EQ(sender->state().colorMetadata, (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(HybridStreamSenderTest, TheTransportsModeChangeIsRecordedAndPassedOn) {
  make();
  std::vector<HybridTransportMode> after;
  sender->onModeChange = [&](HybridTransportMode mode, const std::string&) { after.push_back(mode); };
  // Fires the transport's own callback, which the sender has taken over, so one call must both
  // update the cached mode and reach the sender's listener.
  sender->transport()->onModeChange(HybridTransportMode::quicRelay, "test");
  EXPECT_EQ(after, std::vector<HybridTransportMode>{HybridTransportMode::quicRelay});
  sender->onModeChange = nullptr;  // `after` ends with the test, before the transport's shutdown
  const std::lock_guard lock(sender->state().lock);
  EXPECT_EQ(sender->state().cachedTransportMode, HybridTransportMode::quicRelay);
}

}  // namespace hybrid_stream_sender_test
}  // namespace qel::transport
