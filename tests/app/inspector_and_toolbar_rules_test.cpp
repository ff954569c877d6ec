// The inspector's, toolbar's and connection form's rules on plain
// snapshots: the presented binding, the section summaries and which
// sections show, the guides labels and the menu's placement, the form's
// locks and focus, the toolbar's contents, the output status looks and the
// guides anchor registry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/window/connection_form_rules.hpp"
#include "app/window/frame_guides_menu.hpp"
#include "app/window/guides_anchor_key.hpp"
#include "app/window/inspector_sections.hpp"
#include "app/window/output_status.hpp"
#include "app/window/session_toolbar_rules.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/session/qel_native_style.hpp"

namespace qel::app {
namespace {

using core::ConnectionState;
using services::ConnectionError;
using ui::ReviewGuidePreset;

// These tests touch only the plain flags and the guide preset of the content state, so a null
// argument is enough to build it.
PlayerContentState freshContent() { return PlayerContentState(nullptr); }

TEST(InspectorPresentation, SettingsAndFrameNotesShareThePanelAndOpeningEitherClosesTheOther) {
  auto content = freshContent();
  // The two flags live in different objects, showFrameNotes in the UI state and showSettings in
  // the content state, so the rule has to be given both.
  PlayerUiState state;
  EXPECT_FALSE(inspectorPresented(state, content));
  state.showFrameNotes = true;
  EXPECT_TRUE(inspectorPresented(state, content));
  state.showFrameNotes = false;
  content.showSettings = true;
  EXPECT_TRUE(inspectorPresented(state, content));

  using E = InspectorPresentationEffects;
  struct Case {
    const char* name;
    E effects;
    E expected;
  };
  // An effect left empty means "do not touch that flag". Opening one panel therefore writes false
  // to the other and leaves its own flag alone, and the empty result on closing keeps the panel
  // that replaced it open. A layout write of true cannot say which of the two panels is meant, so
  // it has no effects, while false clears both.
  for (const Case& c : std::vector<Case>{
           {"closing clears both", writeInspectorPresented(false), {.showSettings = false, .showFrameNotes = false}},
           {"opening through the layout changes nothing", writeInspectorPresented(true), {}},
           {"settings opened",
            showSettingsChanged(true),
            {.showSettings = std::nullopt, .showFrameNotes = false, .closeGuides = true}},
           {"settings closed", showSettingsChanged(false), {}},
           {"frame notes opened",
            showFrameNotesChanged(true),
            {.showSettings = false, .showFrameNotes = std::nullopt, .closeGuides = true}},
           {"frame notes closed", showFrameNotesChanged(false), {}},
       }) {
    EXPECT_EQ(c.effects, c.expected) << c.name;
  }
}

TEST(InspectorSections, SummariesReadAsTheSectionsShowThem) {
  PlayerUiState state;
  // A fresh state stands for no chosen HDR mode and reads as "Automatic"; a chosen mode is shown
  // word for word.
  EXPECT_EQ(colourSummary(state), "Automatic");
  state.streamHDRMode = "PQ (ST.2084)";
  EXPECT_EQ(colourSummary(state), "PQ (ST.2084)");
  EXPECT_EQ(scopesSummary(state), "Off");
  state.scopes.enabled = true;
  EXPECT_EQ(scopesSummary(state), "On");

  const double inf = std::numeric_limits<double>::infinity();
  struct AudioCase {
    std::int64_t channels;
    double delay;
    const char* text;
  };
  // The delay is cut to whole milliseconds, not rounded: 12.9 reads 12 and 40.6 reads 40.
  // Converting a double that does not fit an integer is undefined in C++, so NaN, both infinities
  // and huge values must be caught first and read as 0. The last row is 2^63, one more than the
  // largest 64-bit signed integer, so it tests the exact edge of that check.
  for (const AudioCase& c : std::vector<AudioCase>{
           {1, 12.9, "1 channels \u00B7 12 ms"},
           {2, 40.6, "2 channels \u00B7 40 ms"},
           {0, 0, "0 channels \u00B7 0 ms"},
           {8, 500, "8 channels \u00B7 500 ms"},
           {2, std::nan(""), "2 channels \u00B7 0 ms"},
           {2, inf, "2 channels \u00B7 0 ms"},
           {2, -inf, "2 channels \u00B7 0 ms"},
           {2, 1e300, "2 channels \u00B7 0 ms"},
           {2, 9223372036854775808.0, "2 channels \u00B7 0 ms"},
       }) {
    EXPECT_EQ(audioSummary(c.channels, c.delay), c.text) << c.delay;
  }

  struct OutputCase {
    bool deckLink, test, ndi;
    const char* text;
  };
  // The card output and the output test share one label, so having both on names it once. The NDI
  // label always comes second, after a middle dot when both labels show.
  for (const OutputCase& c : std::vector<OutputCase>{
           {false, false, false, "Off"},
           {true, false, false, "Blackmagic"},
           {false, true, false, "Blackmagic"},
           {false, false, true, "NDI"},
           {true, true, true, "Blackmagic \u00B7 NDI"},
           {false, true, true, "Blackmagic \u00B7 NDI"},
       }) {
    PlayerUiState outputs;
    outputs.isDeckLinkOutputEnabled = c.deckLink;
    outputs.isOutputTestActive = c.test;
    outputs.isNDIOutputEnabled = c.ndi;
    EXPECT_EQ(outputsSummary(outputs), c.text);
  }
}

TEST(InspectorSections, PeopleOnlyInAnEditorialRoomWithConferencingAndStreamInfoOnlyWhilePlaying) {
  struct Case {
    const char* name;
    std::optional<core::SessionType> room;
    bool available;
    bool shows;
  };
  // Each failing row breaks one condition and keeps the other, so the section needs both an
  // editorial room and available conferencing. A missing room type counts as not editorial.
  for (const Case& c : std::vector<Case>{
           {"editorial with conferencing", core::SessionType::editorial, true, true},
           {"colour room", core::SessionType::colour, true, false},
           {"no conferencing", core::SessionType::editorial, false, false},
           {"no room yet", std::nullopt, true, false},
       }) {
    PlayerUiState state;
    state.roomType = c.room;
    state.isConferencingAvailable = c.available;
    state.participants.resize(3);
    EXPECT_EQ(showsPeopleSection(state), c.shows) << c.name;
    // The summary is checked in the rows that hide the section too: it counts participants and
    // does not look at the room.
    EXPECT_EQ(peopleSummary(state), "3 in the room");
  }
  PlayerUiState state;
  EXPECT_FALSE(showsStreamInfo(state));
  state.isPlaying = true;
  EXPECT_TRUE(showsStreamInfo(state));
  // Playing is switched off again to show that the section follows the flag and does not stay once
  // shown.
  state.isPlaying = false;
  EXPECT_FALSE(showsStreamInfo(state));

  std::vector<std::string> labels;
  // Comparing the whole list fixes the number of modes and their order as well as the texts, so a
  // mode added to kPlayerLayoutModes needs its label added here.
  for (PlayerLayoutMode mode : kPlayerLayoutModes) labels.emplace_back(layoutModeLabel(mode));
  EXPECT_EQ(labels, (std::vector<std::string>{"Panel", "Strip", "Grid", "PiP"}));
}

TEST(FrameGuides, TheRowButtonWalksEveryPresetAndTheLabelsFollowIt) {
  std::vector<std::string> row;
  std::vector<std::string> menu;
  std::vector<std::string> toolbar;
  ReviewGuidePreset preset = ReviewGuidePreset::off;
  // Each pass reads the labels before stepping the preset, so index 0 is "off" and index n is the
  // state after n presses. There are seven presets, so index 7 must be "off" again; this is why
  // the loop runs to 7 inclusive and each list ends as it began.
  for (int press = 0; press <= 7; ++press) {
    row.emplace_back(guidesRowLabel(preset));
    menu.emplace_back(guidesMenuLabel(preset));
    toolbar.push_back(guidesToolbarTitle(preset));
    ui::cycle(preset);
  }
  // With no guide chosen the row button shows its own name, "Guides", while the menu entry shows
  // "Off". The other labels are the same in both.
  EXPECT_EQ(row, (std::vector<std::string>{"Guides", "Safe", "Centre", "4:3", "1.85", "2.39", "9:16", "Guides"}));
  EXPECT_EQ(menu, (std::vector<std::string>{"Off", "Safe", "Centre", "4:3", "1.85", "2.39", "9:16", "Off"}));
  // The toolbar puts the preset's label after "Guides", and adds nothing for "off".
  EXPECT_EQ(toolbar[0], "Guides");
  EXPECT_EQ(toolbar[1], "Guides Safe");
  EXPECT_EQ(toolbar[5], "Guides 2.39");
}

TEST(FrameGuides, TheMenuOpensAboveTheButtonAndNeverLeavesTheWindow) {
  // In this window the 200×300 panel can have a leading edge of at most 1280 - 200 = 1080 and a
  // bottom inset of at most 772 - 300 = 472.
  const ui::PlaneSize window{1280, 772};
  const ui::PlaneSize panel{200, 300};
  struct Case {
    const char* name;
    ui::PlaneSize window;
    ui::PlaneRect button;
    double leading;
    double bottom;
  };
  const double nan = std::nan("");
  // The leading edge is 16 left of the button, so x 100 gives 84, with a minimum of 16 and a
  // maximum of 1080. The bottom inset puts the panel 14 above the button's top: 772 - 730 + 14 =
  // 56. A button at y 100 would need 686 and is held to 472; one at y 800 would give -14 and is
  // held to 0. In the 150-wide window the panel cannot fit, so staying at 0 beats the margin of
  // 16. Bounds that are NaN end where a button at the origin would.
  for (const Case& c : std::vector<Case>{
           {"button at 100", window, {100, 730, 60, 30}, 84, 772 - 730 + 14},
           {"near the left edge", window, {20, 730, 60, 30}, 16, 56},
           {"at the left edge", window, {0, 730, 60, 30}, 16, 56},
           {"near the trailing edge", window, {1250, 730, 30, 30}, 1080, 56},
           {"button near the top", window, {100, 100, 60, 30}, 84, 772 - 300},
           {"button below the window", window, {100, 800, 60, 30}, 84, 0},
           {"window narrower than the panel", {150, 772}, {100, 730, 60, 30}, 0, 56},
           {"bounds that are not numbers", window, {nan, nan, 60, 30}, 16, 772 - 300},
       }) {
    const GuidesMenuPlacement placement = guidesMenuPlacement(c.window, c.button, panel);
    EXPECT_DOUBLE_EQ(placement.leading, c.leading) << c.name;
    EXPECT_DOUBLE_EQ(placement.bottom, c.bottom) << c.name;
    EXPECT_DOUBLE_EQ(placement.frame.x, c.leading) << c.name;
    // The inset counts up from the window's bottom and the frame counts down from its top, so both
    // must describe the same edge. With an inset of 56 the frame ends at 716, which is 14 above a
    // button at 730.
    EXPECT_DOUBLE_EQ(placement.frame.maxY(), c.window.height - c.bottom) << c.name;
  }
  // An open flag is not enough: without the button's bounds there is nowhere to place the menu, so
  // it stays hidden.
  EXPECT_FALSE(showsGuidesMenu(true, std::nullopt));
  EXPECT_FALSE(showsGuidesMenu(false, ui::PlaneRect{1, 1, 1, 1}));
  EXPECT_TRUE(showsGuidesMenu(true, ui::PlaneRect{1, 1, 1, 1}));
}

TEST(ConnectionForm, LocksFollowTheConnectionAndThePasswordChallenge) {
  const auto challenge = ConnectionError::of(ConnectionError::Kind::passwordRequired);
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> setUp;
    ConnectionFormLocks locks;
  };
  // The expected locks are given by position, so reordering the fields of ConnectionFormLocks
  // changes what these rows mean. The first flag holds only before connecting, the second follows
  // the password challenge until the session is live, and the third drops only while connecting.
  // The live row keeps its challenge set on purpose, to show that being connected outweighs a
  // challenge left in the state.
  for (const Case& c : std::vector<Case>{
           {"idle", [](PlayerUiState&) {}, {true, false, true}},
           {"challenged", [&](PlayerUiState& s) { s.roomPasswordChallenge = challenge; }, {true, true, true}},
           {"connecting",
            [&](PlayerUiState& s) {
              s.roomPasswordChallenge = challenge;
              s.isConnectingToStream = true;
            },
            {false, true, false}},
           {"live",
            [&](PlayerUiState& s) {
              s.roomPasswordChallenge = challenge;
              s.connectionState = ConnectionState::connected();
            },
            {false, false, true}},
           {"playing", [&](PlayerUiState& s) { s.isPlaying = true; }, {false, false, true}},
       }) {
    PlayerUiState state;
    c.setUp(state);
    EXPECT_EQ(connectionFormLocks(state), c.locks) << c.name;
  }
}

TEST(ConnectionForm, ReturnConnectsOnlyWhenCompleteAndFocusFollowsTheWrongPasswordText) {
  // One state is changed step by step through this test, so each expectation depends on the lines
  // above it and they cannot be reordered.
  PlayerUiState state;
  state.roomKey.text = "dev";
  state.roomPasswordChallenge = ConnectionError::of(ConnectionError::Kind::passwordRequired);
  state.roomPassword.text = "secret";
  EXPECT_FALSE(returnConnects(state)) << "empty stream code";
  state.streamCode.text = "1234";
  EXPECT_TRUE(returnConnects(state));
  // Everything is filled in at this point, so the connection attempt alone stops Return from
  // starting a second one.
  state.isConnectingToStream = true;
  EXPECT_FALSE(returnConnects(state));
  state.isConnectingToStream = false;
  // The challenge is still set, so clearing the password makes the form incomplete although the
  // room key and stream code are filled.
  state.roomPassword.text.clear();
  EXPECT_FALSE(returnConnects(state)) << "a challenge needs a password";

  EXPECT_TRUE(passwordFocusOnAppearance(""));
  EXPECT_FALSE(passwordFocusOnAppearance("typed"));
  const std::optional<std::string> wrong = "Wrong password. Try again.";
  // The result has three meanings: true asks for focus, and nullopt leaves focus where it is. Only
  // an error that has just appeared asks for it; one that goes away or stays the same must not
  // pull the cursor from another field.
  EXPECT_EQ(passwordFocusOnErrorChange(std::nullopt, wrong), true);
  EXPECT_EQ(passwordFocusOnErrorChange(wrong, std::nullopt), std::nullopt);
  EXPECT_EQ(passwordFocusOnErrorChange(wrong, wrong), std::nullopt);
}

// One flag, calls, stands for both the microphone and the camera, which appear and disappear
// together.
struct ToolbarCase {
  const char* name;
  std::function<void(PlayerUiState&, PlayerContentState&)> setUp;
  bool calls, share, draw, frameNotes;
};

TEST(SessionToolbar, WhatShowsDependsOnConferencingRoomLiveProgrammeAndPermission) {
  // Two conferencing flags are told apart here. The call buttons and Share need conferencing
  // enabled, while Frame notes needs it only available but also needs an editorial room. Draw
  // needs a live programme and permission together, so each has a row on its own that shows
  // nothing.
  for (const ToolbarCase& c : std::vector<ToolbarCase>{
           {"nothing joined", [](PlayerUiState&, PlayerContentState&) {}, false, false, false, false},
           {"conferencing on", [](PlayerUiState&s, PlayerContentState&) { s.isConferencingEnabled = true; }, true, true,
            false, false},
           {"editorial, available",
            [](PlayerUiState&s, PlayerContentState&) {
              s.roomType = core::SessionType::editorial;
              s.isConferencingAvailable = true;
            },
            false, false, false, true},
           {"colour room, available",
            [](PlayerUiState&s, PlayerContentState&) {
              s.roomType = core::SessionType::colour;
              s.isConferencingAvailable = true;
            },
            false, false, false, false},
           {"live programme with permission",
            [](PlayerUiState&s, PlayerContentState&) {
              s.isShowingLiveProgramme = true;
              s.canPublishEditorialData = true;
            },
            false, false, true, false},
           {"live programme without permission",
            [](PlayerUiState&s, PlayerContentState&) { s.isShowingLiveProgramme = true; }, false, false, false, false},
           {"permission without a live programme",
            [](PlayerUiState&s, PlayerContentState&) { s.canPublishEditorialData = true; }, false, false, false, false},
       }) {
    PlayerUiState state;
    auto content = freshContent();
    c.setUp(state, content);
    const SessionToolbarModel model = sessionToolbar(state, content);
    EXPECT_EQ(model.microphone.has_value(), c.calls) << c.name;
    EXPECT_EQ(model.camera.has_value(), c.calls) << c.name;
    EXPECT_EQ(model.share.has_value(), c.share) << c.name;
    EXPECT_EQ(model.draw.has_value(), c.draw) << c.name;
    EXPECT_EQ(model.frameNotes.has_value(), c.frameNotes) << c.name;
    // These three are plain members, not optionals, so they are present in every row, even with
    // nothing joined.
    EXPECT_EQ(model.meters.title, "Meters") << c.name;
    EXPECT_EQ(model.scopes.title, "Scopes") << c.name;
    EXPECT_EQ(model.guides.title, "Guides") << c.name;
  }
}

TEST(SessionToolbar, TextsSelectionsAndValuesFollowTheState) {
  PlayerUiState state;
  auto content = freshContent();
  // The call buttons exist only with conferencing enabled, so this must be set before the
  // optionals below are dereferenced.
  state.isConferencingEnabled = true;
  auto model = sessionToolbar(state, content);
  // The last flag of an icon button is true while the device is off, together with the slashed
  // icon. The flag of a text button works the other way and is true while its feature is on.
  EXPECT_EQ(*model.microphone, (ToolbarIconButton{"Unmute microphone (M)", "mic.slash", true}));
  EXPECT_EQ(*model.camera, (ToolbarIconButton{"Turn camera on", "video.slash", true}));
  EXPECT_EQ(*model.share, (ToolbarTextButton{"Share", false, "Share your screen", std::nullopt}));
  EXPECT_EQ(model.meters, (ToolbarTextButton{"Meters", false, "Show audio meters (A)", "Off"}));
  EXPECT_EQ(model.scopes, (ToolbarTextButton{"Scopes", false, "Show scopes (W)", "Off"}));
  EXPECT_EQ(model.guides, (ToolbarTextButton{"Guides", false, "Frame guides", std::nullopt}));

  state.isMicOn = state.isCameraOn = state.isScreenSharingLocal = state.showAudioMeters = true;
  state.scopes.enabled = true;
  // Both flags are needed for the Draw button to exist, and it is dereferenced below.
  state.isShowingLiveProgramme = state.canPublishEditorialData = true;
  content.showDrawing = true;
  content.reviewGuidePreset = ReviewGuidePreset::safeAreas;
  // A model is a snapshot of the states passed in, so it has to be built again after they change.
  model = sessionToolbar(state, content);
  EXPECT_EQ(*model.microphone, (ToolbarIconButton{"Mute microphone (M)", "mic", false}));
  EXPECT_EQ(*model.camera, (ToolbarIconButton{"Turn camera off", "video", false}));
  EXPECT_EQ(*model.share, (ToolbarTextButton{"Stop sharing", true, "Stop sharing your screen", std::nullopt}));
  EXPECT_EQ(model.meters, (ToolbarTextButton{"Meters", true, "Hide audio meters (A)", "On"}));
  EXPECT_EQ(model.scopes, (ToolbarTextButton{"Scopes", true, "Hide scopes (W)", "On"}));
  EXPECT_EQ(*model.draw, (ToolbarTextButton{"Done drawing", true, "Drawing tools", std::nullopt}));
  EXPECT_EQ(model.guides, (ToolbarTextButton{"Guides Safe", true, "Frame guides", std::nullopt}))
      << "a chosen guide keeps the button selected with the menu closed";
  // With the preset off, the open menu is the only thing left that can select the button.
  content.reviewGuidePreset = ReviewGuidePreset::off;
  content.showGuides = true;
  EXPECT_TRUE(sessionToolbar(state, content).guides.selected) << "the open menu selects it";
}

TEST(SessionToolbar, TheFrameNotesGroupFollowsTheReview) {
  PlayerUiState state;
  // An editorial room with conferencing available is what makes the Frame notes button exist, so
  // each row starts from this state.
  state.roomType = core::SessionType::editorial;
  state.isConferencingAvailable = true;
  const auto content = freshContent();
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> setUp;
    const char* title;
    bool selected;
    const char* help;
    const char* value;
    bool returnShown;
  };
  // The value and the selection are separate. The value reads "On" only when the panel is open,
  // while the selection is also set by a held shared frame or a viewed note, so those rows are
  // selected and still read "Off". The count is added in brackets only when there are notes. The
  // last row is both holding a frame and viewing a note, and the help text of the note wins.
  for (const Case& c : std::vector<Case>{
           {"no notes", [](PlayerUiState&) {}, "Frame notes", false, "Saved frame notes", "Off", false},
           {"three notes, panel open",
            [](PlayerUiState& s) {
              s.review.visibleNoteCount = 3;
              s.showFrameNotes = true;
            },
            "Frame notes (3)", true, "Saved frame notes", "On", false},
           {"held shared frame",
            [](PlayerUiState& s) {
              s.review.isHoldingSharedFrame = true;
              s.review.presentation = conference::SessionReviewFrame{};
            },
            "Frame notes", true, "Room paused on a shared frame \u00B7 Show or hide Frame notes", "Off", false},
           {"saved note viewed",
            [](PlayerUiState& s) {
              s.review.selectedNote = conference::SessionReviewNoteSummary{};
              s.review.isHoldingSharedFrame = true;
              s.review.presentation = conference::SessionReviewFrame{};
              s.review.visibleNoteCount = 1;
            },
            "Frame notes (1)", true, "Viewing a saved frame note \u00B7 Show or hide Frame notes", "Off", true},
       }) {
    // Works on a copy, so what one row sets up does not leak into the next.
    PlayerUiState s = state;
    c.setUp(s);
    const auto model = sessionToolbar(s, content);
    // An assertion rather than an expectation, because dereferencing an empty optional on the next
    // line would be undefined. A failure here ends the test without running the later rows.
    ASSERT_TRUE(model.frameNotes) << c.name;
    EXPECT_EQ(*model.frameNotes, (ToolbarTextButton{c.title, c.selected, c.help, c.value})) << c.name;
    // A held shared frame does not bring this button; a selected saved note does.
    EXPECT_EQ(model.returnToSession.has_value(), c.returnShown) << c.name;
    if (model.returnToSession) {
      EXPECT_EQ(*model.returnToSession,
                (ToolbarTextButton{"Return to session", true, "Return to the shared session", std::nullopt}));
    }
  }
}

