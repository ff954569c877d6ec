// The queued direct video path on scripted legs: its sampled console lines,
// what the queue admits, drops and supersedes, and the send loop's
// transmission (live legs, spacing per mode, frame ids in sending order).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_teardown.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_direct_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using hybrid_fakes::ScriptedDirectLeg;
using hybrid_fakes::ScriptedRelayLeg;
using Mode = HybridTransportMode;

// Reads bytes 1 to 4 as a big-endian number and skips byte 0, so 00 00 01 02 in those places gives
// 258. The packet must hold at least five bytes, as there is no length check.
std::uint32_t frameIdOf(const Bytes& packet) {
  return std::uint32_t(packet[1]) << 24 | std::uint32_t(packet[2]) << 16 | std::uint32_t(packet[3]) << 8 | packet[4];
}

class HybridStreamSenderDirectTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  ~HybridStreamSenderDirectTest() override { sender_test::stopAndRelease(sender, loop); }

  // A streaming sender without its send loop (the test transmits queued
  // frames itself), the relay leg up and the direct leg when asked.
  void make(bool direct = false, bool remoteDesktop = false) {
    // Builds the state by hand instead of calling startStream, so no send loop takes frames from
    // the queue while a test is looking at it.
    auto transport = makeTransport("host");
    sender = HybridStreamSender::make(members.at("host").room, SenderConfig::colourSession(), transport, loop);
    sender->onKeyframeRequested = [this] { ++keyframeRequests; };
    sender->consoleLines.setSink([this](const std::string& line) { lines.push_back(line); });
    // Replaces real waiting: the wait is recorded and the loop's virtual clock moved on by the
    // same amount, so pacing that reads this clock sees the time pass and the test does not block.
    sender->sendLoopSleep = [this](std::chrono::microseconds wait) {
      sleeps.push_back(wait);
      loop.advance(wait);
    };
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    // Reads the leg back from the transport, so the tests script and inspect the object that the
    // transport really holds.
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    relay->setState(QUICRelayState::connected);
    Mode mode = Mode::quicRelay;
    if (direct) {
      directLeg = std::make_shared<ScriptedDirectLeg>(QUICDirectRole::server);
      directLeg->setState(QUICDirectState::connected);
      transport->installDirectTransport(directLeg);
      transport->setRelayFanoutRequired(true);  // both legs available
      mode = Mode::quicP2P;
    }
    transport->setMode(mode);
    // The mode is stored in the sender's cached copy as well as in the transport. The streaming
    // flag must be set here too, or the queue would refuse every frame.
    const std::lock_guard lock(sender->state().lock);
    auto& s = sender->state();
    s.isStreaming = true;
    s.isRemoteDesktop = remoteDesktop;
    s.cachedTransportMode = mode;
  }

  // Returns whether the frame was admitted. The content is filler, 0xAA for a keyframe and 0x55
  // for a delta, with a fixed timestamp argument, so size and kind are what vary between calls.
  bool queue(bool keyframe, std::size_t bytes = 100) {
    return sender->sendVideoFrameDirect(Bytes(bytes, std::uint8_t(keyframe ? 0xAA : 0x55)), keyframe, 1000, 0);
  }
  // Lists the queue from front to back with true for a keyframe, so {true, false} means a keyframe
  // that will be sent before a delta.
  std::vector<bool> waitingKinds() const {
    const std::lock_guard lock(sender->state().lock);
    std::vector<bool> kinds;
    for (const auto& frame : sender->state().pendingFrames) kinds.push_back(frame.isKeyFrame);
    return kinds;
  }
  // Transmits every queued frame, as the send loop does.
  void transmitAll() {
    for (;;) {
      std::optional<PendingFrame> frame;
      {
        // The lock covers just the removal and is released before transmitting, so
        // transmitPendingFrame can take it itself. The frame is moved out before the pop, which
        // destroys the queue's own element.
        const std::lock_guard lock(sender->state().lock);
        if (sender->state().pendingFrames.empty()) return;
        frame = std::move(sender->state().pendingFrames.front());
        sender->state().pendingFrames.pop_front();
      }
      sender->transmitPendingFrame(std::move(*frame));
    }
  }

  std::shared_ptr<HybridStreamSender> sender;
  std::shared_ptr<ScriptedRelayLeg> relay;
  // Stays null unless make was called with direct set, so only those tests may touch it.
  std::shared_ptr<ScriptedDirectLeg> directLeg;
  std::vector<std::string> lines;
  std::vector<std::chrono::microseconds> sleeps;
  int keyframeRequests = 0;
};

