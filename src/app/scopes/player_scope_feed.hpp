// The live data every scope view draws: the latest scope frame, what the
// stream signals about itself, and whether the picture is a held still.
//
// The renderer's scope results, the view model's signal analysis and the
// main window write here; the views observe it. Fields change only through
// the setters, each of which stores through Published::set and then sends
// `changed()`; the interface thread copies `snapshot()` when it hears it.
//
// Threads: main loop only; writers on other threads hop there first.
#pragma once

#include <functional>
#include <optional>

#include "color/scopes/scope_signal_mode.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::app {

class PlayerScopeFeed {
 public:
  // Plain copies for another thread; the frame's images are shared.
  struct Snapshot {
    std::optional<color::VideoScopeFrame> frame;
    std::optional<color::ScopeSignalMode> signal;
    bool showingStill = false;
    bool isFullRange = false;
  };

  PlayerScopeFeed() = default;
  PlayerScopeFeed(const PlayerScopeFeed&) = delete;
  PlayerScopeFeed& operator=(const PlayerScopeFeed&) = delete;

  const platform::Published<std::optional<color::VideoScopeFrame>>& frame() const { return frame_; }
  const platform::Published<std::optional<color::ScopeSignalMode>>& signal() const { return signal_; }
  const platform::Published<bool>& showingStill() const { return showingStill_; }

  void setFrame(std::optional<color::VideoScopeFrame> frame);
  void setSignal(std::optional<color::ScopeSignalMode> signal);
  void setShowingStill(bool showingStill);

  // Hears the current signal at once, then every new one (equal or not).
  platform::Subscription subscribeSignal(std::function<void(const std::optional<color::ScopeSignalMode>&)> observer);

  // The frame's own signal description decides; without one the measured
  // range of the signal mode; with neither, video range.
  bool isFullRange() const;

  Snapshot snapshot() const;
  // Sent after every change of a field, when the new value is readable.
  platform::Subject<void>& changed() { return changed_; }

 private:
  platform::Published<std::optional<color::VideoScopeFrame>> frame_{std::nullopt};
  platform::Published<std::optional<color::ScopeSignalMode>> signal_{std::nullopt};
  platform::Published<bool> showingStill_{false};
  platform::Subject<void> changed_;
};

}  // namespace qel::app