TEST(OutputStatus, OnlyAnErrorChangesTheDotOrTheLine) {
  struct Case {
    OutputStatusState state;
    ui::SrgbColor dot;
    const char* label;
    ui::SrgbColor line;
  };
  // Off has the same colours and label as live, so these functions cannot tell a viewer that an
  // output is off. The header rules tested next do that by leaving the dot out.
  for (const Case& c : std::vector<Case>{
           {OutputStatusState::off, ui::QELColors::outputLive(), "Live", ui::QELNativeStyle::chromeSecondary()},
           {OutputStatusState::live, ui::QELColors::outputLive(), "Live", ui::QELNativeStyle::chromeSecondary()},
           {OutputStatusState::error, ui::QELColors::statusError(), "Error", ui::QELColors::statusError()},
       }) {
    EXPECT_EQ(outputStatusDotColor(c.state), c.dot) << c.label;
    EXPECT_EQ(outputStatusDotLabel(c.state), c.label);
    EXPECT_EQ(outputStatusLineColor(c.state), c.line) << c.label;
  }
}

TEST(OutputStatus, TheDisclosureHeaderShowsTheStatusGroupExceptWhileNestedAndOpen) {
  struct Case {
    const char* name;
    bool nested, expanded;
    OutputStatusState state;
    std::string summary;
    bool group, dot, summaryShown;
  };
  // The group is hidden only when the disclosure is both nested and open. Within a shown group the
  // dot needs a state other than off, and the summary needs some text. The last row has a live
  // state and a summary and still shows neither, because the hidden group overrides both.
  for (const Case& c : std::vector<Case>{
           {"top-level, closed, off, no summary", false, false, OutputStatusState::off, "", true, false, false},
           {"top-level, open, live", false, true, OutputStatusState::live, "1080p50", true, true, true},
           {"nested, closed, error", true, false, OutputStatusState::error, "No signal", true, true, true},
           {"nested, open", true, true, OutputStatusState::live, "1080p50", false, false, false},
       }) {
    const OutputDisclosureLook look = outputDisclosureLook(c.nested, c.expanded, c.state, c.summary);
    EXPECT_EQ(look.showsStatusGroup, c.group) << c.name;
    EXPECT_EQ(look.showsDot, c.dot) << c.name;
    EXPECT_EQ(look.showsSummary, c.summaryShown) << c.name;
    // The chevron and the spoken value depend on the open state alone, whatever the status or
    // nesting.
    EXPECT_EQ(look.chevronDegrees, c.expanded ? 90 : 0) << c.name;
    EXPECT_EQ(look.accessibilityValue, c.expanded ? "Expanded" : "Collapsed") << c.name;
    // Type size, spacing and padding depend on nesting alone: a nested header is smaller and
    // tighter, and opening it does not change its metrics.
    EXPECT_EQ(look.titleFont, c.nested ? ui::systemFont(11) : ui::systemFont(12, ui::FontWeight::semibold));
    EXPECT_EQ(look.spacing, c.nested ? 12 : 14);
    EXPECT_EQ(look.topPadding, c.nested ? 4 : 8);
  }
}

