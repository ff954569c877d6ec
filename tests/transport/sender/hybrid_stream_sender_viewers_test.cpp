// Viewer registration and routing on a loopback room: the colour session's
// primary viewer and relay fan-out, its health reports and bounded
// recovery, and the newest-viewer policy's clean starts, on scripted legs
// and virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_teardown.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace hybrid_stream_sender_viewers_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Health = ColourViewerDeliveryHealth;
using hybrid_fakes::ScriptedRelayLeg;

// Checks how a sender registers the viewers of a room and routes to them, under the colour
// session's configuration and under the newest-viewer one built here. The fixture's make hooks the
// sender's callbacks to counters and lists, start begins a stream, and arrive and leave change who
// is in the room and let the loop deliver the news. The tests then compare the recorded sequences
// with the expected ones. The order matters: the callbacks are in place before start, which
// reports the viewers already present.
SenderConfig replaceDirectTargetConfig() {
  return *SenderConfig::make(TopicNamespace::stream, true, false, 5, VideoFECMode::reedSolomon(0.2F), 0.2F,
                             TimestampMode::absolute, ChunkSizePolicy::dynamic(), false, true, false, 0, false,
                             ViewerRoutingPolicy::replaceDirectTarget);
}

StreamMetadata named(std::string name) {
  StreamMetadata metadata;
  metadata.name = std::move(name);
  return metadata;
}

bool carries(const Bytes& packet, const std::string& text) {
  return std::search(packet.begin(), packet.end(), text.begin(), text.end()) != packet.end();
}

class ViewerRoutingTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  // The sender's callbacks write into the vectors below, which are destroyed before the sender
  // member is. Releasing the sender here, first, keeps a late callback from reaching them.
  ~ViewerRoutingTest() override { sender_test::stopAndRelease(sender, loop); }

  // P2P is off: the tests are about routing, not about the direct path.
  void make(SenderConfig config = SenderConfig::colourSession(), bool relayUp = true) {
    HybridTransportConfig transportConfig;
    transportConfig.disableP2P = true;
    auto transport = makeTransport("host", transportConfig);
    sender = HybridStreamSender::make(members.at("host").room, config, transport, loop);
    sender->onKeyframeRequested = [this] { ++keyframeRequests; };
    sender->onViewerDeliveryHealthChanged = [this](const Health& health) { health_.push_back(health); };
    sender->onParticipantJoined = [this](const std::string& identity) { joined.push_back(identity); };
    sender->onViewerCountChanged = [this](int count) { counts.push_back(count); };
    transport->orchestrator()->onQUICRelayCreated(std::make_shared<ScriptedRelayLeg>());
    relay = std::dynamic_pointer_cast<ScriptedRelayLeg>(transport->currentRelayTransport());
    // The failed state is what gives the recovery test a required relay that is not connected.
    relay->setState(relayUp ? QUICRelayState::connected : QUICRelayState::failed);
  }
  void start() { ASSERT_TRUE(run(sender->startStream(named("Grade")))); }
  // The identity must already be in members, since at throws for an unknown one. The loop then
  // runs so that the sender has handled the departure before the test goes on.
  void leave(const std::string& identity) {
    members.at(identity).room->disconnect([](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
  }
  void arrive(const std::string& identity) {
    members[identity] = join(identity);
    loop.runUntilIdle();
  }

  std::shared_ptr<HybridStreamSender> sender;
  std::shared_ptr<ScriptedRelayLeg> relay;
  std::vector<Health> health_;
  std::vector<std::string> joined;
  std::vector<int> counts;
  int keyframeRequests = 0;
};

TEST_F(ViewerRoutingTest, TheFirstColourViewerIsPrimaryOnceAndTheOthersGoThroughTheRelay) {
  make();
  start();
  // Both fixture viewers were there before the start: the earlier one is
  // the primary, the other makes the relay required.
  ASSERT_EQ(joined.size(), 2U);
  const std::string first = joined[0];
  const std::string second = joined[1];
  EXPECT_EQ(sender->colourViewerDeliveryPolicy.primaryViewerIdentity, first);
  // One viewer needs no relay. The second makes it required, and as the relay is connected the
  // report stays ready, now with two viewers.
  EXPECT_EQ(health_, (std::vector<Health>{Health::ready(1), Health::ready(2)}));
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sender->transport()->isRelayFanoutRequired());
  EXPECT_EQ(keyframeRequests, 2) << "each registration forces a clean start";

  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  leave(first);
  // Once the primary has left, the direct path stays suppressed for the session and the remaining
  // viewer is served by the relay. The departure itself adds no health report.
  EXPECT_TRUE(sender->transport()->directSuppressedForSession);
  EXPECT_TRUE(sender->transport()->isRelayFanoutRequired());
  EXPECT_EQ(keyframeRequests, 3) << "the viewers left get a keyframe over the relay";
  EXPECT_EQ(health_.size(), 2U);
  EXPECT_NE(std::ranges::find(capture.messages(), "Viewer '" + first + "' disconnected, 1 viewer(s) remaining"),
            capture.messages().end());

  arrive("fourth");
  EXPECT_FALSE(sender->colourViewerDeliveryPolicy.primaryViewerIdentity) << "the primary is chosen once";
  EXPECT_EQ(health_.back(), Health::ready(2));

  // Only an empty room ends the session of viewers. It clears primaryWasSelected, so the next
  // arrival can become primary, which "fourth" could not while "second" was still there.
  leave(second);
  leave("fourth");
  EXPECT_EQ(health_.back(), Health::ready(0));
  EXPECT_FALSE(sender->transport()->isRelayFanoutRequired());
  EXPECT_FALSE(sender->colourViewerDeliveryPolicy.primaryWasSelected);
  arrive("fifth");
  EXPECT_EQ(sender->colourViewerDeliveryPolicy.primaryViewerIdentity, "fifth") << "a new session of viewers";
  EXPECT_EQ(health_.back(), Health::ready(1));
}

