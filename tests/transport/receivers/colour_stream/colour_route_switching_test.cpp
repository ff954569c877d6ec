// The colour receiver's route switching on virtual time: the P2P first
// window, direct drops, the warm relay's states, the stall rule and the one
// terminal report, with the exact modes and messages the player receives
// and the reasons the relay is asked for keyframes with.
#include <gtest/gtest.h>

#include <algorithm>

#include "transport/receivers/colour_stream/colour_stream_fixture.hpp"

namespace qel::transport::colour_stream_test {
namespace {

using RelayState = QUICRelayReceiverState;

class ColourRouteSwitchingTest : public ColourStreamFixture {
 protected:
  // Hands the state straight to the colour receiver without going through the scripted relay, so a
  // test can reach states the relay wouldn't produce at that moment.
  void relayState(RelayState state) {
    colour->handleRelayStateChange(state);
    settle();
  }
};

TEST_F(ColourRouteSwitchingTest, NoOfferAndNoRelayFailsOnceFiveSecondsAfterTheFirstDescription) {
  make({.relay = false});
  start();
  fromDirect(describedRecord("direct-stream", 1));
  // Drops the lines reported so far, so the expectations below cover only what follows. The tests
  // use take() in this way throughout.
  take();
  settle(4900ms);
  EXPECT_EQ(take(), Lines{});
  // Together with the 4900 ms above this makes exactly five seconds.
  settle(100ms);
  EXPECT_EQ(take(),
            (Lines{"disconnected Colour stream connection failed", "terminal Colour stream connection failed"}));
  EXPECT_TRUE(colour->terminalReported());
  // Silent from now on: modes, negotiation, media, timers.
  directMode(Mode::quicP2P);
  directMode(Mode::disconnected);
  direct().onTargetedDirectNegotiationStarted();
  fromDirect(directFrame(1, true));
  // Long enough for the five second window to run out again if one of the calls above had
  // restarted it.
  settle(20s);
  EXPECT_EQ(take(), Lines{});
}

TEST_F(ColourRouteSwitchingTest, ADirectDropWithTheRelayConnectedSwitchesAtOnce) {
  make({});
  start();
  goDirect();
  // The scripted relay accepts unless told otherwise, so it is connected by now and no
  // "connecting" line comes in between.
  directMode(Mode::disconnected, "peer gone");
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{"quicRelay Colour direct path failed; using connected warm relay"});
  EXPECT_EQ(relayKeyframeReasons(), Lines{"colour_direct_failed"});
  EXPECT_FALSE(colour->directReceiver()->isReceiving());
  EXPECT_TRUE(direct().directSuppressedForSession);
  // The relay is final: the direct path's news changes nothing.
  directMode(Mode::quicP2P);
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{});
}

TEST_F(ColourRouteSwitchingTest, ADirectDropWhileTheRelayConnectsWaitsThenSwitchesWhenItConnects) {
  // An entry without a value means no reply at all; without the entry the relay would accept.
  relay.replies[1] = std::nullopt;  // the relay stays silent
  make({});
  start();
  goDirect();
  directMode(Mode::disconnected);
  EXPECT_EQ(colour->route(), Route::awaitingP2P);
  EXPECT_EQ(take(), Lines{"connecting Waiting for Direct or the warm relay"});
  // The scripted relay never answers here, so the connected state has to be fed in by hand.
  relayState(RelayState::connected);
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{"quicRelay Colour relay connected after fallback became pending"});
  EXPECT_EQ(relayKeyframeReasons(), Lines{"colour_relay_ready_after_timeout"});
}

TEST_F(ColourRouteSwitchingTest, TheWindowExpiringOnTheDirectRouteWithoutUsableVideoSwitches) {
  make({});
  start();
  // By default the receiver counts only confirmed frames as usable video, so this delivery doesn't
  // protect the direct route from the expiry.
  goDirect();  // delivered, never confirmed as decoded
  fromDirect(describedRecord("direct-stream", 1));
  take();
  settle(5s);
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{"quicRelay Colour P2P window expired; using connected warm relay"});
  EXPECT_EQ(relayKeyframeReasons(), Lines{"colour_p2p_window_expired"});
}

