// The people side and the stage overlays as rules on plain snapshots: the
// rail group, the tile order, the pin toggle and panel shapes; when the
// screen share, the chat, the review status bar and the drawing overlay
// are present, and what the chat's timecode gives.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/window/participant_panels.hpp"
#include "app/window/stage_overlays.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app {
namespace {

using conference::TrackedParticipant;
using namespace std::chrono_literals;

// Builds a participant who is silent and remote unless told otherwise. The identity is copied from
// the new object's id, because the parameter has already been moved from by then.
TrackedParticipant person(std::string id, std::string name, bool speaking = false, bool local = false) {
  TrackedParticipant p;
  p.id = std::move(id);
  p.identity = p.id;
  p.name = std::move(name);
  p.isSpeaking = speaking;
  p.isLocal = local;
  return p;
}

// Reduces the tiles to their ids, so a failed comparison prints the order and not whole
// participants.
std::vector<std::string> ids(const std::vector<TrackedParticipant>& tiles) {
  std::vector<std::string> out;
  for (const auto& t : tiles) out.push_back(t.id);
  return out;
}

// Each row makes a stronger key disagree with a weaker one. For example, "me2" is local but
// speaking and comes before the silent remote "them", so speech outranks being remote; "them" then
// comes before the silent local "me", although Ann sorts before Zed.
TEST(ParticipantTiles, PinnedThenSpeakingThenRemoteThenNameThenId) {
  struct Case {
    const char* name;
    std::vector<TrackedParticipant> people;
    std::set<std::string> pinned;
    std::vector<std::string> order;
  };
  // Byte order puts "Bob" before "bob" because B is 0x42 and b is 0x62. "Ålex" comes last because
  // its first UTF-8 byte is 0xC3, where a locale-aware sort might place it near A.
  const std::vector<Case> cases = {
      {"a silent pinned participant before an unpinned speaker",
       {person("speaker", "Ann", true), person("pinned", "Zed")}, {"pinned"}, {"pinned", "speaker"}},
      {"among the pinned the speaker first",
       {person("quiet", "Ann"), person("loud", "Zed", true), person("other", "Bob", true)}, {"quiet", "loud"},
       {"loud", "quiet", "other"}},
      {"local after remote with the same pin and speech",
       {person("me", "Ann", false, true), person("them", "Zed"), person("me2", "Bob", true, true)}, {},
       {"me2", "them", "me"}},
      {"names in byte order, not by locale", {person("1", "bob"), person("2", "Bob"), person("3", "Ålex")}, {},
       {"2", "1", "3"}},
      {"equal names by id", {person("c", "Sam"), person("a", "Sam"), person("b", "Sam")}, {}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(participantTiles(c.people, c.pinned)), c.order) << c.name;
    // Stable however the tracker listed them.
    std::vector<TrackedParticipant> reversed(c.people.rbegin(), c.people.rend());
    // The ids within a row are distinct, so comparing them last leaves no ties and the input order
    // cannot show through.
    EXPECT_EQ(ids(participantTiles(reversed, c.pinned)), c.order) << c.name << " (reversed)";
  }
}

TEST(ParticipantTiles, PinningTwiceUnpins) {
  // The toggle returns a new set and leaves the unrelated pin "x" alone, both when adding and when
  // removing.
  const std::set<std::string> once = togglePinned({"x"}, "a");
  EXPECT_EQ(once, (std::set<std::string>{"a", "x"}));
  EXPECT_EQ(togglePinned(once, "a"), (std::set<std::string>{"x"}));
}

TEST(ParticipantPanels, SixPeopleInOneColumnOfFullTilesSevenInTwoCompact) {
  EXPECT_EQ(verticalPanelShape(1), (VerticalPanelShape{1, false}));
  // Six is the last count that fits one column of full tiles. The seventh person changes the
  // column count and the compact flag together.
  EXPECT_EQ(verticalPanelShape(6), (VerticalPanelShape{1, false}));
  EXPECT_EQ(verticalPanelShape(7), (VerticalPanelShape{2, true}));
  EXPECT_EQ(peopleButtonTitle(3), "People 3");
  EXPECT_EQ(participantStripTitle(12), "Participants 12");
}

TEST(RailGroup, CommentsAndPeopleOnlyInTheCallSignalAlways) {
  PlayerContentState content(std::make_shared<platform::MemoryKeyValueStore>());
  PlayerUiState state;
  // Outside a call the comments and people buttons are absent altogether, not merely switched off,
  // while the signal button is still there.
  RailGroupModel group = railGroup(state, content);
  EXPECT_FALSE(group.comments);
  EXPECT_FALSE(group.people);
  EXPECT_EQ(group.signal, (ToolbarTextButton{"Signal", false, "Stream statistics (S)", "Off"}));

  state.isConferencingEnabled = true;
  state.showChat = true;
  state.showDiagnostics = true;
  state.participants = {person("a", "A"), person("b", "B"), person("c", "C")};
  // The open state comes from two objects: the people panel's flag lives in the content state,
  // while the chat and diagnostics flags live in the UI state. Both must be set for all three
  // buttons to read as on.
  content.showParticipants = true;
  group = railGroup(state, content);
  EXPECT_EQ(group.comments, (ToolbarTextButton{"Comments", true, "Comments", std::nullopt}));
  EXPECT_EQ(group.people, (ToolbarTextButton{"People 3", true, "Participants", std::nullopt}));
  EXPECT_EQ(group.signal.accessibilityValue, "On");
}

TEST(RailGroup, OnlyOpeningTheChatMarksItRead) {
  PlayerUiState state;
  // The press is worked out from the state without changing it, which is why the test sets the
  // chat flag itself before the second press.
  EXPECT_EQ(commentsPress(state), (CommentsPress{.showChat = true, .markAllRead = true}));
  state.showChat = true;
  EXPECT_EQ(commentsPress(state), (CommentsPress{.showChat = false, .markAllRead = false}));
}

// A state in which the call's overlays may all show: editorial room, call running, chat on and
// someone sharing. The tables below start from it and take things away, so a hidden overlay can be
// traced to the row's own change. The share has a person but a null second field, which is enough
// for the caption.
PlayerUiState editorialCall() {
  PlayerUiState state;
  state.roomType = core::SessionType::editorial;
  state.isConferencingAvailable = true;
  state.isConferencingEnabled = true;
  state.showChat = true;
  state.activeScreenShare = ActiveScreenShare{person("s", "Dana"), nullptr};
  return state;
}

TEST(StageOverlays, TheCallOverlayBelongsToAnEditorialCall) {
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> setUp;
    bool showSettings;
    bool share;
    bool chat;
  };
  const std::vector<Case> cases = {
      {"editorial call", [](PlayerUiState&) {}, false, true, true},
      {"colour room", [](PlayerUiState& s) { s.roomType = core::SessionType::colour; }, false, false, false},
      {"no room", [](PlayerUiState& s) { s.roomType.reset(); }, false, false, false},
      {"before the call", [](PlayerUiState& s) { s.isConferencingEnabled = false; }, false, false, false},
      {"inspector open", [](PlayerUiState&) {}, true, true, false},
      {"chat off", [](PlayerUiState& s) { s.showChat = false; }, false, true, false},
      {"nobody sharing", [](PlayerUiState& s) { s.activeScreenShare.reset(); }, false, false, true},
  };
  for (const Case& c : cases) {
    PlayerUiState state = editorialCall();
    c.setUp(state);
    // The share caption does not depend on the inspector, but the chat layer does. With the
    // inspector open the caption stays and the chat goes.
    EXPECT_EQ(screenShareCaption(state).has_value(), c.share) << c.name;
    EXPECT_EQ(showsChatLayer(state, c.showSettings), c.chat) << c.name;
  }
  EXPECT_EQ(screenShareCaption(editorialCall()), "Dana is sharing their screen");
  EXPECT_EQ(chatBottomPadding(false), 12);
  // Passing true adds 56 to the padding, from 12 to 68.
  EXPECT_EQ(chatBottomPadding(true), 68);
}

