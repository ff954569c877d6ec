// The speaker audition menu's choices and titles, the routes each action
// reports, and the looks of the route label and the channel strip.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"
#include "ui/core/meters/speaker_audition_options.hpp"
#include "ui/core/meters/speaker_audition_style.hpp"

namespace qel::ui {
namespace {

using audio::AudioChannelRoute;
using audio::AudioProgramLayout;
using audio::AudioRouteMode;
using Choice = SpeakerAuditionOptions::Choice;

// An options object is built from an output count, an optional programme count and the owner's
// route, and it works out which route is in effect and which menu choices to list. Each choice
// carries a complete route, and the actions turn a choice, a reset or a toggle into the list of
// routes to report, where an empty list means no route is reported. The style tests are separate
// and depend only on the look. Channel numbers in titles start at 1, while mask bits and pair
// indices start at 0.
AudioChannelRoute routeWith(AudioRouteMode mode, AudioProgramLayout layout = AudioProgramLayout::discrete,
                            std::uint16_t muted = 0, std::uint16_t soloed = 0) {
  // Gains are left unset, so routes built here can be compared whole and differ only in the
  // arguments given.
  return AudioChannelRoute(mode, layout, std::nullopt, muted, soloed);
}

// Reducing the choices to one field lets a single vector comparison check values, order and count
// together.
std::vector<std::string> titles(const std::vector<Choice>& choices) {
  std::vector<std::string> result;
  for (const Choice& c : choices) result.push_back(c.title);
  return result;
}
std::vector<bool> enabled(const std::vector<Choice>& choices) {
  std::vector<bool> result;
  for (const Choice& c : choices) result.push_back(c.isEnabled);
  return result;
}
// The titles of the checked choices of the whole menu.
std::vector<std::string> checked(const SpeakerAuditionOptions& options) {
  std::vector<std::string> result;
  // The braced list owns its vectors for the whole loop, so the references stay valid. Mode rows
  // come before pairs, and every checked row is collected, so a second check mark fails a test
  // just as a missing one does.
  for (const auto& list : {options.routeModeChoices(), options.stereoPairChoices()})
    for (const Choice& c : list)
      if (c.isSelected) result.push_back(c.title);
  return result;
}

// The separator is a middle dot, and the ranges further down use an en dash. Titles are compared
// exactly, so an ordinary hyphen or full stop would not match.
const std::string k51 = "5.1 Lo/Ro \u00B7 LFE omitted";
const std::string k71 = "7.1 Lo/Ro \u00B7 LFE omitted";

TEST(SpeakerAuditionOptionsTest, MenuForCommonCounts) {
  struct Case {
    int outputs;
    int programme;
    std::string first;
    std::vector<bool> enabled;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {2, 2, "Passthrough", {true, false, false}, {"Ch 1\u20132"}},
      {2, 6, "Passthrough", {true, true, false}, {"Ch 1\u20132"}},
      {6, 6, "Passthrough", {true, true, false}, {"Ch 1\u20132", "Ch 3\u20134", "Ch 5\u20136"}},
      {8, 8, "Passthrough", {true, false, true}, {"Ch 1\u20132", "Ch 3\u20134", "Ch 5\u20136", "Ch 7\u20138"}},
      {16, 8, "Channels 1\u20138", {true, false, true},
       {"Ch 1\u20132", "Ch 3\u20134", "Ch 5\u20136", "Ch 7\u20138", "Ch 9\u201310", "Ch 11\u201312", "Ch 13\u201314",
        "Ch 15\u201316"}},
      // A 5.1 programme enables only the 5.1 row, whatever the outputs.
      {8, 6, "Channels 1\u20136", {true, true, false}, {"Ch 1\u20132", "Ch 3\u20134", "Ch 5\u20136", "Ch 7\u20138"}},
      {1, 1, "Passthrough", {true, false, false}, {}},
      {3, 3, "Passthrough", {true, false, false}, {"Ch 1\u20132"}},
      {0, 0, "Passthrough", {true, false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outputs) + "/" + std::to_string(c.programme));
    const SpeakerAuditionOptions options(c.outputs, c.programme, AudioChannelRoute());
    // Both downmix rows are expected for every count: one that does not apply is disabled, not
    // removed, so row positions stay fixed.
    EXPECT_EQ(titles(options.routeModeChoices()), (std::vector<std::string>{c.first, k51, k71}));
    EXPECT_EQ(enabled(options.routeModeChoices()), c.enabled);
    EXPECT_EQ(titles(options.stereoPairChoices()), c.pairs);
    for (const Choice& pair : options.stereoPairChoices()) EXPECT_TRUE(pair.isEnabled);
  }
  // Seventeen outputs: every whole pair, the odd last channel in none.
  const auto pairs17 = SpeakerAuditionOptions(17, std::nullopt, AudioChannelRoute()).stereoPairChoices();
  // This has to stop the test on failure, because back() on an empty vector is undefined. The last
  // pair begins at channel 15, which is index 14 in the route.
  ASSERT_EQ(pairs17.size(), 8u);
  EXPECT_EQ(pairs17.back().title, "Ch 15\u201316");
  EXPECT_EQ(pairs17.back().route.mode, AudioRouteMode::stereoPair(14));
  // No programme count given: the programme fills the outputs.
  EXPECT_EQ(SpeakerAuditionOptions(16, std::nullopt, AudioChannelRoute()).programmeChannelCount, 16);
  // Counts from a broken stream neither overflow nor list anything odd.
  EXPECT_TRUE(SpeakerAuditionOptions(INT_MIN, std::nullopt, AudioChannelRoute()).stereoPairChoices().empty());
  // The programme count of 2 is valid here, yet no pair appears, since pairs follow the outputs.
  EXPECT_TRUE(SpeakerAuditionOptions(-3, 2, AudioChannelRoute()).stereoPairChoices().empty());
}

// A requested route that does not fit the counts shows as passthrough, so the check mark and title
// follow what is in effect and not what was asked for.
TEST(SpeakerAuditionOptionsTest, TheRouteInEffectIsCheckedAndTitled) {
  struct Case {
    const char* name;
    int outputs;
    int programme;
    AudioChannelRoute route;
    std::vector<std::string> checked;
    std::string title;
  };
  // Pair index 6 means channels 7 and 8, which 6 outputs do not have, so that row falls back. Solo
  // bit 9 is channel 10, past the 8-channel programme, and it brings up the pair 9-10 although the
  // mode is passthrough. In the last row, 0xFFFC solos channels 3 to 16, none of which exists on 2
  // outputs, so the pair 1-2 stands.
  const Case cases[] = {
      {"programme fills the outputs", 8, 8, AudioChannelRoute(), {"Passthrough"}, "Passthrough"},
      {"programme narrower than the outputs", 16, 8, AudioChannelRoute(), {"Channels 1\u20138"}, "Channels 1\u20138"},
      {"5.1 downmix of a 5.1 programme", 6, 6, routeWith(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51),
       {k51}, "5.1 Lo/Ro"},
      {"7.1 downmix of a 7.1 programme", 8, 8, routeWith(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround71),
       {k71}, "7.1 Lo/Ro"},
      {"5.1 downmix of an 8-channel programme", 8, 8,
       routeWith(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51), {"Passthrough"}, "Passthrough"},
      {"pair 7-8 on 6 outputs", 6, 6, routeWith(AudioRouteMode::stereoPair(6)), {"Passthrough"}, "Passthrough"},
      {"pair 7-8 on 8 outputs", 8, 8, routeWith(AudioRouteMode::stereoPair(6)), {"Ch 7\u20138"}, "Ch 7\u20138"},
      {"channel 10 soloed, 8 of 16", 16, 8, routeWith(AudioRouteMode::passthrough(), {}, 0, 1u << 9),
       {"Ch 9\u201310"}, "Ch 9\u201310"},
      {"masks past the outputs", 2, 2, routeWith(AudioRouteMode::stereoPair(0), {}, 0xFFFF, 0xFFFC), {"Ch 1\u20132"},
       "Ch 1\u20132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeakerAuditionOptions options(c.outputs, c.programme, c.route);
    EXPECT_EQ(checked(options), c.checked);
    // The title of a downmix leaves out the LFE note that its menu row carries, so it is checked
    // against its own text.
    EXPECT_EQ(options.selectionTitle(), c.title);
  }
}

TEST(SpeakerAuditionOptionsTest, EveryChoiceStartsFromTheRouteWithUnheardSolosCleared) {
  const std::vector<float> gains = {0.5f, 0.25f};
  // The mute mask 0x8003 covers channels 1, 2 and 16, and the solo mask 0xFF01 covers channels 1
  // and 9 to 16. With 16 outputs and 8 programme channels, both masks reach past the programme,
  // but only the solo mask may be cut.
  const AudioChannelRoute route(AudioRouteMode::stereoPair(2), AudioProgramLayout::discrete, gains, 0x8003, 0xFF01);
  const SpeakerAuditionOptions options(16, 8, route);
  // Only channel 1 is left. A solo kept on channels 9 to 16 could still bring up a pair past the
  // programme after another choice was made.
  EXPECT_EQ(options.routeForSelection.soloed, 0x0001);
  struct Expected {
    AudioRouteMode mode;
    AudioProgramLayout layout;
  };
  // The two downmix rows share one mode and differ only in layout, so checking the mode alone
  // would not tell them apart.
  const Expected modes[] = {{AudioRouteMode::passthrough(), AudioProgramLayout::discrete},
                            {AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51},
                            {AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround71}};
  const auto modeChoices = options.routeModeChoices();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(modeChoices[i].route.mode, modes[i].mode);
    EXPECT_EQ(modeChoices[i].route.programLayout, modes[i].layout);
  }
  auto all = modeChoices;
  for (const Choice& pair : options.stereoPairChoices()) all.push_back(pair);
  // Gains and mutes must come through unchanged in every choice, including mute bit 15 for channel
  // 16: picking a row changes the mode and layout, not the owner's other settings.
  for (const Choice& c : all) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.route.gains, route.gains);
    EXPECT_EQ(c.route.muted, 0x8003);
    EXPECT_EQ(c.route.soloed, 0x0001);
  }
  // On 8 outputs nothing is cut: the solo bits stay as the owner set them.
  EXPECT_EQ(SpeakerAuditionOptions(8, 8, route).stereoPairChoices().front().route.soloed, 0xFF01);
}

