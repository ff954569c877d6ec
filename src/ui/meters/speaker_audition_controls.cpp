/*
 * Puts the route menu above the channel strip and turns what the user does in them into whole
 * routes. apply() stores the owner's values and refreshes both parts; their callbacks come back
 * through report(), automaticChosen() and toggled(), which pass routes to onChange_. None of these
 * three changes route_: it follows only when the owner calls apply() again.
 */
#include "ui/meters/speaker_audition_controls.hpp"

#include <QtWidgets/QBoxLayout>

#include "ui/core/meters/speaker_audition_options.hpp"
#include "ui/meters/speaker_channel_strip.hpp"
#include "ui/meters/speaker_route_menu_button.hpp"

namespace qel::ui {

SpeakerAuditionControls::SpeakerAuditionControls(int channelCount, const audio::AudioChannelRoute& route,
                                                 std::optional<int> programmeChannelCount, bool showsChannelToggles,
                                                 bool showsMenu, AutomaticHandler onAutomaticRoute,
                                                 ChangeHandler onChange, QWidget* parent)
    : QWidget(parent), menuButton_(new SpeakerRouteMenuButton), strip_(new SpeakerChannelStrip) {
  ensureKitInstalled();
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kSpeakerAuditionSpacing);
  // Both parts were made without a parent; adding them to this layout makes them children of this
  // widget, which then deletes them.
  stack->addWidget(menuButton_);
  stack->addWidget(strip_);
  apply(channelCount, route, programmeChannelCount, showsChannelToggles, showsMenu, std::move(onAutomaticRoute),
        std::move(onChange));
  // Comes after the parts are in the layout, since setAlignment() only acts on a widget the layout
  // holds.
  lookChanged();
}

void SpeakerAuditionControls::apply(int channelCount, const audio::AudioChannelRoute& route,
                                    std::optional<int> programmeChannelCount, bool showsChannelToggles,
                                    bool showsMenu, AutomaticHandler onAutomaticRoute, ChangeHandler onChange) {
  channelCount_ = channelCount;
  route_ = route;
  programmeChannelCount_ = programmeChannelCount;
  onAutomaticRoute_ = std::move(onAutomaticRoute);
  onChange_ = std::move(onChange);

  menuButton_->setVisible(showsMenu);
  if (showsMenu) {
    const SpeakerAuditionOptions options(channelCount, programmeChannelCount, route);
    // Tests the member, not the parameter, which has been moved from by now. The menu's callbacks
    // capture only `this` and so use the handlers current at the time of the click.
    menuButton_->apply(
        options, static_cast<bool>(onAutomaticRoute_), [this](const audio::AudioChannelRoute& r) { report(r); },
        [this] { automaticChosen(); });
  }
  const bool showsStrip = showsSpeakerChannelStrip(showsChannelToggles, channelCount);
  strip_->setVisible(showsStrip);
  // A hidden strip is given 0 channels and so keeps no columns.
  strip_->apply(showsStrip ? channelCount : 0, route,
                [this](SpeakerToggleKind kind, int channel) { toggled(kind, channel); });
}

void SpeakerAuditionControls::lookChanged() {
  // The legacy label hugs its text at the leading edge; the angular one
  // spans the stack.
  auto* stack = static_cast<QVBoxLayout*>(layout());
  const bool angular = lookContext(*this).angularControls;
  stack->setAlignment(menuButton_, angular ? Qt::Alignment() : Qt::AlignLeft);
  stack->setAlignment(strip_, Qt::AlignLeft);
  updateGeometry();
}

void SpeakerAuditionControls::report(const audio::AudioChannelRoute& route) const {
  // Copied: the owner may apply new values, and a new handler, from inside.
  const ChangeHandler onChange = onChange_;
  if (onChange) onChange(route);
}

void SpeakerAuditionControls::automaticChosen() const {
  // Handlers and options are copied before the first call, because onChange may lead the owner
  // back into apply(), which replaces the members in the middle of the loop. The routes go out
  // first, then the automatic handler is told.
  const ChangeHandler onChange = onChange_;
  const AutomaticHandler onAutomatic = onAutomaticRoute_;
  const SpeakerAuditionOptions options(channelCount_, programmeChannelCount_, route_);
  for (const audio::AudioChannelRoute& r : SpeakerAuditionActions::automatic(options))
    if (onChange) onChange(r);
  if (onAutomatic) onAutomatic();
}

void SpeakerAuditionControls::toggled(SpeakerToggleKind kind, int channel) const {
  // The routes are worked out in full from route_ before any is reported, so an apply() from
  // inside the handler cannot alter the later ones. They go out in the order given.
  const auto routes = kind == SpeakerToggleKind::solo
                          ? SpeakerAuditionActions::togglingSolo(route_, channel)
                          : SpeakerAuditionActions::togglingMute(route_, channel);
  const ChangeHandler onChange = onChange_;
  for (const audio::AudioChannelRoute& r : routes)
    if (onChange) onChange(r);
}

}  // namespace qel::ui
