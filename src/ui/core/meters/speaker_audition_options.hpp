// What the speaker audition menu offers for one stream and one route: the
// route in effect, the three route-mode choices and the stereo pairs, and the
// title of the selection; and the routes each user action reports.
//
// Recomputed from the owner's values on every update; nothing here is kept.
// Pure values and functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_channel_route.hpp"

namespace qel::ui {

struct SpeakerAuditionOptions {
  struct Choice {
    std::string title;
    audio::AudioChannelRoute route;
    bool isEnabled = true;
    bool isSelected = false;

    bool operator==(const Choice&) const = default;
  };

  // `programmeChannelCount` absent means the programme fills every output.
  SpeakerAuditionOptions(int channelCount, std::optional<int> programmeChannelCount,
                         const audio::AudioChannelRoute& route);

  int channelCount = 0;
  int programmeChannelCount = 0;
  // The route as the owner holds it.
  audio::AudioChannelRoute route;
  // What plays: decides which choice is checked and what the label says.
  audio::AudioChannelRoute audition;
  // `route` with its solo bits cut to the programme channels: every choice
  // starts from it, so picking a choice never keeps a solo nobody can hear.
  audio::AudioChannelRoute routeForSelection;

  // Always three, in menu order: passthrough, 5.1 Lo/Ro, 7.1 Lo/Ro.
  std::vector<Choice> routeModeChoices() const;
  // One per whole pair of outputs (an odd last channel has none).
  std::vector<Choice> stereoPairChoices() const;
  std::string selectionTitle() const;

 private:
  std::string passthroughTitle() const;
};

// The routes a user action reports, in order. A toggle reads and changes the
// route as the owner passed it, never the one in effect: what the user sees
// on the strip is the owner's route.
namespace SpeakerAuditionActions {

// A choice reports its route even when it is already selected.
std::vector<audio::AudioChannelRoute> choosing(const SpeakerAuditionOptions::Choice& choice);
// Reported before the owner's automatic action runs: the route without its
// unheard solo bits, or nothing when there are none.
std::vector<audio::AudioChannelRoute> automatic(const SpeakerAuditionOptions& options);
std::vector<audio::AudioChannelRoute> togglingSolo(const audio::AudioChannelRoute& route, int channel);
std::vector<audio::AudioChannelRoute> togglingMute(const audio::AudioChannelRoute& route, int channel);

}  // namespace SpeakerAuditionActions

// The strip of solo and mute toggles exists for 1...16 outputs only.
bool showsSpeakerChannelStrip(bool showsChannelToggles, int channelCount);

}  // namespace qel::ui