TEST(SpeakerAuditionActionsTest, ChoicesAndAutomaticReportWholeRoutes) {
  const SpeakerAuditionOptions options(8, 8, AudioChannelRoute());
  const Choice selected = options.routeModeChoices().front();
  // The default route makes passthrough the checked row, so the next check also shows that
  // choosing a row already in effect still reports its route.
  ASSERT_TRUE(selected.isSelected);
  EXPECT_EQ(SpeakerAuditionActions::choosing(selected), std::vector<AudioChannelRoute>{selected.route});

  // Solo bits past the programme: cleared first, then the owner's action.
  const AudioChannelRoute reaching = routeWith(AudioRouteMode::passthrough(), {}, 0x0100, 0x0302);
  // Solo 0x0302 is channels 2, 9 and 10; the last two lie past the programme, which leaves 0x0002.
  // The mute on channel 9, 0x0100, stays.
  EXPECT_EQ(SpeakerAuditionActions::automatic(SpeakerAuditionOptions(16, 8, reaching)),
            std::vector<AudioChannelRoute>{routeWith(AudioRouteMode::passthrough(), {}, 0x0100, 0x0002)});
  // Nothing to clear: only the owner's action.
  EXPECT_TRUE(SpeakerAuditionActions::automatic(SpeakerAuditionOptions(16, 8, routeWith(
                                                    AudioRouteMode::passthrough(), {}, 0, 0x0002)))
                  .empty());
  // The same route on 8 outputs reports nothing: with no outputs past the programme, the high solo
  // bits are not cut.
  EXPECT_TRUE(SpeakerAuditionActions::automatic(SpeakerAuditionOptions(8, 8, reaching)).empty());
}