TEST_F(ColourRouteSwitchingTest, TheWindowExpiringBeforeTheRelayConnectsKeepsDirectAlive) {
  relay.replies[1] = std::nullopt;
  make({});
  start();
  fromDirect(describedRecord("direct-stream", 1));
  take();
  settle(5s);
  // The same expiry as in the test before, but without a connected relay it only leaves the
  // fallback pending. The connection below then completes it.
  EXPECT_EQ(take(), Lines{"connecting Colour P2P window expired; keeping Direct alive while relay connects"});
  relayState(RelayState::connected);
  EXPECT_EQ(take(), Lines{"quicRelay Colour relay connected after fallback became pending"});
}

TEST_F(ColourRouteSwitchingTest, ARelayFailingOnTheDirectRouteIsNoFailureUntilTheDirectPathStaysDown) {
  relay.replies[1] = 0x00;  // refused: the relay fails
  make({});
  start();
  goDirect();
  // The relay has failed by now, but while the direct route carries the stream that isn't
  // reported.
  EXPECT_EQ(take(), Lines{});
  directMode(Mode::disconnected);
  EXPECT_EQ(take(), Lines{"connecting Waiting for Direct or the warm relay"});
  settle(9900ms);
  EXPECT_EQ(take(), Lines{});
  // 9900 ms and 100 ms make the ten seconds of grace, counted from the drop of the direct path.
  settle(100ms);
  EXPECT_EQ(take(),
            (Lines{"disconnected Colour stream connection failed", "terminal Colour stream connection failed"}));
}

TEST_F(ColourRouteSwitchingTest, ADirectPathBackWithinTheGraceCancelsIt) {
  make({.relay = false});
  start();
  direct().onTargetedDirectNegotiationStarted();  // an offer: the window and the grace start
  directMode(Mode::quicP2P, "Direct connected");
  directMode(Mode::disconnected);
  // Half of the ten second grace, so the direct path returns in time.
  settle(5s);
  directMode(Mode::quicP2P, "Direct connected");
  // Runs past both the window and the grace. A timer that was still armed would add a disconnected
  // and a terminal line to the list below.
  settle(20s);
  EXPECT_EQ(take(), (Lines{"quicP2P Direct connected", "connecting Waiting for Direct or the warm relay",
                           "quicP2P Direct connected"}));
}

TEST_F(ColourRouteSwitchingTest, TheRelaysStatesOnTheRelayRoute) {
  make({});
  start();
  goDirect();
  directMode(Mode::disconnected);
  take();
  // Closes the relay's end only. The receiver dials again, the relay accepts the new session, and
  // the five seconds below cover the whole reconnect.
  relay.closeAll();
  settle(5s);
  // Reconnecting, connecting and authenticating each say so.
  EXPECT_EQ(take(), (Lines{"connecting Colour relay reconnecting", "connecting Colour relay reconnecting",
                           "connecting Colour relay reconnecting", "quicRelay Colour relay connected"}));
  relayState(RelayState::disconnected);
  EXPECT_EQ(take(), Lines{"disconnected Colour relay unavailable"});
  relayState(RelayState::failed);
  EXPECT_EQ(take(), (Lines{"disconnected Colour relay failed", "terminal Colour relay failed"}));
  // The failure has been reported once. Neither a second one nor a late connection may add a line.
  relayState(RelayState::failed);
  relayState(RelayState::connected);
  EXPECT_EQ(take(), Lines{});
}

