// Connection failure, teardown and disconnect on virtual time: the relay
// state table, one failure per attempt, the resets of teardown and
// disconnect, the audio delay bounds and the colour receiver's mode changes.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/support/player_model_parts.hpp"
#include "app/support/idle_display_link.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app_test_support.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/display_link_provider.hpp"
#include "platform/audio/process_activity.hpp"

namespace qel::app {
namespace {

using transport::QUICRelayReceiverState;

// A display link that never ticks by itself.
struct TeardownRig {
  // Declaration order matters here: model is made by rig and pipeline is built over model, so each
  // initialiser uses a member above it. Destruction runs the other way, with the pipeline going
  // first and the rig last.
  test::ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model = rig.make();
  test::PlaybackPipelineFixture pipeline{model};
  platform::Uuid attempt = platform::Uuid::generate();
  // Stays 0 until join() stores what the pipeline start returned. The session's failure handlers
  // take this number together with the attempt, and a report counts only when it names the current
  // ones.
  std::uint64_t generation = 0;

  // Puts the model in the state of a viewer who is watching. The attempt is begun first and the
  // pipeline is then started for that same attempt, so the pair of generation and attempt held
  // here is the one the handlers accept as current. Connection state is left alone, so tests that
  // need it connected set it themselves.
  void join() {
    model->session().state().connectionAttemptLifecycle.begin(attempt);
    generation = pipeline.start(attempt, std::make_shared<test::IdleDisplayLink>());
    model->published().isPlaying.set(true);
  }
  // Runs the work queued on the rig's loop. Results that a handler posts instead of storing
  // directly can be read only after this.
  void drain() { rig.loop->runUntilIdle(); }
};

// The connecting flag decides how an unfinished relay state reads. With the join still in
// progress, authenticating shows as connecting; once the join is over, the same state means a lost
// link and shows as reconnecting(1). A fresh rig per row keeps one row's state out of the next.
TEST(PlayerViewModelTeardownTest, RelayStateTable) {
  using CS = core::ConnectionState;
  struct Row {
    QUICRelayReceiverState state;
    bool connecting;
    CS expected;
  };
  const Row rows[] = {
      {QUICRelayReceiverState::connected, false, CS::connected()},
      {QUICRelayReceiverState::reconnecting, false, CS::reconnecting(1)},
      {QUICRelayReceiverState::connecting, true, CS::connecting()},
      {QUICRelayReceiverState::connecting, false, CS::reconnecting(1)},
      {QUICRelayReceiverState::authenticating, true, CS::connecting()},
      {QUICRelayReceiverState::authenticating, false, CS::reconnecting(1)},
      {QUICRelayReceiverState::disconnected, false, CS::disconnected()},
  };
  for (const auto& row : rows) {
    TeardownRig t;
    t.join();
    t.model->published().isConnectingToStream.set(row.connecting);
    // The result is read on the next line without draining the loop, so the handler has to publish
    // the connection state before it returns.
    t.model->session().handleRelayFailure(row.state, t.generation, t.attempt, std::nullopt);
    EXPECT_EQ(t.model->published().connectionState.value(), row.expected) << static_cast<int>(row.state);
    // Another attempt's states are not this session's.
    t.model->session().handleRelayFailure(QUICRelayReceiverState::failed, t.generation, platform::Uuid::generate(),
                                          std::nullopt);
    EXPECT_EQ(t.model->published().connectionState.value(), row.expected);
    // The failed report above named a foreign attempt and was ignored, so it took nothing down;
    // the test stops the pipeline itself.
    t.pipeline.stop();
  }
}

// Runs once without a failure text and once with one. The text must arrive unchanged in three
// places: the failed connection state, the error message and the last error of the playback
// statistics.
TEST(PlayerViewModelTeardownTest, RelayFailedUsesTheFailureTextOrTheDefault) {
  for (const auto& failure : {std::optional<std::string>{}, std::optional<std::string>{"Relay refused the token."}}) {
    TeardownRig t;
    t.join();
    t.model->session().handleRelayFailure(QUICRelayReceiverState::failed, t.generation, t.attempt, failure);
    const auto text = failure.value_or("Media relay connection failed.");
    const auto& state = t.model->published();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::failed(text));
    EXPECT_EQ(state.errorMessage.value(), text);
    EXPECT_EQ(state.playbackStats.value().lastError, text);
    EXPECT_FALSE(state.isPlaying.value());
    // A failure also ends the attempt and takes the pipeline down. The attempt, decoder and
    // display link are checked before the drain, so they must be gone by the time the handler
    // returns.
    EXPECT_FALSE(t.model->session().state().connectionAttemptLifecycle.activeAttemptID);
    EXPECT_EQ(t.model->videoRoad().state().with([](PlayerVideoState& v) { return v.decoder; }), nullptr);
    EXPECT_EQ(t.model->mainState().displayLink, nullptr);
    t.drain();
  }
}

// Two separate rigs cover the two ways an attempt can be over: the first has already failed, the
// second was disconnected by the user. Either way a further report must not overwrite what is
// published.
TEST(PlayerViewModelTeardownTest, EachAttemptFailsOnceAndNotAfterDisconnect) {
  TeardownRig t;
  t.join();
  t.model->session().failConnection(t.generation, t.attempt, "first");
  // The pipeline identity is gone after the first failure; a second report
  // for either identity changes nothing.
  t.model->session().failConnection(t.generation, t.attempt, "second");
  EXPECT_EQ(t.model->published().errorMessage.value(), "first");
  EXPECT_EQ(t.model->published().connectionState.value(), core::ConnectionState::failed("first"));

  TeardownRig d;
  d.join();
  // Keeps the generation that was live before the disconnect, so the report below looks like a
  // failure that was already on its way when the session ended.
  const auto generation = d.generation;
  d.model->session().disconnect();
  d.model->session().failConnection(generation, d.attempt, "late");
  EXPECT_EQ(d.model->published().connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_FALSE(d.model->published().errorMessage.value());
  t.drain();
  d.drain();
}

// There is no join here, so teardown runs with no attempt and no pipeline and must still reset
// what it owns. The values set first differ from the reset values; a field that teardown skipped
// would keep its old value and show up.
TEST(PlayerViewModelTeardownTest, TeardownOfAnEmptyViewModelPublishesTheResetValues) {
  TeardownRig t;
  auto& state = t.model->published();
  state.currentTimecodeDisplay.set("01:00:00:00");
  state.lufsM.set(-10);
  state.audioLevels.set({0.5F});
  state.isConferencingEnabled.set(true);
  state.isProgrammeAudioMutedForReview.set(true);
  state.roomKey.set("room");
  state.connectionState.set(core::ConnectionState::connected());
  // Read beforehand because the last check is relative: teardown must advance the generation by
  // exactly one, even with no pipeline running. Callbacks that carry the earlier number then no
  // longer match.
  const auto before = t.model->videoRoad().state().with([](PlayerVideoState& v) { return v.pipelineGeneration; });
  // The test keeps its own reference to the activity. That way it can tell that teardown ended the
  // activity and did not merely drop the session's pointer to it.
  const auto activity = platform::audio::ProcessActivity::begin({}, "QEL live playback");
  t.model->session().state().mediaSessionActivity = activity;
  t.model->session().tearDownPlayback();
  EXPECT_FALSE(activity->isHeld());
  EXPECT_FALSE(t.model->session().state().mediaSessionActivity);
  t.drain();
  EXPECT_EQ(state.currentTimecodeDisplay.value(), kTimecodePlaceholder);
  EXPECT_EQ(state.lufsM.value(), -120.0F);
  EXPECT_TRUE(state.audioLevels.value().empty());
  EXPECT_FALSE(state.isConferencingEnabled.value());
  EXPECT_FALSE(state.isProgrammeAudioMutedForReview.value());
  EXPECT_EQ(state.apiConnectionState.value(), core::ConnectionState::disconnected());
  // What teardown leaves to its callers.
  EXPECT_EQ(state.roomKey.value(), "room");
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::connected());
  EXPECT_EQ(t.model->videoRoad().state().with([](PlayerVideoState& v) { return v.pipelineGeneration; }), before + 1);
}

// Each rig differs only in the message text, so the text alone decides whether teardown clears it.
// The token refresh notice and an unrelated message must survive.
TEST(PlayerViewModelTeardownTest, TeardownWithdrawsOnlyTheAudioOutputNotice) {
  const std::pair<std::string, bool> rows[] = {{"Audio output unavailable: no device", true},
                                               {"Token refresh failed; retrying: x", false},
                                               {"Something else", false}};
  for (const auto& [text, cleared] : rows) {
    TeardownRig t;
    t.model->published().errorMessage.set(text);
    t.model->session().tearDownPlayback();
    EXPECT_EQ(t.model->published().errorMessage.value().has_value(), !cleared) << text;
    t.drain();
  }
}

// Disconnect goes further than teardown: it also clears the password, the challenge, the stream
// labels, the admin flag and the requested delay, and it sets the connection state. Room key and
// stream code are the inputs that stay.
TEST(PlayerViewModelTeardownTest, DisconnectResetsTheSessionAndKeepsTheRoomKey) {
  TeardownRig t;
  t.join();
  auto& state = t.model->published();
  state.roomKey.set("key");
  state.streamCode.set("code");
  state.roomPassword.set("secret");
  state.roomPasswordChallenge.set(services::ConnectionError::of(services::ConnectionError::Kind::passwordRequired));
  state.streamCodecName.set("H.264");
  state.streamBitDepth.set(10);
  // 4:3 is not the default ratio, so finding the default afterwards proves a reset.
  state.videoAspectRatio.set(4.0 / 3.0);
  state.isAdmin.set(true);
  state.requestedAudioDelayMs.set(200);
  state.connectionState.set(core::ConnectionState::connected());
  t.model->session().disconnect();
  t.drain();
  EXPECT_EQ(state.roomKey.value(), "key");
  EXPECT_EQ(state.streamCode.value(), "code");
  EXPECT_EQ(state.roomPassword.value(), "");
  EXPECT_FALSE(state.roomPasswordChallenge.value());
  EXPECT_FALSE(state.streamCodecName.value());
  EXPECT_FALSE(state.streamBitDepth.value());
  EXPECT_EQ(state.videoAspectRatio.value(), kDefaultVideoAspectRatio);
  EXPECT_FALSE(state.isAdmin.value());
  EXPECT_EQ(state.requestedAudioDelayMs.value(), 0);
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
  EXPECT_FALSE(t.model->session().state().connectionAttemptLifecycle.activeAttemptID);
  EXPECT_EQ(t.model->videoRoad().state().with([](PlayerVideoState& v) { return v.playoutBuffer; }), nullptr);
}

// Finite input is clamped to 0 to 500 ms, so -20 becomes 0 and 800 becomes 500. The rows share one
// rig and their order counts: 120 is stored third, and the NaN and infinity rows expect that 120
// because a non-finite value leaves the previous delay in place.
TEST(PlayerViewModelTeardownTest, RequestedAudioDelayIsBoundedAndIgnoresNonFiniteValues) {
  TeardownRig t;
  const std::pair<double, double> rows[] = {{-20, 0},
                                            {800, 500},
                                            {120, 120},
                                            {std::numeric_limits<double>::quiet_NaN(), 120},
                                            {std::numeric_limits<double>::infinity(), 120}};
  for (const auto& [input, stored] : rows) {
    t.model->audioRoad().setRequestedAudioDelay(input);
    EXPECT_EQ(t.model->published().requestedAudioDelayMs.value(), stored) << input;
    // The audio state holds its own copy of the delay, which must follow the published one.
    EXPECT_EQ(t.model->audioRoad().state().with([](PlayerAudioState& a) { return a.audioOutputDelayMs; }), stored);
  }
}

// The route decides the reason that is counted: relay gives "relay unavailable", while awaitingP2P
// and direct both give "direct unavailable".
TEST(PlayerViewModelTeardownTest, ColourModeCountsOneReconnectPerLostConnection) {
  using Mode = transport::HybridTransportMode;
  using Route = transport::ColourReceiverRoute;
  for (const auto onRoute : {Route::awaitingP2P, Route::direct, Route::relay}) {
    const auto route = [onRoute] { return onRoute; };
    TeardownRig t;
    t.join();
    auto& state = t.model->published();
    t.model->session().handleColourModeChange(Mode::quicP2P, route, t.generation, t.attempt);
    t.drain();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::connected());
    t.model->session().handleColourModeChange(Mode::connecting, route, t.generation, t.attempt);
    // A repeated connecting report belongs to the same lost connection. The reason map must
    // therefore hold a single entry with count 1, and the state stays at reconnecting(1), not 2.
    t.model->session().handleColourModeChange(Mode::connecting, route, t.generation, t.attempt);
    t.drain();
    const std::string reason = onRoute == Route::relay ? "relay unavailable" : "direct unavailable";
    EXPECT_EQ(state.playbackStats.value().reconnectReasons, (std::map<std::string, std::uint64_t>{{reason, 1}}));
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::reconnecting(1));
    // While the join still owns the state, and for a stale pipeline, nothing.
    state.isConnectingToStream.set(true);
    t.model->session().handleColourModeChange(Mode::quicRelay, route, t.generation, t.attempt);
    t.drain();
    state.isConnectingToStream.set(false);
    // The attempt is right and only the generation is off, which is enough to make the report
    // stale.
    t.model->session().handleColourModeChange(Mode::quicRelay, route, t.generation + 7, t.attempt);
    t.drain();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::reconnecting(1));
    // With the true generation and attempt the report gets through, so the session was still
    // accepting current reports after the ignored ones.
    t.model->session().handleColourTerminalFailure("Colour stream failed.", t.generation, t.attempt);
    t.drain();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::failed("Colour stream failed."));
  }
}

// A transport failure is a diagnostic on its own: the text goes to the last error of the
// statistics, and the connection state does not turn to failed. The attempt is still running, so
// the pipeline is stopped by hand.
TEST(PlayerViewModelTeardownTest, TransportFailureIsRecordedForTheActiveAttemptOnly) {
  TeardownRig t;
  t.join();
  t.model->session().recordTransportFailure("stale", platform::Uuid::generate());
  t.model->session().recordTransportFailure("Relay closed the stream.", t.attempt);
  t.drain();
  EXPECT_EQ(t.model->published().playbackStats.value().lastError, "Relay closed the stream.");
  EXPECT_EQ(t.model->published().connectionState.value(), core::ConnectionState::disconnected());
  t.pipeline.stop();
}

}  // namespace
}  // namespace qel::app