TEST_F(HybridStreamSenderDirectTest, CallsOneToFiveAndEveryThreeHundredthWriteALine) {
  make();
  {
    const std::lock_guard lock(sender->state().lock);
    // Every call is now refused, so the queue stays empty and 600 calls can run without
    // transmitting anything; the line is still written, as sampling counts calls and not admitted
    // frames.
    sender->state().isStreaming = false;
  }
  // 600 calls leave seven lines: numbers 1 to 5, then 300 and 600.
  for (int i = 0; i < 600; ++i) EXPECT_FALSE(queue(false, 3));
  const std::vector<std::string> expected{
      "[HybridStreamSender] sendVideoFrameDirect #1: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #2: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #3: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #4: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #5: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #300: 3B streaming=false mode=quicRelay",
      "[HybridStreamSender] sendVideoFrameDirect #600: 3B streaming=false mode=quicRelay",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sender->droppedFrameCount(), 0U) << "not streaming is not a drop";
}

TEST_F(HybridStreamSenderDirectTest, TheQueueKeepsAShortBacklogThatAKeyframeReplaces) {
  struct Case {
    const char* name;
    std::vector<bool> before;  // queued first, in order (true: keyframe)
    bool keyframe;
    bool queued;
    std::vector<bool> after;
  };
  // The limit of two differs by kind. A delta is refused once two frames wait. A keyframe may join
  // a single waiting frame, even another keyframe, but with two waiting it is refused if one of
  // them is a keyframe.
  const Case cases[] = {
      {"two waiting: a third delta is dropped", {true, false}, false, false, {true, false}},
      {"one waiting: a keyframe queues behind it", {true}, true, true, {true, true}},
      {"a waiting keyframe: the new one is dropped", {true, false}, true, false, {true, false}},
  };
  for (const auto& c : cases) {
    // A fresh sender for each row gives an empty queue and no effect from the frames of the row
    // before.
    make();
    for (const bool keyframe : c.before) ASSERT_TRUE(queue(keyframe)) << c.name;
    // Read after the set-up frames, so the comparison below counts just the frame under test.
    const auto dropped = sender->droppedFrameCount();
    EXPECT_EQ(queue(c.keyframe), c.queued) << c.name;
    EXPECT_EQ(waitingKinds(), c.after) << c.name;
    EXPECT_EQ(sender->droppedFrameCount(), dropped + (c.queued ? 0 : 1)) << c.name;
    sender->transport()->shutdown();
    sender.reset();
  }
}

TEST_F(HybridStreamSenderDirectTest, AKeyframeSupersedesTwoWaitingDeltaFrames) {
  make();
  ASSERT_TRUE(queue(true));
  // Sends the opening keyframe first, so that the two deltas wait alone. With a keyframe still
  // among the waiting frames the new one would be dropped, as the table above shows.
  transmitAll();
  ASSERT_TRUE(queue(false));
  ASSERT_TRUE(queue(false));
  // Both deltas leave the queue in favour of the keyframe, so the queue ends with one entry
  // instead of three.
  EXPECT_TRUE(queue(true));
  EXPECT_EQ(waitingKinds(), std::vector<bool>{true});
}

TEST_F(HybridStreamSenderDirectTest, CongestedLegsDropDeltaFramesButAdmitKeyframes) {
  make(true);
  ASSERT_TRUE(queue(true));
  transmitAll();
  // A union of both legs; congestedLegs answers with the subset of the legs asked about that are
  // full.
  const auto both = ColourMediaDestinations::direct() | ColourMediaDestinations::relay();
  EXPECT_EQ(sender->congestedLegs(both), ColourMediaDestinations{});

  // Only the direct leg full: the delta frame goes on the relay alone.
  directLeg->pending = directLeg->limit;
  EXPECT_EQ(sender->congestedLegs(both), ColourMediaDestinations::direct());
  ASSERT_TRUE(queue(false));
  {
    const std::lock_guard lock(sender->state().lock);
    // A frame carries an epoch for each leg it was admitted to, so the missing direct value shows
    // that the congested leg was left out when the frame was queued, not when it was sent.
    const auto& epochs = sender->state().pendingFrames.back().recoveryEpochs;
    EXPECT_FALSE(epochs.direct.has_value());
    EXPECT_TRUE(epochs.relay.has_value());
  }
  // Empties the queue, so the refusal below comes from congestion and not from a full backlog.
  transmitAll();

  // Both full: a delta frame is dropped, a keyframe still queued.
  relay->pending = int(sender->transport()->rawPendingSendsLimit());
  EXPECT_EQ(sender->congestedLegs(both), both);
  const auto dropped = sender->droppedFrameCount();
  EXPECT_FALSE(queue(false));
  EXPECT_EQ(sender->droppedFrameCount(), dropped + 1);
  EXPECT_TRUE(queue(true));
}