TEST_F(ColourRouteSwitchingTest, TheStallRuleAsksOnceAfterASecondAndSwitchesTwoSecondsLater) {
  make({});
  start();
  colour->checkDirectVideoStall();  // awaiting: nothing
  goDirect();
  // Twice the stall limit, so the check below stays quiet because video is missing and not because
  // too little time has passed.
  settle(2s);
  colour->checkDirectVideoStall();  // no usable video yet: nothing
  // Starts the stall clock. The request is due one second from here and the switch two seconds
  // after the request, so the waits below stop 1 ms short of each limit and then reach it.
  colour->confirmDecodedDirectVideo();
  settle(999ms);
  colour->checkDirectVideoStall();
  EXPECT_TRUE(published.empty());
  settle(1ms);
  colour->checkDirectVideoStall();
  // A second check at the same moment must not ask again.
  colour->checkDirectVideoStall();
  EXPECT_EQ(published, Lines{"colour_direct_video_stalled"});
  settle(1999ms);
  colour->checkDirectVideoStall();
  // Lets the loop run first, so that a premature switch would show in the route.
  settle();
  EXPECT_EQ(colour->route(), Route::direct);
  settle(1ms);
  colour->checkDirectVideoStall();
  settle();
  EXPECT_EQ(colour->route(), Route::relay);
  EXPECT_EQ(take(), Lines{"quicRelay Direct video stalled; using warm relay"});
  EXPECT_EQ(relayKeyframeReasons(), Lines{"colour_direct_video_stalled"});
  colour->checkDirectVideoStall();  // on the relay route: nothing
  settle(5s);
  // The switch asks the relay for its keyframe by another way, so the direct path's request is
  // still the only one published.
  EXPECT_EQ(std::ranges::count(published, "colour_direct_video_stalled"), 1);
}

TEST_F(ColourRouteSwitchingTest, ConfirmationsCountOnlyOnTheDirectRoute) {
  make({});
  start();
  colour->confirmDecodedDirectVideo();  // awaiting: ignored
  goDirect();
  // If the early confirmation had counted, two seconds would be a stall and the check below would
  // publish a request.
  settle(2s);
  colour->checkDirectVideoStall();
  EXPECT_TRUE(published.empty());
}

TEST_F(ColourRouteSwitchingTest, UnconfirmedReceiversCountDeliveredDirectFramesAsUsable) {
  // With confirmation turned off the frames that goDirect() delivers set the video time
  // themselves, so one second later the stall is found without any call to
  // confirmDecodedDirectVideo().
  make({.relay = true, .windowSeconds = 5.0, .confirmsDecodedVideo = false});
  start();
  goDirect();
  settle(1s);
  colour->checkDirectVideoStall();
  EXPECT_EQ(published, Lines{"colour_direct_video_stalled"});
}

TEST_F(ColourRouteSwitchingTest, AfterStopNothingIsReported) {
  make({});
  start();
  goDirect();
  fromDirect(describedRecord("direct-stream", 1));
  colour->stop();
  take();
  directMode(Mode::disconnected);
  relayState(RelayState::failed);
  // Longer than the five second window and the ten second grace, so a timer that survived stop()
  // would have fired.
  settle(20s);
  EXPECT_EQ(take(), Lines{});
  EXPECT_FALSE(colour->boundStreamer());
}

TEST_F(ColourRouteSwitchingTest, StartBindsTheServiceSetStreamerAndAdmitsOnlyItsSignalling) {
  // Both join before start(), so the streamer has to be found among the participants already
  // present.
  const auto streamer = join("streamer", {{"qel.role", "Streamer"}});
  const auto other = join("other", {{"qel.role", "player"}});
  make({});
  start();
  ASSERT_TRUE(colour->boundStreamer());
  EXPECT_EQ(colour->boundStreamer()->identity, "streamer");
  EXPECT_TRUE(direct().shouldAdmitRoomSignaling(*viewer, viewer->remoteParticipant("streamer")));
  EXPECT_FALSE(direct().shouldAdmitRoomSignaling(*viewer, viewer->remoteParticipant("other")));
  // The streamer leaves: the direct transport's peer is released.
  streamer->disconnect([](platform::room::RoomResult<void>) {});
  // The binding is released when the departure reaches the viewer, which needs the loop to run.
  settle();
  EXPECT_FALSE(colour->boundStreamer());
}

}  // namespace
}  // namespace qel::transport::colour_stream_test