TEST(GuidesAnchorKey, TheFirstPresentValueWins) {
  GuidesAnchorKey key;
  EXPECT_EQ(key.value(), std::nullopt);
  // The order of the add calls sets the priority, not the order of publishing. The second entry
  // publishes first here and is used only until the first has a value of its own.
  const auto first = key.add();
  const auto second = key.add();
  key.publish(second, ui::PlaneRect{200, 700, 50, 30});
  EXPECT_EQ(key.value(), (ui::PlaneRect{200, 700, 50, 30})) << "an empty first value asks the next";
  key.publish(first, ui::PlaneRect{100, 700, 50, 30});
  EXPECT_EQ(key.value(), (ui::PlaneRect{100, 700, 50, 30}));
  // Removing an entry takes its value with it, so the key falls back to the next entry that has
  // one.
  key.remove(first);
  EXPECT_EQ(key.value(), (ui::PlaneRect{200, 700, 50, 30}));

  int asked = 0;
  GuidesAnchorKey::Value value = ui::PlaneRect{1, 2, 3, 4};
  // The next value is passed as a function so that it can be left uncomputed; the counter shows
  // whether it was called. The two rectangles differ so that a wrong overwrite would show in the
  // value as well.
  GuidesAnchorKey::reduce(value, [&] {
    ++asked;
    return GuidesAnchorKey::Value(ui::PlaneRect{9, 9, 9, 9});
  });
  EXPECT_EQ(asked, 0) << "a present value does not ask for the next";
  EXPECT_EQ(value, (ui::PlaneRect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace qel::app