TEST(StageOverlays, TheChatTimecodeIsLiveOnlyOnLiveVideo) {
  PlayerUiState state = editorialCall();
  // A fixed point on the clock replaces the real time, so the expiry checks give the same result
  // on every run.
  const auto now = platform::ContinuousClock::time_point{} + 5s;
  state.currentTimecodeDisplay = "10:00:00:00";
  state.timecodeExpiry = now + 1s;
  EXPECT_EQ(chatTimecode(state, now), "10:00:00:00");
  // The expiry moment itself is already too late: the timecode holds at 5 s and is gone at exactly
  // 6 s.
  EXPECT_EQ(chatTimecode(state, now + 1s), std::nullopt);
  // The time is still one second short of the expiry, so the still picture alone removes the
  // timecode.
  state.review.isPresentingStill = true;
  EXPECT_EQ(chatTimecode(state, now), std::nullopt);
}

TEST(StageOverlays, TheReviewStatusBarShowsAFrameOrALiveErrorWithTheInspectorClosed) {
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> setUp;
    bool showSettings;
    bool shown;
  };
  // A default-constructed frame is enough, since the bar asks whether a frame is present and not
  // what it holds. The inspector and colour room rows set one too, which proves that those
  // conditions hide a bar that would otherwise show.
  const std::vector<Case> cases = {
      {"live, no error", [](PlayerUiState&) {}, false, false},
      {"frame presented", [](PlayerUiState& s) { s.review.presentation = conference::SessionReviewFrame{}; }, false, true},
      {"live with an error", [](PlayerUiState& s) { s.review.errorMessage = "Review unavailable"; }, false, true},
      {"inspector open", [](PlayerUiState& s) { s.review.presentation = conference::SessionReviewFrame{}; }, true, false},
      {"colour room",
       [](PlayerUiState& s) {
         s.roomType = core::SessionType::colour;
         s.review.presentation = conference::SessionReviewFrame{};
       },
       false, false},
  };
  for (const Case& c : cases) {
    PlayerUiState state = editorialCall();
    c.setUp(state);
    EXPECT_EQ(showsReviewStatusBar(state, c.showSettings), c.shown) << c.name;
  }
}