TEST_F(HybridStreamSenderDirectTest, FrameIdsFollowTransmissionAndAReplacedLegIsNotSentOn) {
  make();
  ASSERT_TRUE(queue(true));
  ASSERT_TRUE(queue(false));
  transmitAll();
  const auto sent = relay->rawSent();
  ASSERT_EQ(sent.size(), 2U);
  // Ids are given out in sending order from 0. Each 100-byte frame makes one packet here, so the
  // two packets carry ids 0 and 1.
  EXPECT_EQ(frameIdOf(sent[0]), 0U);
  EXPECT_EQ(frameIdOf(sent[1]), 1U);
  {
    const std::lock_guard lock(sender->state().lock);
    EXPECT_EQ(sender->state().lastVideoFrameIdSent, 1U);
    // Stays at 0 because the second frame was a delta; the last keyframe is tracked apart from the
    // last frame.
    EXPECT_EQ(sender->state().lastKeyframeFrameIdSent, 0U);
  }

  // The relay reconnects between queueing and sending: the frame was
  // admitted for a connection that is gone.
  ASSERT_TRUE(queue(true));
  // The queued keyframe still carries the old connection's epoch, while the local relay pointer
  // keeps naming the old leg, so the new one has to be fetched again.
  sender->transport()->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
  auto replacement = std::dynamic_pointer_cast<ScriptedRelayLeg>(sender->transport()->currentRelayTransport());
  // The new leg is fully usable, so the drop can be due only to the change of connection and not
  // to a missing path.
  replacement->setState(QUICRelayState::connected);
  const auto dropped = sender->droppedFrameCount();
  transmitAll();
  EXPECT_TRUE(replacement->rawSent().empty());
  EXPECT_EQ(sender->droppedFrameCount(), dropped + 1);
}

TEST_F(HybridStreamSenderDirectTest, ChunkSpacingFollowsTheModeAndRemoteDesktop) {
  struct Case {
    const char* name;
    bool direct;
    bool remoteDesktop;
    std::size_t bytes;
    bool expectSleeps;
  };
  // The frames are 196508 bytes for the relay and 65436 for the direct path, large enough for
  // spacing to show, as the paced rows expect waits within a single frame.
  const Case cases[] = {
      {"paced on the relay", false, false, 49127 * 4, true},
      {"paced on the direct path", true, false, 16359 * 4, true},
      {"remote desktop on the relay: back to back", false, true, 49127 * 4, false},
      {"remote desktop on the direct path: fixed gaps", true, true, 16359 * 4, true},
  };
  for (const auto& c : cases) {
    make(c.direct, c.remoteDesktop);
    // The list belongs to the fixture and outlives each sender, so the waits of an earlier row
    // would otherwise be counted for this one.
    sleeps.clear();
    ASSERT_TRUE(queue(true, c.bytes)) << c.name;
    transmitAll();
    EXPECT_EQ(sender->videoFramesSent(), 1U) << c.name;
    EXPECT_EQ(!sleeps.empty(), c.expectSleeps) << c.name;
    for (const auto wait : sleeps) {
      EXPECT_GT(wait.count(), 0) << c.name;
      EXPECT_LE(wait, 1s) << c.name;
      // Remote desktop on the direct path keeps each gap between 200 and 1500 microseconds. On the
      // relay no wait is recorded, so the loop body does not run for that row.
      if (c.remoteDesktop) EXPECT_TRUE(wait >= 200us && wait <= 1500us) << c.name << " " << wait.count();
    }
    sender->transport()->shutdown();
    sender.reset();
  }
}

TEST_F(HybridStreamSenderDirectTest, NoMediaPathDropsAndCountsConsecutiveDrops) {
  make();
  // Takes away the relay and leaves the cached-path choice nothing to fall back on, as make built
  // no direct leg.
  relay->setState(QUICRelayState::disconnected);
  sender->transport()->setMode(Mode::connecting);
  // Even a keyframe is refused here, unlike under congestion, where it is still queued. Both
  // refusals raise the consecutive count as well as the total, so each reads 2.
  EXPECT_FALSE(queue(true));
  EXPECT_FALSE(queue(false));
  EXPECT_EQ(sender->consecutiveDropCount(), 2U);
  EXPECT_EQ(sender->droppedFrameCount(), 2U);
}

}  // namespace hybrid_stream_sender_direct_test
}  // namespace qel::transport