TEST(SpeakerAuditionActionsTest, TogglesFlipOneBitOfTheOwnersRoute) {
  // On 16 outputs with an 8-channel programme the pair 9-10 plays, yet the
  // toggles change the owner's route: its mode and other bits stay.
  const AudioChannelRoute route = routeWith(AudioRouteMode::stereoPair(0), {}, 0x0004, 0x0201);
  // The route asks for pair 1-2, but solo bit 9 (channel 10) puts pair 9-10 into effect. If this
  // did not hold, the cases below could not tell a toggle of the owner's route from a toggle of
  // the effective one.
  ASSERT_EQ(SpeakerAuditionOptions(16, 8, route).audition.mode, AudioRouteMode::stereoPair(8));
  struct Case {
    const char* name;
    std::vector<AudioChannelRoute> reported;
    std::uint16_t muted;
    std::uint16_t soloed;
  };
  // A toggle flips the bit 1 << channel. For solo, 0x0201 without bit 9 is 0x0001, and with bit 15
  // added it is 0x8201. For mute, 0x0004 loses bit 2 and becomes 0, or gains bit 0 and becomes
  // 0x0005. Channel 16 has no bit in a 16-bit mask, so the route is reported unchanged.
  const Case cases[] = {
      {"solo off", SpeakerAuditionActions::togglingSolo(route, 9), 0x0004, 0x0001},
      {"solo on", SpeakerAuditionActions::togglingSolo(route, 15), 0x0004, 0x8201},
      {"mute off", SpeakerAuditionActions::togglingMute(route, 2), 0x0000, 0x0201},
      {"mute on", SpeakerAuditionActions::togglingMute(route, 0), 0x0005, 0x0201},
      {"channel past the masks", SpeakerAuditionActions::togglingSolo(route, 16), 0x0004, 0x0201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.reported.size(), 1u);
    // Comparing whole routes also catches a toggle that writes the effective pair, index 8, back
    // over the owner's index 0.
    EXPECT_EQ(c.reported[0], routeWith(AudioRouteMode::stereoPair(0), {}, c.muted, c.soloed));
  }
}

