// The colour configuration in force for the stream being shown, and the
// parties that want to hear when it changes. The player's view model owns
// one, starting from the module default.
//
// Threads: every call is safe from any thread. One mutex guards the active
// configuration and the observer list; it is never held while an observer
// runs, so an observer may read the manager, set another configuration or
// subscribe and cancel from inside its callback. Observers run on the
// setting thread, in subscription order, with the configuration of that
// set (which a concurrent set may already have replaced). Each set notifies
// the observers subscribed when it stored its value; one subscribed during
// a notification first hears the next change. A subscription cancelled on
// the notifying thread is not called again; cancelled on another thread, a
// notification already under way may still reach it once.
#pragma once

#include <functional>
#include <memory>

#include "color/color_configuration.hpp"
#include "platform/media/color_space.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::color {

class ColorProfileManager {
 public:
  using Observer = std::function<void(const ColorConfiguration&)>;

  explicit ColorProfileManager(ColorConfiguration profile = ColorConfiguration());
  ~ColorProfileManager();
  ColorProfileManager(const ColorProfileManager&) = delete;
  ColorProfileManager& operator=(const ColorProfileManager&) = delete;

  // A copy of the configuration in force.
  ColorConfiguration activeProfile() const;

  // Replace the configuration, then notify every observer with it.
  void setActiveProfile(ColorConfiguration profile) { update(std::move(profile)); }
  void update(ColorConfiguration profile);
  void update(core::ColorPreset preset);
  // The metadata's six fields, without a signal contract.
  void update(const ColorMetadata& metadata);

  // The observer stays registered while the subscription lives. The manager
  // holds the callback strongly until then: an observer capturing its own
  // owner must be cancelled for the owner to go.
  platform::Subscription addObserver(Observer observer);
  void removeAllObservers();

  bool isHDR() const;
  bool isWideGamut() const;
  // The named colour space of the active primaries and transfer.
  platform::ColorSpace colorSpace() const;

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::color
