/*
 * Works out the menu entries for auditioning speakers and the routes that user actions report. The
 * constructor resolves the owner's route into the one that plays and into a solo-limited base.
 * Check marks and the selection title are read from the first, while the routes offered by the
 * choices are built from the second. The action functions change nothing themselves: they return
 * the routes to report, and an empty list means there is nothing to report.
 */
#include "ui/core/meters/speaker_audition_options.hpp"

namespace qel::ui {

using audio::AudioChannelRoute;
using audio::AudioProgramLayout;
using audio::AudioRouteMode;
using Kind = audio::AudioRouteMode::Kind;

// Members are initialised in their declaration order, so programmeChannelCount must stay declared
// before audition and routeForSelection, which read it. The this-> is needed there because the
// parameter of the same name is still the optional.
SpeakerAuditionOptions::SpeakerAuditionOptions(int channelCount, std::optional<int> programmeChannelCount,
                                               const AudioChannelRoute& route)
    : channelCount(channelCount),
      programmeChannelCount(programmeChannelCount.value_or(channelCount)),
      route(route),
      audition(audio::PlaybackAudioRoutePolicy::resolve(route, channelCount, this->programmeChannelCount)),
      routeForSelection(route.limitingSolo(this->programmeChannelCount, channelCount)) {}

std::vector<SpeakerAuditionOptions::Choice> SpeakerAuditionOptions::routeModeChoices() const {
  // Both downmix entries share one kind, so the layout has to match too, or both would be checked
  // at once.
  const auto isDownmix = [this](AudioProgramLayout layout) {
    return audition.mode.kind == Kind::downmixLoRo && audition.programLayout == layout;
  };
  return {
      {passthroughTitle(), routeForSelection.withMode(AudioRouteMode::passthrough(), AudioProgramLayout::discrete),
       true, audition.mode.kind == Kind::passthrough},
      {"5.1 Lo/Ro \u00B7 LFE omitted",
       routeForSelection.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51),
       programmeChannelCount == 6, isDownmix(AudioProgramLayout::surround51)},
      {"7.1 Lo/Ro \u00B7 LFE omitted",
       routeForSelection.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround71),
       programmeChannelCount == 8, isDownmix(AudioProgramLayout::surround71)},
  };
}

// Five outputs give pairs starting at 0 and 2, and the fifth channel gets no entry. With fewer
// than two outputs the list is empty.
std::vector<SpeakerAuditionOptions::Choice> SpeakerAuditionOptions::stereoPairChoices() const {
  std::vector<Choice> choices;
  // 64-bit bound: no overflow for any channel count.
  for (long long start = 0; start < static_cast<long long>(channelCount) - 1; start += 2) {
    // The start lies below channelCount, so it fits an int.
    const int s = static_cast<int>(start);
    const bool selected = audition.mode.kind == Kind::stereoPair && audition.mode.startChannel == s;
    choices.push_back({AudioRouteMode::stereoPairLabel(s),
                       routeForSelection.withMode(AudioRouteMode::stereoPair(s), AudioProgramLayout::discrete), true,
                       selected});
  }
  return choices;
}

std::string SpeakerAuditionOptions::selectionTitle() const {
  switch (audition.mode.kind) {
    case Kind::stereoPair: return AudioRouteMode::stereoPairLabel(audition.mode.startChannel);
    case Kind::downmixLoRo:
      switch (audition.programLayout) {
        case AudioProgramLayout::surround51: return "5.1 Lo/Ro";
        case AudioProgramLayout::surround71: return "7.1 Lo/Ro";
        case AudioProgramLayout::discrete: break;
      }
      // A downmix whose layout is discrete has no surround name to show.
      return "Downmix";
    case Kind::passthrough: break;
  }
  return passthroughTitle();
}

std::string SpeakerAuditionOptions::passthroughTitle() const {
  // Eight outputs with a six-channel programme read "Channels 1–6"; a programme that fills the
  // outputs reads "Passthrough".
  if (programmeChannelCount >= channelCount) return "Passthrough";
  return "Channels 1\u2013" + std::to_string(programmeChannelCount);
}

namespace SpeakerAuditionActions {

std::vector<AudioChannelRoute> choosing(const SpeakerAuditionOptions::Choice& choice) { return {choice.route}; }

std::vector<AudioChannelRoute> automatic(const SpeakerAuditionOptions& options) {
  // Equal routes mean that limiting the solo bits removed nothing.
  if (options.routeForSelection == options.route) return {};
  return {options.routeForSelection};
}

std::vector<AudioChannelRoute> togglingSolo(const AudioChannelRoute& route, int channel) {
  // The new state is the opposite of the bit in the route passed in, so a stale route would toggle
  // the wrong way.
  return {route.settingSoloed(!route.isSoloed(channel), channel)};
}

std::vector<AudioChannelRoute> togglingMute(const AudioChannelRoute& route, int channel) {
  return {route.settingMuted(!route.isMuted(channel), channel)};
}

}  // namespace SpeakerAuditionActions

bool showsSpeakerChannelStrip(bool showsChannelToggles, int channelCount) {
  // The upper bound is the route type's own channel limit, so the strip has no toggles for
  // channels beyond it.
  return showsChannelToggles && channelCount >= 1 && channelCount <= AudioChannelRoute::kChannelLimit;
}

}  // namespace qel::ui