// The upper limit equals the width of the 16-bit mute and solo masks, and both ends are tested on
// each side. The last check uses a count within range, so the false flag alone hides the strip.
TEST(SpeakerAuditionOptionsTest, ChannelStripOnlyForOneToSixteenOutputs) {
  EXPECT_FALSE(showsSpeakerChannelStrip(true, 0));
  EXPECT_TRUE(showsSpeakerChannelStrip(true, 1));
  EXPECT_TRUE(showsSpeakerChannelStrip(true, 16));
  EXPECT_FALSE(showsSpeakerChannelStrip(true, 17));
  EXPECT_FALSE(showsSpeakerChannelStrip(false, 8));
}

TEST(SpeakerAuditionStyleTest, ToggleMetricsAndColoursPerLook) {
  struct Case {
    const char* name;
    LookContext look;
    int width, height, numberWidth;
    SrgbColor soloOn, muteOn, offFill, offBorder;
  };
  const SrgbColor clear = srgbClear();
  const SrgbColor white = QELColors::textPrimary();
  // Only angular touch shows an active solo in white; the other looks keep the solo colour. A
  // toggle that is off has an outline and no fill under the angular look, and a faint fill without
  // an outline under the legacy one. Touch makes no difference to legacy.
  const Case cases[] = {
      {"angular touch", {.angularControls = true, .touchControls = true}, 44, 44, 44, white, white, clear,
       srgbWhite(0.18)},
      {"angular", {.angularControls = true}, 26, 22, 26, QELColors::soloActive(), white, clear, srgbWhite(0.18)},
      {"legacy", {}, 22, 16, 22, QELColors::soloActive(), QELColors::legacyDanger(), srgbWhite(0.08), clear},
      {"legacy under touch", {.touchControls = true}, 22, 16, 22, QELColors::soloActive(), QELColors::legacyDanger(),
       srgbWhite(0.08), clear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeakerStripStyle style = speakerStripStyle(c.look);
    EXPECT_EQ(style.toggleWidth, c.width);
    EXPECT_EQ(style.toggleHeight, c.height);
    EXPECT_EQ(style.numberWidth, c.numberWidth);
    EXPECT_EQ(style.numberColor, QELColors::textTertiary());
    const auto soloOn = style.toggleAppearance(SpeakerToggleKind::solo, true);
    EXPECT_EQ(soloOn.fill, c.soloOn);
    EXPECT_EQ(soloOn.letterColor, srgbBlack(1));
    // The angular border takes the colour of the fill when on, so the outline seems to vanish into
    // it; legacy toggles have a clear border in both states.
    EXPECT_EQ(soloOn.border, c.look.angularControls ? c.soloOn : clear);
    EXPECT_EQ(style.toggleAppearance(SpeakerToggleKind::mute, true).fill, c.muteOn);
    const auto muteOff = style.toggleAppearance(SpeakerToggleKind::mute, false);
    EXPECT_EQ(muteOff, (SpeakerToggleAppearance{QELColors::textSecondary(), c.offFill, c.offBorder}));
  }
}

// The chevron does not follow the angular switch alone: legacy and angular touch show it, and only
// the angular desktop label goes without.
TEST(SpeakerAuditionStyleTest, MenuLabelPerLook) {
  const auto legacy = speakerMenuLabelStyle({});
  EXPECT_EQ(legacy.name, "SPEAKERS");
  EXPECT_EQ(legacy.nameFont, QELFonts::footnote());
  EXPECT_EQ(legacy.titleFont, QELFonts::valueMedium());
  EXPECT_TRUE(legacy.showsChevron);
  EXPECT_EQ(legacy.fill, srgbBlack(0.72));
  EXPECT_EQ(legacy.border, QELColors::border());
  const auto desktop = speakerMenuLabelStyle({.angularControls = true});
  const auto touch = speakerMenuLabelStyle({.angularControls = true, .touchControls = true});
  EXPECT_EQ(desktop.name, "Speakers");
  EXPECT_EQ(desktop.titleColor, srgbWhite(0.66));
  EXPECT_FALSE(desktop.showsChevron);
  EXPECT_TRUE(touch.showsChevron);
  EXPECT_EQ(desktop.minimumHeight, 26);
  EXPECT_EQ(touch.minimumHeight, 44);
  EXPECT_EQ(touch.nameFont, textRoleFont(QELTextRole::label, true));
}

}  // namespace
}  // namespace qel::ui
