// The participant tile's values: name, picture or placeholder, tags, badges,
// buttons and border from the participant and the owner's flags, as one
// table of the cases that matter, and the two forms' metrics.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/core/overlays/participant_tile_model.hpp"

namespace qel::ui::participant_tile_model_test {
namespace {

using conference::TrackedParticipant;

// Camera and microphone start on, so a row that expects a placeholder or a microphone badge has to
// switch something off itself.
TrackedParticipant remote(std::string name = "Dana") {
  TrackedParticipant p;
  p.id = "id-dana";
  p.identity = "dana@studio";
  p.name = std::move(name);
  p.isCameraEnabled = true;
  p.isMicrophoneEnabled = true;
  return p;
}

TrackedParticipant local() {
  auto p = remote("Me");
  p.isLocal = true;
  return p;
}

// The track and both callbacks are present, while admin, hovering, pinned and touch keep their
// defaults. The plain row depends on those defaults being off, since it expects no button row, no
// mute button and the thin border.
ParticipantTileInput input(TrackedParticipant p) {
  return {.participant = std::move(p), .hasTrack = true, .hasOnMute = true, .hasOnTogglePin = true};
}

// The defaults describe the tile of the plain remote participant, so a table row names only what
// differs from it. Changing a default here changes what every row that leaves that field out
// expects.
struct Expected {
  std::string displayName = "Dana";
  bool picture = true;
  bool mirrored = false;
  bool you = false;
  std::vector<ParticipantTileBadge> badges{};
  bool row = false;
  std::optional<std::string> pin = "Pin Dana";  // the pin button's label, none when absent
  std::optional<std::string> mute{};            // the mute button's label
  double border = 0.5;
};

struct Case {
  const char* name;
  ParticipantTileInput in;
  Expected out;
};

std::vector<Case> cases() {
  // The input is taken by value, so each change works on its own copy and cannot leak into another
  // row.
  auto with = [](ParticipantTileInput in, auto change) {
    change(in);
    return in;
  };
  return {
      {"plain remote", input(remote()), {}},
      {"empty name shows the identity", input(remote("")), {.displayName = "dana@studio", .pin = "Pin dana@studio"}},
      {"track but camera off",
       with(input(remote()), [](auto& i) { i.participant.isCameraEnabled = false; }),
       {.picture = false}},
      {"camera on without a track", with(input(remote()), [](auto& i) { i.hasTrack = false; }), {.picture = false}},
      {"local: mirrored, YOU, no mute even for an admin",
       with(input(local()), [](auto& i) { i.isAdmin = true; }),
       {.displayName = "Me", .mirrored = true, .you = true, .pin = "Pin Me"}},
      {"admin over a remote with the microphone on",
       with(input(remote()), [](auto& i) { i.isAdmin = true; }),
       {.mute = "Mute Dana"}},
      {"admin over a remote whose microphone is off",
       with(input(remote()),
            [](auto& i) {
              // A remote microphone that is already off leaves nothing to mute: the badge appears
              // and the button goes, even though the admin has the callback.
              i.isAdmin = true;
              i.participant.isMicrophoneEnabled = false;
            }),
       {.badges = {{"Mic off", false}}}},
      {"admin without onMute",
       with(input(remote()),
            [](auto& i) {
              // Being an admin is not enough; without the callback there is no mute button.
              i.isAdmin = true;
              i.hasOnMute = false;
            }),
       {}},
      {"sharing and muted",
       with(input(remote()),
            [](auto& i) {
              // The vectors are compared in order, so the sharing badge has to come before the
              // microphone one.
              i.participant.isScreenSharing = true;
              i.participant.isMicrophoneEnabled = false;
            }),
       {.badges = {{"Sharing screen", true}, {"Mic off", false}}}},
      {"no onTogglePin", with(input(remote()), [](auto& i) { i.hasOnTogglePin = false; }), {.pin = std::nullopt}},
      {"neither callback, hovering: an empty row",
       with(input(remote()),
            [](auto& i) {
              // Whether the row shows depends on hovering, pinning or touch and not on having a
              // button to put in it, so it appears here with both buttons absent.
              i.isAdmin = true;
              i.hasOnMute = false;
              i.hasOnTogglePin = false;
              i.isHovering = true;
            }),
       {.row = true, .pin = std::nullopt}},
      {"pinned without hovering",
       with(input(remote()), [](auto& i) { i.isPinned = true; }),
       {.row = true, .pin = "Unpin Dana", .border = 1.5}},
      {"unpinned but hovering", with(input(remote()), [](auto& i) { i.isHovering = true; }), {.row = true}},
      {"touch", with(input(remote()), [](auto& i) { i.touch = true; }), {.row = true}},
  };
}

TEST(ParticipantTileModelTest, FollowsTheParticipantAndTheOwnersFlags) {
  for (const auto& c : cases()) {
    // Names the row in a failure message, as all rows share the same expectations below.
    SCOPED_TRACE(c.name);
    const auto model = participantTileModel(c.in);
    EXPECT_EQ(model.displayName, c.out.displayName);
    EXPECT_EQ(model.showsPicture, c.out.picture);
    EXPECT_EQ(model.mirrored, c.out.mirrored);
    EXPECT_EQ(model.showsYouTag, c.out.you);
    EXPECT_EQ(model.badges, c.out.badges);
    EXPECT_EQ(model.showsButtonRow, c.out.row);
    // An absent button turns into nullopt, so one comparison checks both whether the button exists
    // and what its label says, without dereferencing an empty optional.
    EXPECT_EQ(model.pinButton ? std::optional(model.pinButton->accessibilityLabel) : std::nullopt, c.out.pin);
    EXPECT_EQ(model.muteButton ? std::optional(model.muteButton->accessibilityLabel) : std::nullopt, c.out.mute);
    // Exact comparison works because 0.5 and 1.5 have exact binary forms.
    EXPECT_EQ(model.border.width, c.out.border);
  }
}

// The table above compares only the labels of the buttons; here the symbol and both colours are
// checked too. Nothing hovers, so the row is hidden, yet the buttons are still built: the model
// decides on them separately from the row.
TEST(ParticipantTileModelTest, ButtonFacesBorderAndSpeakingDot) {
  auto in = input(remote());
  // Needed for the mute button to exist, since the test dereferences it below without checking.
  in.isAdmin = true;
  in.participant.isSpeaking = true;
  auto model = participantTileModel(in);
  EXPECT_TRUE(model.showsSpeakingDot);
  EXPECT_EQ(*model.pinButton, (ParticipantTileButton{"pin", srgbBlack(0.6), srgbWhite(1), "Pin Dana"}));
  EXPECT_EQ(*model.muteButton,
            (ParticipantTileButton{"speaker.slash.fill", srgbBlack(0.7), srgbWhite(1), "Mute Dana"}));
  EXPECT_EQ(model.border, (ParticipantTileBorder{srgbWhite(0.1), 0.5}));

  in.isPinned = true;
  // The model is built afresh from the changed input. Pinning swaps the symbol, turns the button's
  // black and white pair round, changes the label to the opposite action and makes the border
  // opaque and three times as wide.
  model = participantTileModel(in);
  EXPECT_EQ(*model.pinButton, (ParticipantTileButton{"pin.fill", srgbWhite(1), srgbBlack(1), "Unpin Dana"}));
  EXPECT_EQ(model.border, (ParticipantTileBorder{srgbWhite(1), 1.5}));
}

TEST(ParticipantTileModelTest, CompactAndRegularMetricsWithTouchHitAreas) {
  // The first argument picks the compact form and the second says whether input is by touch.
  const auto compact = participantTileMetrics(true, false);
  const auto regular = participantTileMetrics(false, false);
  EXPECT_FALSE(compact.showsCameraOffText);
  EXPECT_TRUE(regular.showsCameraOffText);
  EXPECT_EQ(compact.placeholderSymbolSize, 16);
  EXPECT_EQ(regular.placeholderSymbolSize, 22);
  EXPECT_EQ(compact.cornerPadding, 4);
  EXPECT_EQ(regular.cornerPadding, 6);
  EXPECT_EQ(compact.nameFont, monospacedFont(9, FontWeight::semibold));
  EXPECT_EQ(regular.nameFont, monospacedFont(10, FontWeight::semibold));
  EXPECT_EQ(compact.youTagFont.pixelSize, 7);
  EXPECT_EQ(regular.youTagFont.pixelSize, 8);
  EXPECT_EQ(compact.badgeFont, systemFont(9, FontWeight::medium));
  EXPECT_EQ(compact.speakingDotSize, 5);
  EXPECT_EQ(regular.speakingDotSize, 6);
  EXPECT_EQ(compact.buttonFaceSide, 18);
  EXPECT_EQ(regular.buttonFaceSide, 22);
  EXPECT_EQ(compact.buttonHitSide, 18) << "without touch the hit area is the face";
  // Touch raises the hit side to 44 in both forms, whether the face is 18 or 22 without it.
  EXPECT_EQ(participantTileMetrics(true, true).buttonHitSide, 44);
  EXPECT_EQ(participantTileMetrics(false, true).buttonHitSide, 44);
}

}  // namespace
}  // namespace qel::ui::participant_tile_model_test
