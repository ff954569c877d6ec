// The colour stream receiver's construction, forwarding by route, relay
// metadata replay, keyframe requests and what it shows the player, on
// virtual time with the real direct and relay receivers.
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

#include <gtest/gtest.h>

#include "transport/receivers/colour_stream/colour_stream_fixture.hpp"
#include "transport/receivers/colour_stream/native_stream_receiver_plan.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport::colour_stream_test {
namespace {

// The second argument grows with the sequence, so consecutive packets differ in both: sequence 0
// gives 0 and sequence 1 gives 20,000.
Bytes audioRecord(std::uint32_t sequence) {
  const Bytes payload{7, 7};
  return *TransportAudioPacket::encode(sequence, sequence * 20'000u, payload);
}

using ColourStreamReceiverTest = ColourStreamFixture;

// The relay configuration is already there before start(), which shows that make() itself builds
// the relay receiver. The direct transport is given no relay URL even though its tier list names a
// relay tier, because the warm relay is a receiver of its own. The relay sees one request,
// carrying the viewer's token.
TEST_F(ColourStreamReceiverTest, BuildsItsTwoPathsFromTheJoinsValues) {
  make({});
  ASSERT_TRUE(relayConfiguration);
  EXPECT_EQ(relayConfiguration->backend, QUICRelayReceiverBackend::networkFramework);
  EXPECT_FALSE(relayConfiguration->programmeFeedback);
  EXPECT_TRUE(relayConfiguration->requestsStreamKeyframes);
  EXPECT_TRUE(relayConfiguration->disablesRelayV2);
  EXPECT_EQ(relayConfiguration->frameDelivery, QUICRelayFrameDelivery::programme);
  const auto& config = direct().config();
  ASSERT_EQ(config.iceServers.size(), 1u);
  EXPECT_EQ(config.iceServers[0].urls,
            (std::vector<std::string>{"stun:probe-a:19302", "stun:probe-b:3478", "stun:probe-c:443",
                                      "stun:probe-d:3478", "stun:probe-e:3478"}));
  EXPECT_FALSE(config.relayURL);
  EXPECT_EQ(config.tierPriority, (std::vector{core::TransportTier::p2pQuic, core::TransportTier::relayQuic}));
  EXPECT_EQ(colour->route(), Route::awaitingP2P);
  EXPECT_EQ(colour->activeTransportLabel(), "quic_p2p_first_window");
  EXPECT_FALSE(colour->receiverPathMetrics());
  start();
  EXPECT_EQ(relay.requests.size(), 1u);
  EXPECT_EQ(relay.requests[0].token, "viewer-token");
}

// Both values are absent, so the relay factory is never called. The delivered count must still be
// readable and zero without a relay receiver behind it.
TEST_F(ColourStreamReceiverTest, WithoutBothRelayValuesThereIsNoWarmRelay) {
  make({.relay = false});
  start();
  EXPECT_FALSE(relayConfiguration);
  EXPECT_TRUE(relay.requests.empty());
  EXPECT_EQ(colour->relayVideoFramesDelivered(), 0u);
}

TEST_F(ColourStreamReceiverTest, WhileAwaitingOnlyTheDirectPathsSideMessagesPassAndItsFirstFrameFixesTheRoute) {
  make({});
  start();
  // These five records take 50 ms in all, far less than the 5 s window, so the empty result comes
  // from the route and not from an expiry.
  fromRelay(receivertest::videoRecord(50, true));
  fromRelay(audioRecord(0));
  fromRelay(describedRecord("relay-stream", 1));
  fromRelay(colourRecord());
  fromRelay(timecodeRecord());
  EXPECT_EQ(take(), Lines{});
  fromDirect(describedRecord("direct-stream", 1));
  fromDirect(colourRecord());
  fromDirect(timecodeRecord());
  EXPECT_EQ(take(), (Lines{"description direct-stream", "colour", "timecode"}));
  // Side messages alone do not settle the route; it takes a video frame.
  EXPECT_EQ(colour->route(), Route::awaitingP2P);

  fromDirect(directFrame(1, true));
  EXPECT_EQ(colour->route(), Route::direct);
  EXPECT_EQ(colour->activeTransportLabel(), "quic_direct");
  fromDirect(directFrame(2, false));
  fromDirect(audioRecord(0));
  // The same kinds of record that pass from the direct path are now dropped when they come from
  // the relay, so none of these three adds a line.
  fromRelay(receivertest::videoRecord(51, false));
  fromRelay(audioRecord(1));
  fromRelay(timecodeRecord());
  EXPECT_EQ(take(), (Lines{"video 1 key", "video 2", "audio"}));
  // Frames 1 and 2 are in both counts; the relay's frames 50 and 51 are in neither.
  EXPECT_EQ(colour->routedVideoFramesReceived(), 2u);
  EXPECT_EQ(colour->directVideoFramesReceived(), 2u);
}

// While the route is undecided, the relay's description and colour are held back and not lost. The
// switch alone does not release them: they wait for the first relay keyframe, so the player learns
// the format before the picture that needs it.
TEST_F(ColourStreamReceiverTest, AfterTheSwitchTheCachedDescriptionAndColourComeOnceBeforeTheFirstRelayKeyframe) {
  make({});
  start();
  // Two descriptions are sent to show that the later one replaces the earlier: "relay-old" never
  // reaches the player.
  fromRelay(describedRecord("relay-old", 1));
  fromRelay(describedRecord("relay-stream", 2));
  fromRelay(colourRecord());
  settle(5s);  // the window, armed by the relay's description, expires
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{"quicRelay Colour P2P window expired; using connected warm relay"});
  EXPECT_EQ(colour->activeTransportLabel(), "quic_relay_v1_persistent_stream");
  EXPECT_EQ(colour->mode(), Mode::quicRelay);

  // Frame 10 is a delta frame with no keyframe before it, so it is dropped and the cached messages
  // stay put. The three direct records are dropped because the relay now holds the route.
  fromRelay(receivertest::videoRecord(10, false));
  fromDirect(directFrame(3, true));
  fromDirect(describedRecord("direct-stream", 3));
  fromDirect(timecodeRecord());
  EXPECT_EQ(take(), Lines{});
  // Frame 11 releases the cached description and colour ahead of itself. After that nothing is
  // held back, so revision 3 of the description passes at once and gives the second "description
  // relay-stream" line.
  fromRelay(receivertest::videoRecord(11, true));
  fromRelay(receivertest::videoRecord(12, false));
  fromRelay(audioRecord(0));
  fromRelay(describedRecord("relay-stream", 3));
  fromRelay(timecodeRecord());
  EXPECT_EQ(take(), (Lines{"description relay-stream", "colour", "video 11 key", "video 12", "audio",
                           "description relay-stream", "timecode"}));
  // Frames 11 and 12; the dropped frame 10 is not counted.
  EXPECT_EQ(colour->relayVideoFramesDelivered(), 2u);

  // A lost relay connection makes relay video wait for a keyframe again.
  relay.closeAll();
  // Leaves time for the relay to be dialled again; the lines written meanwhile are thrown away.
  // What follows shows that frame 14 comes alone, with no second replay of the cached description
  // and colour.
  settle(5s);
  take();
  fromRelay(receivertest::videoRecord(13, false));
  fromRelay(receivertest::videoRecord(14, true));
  EXPECT_EQ(take(), Lines{"video 14 key"});
}

TEST_F(ColourStreamReceiverTest, KeyframeRequestsGoToThePublisherUntilTheRelayRoutesAndCountOnlyWhenPublished) {
  make({.relay = true, .windowSeconds = 5.0, .confirmsDecodedVideo = true, .publisher = false});
  start();
  // The receiver hands out an empty function while it has no publisher, so a caller can test it
  // before calling.
  EXPECT_FALSE(colour->keyframeRequestPublisher());
  // Nobody can publish this request, so it must not raise the count.
  colour->requestKeyframe("decode_recovery");
  EXPECT_EQ(colour->directKeyframeRequestCount(), 0u);

  colour->setKeyframeRequestPublisher([this](const std::string& reason) { published.push_back(reason); });
  colour->requestKeyframe("decode_recovery");
  // The first call fetches the callback and the second invokes it. It takes no reason, so the
  // request goes out as "external_callback" and brings the count to 2.
  colour->keyframeRequestPublisher()();
  EXPECT_EQ(published, (Lines{"decode_recovery", "external_callback"}));
  EXPECT_EQ(colour->directKeyframeRequestCount(), 2u);
  EXPECT_TRUE(relayKeyframeReasons().empty());

  fromRelay(receivertest::videoRecord(1, true));  // arms the window
  settle(5s);
  ASSERT_EQ(colour->route(), Route::relay);
  settle(5s);  // past the relay's own requests after the switch
  // Leaves only the messages caused by the next request, which now goes to the relay receiver and
  // not to the publisher.
  relayLog.messages().clear();
  colour->requestKeyframe("metadata_received");
  settle(10ms);
  EXPECT_EQ(relayKeyframeReasons(), Lines{"metadata_received"});
}

TEST_F(ColourStreamReceiverTest, EachReceiversOwnKeyframeNeedIsPublishedWithItsReason) {
  make({});
  start();
  fromDirect(directFrame(5, false));  // no keyframe yet
  EXPECT_EQ(published, Lines{"direct_decoder_recovery"});
  // The relay's need goes through the same publisher under its own reason, so the two sources can
  // be told apart.
  fromRelay(receivertest::videoRecord(7, false));
  EXPECT_EQ(published, (Lines{"direct_decoder_recovery", "relay_decoder_recovery"}));
}

// The window starts with the direct description and not with start(), whose own 100 ms would
// otherwise have used it up. At 99 ms nothing has happened; one more millisecond ends the window,
// and with no relay to fall back on the failure is terminal.
TEST_F(ColourStreamReceiverTest, AWindowOfZeroIsATenthOfASecond) {
  make({.relay = false, .windowSeconds = 0.0});
  start();
  fromDirect(describedRecord("direct-stream", 1));
  take();
  settle(99ms);
  EXPECT_EQ(take(), Lines{});
  settle(1ms);
  EXPECT_EQ(take(),
            (Lines{"disconnected Colour stream connection failed", "terminal Colour stream connection failed"}));
}

// The four rows cover every combination of the two flags. The first selects the colour P2P path
// and the second adds the relay: true and false give P2P only, false and true the relay only.
TEST(NativeStreamReceiverPolicyTest, ClassifiesAJoin) {
  using enum NativeStreamReceiverPlan;
  EXPECT_EQ(NativeStreamReceiverPolicy::plan(true, true), colourP2PWithWarmRelay);
  EXPECT_EQ(NativeStreamReceiverPolicy::plan(true, false), colourP2POnly);
  EXPECT_EQ(NativeStreamReceiverPolicy::plan(false, true), relayOnly);
  EXPECT_EQ(NativeStreamReceiverPolicy::plan(false, false), unavailable);
}

}  // namespace
}  // namespace qel::transport::colour_stream_test