TEST_F(ViewerRoutingTest, ARelayThatNeverComesUpIsRetriedThreeTimesThenReportedUnavailable) {
  make(SenderConfig::colourSession(), false);
  start();
  const std::string notConnected = "Required Colour relay fan-out is not connected";
  const std::string recovering = "Recovering required Colour relay fan-out";
  EXPECT_EQ(health_, (std::vector<Health>{Health::ready(1), Health::degraded(2, 0, notConnected)}));
  health_.clear();

  // Each wait is checked one nanosecond short of its end.
  const std::chrono::nanoseconds waits[] = {250ms, 750ms, 1500ms};
  // Each wait starts when the previous attempt ends, so the attempts fall 250, 1000 and 2500 ms
  // after the start.
  for (int attempt = 0; attempt < 3; ++attempt) {
    loop.advance(waits[attempt] - 1ns);
    loop.runUntilIdle();
    EXPECT_EQ(health_.size(), std::size_t(attempt)) << "attempt " << attempt;
    if (attempt == 0) {
      // A second degradation while the recovery waits starts no other.
      sender->handleRelayFanoutDegraded({.requiredSendFailures = 4, .degradedEvents = 1, .consecutiveFailures = 4});
      ASSERT_EQ(health_.size(), 1U);
      EXPECT_EQ(health_[0], Health::degraded(2, 0, "Relay rejected required media; failures=4"));
      health_.clear();
    }
    loop.advance(1ns);
    loop.runUntilIdle();
    // At least, not exactly: the third attempt adds its own report and, with no further wait, the
    // one that says the relay is unavailable.
    ASSERT_GE(health_.size(), std::size_t(attempt + 1));
    EXPECT_EQ(health_[std::size_t(attempt)], Health::degraded(2, attempt + 1, recovering));
  }
  ASSERT_EQ(health_.size(), 4U);
  EXPECT_EQ(health_.back(), Health::unavailable(2, "Colour relay fan-out recovery exhausted"));
  EXPECT_FALSE(sender->colourRelayRecoveryTask) << "a later degradation may start a new recovery";
  loop.advance(10s);
  loop.runUntilIdle();
  EXPECT_EQ(health_.size(), 4U);
}

TEST_F(ViewerRoutingTest, TheNewestViewerPolicyGivesSpacedCleanStartsAndRegistersViewersOnly) {
  make(replaceDirectTargetConfig());
  loop.advance(1s);
  start();
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2}));
  // Both viewers are registered at the start without time moving between them, so the second one's
  // clean start falls inside the 500 ms spacing and is skipped.
  EXPECT_EQ(keyframeRequests, 1) << "clean starts at most one per 500 ms across viewers";
  EXPECT_TRUE(health_.empty());
  const auto sentBefore = relay->rawSent().size();

  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::hybridStreamSender));
  arrive("cam-streamer");
  EXPECT_EQ(joined.back(), "cam-streamer");
  EXPECT_EQ(counts.back(), 2) << "seen, not registered";
  EXPECT_NE(std::ranges::find(capture.messages(), "New participant: cam-streamer"), capture.messages().end());

  // Moves past the spacing, so that the next viewer's clean start is asked for.
  loop.advance(500ms);
  arrive("fourth");
  EXPECT_EQ(counts.back(), 3);
  EXPECT_EQ(keyframeRequests, 2);
  EXPECT_EQ(relay->rawSent().size(), sentBefore) << "no bootstrap re-send without auto-resend";
}

TEST_F(ViewerRoutingTest, TheBootstrapResendPrefersTheStoredDescription) {
  make();
  {
    const std::lock_guard lock(sender->state().lock);
    // Stored directly, without startStream. The resend is then given a different description, and
    // the names tell which of the two reached the relay.
    sender->state().metadata = named("stored-grade");
  }
  const auto delivered = run(sender->resendViewerBootstrap(named("older-grade"), std::nullopt));
  // The outer result says whether the call failed, the inner value whether the bootstrap was
  // delivered.
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(*delivered);
  ASSERT_FALSE(relay->rawSent().empty());
  EXPECT_TRUE(carries(relay->rawSent().back(), "stored-grade"));
  EXPECT_FALSE(carries(relay->rawSent().back(), "older-grade"));
}

}  // namespace hybrid_stream_sender_viewers_test
}  // namespace qel::transport
