// The speaker audition controls: what the local speakers play of a
// multichannel programme (the route menu) and each channel's solo and mute
// (the channel strip), one above the other.
//
// The controls hold no route: apply() hands them the owner's route and
// stream, and every user action is reported as a whole new route through
// onChange; the owner stores it, plays it and applies it back. Callbacks run
// on the GUI thread, from the user's event.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>

#include "audio/audio_channel_route.hpp"
#include "ui/core/meters/speaker_audition_style.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class SpeakerChannelStrip;
class SpeakerRouteMenuButton;

class SpeakerAuditionControls : public QWidget, public LookAware {
  Q_OBJECT

 public:
  using ChangeHandler = std::function<void(const audio::AudioChannelRoute&)>;
  // Empty: the menu offers the route modes in place of "Automatic".
  using AutomaticHandler = std::function<void()>;

  SpeakerAuditionControls(int channelCount, const audio::AudioChannelRoute& route,
                          std::optional<int> programmeChannelCount, bool showsChannelToggles, bool showsMenu,
                          AutomaticHandler onAutomaticRoute, ChangeHandler onChange, QWidget* parent = nullptr);

  // Re-evaluates everything from these values.
  void apply(int channelCount, const audio::AudioChannelRoute& route, std::optional<int> programmeChannelCount,
             bool showsChannelToggles, bool showsMenu, AutomaticHandler onAutomaticRoute, ChangeHandler onChange);

  SpeakerRouteMenuButton& menuButton() const { return *menuButton_; }
  SpeakerChannelStrip& channelStrip() const { return *strip_; }

  void lookChanged() override;

 private:
  void report(const audio::AudioChannelRoute& route) const;
  void automaticChosen() const;
  void toggled(SpeakerToggleKind kind, int channel) const;

  SpeakerRouteMenuButton* menuButton_;
  SpeakerChannelStrip* strip_;
  int channelCount_ = 0;
  audio::AudioChannelRoute route_;
  std::optional<int> programmeChannelCount_;
  AutomaticHandler onAutomaticRoute_;
  ChangeHandler onChange_;
};

}  // namespace qel::ui
