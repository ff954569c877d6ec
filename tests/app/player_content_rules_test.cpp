// The main window's rules on plain snapshots: the header's status and
// values, the room beside the picture, the connection button and what it
// and a connection change or a close ask for, the arrangements' sizes and
// the window's persisted view state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/window/player_content_rules.hpp"
#include "app/window/player_content_state.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "color/video_color_signal.hpp"
#include "conference/review/session_review_video_geometry.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/core/kit/qel_colors.hpp"

namespace qel::app {
namespace {

using core::ConnectionState;
namespace colors = ui::QELColors;

// Takes the state by value, so the caller's own list stays as it was. The added participants are
// default ones, because the rules tested through this helper depend on how many there are and not
// on who they are.
PlayerUiState withPeople(PlayerUiState state, std::size_t n) {
  state.participants.resize(n);
  return state;
}

// Sets the editorial type because videoAccessorySize keeps no room for a colour session or for a
// state without a type. With the type fixed here, a test row has just the number of people and the
// arrangement to vary.
PlayerUiState editorialWithPeople(std::size_t n, PlayerLayoutMode mode) {
  PlayerUiState state;
  state.roomType = core::SessionType::editorial;
  state.layoutMode = mode;
  return withPeople(state, n);
}

// One row of the status table. setUp edits a default state, so a row names the fields that matter
// to it and leaves the rest at their defaults.
struct StatusCase {
  const char* name;
  std::function<void(PlayerUiState&)> setUp;
  std::string text;
  ui::SrgbColor color;
};

// Checks the order of the rules as well as their texts. Several rows meet two or three conditions
// at once, and the expected text shows which condition is looked at first. Reordering the checks
// in stageStatus would break those rows even if each text stayed correct.
TEST(PlayerContentRules, StageStatusTakesTheFirstRuleThatApplies) {
  const std::vector<StatusCase> cases = {
      {"failed", [](PlayerUiState& s) { s.connectionState = ConnectionState::failed("x"); }, "Connection failed",
       colors::statusError()},
      {"failed while waiting",
       [](PlayerUiState& s) {
         // A failure and a wait for the streamer hold together here. The failure has to win, in
         // its text and in the error colour.
         s.connectionState = ConnectionState::failed("x");
         s.waitingForStreamerRoom = "Room";
       },
       "Connection failed", colors::statusError()},
      {"waiting while reconnecting",
       [](PlayerUiState& s) {
         // Waiting ranks above reconnecting: without the room name this state would read
         // "Reconnecting (2)".
         s.connectionState = ConnectionState::reconnecting(2);
         s.waitingForStreamerRoom = "Room";
       },
       "Waiting", colors::statusIdle()},
      {"attempt under way while connected",
       [](PlayerUiState& s) {
         // Connected and playing alone would read "Live", so this row proves that the flag of an
         // attempt under way is examined before both.
         s.connectionState = ConnectionState::connected();
         s.isConnectingToStream = true;
         s.isPlaying = true;
       },
       "Connecting", colors::statusIdle()},
      {"reconnecting", [](PlayerUiState& s) { s.connectionState = ConnectionState::reconnecting(12); },
       "Reconnecting (12)", colors::statusIdle()},
      {"disconnected", [](PlayerUiState&) {}, "Disconnected", colors::statusIdle()},
      {"connecting", [](PlayerUiState& s) { s.connectionState = ConnectionState::connecting(); }, "Connecting",
       colors::statusIdle()},
      {"undecodable while playing",
       [](PlayerUiState& s) {
         // A stream that plays but can't be decoded must not claim to be live. The message's own
         // words don't reach the header, which shows a fixed text in the error colour.
         s.connectionState = ConnectionState::connected();
         s.isPlaying = true;
         s.undecodableStreamMessage = "no decoder";
       },
       "Picture unavailable", colors::statusError()},
      {"saved note over a shared frame",
       [](PlayerUiState& s) {
         // Both review conditions hold, and the selected note outranks the shared frame. The next
         // row drops the note and gets "Shared frame" from otherwise equal values.
         s.connectionState = ConnectionState::connected();
         s.isPlaying = true;
         s.review.selectedNote = conference::SessionReviewNoteSummary{};
         s.review.isHoldingSharedFrame = true;
       },
       "Saved frame \u00B7 Only you", colors::statusIdle()},
      {"shared frame",
       [](PlayerUiState& s) {
         s.connectionState = ConnectionState::connected();
         s.isPlaying = true;
         s.review.isHoldingSharedFrame = true;
       },
       "Shared frame", colors::statusIdle()},
      {"playing",
       [](PlayerUiState& s) {
         s.connectionState = ConnectionState::connected();
         s.isPlaying = true;
       },
       "Live", colors::statusLive()},
      {"connected", [](PlayerUiState& s) { s.connectionState = ConnectionState::connected(); }, "Connected",
       colors::statusIdle()},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps one row's flags from leaking into the next.
    PlayerUiState state;
    c.setUp(state);
    const StageStatus status = stageStatus(state);
    EXPECT_EQ(status.text, c.text) << c.name;
    EXPECT_EQ(status.color, c.color) << c.name;
  }
}

// Walks one state through successive changes, so the order of the steps matters: later checks rely
// on the room type, connection and timecode set before them.
TEST(PlayerContentRules, HeaderValuesFollowRoomTypeTimecodeAndRate) {
  PlayerUiState state;
  // Without a room type the title is an empty string, not a fallback word.
  EXPECT_EQ(headerTitle(state), "");
  state.roomType = core::SessionType::editorial;
  EXPECT_EQ(headerTitle(state), "Editorial");
  state.roomType = core::SessionType::colour;
  EXPECT_EQ(headerTitle(state), "Colour");

  // The text is in place before the connection is, so the empty result on the next line comes from
  // the connection state and not from a missing timecode.
  state.currentTimecodeDisplay = "01:00:00:12";
  EXPECT_EQ(headerTimecode(state), std::nullopt) << "only while connected";
  state.connectionState = ConnectionState::connected();
  EXPECT_EQ(headerTimecode(state), "01:00:00:12");
  // The placeholder counts as no timecode. Still connected, the header now gets no value instead
  // of the placeholder's text.
  state.currentTimecodeDisplay = std::string(kTimecodePlaceholder);
  EXPECT_EQ(headerTimecode(state), std::nullopt);

  // No rate has been set yet, and a missing rate gives no unit rather than an empty one.
  EXPECT_EQ(headerTimecodeUnit(state), std::nullopt);
  // A space goes in front of each "fps" in the label, wherever it stands: "59.94fps" becomes
  // "59.94 fps", and "fps/fps" becomes " fps/ fps" with a leading space. Labels without the full
  // "fps", such as "25" and "fp", pass through unchanged.
  for (const auto& [fps, unit] : std::vector<std::pair<std::string, std::string>>{
           {"59.94fps", "59.94 fps"}, {"25", "25"}, {"fps/fps", " fps/ fps"}, {"fp", "fp"}}) {
    state.streamFPS = fps;
    EXPECT_EQ(headerTimecodeUnit(state), unit) << fps;
  }

  PlayerContentState content(nullptr);
  EXPECT_FALSE(keepFooterVisible(state, content));
  EXPECT_EQ(inspectorTitle(state), "Session");
  // This one flag changes two answers: it keeps the footer on screen and renames the inspector.
  state.showFrameNotes = true;
  EXPECT_TRUE(keepFooterVisible(state, content));
  EXPECT_EQ(inspectorTitle(state), "Frame notes");
}

// The size is the room taken beside the picture, so one side is 0 in each expected value: a panel
// takes width, a strip takes height. Grid and spotlight take neither, and neither does a panel
// with nobody in it.
TEST(PlayerContentRules, VideoAccessorySizeByLayoutAndPeople) {
  struct Case {
    std::size_t people;
    PlayerLayoutMode mode;
    ui::PlaneSize size;
  };
  // The numbers of people sit at the edges of the steps. A panel is 320 wide at 6, 384 from 7 to
  // 12 and 500 at 13; a strip is 156 high at 5, 128 at 6 and 108 at 11. These agree with the
  // shapes checked in ArrangementShapesByPeople, so a changed step has to be changed in both
  // tests.
  for (const Case& c : std::vector<Case>{
           {6, PlayerLayoutMode::verticalPanel, {320, 0}},
           {7, PlayerLayoutMode::verticalPanel, {384, 0}},
           {12, PlayerLayoutMode::verticalPanel, {384, 0}},
           {13, PlayerLayoutMode::verticalPanel, {500, 0}},
           {5, PlayerLayoutMode::horizontalStrip, {0, 156}},
           {6, PlayerLayoutMode::horizontalStrip, {0, 128}},
           {11, PlayerLayoutMode::horizontalStrip, {0, 108}},
           {13, PlayerLayoutMode::grid, {0, 0}},
           {13, PlayerLayoutMode::spotlight, {0, 0}},
           {0, PlayerLayoutMode::verticalPanel, {0, 0}},
       }) {
    EXPECT_EQ(videoAccessorySize(editorialWithPeople(c.people, c.mode), true), c.size) << c.people;
  }
  EXPECT_EQ(videoAccessorySize(editorialWithPeople(6, PlayerLayoutMode::verticalPanel), false), ui::PlaneSize{})
      << "tiles switched off";

  // Thirteen people in this arrangement would take 500 in an editorial session, so the empty size
  // below can come from nothing but the room type.
  PlayerUiState colour = editorialWithPeople(13, PlayerLayoutMode::verticalPanel);
  colour.roomType = core::SessionType::colour;
  EXPECT_EQ(videoAccessorySize(colour, true), ui::PlaneSize{});
  colour.roomType.reset();
  EXPECT_EQ(videoAccessorySize(colour, true), ui::PlaneSize{});

  PlayerUiState scopes = editorialWithPeople(7, PlayerLayoutMode::verticalPanel);
  scopes.scopes.enabled = true;
  scopes.scopes.dockedSlotIndices = {0};
  // The docked scopes add their own 340 to the 384 of the seven-person panel, 724 in all.
  EXPECT_EQ(videoAccessorySize(scopes, true), (ui::PlaneSize{340 + 384, 0}));
  // A pop-out owner removes the scopes' 340 even though they stay enabled and slot 0 is still
  // listed as docked. The id is a random one, so it is the presence of an owner that counts here.
  scopes.scopes.popOutOwner = platform::Uuid::generate();
  EXPECT_EQ(videoAccessorySize(scopes, true), (ui::PlaneSize{384, 0})) << "popped out: nothing docked";
}

// The room key and the stream code must have something left after trimming. The password is
// compared untrimmed, since spaces may be a real part of it, and it matters just when the room has
// asked for one.
TEST(PlayerContentRules, CanConnectTrimsKeyAndCodeButNotThePassword) {
  struct Case {
    const char* name;
    std::string key;
    std::string code;
    bool challenge;
    std::string password;
    bool can;
  };
  for (const Case& c : std::vector<Case>{
           {"complete", "dev", "1234", false, "", true},
           {"key of spaces", "   ", "1234", false, "", false},
           {"code of a tab and a new line", "dev", "\t\n", false, "", false},
           {"key of no-break and ideographic spaces", "\u00A0\u3000", "1234", false, "", false},
           {"key padded with Unicode spaces", "\u2003dev\u2003", "1234", false, "", true},
           {"challenge with an empty password", "dev", "1234", true, "", false},
           {"challenge with a password of spaces", "dev", "1234", true, "  ", true},
           {"no challenge: the password is not read", "dev", "1234", false, "", true},
       }) {
    PlayerUiState state;
    state.roomKey.text = c.key;
    state.streamCode.text = c.code;
    state.roomPassword.text = c.password;
    // The presence of a challenge is what makes the password required. Without it the password
    // field stays out of the decision, as the last row shows.
    if (c.challenge) state.roomPasswordChallenge = services::ConnectionError::of(services::ConnectionError::Kind::passwordRequired);
    EXPECT_EQ(canConnect(state), c.can) << c.name;
  }
}

// The title, the help text and the action are checked from the same state, so that the button
// can't promise one thing and do another.
TEST(PlayerContentRules, ConnectionButtonTableAndItsAction) {
  struct Case {
    const char* name;
    ConnectionState connection;
    bool connecting;
    bool playing;
    bool formComplete;
    std::string title;
    std::string help;
    ConnectAction action;
  };
  // An attempt under way comes first and gives "Cancel", even over a live connection. Next, being
  // connected or still playing gives "Leave". What remains gives "Connect", including a reconnect
  // with nothing playing. "Cancel" and "Leave" lead to the same disconnect action.
  for (const Case& c : std::vector<Case>{
           {"attempt under way", ConnectionState::connecting(), true, false, true, "Cancel", "Cancel connection",
            ConnectAction::disconnect},
           {"attempt while connected", ConnectionState::connected(), true, true, true, "Cancel", "Cancel connection",
            ConnectAction::disconnect},
           {"connected", ConnectionState::connected(), false, false, true, "Leave", "Leave the session",
            ConnectAction::disconnect},
           {"playing while reconnecting", ConnectionState::reconnecting(1), false, true, true, "Leave",
            "Leave the session", ConnectAction::disconnect},
           {"reconnecting", ConnectionState::reconnecting(1), false, false, true, "Connect", "Connect to the room",
            ConnectAction::connect},
           {"failed", ConnectionState::failed("x"), false, false, true, "Connect", "Connect to the room",
            ConnectAction::connect},
           {"form incomplete", ConnectionState::disconnected(), false, false, false, "Connect",
            "Connect to the room", ConnectAction::openConnectionForm},
       }) {
    PlayerUiState state;
    state.connectionState = c.connection;
    state.isConnectingToStream = c.connecting;
    state.isPlaying = c.playing;
    state.streamCode.text = "1234";
    // A key of one space is blank after trimming, so the form counts as incomplete although the
    // code is filled in. The button keeps its "Connect" title in that case and just the action
    // changes, to opening the form.
    state.roomKey.text = c.formComplete ? "dev" : " ";
    const ConnectionButton button = connectionButton(state);
    EXPECT_EQ(button.title, c.title) << c.name;
    EXPECT_EQ(button.help, c.help) << c.name;
    EXPECT_EQ(connectAction(state), c.action) << c.name;
  }
}

// Two windows' ids are used because a pop-out of the scopes belongs to one window, and a
// connection change or a close in another window must leave it alone.
TEST(PlayerContentRules, ConnectionChangesAndTheCloseAskForTheirSteps) {
  const platform::Uuid owner = platform::Uuid::generate();
  const platform::Uuid other = platform::Uuid::generate();
  struct Case {
    const char* name;
    ConnectionState connection;
    bool challenge;
    std::optional<platform::Uuid> popOutOwner;
    ConnectionChangeEffects effects;
  };
  // The first expected flag is set by a failure, or by a disconnect that left a password
  // challenge. The second needs an ended connection, failed or disconnected, and a pop-out owned
  // by the asking window. Reconnecting sets neither, even with a challenge and ownership, because
  // the connection may still come back.
  for (const Case& c : std::vector<Case>{
           {"failed, owning", ConnectionState::failed("x"), false, owner, {true, true}},
           {"failed, another owner", ConnectionState::failed("x"), false, other, {true, false}},
           {"disconnected with a challenge", ConnectionState::disconnected(), true, std::nullopt, {true, false}},
           {"disconnected, owning", ConnectionState::disconnected(), false, owner, {false, true}},
           {"reconnecting, owning", ConnectionState::reconnecting(1), true, owner, {false, false}},
           {"connected, owning", ConnectionState::connected(), false, owner, {false, false}},
       }) {
    PlayerUiState state;
    state.connectionState = c.connection;
    if (c.challenge) state.roomPasswordChallenge = services::ConnectionError::of(services::ConnectionError::Kind::passwordRequired);
    state.scopes.popOutOwner = c.popOutOwner;
    EXPECT_EQ(connectionChangeEffects(state, owner), c.effects) << c.name;
  }

  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.isPlaying = true;
  state.scopes.popOutOwner = owner;
  // On a close the first flag follows the pop-out's owner and the second the attempt. The owner's
  // window closes its scopes while a playing session goes on.
  EXPECT_EQ(windowCloseEffects(state, owner), (WindowCloseEffects{true, false})) << "playing: no disconnect here";
  state.isConnectingToStream = true;
  state.scopes.popOutOwner = other;
  // Both conditions are now turned round: another window owns the pop-out, and an attempt is under
  // way, which the close does have to end.
  EXPECT_EQ(windowCloseEffects(state, owner), (WindowCloseEffects{false, true}));
}

TEST(PlayerContentRules, ArrangementShapesByPeople) {
  EXPECT_EQ(participantColumnShape(6), (ColumnShape{320, false}));
  // The width and the flag change together between 6 and 7 people. At 13 the width grows again
  // while the flag stays set.
  EXPECT_EQ(participantColumnShape(7), (ColumnShape{384, true}));
  EXPECT_EQ(participantColumnShape(13), (ColumnShape{500, true}));
  // The second number is the height that videoAccessorySize keeps free for a strip, so the two
  // have to move together.
  EXPECT_EQ(participantStripShape(5), (StripShape{200, 156}));
  EXPECT_EQ(participantStripShape(10), (StripShape{160, 128}));
  EXPECT_EQ(participantStripShape(11), (StripShape{128, 108}));
  EXPECT_EQ(participantGridShape(4), (GridShape{2, 180}));
  EXPECT_EQ(participantGridShape(5), (GridShape{3, 140}));
  EXPECT_EQ(participantGridShape(10), (GridShape{4, 110}));
  // The first number is how many tiles are shown, the second how many stand side by side. Four
  // people make two rows of two, and a fifth opens a third column.
  EXPECT_EQ(spotlightShape(1), (SpotlightShape{1, 1}));
  EXPECT_EQ(spotlightShape(2), (SpotlightShape{2, 2}));
  EXPECT_EQ(spotlightShape(4), (SpotlightShape{4, 2}));
  EXPECT_EQ(spotlightShape(5), (SpotlightShape{5, 3}));
  // The tiles stop at nine, three by three, however many people there are: 30 people give the same
  // shape as 9 tiles.
  EXPECT_EQ(spotlightShape(30), (SpotlightShape{9, 3}));
}

TEST(PlayerContentRules, TheSpotlightBoxHoldsItsTilesAtTheBottomTrailingCorner) {
  // Tiles 120 x 68 with 4 between them and 6 around; 16 in from the
  // trailing edge, 24 up from the bottom.
  struct Case {
    std::size_t people;
    ui::PlaneSize stage;
    ui::PlaneRect box;
  };
  // With five people the box has three columns and two rows: 3 x 120 + 2 x 4 + 2 x 6 = 380 wide
  // and 2 x 68 + 4 + 2 x 6 = 152 high. On a 1280 x 720 stage its corner is then at 884, 544.
  // Thirty people show nine tiles, so the height is 3 x 68 + 2 x 4 + 12 = 224. On the stage 200
  // high the bottom edge is at 176 and the top is held at 16, which leaves 160.
  const std::vector<Case> cases{
      {1, {1280, 720}, {1280 - 16 - 132, 720 - 24 - 80, 132, 80}},
      {2, {1280, 720}, {1280 - 16 - 256, 720 - 24 - 80, 256, 80}},
      {4, {1280, 720}, {1280 - 16 - 256, 720 - 24 - 152, 256, 152}},
      {5, {1280, 720}, {1280 - 16 - 380, 720 - 24 - 152, 380, 152}},
      {30, {1280, 720}, {1280 - 16 - 380, 720 - 24 - 224, 380, 224}},
      // A short stage cuts the box at 16 from its top; none at all leaves
      // it empty, never negative.
      {30, {1280, 200}, {1280 - 16 - 380, 16, 380, 160}},
      {30, {1280, 10}, {1280 - 16 - 380, 10 - 24, 380, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.people);
    EXPECT_EQ(spotlightOverlayFrame(c.people, c.stage), c.box);
  }
}

TEST(PlayerContentRules, FloatingScopesNeedMoreThanSixteenOfPictureAndAnAspect) {
  // A 16:9 picture in 1600 x 1000 is 1600 x 900 and starts 50 from the top. An inset of 8 on each
  // side then gives 8, 58 and 1584 x 884.
  EXPECT_EQ(floatingScopeBounds(16.0 / 9.0, {1600, 1000}), (ui::PlaneRect{8, 58, 1584, 884}));
  // The inset takes 16 from each dimension, so a picture 16 wide has nothing left. At 17 a single
  // unit remains, and that is enough.
  EXPECT_EQ(floatingScopeBounds(1.0, {16, 40}), std::nullopt);
  EXPECT_TRUE(floatingScopeBounds(1.0, {17, 17}).has_value());
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // An aspect from a broken or missing description can be zero, negative, NaN or infinite. The
  // scopes then get no bounds at all, while videoRect still answers with a very narrow rectangle,
  // so the two functions treat the same input differently.
  for (const double aspect : {0.0, -1.0, nan, inf}) {
    EXPECT_EQ(floatingScopeBounds(aspect, {800, 600}), std::nullopt) << aspect;
    // A sliver of the least aspect, never NaN.
    EXPECT_LT(conference::SessionReviewVideoGeometry::videoRect({800, 600}, aspect).width, 1) << aspect;
  }
  // A stage with no width gives the empty rectangle even for a good aspect.
  EXPECT_EQ(conference::SessionReviewVideoGeometry::videoRect({0, 600}, 2), conference::ReviewRect{});

  PlayerUiState state;
  // NaN fails every ordered comparison, so std::max(aspect, floor) would hand the NaN straight
  // back. The NaN row guards against such a rewrite. At the floor of 0.0001 a picture 600 high is
  // 0.06 wide.
  for (const double aspect : {0.0, -3.0, nan}) {
    state.videoAspectRatio = aspect;
    EXPECT_EQ(guidesAspectRatio(state), 0.0001) << aspect;
  }
}

TEST(PlayerContentRules, TheStatisticsShowTheLiveTimecodeWhenAskedAndTheDecodersFindings) {
  using namespace std::chrono_literals;
  // The clock is a value passed in, so the test sets the present itself and does not wait.
  const auto now = platform::ContinuousClock::time_point{} + 100s;
  PlayerUiState state;
  state.connectionState = ConnectionState::connected();
  state.currentTimecodeDisplay = "01:00:00:12";
  state.timecodeExpiry = now + 1s;
  EXPECT_EQ(statsOverlayFields(state, now).timecode, std::nullopt) << "the timecode is switched off";
  state.showTimecode = true;
  EXPECT_EQ(statsOverlayFields(state, now).timecode, "01:00:00:12");
  // The expiry is exactly now + 1s, so this checks the boundary: at the moment of expiry the
  // timecode already counts as stale.
  EXPECT_EQ(statsOverlayFields(state, now + 1s).timecode, std::nullopt) << "no fresh timecode";

  // The description is silent: the decoder's resolution, primaries and
  // codec stand in, while connected only; a described value wins.
  state.playbackStats.decodedVideo = codecs::VideoDecoderRuntimeDiagnostics{.codec = codecs::DecoderCodec::hevc,
                                                                           .width = 640,
                                                                           .height = 360};
  color::VideoColorDetection detected;
  detected.assumedPrimaries = false;
  detected.contract.primaries = core::VTColorPrimaries::bt2020;
  state.playbackStats.decodedColor = detected;
  ui::StatsOverlayFields fields = statsOverlayFields(state, now);
  EXPECT_EQ(fields.signalResolution, "640x360");
  EXPECT_EQ(fields.colorPrimaries, "Rec. 2020");
  EXPECT_EQ(fields.encodingCodec, "H.265/HEVC");
  state.streamResolution = "1920x1080";
  state.streamCodecName = "H.264/AVC";
  fields = statsOverlayFields(state, now);
  EXPECT_EQ(fields.signalResolution, "1920x1080");
  EXPECT_EQ(fields.encodingCodec, "H.264/AVC");
  // The decoder's findings are still stored in the state, but after a disconnect they no longer
  // stand in for the stream's description.
  state.connectionState = ConnectionState::disconnected();
  EXPECT_EQ(statsOverlayFields(state, now).colorPrimaries, std::nullopt);
}

TEST(PlayerContentRules, TheStatisticsSayFpsOnce) {
  // The label carries "fps"; the overlay adds its own after the number.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {"60fps", "60"}, {"59.94fps", "59.94"}, {"25 fps", "25"}, {"30", "30"}, {"fps", std::nullopt},
      {std::nullopt, std::nullopt}};
  PlayerUiState state;
  state.streamResolution = "640x360";
  // The suffix goes together with a space before it, so "25 fps" gives "25". A label that is
  // nothing but "fps" leaves no number, and the field is then empty rather than an empty string.
  for (const auto& [label, number] : cases) {
    SCOPED_TRACE(label.value_or("none"));
    state.streamFPS = label;
    const ui::StatsOverlayFields fields = statsOverlayFields(state, {});
    EXPECT_EQ(fields.signalFPS, number);
  }
  state.streamFPS = "60fps";
  // Follows the label through to the drawn text: "60fps" is cut to "60" and the panel adds its own
  // " fps". Without the cut the line would say it twice.
  const ui::StatsPanel panel = ui::statsPanel(ui::StatsRole::player, nullptr, statsOverlayFields(state, {}), 400, 400);
  // The sizes are asserted, not merely expected, because the next lines index into the blocks and
  // would read out of range after a failure.
  ASSERT_GE(panel.blocks.size(), 1u);
  ASSERT_GE(panel.blocks[0].size(), 2u);
  EXPECT_EQ(panel.blocks[0][1].text, "640\u00D7360 \u00B7 60 fps");
}

TEST(PlayerContentRules, StageLayersFollowInspectorPlayingAndDrawingRights) {
  PlayerUiState state;
  state.showDiagnostics = true;
  state.showAudioMeters = true;
  EXPECT_TRUE(statsOverlayOpaque(state, false));
  EXPECT_FALSE(statsOverlayOpaque(state, true)) << "inspector open: transparent";
  EXPECT_TRUE(showsMetersOverlay(state, false));
  EXPECT_FALSE(showsMetersOverlay(state, true));

  state.connectionState = ConnectionState::connected();
  // Connected but not playing is the state in which the notice stands in for the picture; it goes
  // as soon as playback starts.
  EXPECT_TRUE(showsPictureNotice(state));
  state.isPlaying = true;
  EXPECT_FALSE(showsPictureNotice(state));

  state.isShowingLiveProgramme = true;
  // Drawing needs the right to publish and the second argument together. The three checks take
  // away first the one and then the other.
  EXPECT_FALSE(mayDraw(state, true)) << "may not publish";
  state.canPublishEditorialData = true;
  EXPECT_TRUE(mayDraw(state, true));
  EXPECT_FALSE(mayDraw(state, false));
}

// Two windows in turn share one store. Values changed through the setters have to reach the second
// window, while plain fields belong to the window that set them.
TEST(PlayerContentState, PersistedValuesStartAtTheirDefaultsAndSurviveAWindow) {
  auto store = std::make_shared<platform::MemoryKeyValueStore>();
  {
    // The inner scope ends the first window before the second is made, so what the second one sees
    // can come from nothing but the store.
    PlayerContentState first(store);
    EXPECT_EQ(first.meterContent(), ui::AudioMeterContent::levels);
    EXPECT_FALSE(first.getBetaUpdates());
    EXPECT_TRUE(first.blackmagicOutputExpanded());
    EXPECT_TRUE(first.ndiOutputExpanded());
    EXPECT_FALSE(first.blackmagicAdvancedExpanded());
    EXPECT_FALSE(first.ndiAdvancedExpanded());
    EXPECT_EQ(first.inspectorPane, "Connection");
    first.setMeterContent(ui::AudioMeterContent::both);
    first.setGetBetaUpdates(true);
    first.setNdiOutputExpanded(false);
    first.showSettings = true;
  }
  PlayerContentState second(store);
  EXPECT_EQ(second.meterContent(), ui::AudioMeterContent::both);
  EXPECT_TRUE(second.getBetaUpdates());
  EXPECT_FALSE(second.ndiOutputExpanded());
  EXPECT_FALSE(second.showSettings) << "per window";
  // Two windows on the same store still get different owner ids; with equal ids one window would
  // pass for the owner of the other's pop-out.
  EXPECT_NE(second.scopeWindowOwner, PlayerContentState(store).scopeWindowOwner);

  (void)store->setText(PlayerContentState::kAudioMeterContentKey, "garbage");
  // The same object answered "both" a moment ago, so the getter reads the store at each call
  // instead of keeping a copy. Text it can't match falls back to levels.
  EXPECT_EQ(second.meterContent(), ui::AudioMeterContent::levels);
}

TEST(PlayerContentRules, TheStageTakesTheStillsShapeThenTheFramesThenTheVideos) {
  PlayerUiState state;
  state.videoAspectRatio = 16.0 / 9.0;
  EXPECT_DOUBLE_EQ(stageAspectRatio(state), 16.0 / 9.0);
  conference::SessionReviewFrame frame;
  // With a height of 0 the frame has no usable ratio, and dividing by it would give infinity. The
  // rule has to pass it over and keep the video's 16:9.
  frame.width = 1000;
  frame.height = 0;  // no shape of its own
  state.review.presentation = frame;
  EXPECT_DOUBLE_EQ(stageAspectRatio(state), 16.0 / 9.0);
  state.review.presentation->height = 1000;
  EXPECT_DOUBLE_EQ(stageAspectRatio(state), 1.0);
  // The frame still has its valid 1:1 shape, so 800 / 200 = 4 shows that the still is asked first.
  state.review.presentedStill = SessionReviewStillHandle{.frameId = "f", .width = 800, .height = 200};
  EXPECT_DOUBLE_EQ(stageAspectRatio(state), 4.0);
}

}  // namespace
}  // namespace qel::app