TEST(StageOverlays, TheDrawingOverlayNeedsTheLiveProgrammeAndItsToolbarPermission) {
  struct Case {
    const char* name;
    bool live;
    bool showDrawing;
    bool canPublish;
    bool admin;
    // The braces fill the fields by position, and empty braces mean all false. Only the first
    // field follows the live programme alone. The second and third also need drawing switched on
    // and permission to publish, so a refusal gives the same model as drawing switched off. The
    // fourth was tried with all of these granted and turns on only for an admin.
    DrawingOverlayModel model;
  };
  const std::vector<Case> cases = {
      // A screen share on stage makes the programme not live: no overlay.
      {"share on stage", false, true, true, true, {}},
      {"live, drawing off", true, false, true, false, {true, false, false, false}},
      {"live, drawing on", true, true, true, false, {true, true, true, false}},
      {"publishing refused", true, true, false, false, {true, false, false, false}},
      {"admin may clear", true, true, true, true, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    PlayerUiState state = editorialCall();
    // Set directly, although the base state still has a screen share. The overlay must go by this
    // flag and not look at the share itself, or the live rows would fail.
    state.isShowingLiveProgramme = c.live;
    state.canPublishEditorialData = c.canPublish;
    state.isAdmin = c.admin;
    EXPECT_EQ(drawingOverlay(state, c.showDrawing), c.model) << c.name;
  }
}

}  // namespace
}  // namespace qel::app
