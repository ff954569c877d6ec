// The scopes panel's layout and the feed of scope frames.
//
// Loaded from the keys beginning "player.scopes." of a defaults store:
// "player.scopes.enabled" (bool, default false) and "player.scopes.count"
// (1 to 4, anything else 2). The view model wires it to the renderer
// (wireScopes): the store's apply action hands its settings to the renderer,
// its light-reset action resets the renderer's scope light maxima, and the
// renderer's scope frames reach `frame` on the main loop.
//
// Threads: main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "color/scopes/scope_signal_mode.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "platform/runtime/published.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::app {

class PlayerRenderer;

class PlayerScopeStore {
 public:
  explicit PlayerScopeStore(const platform::KeyValueStore& defaults);
  PlayerScopeStore(const PlayerScopeStore&) = delete;
  PlayerScopeStore& operator=(const PlayerScopeStore&) = delete;

  bool enabled() const { return enabled_; }
  std::int64_t count() const { return count_; }
  color::VideoScopeSettings settings() const;

  std::function<void(const color::VideoScopeSettings&)> applyAction;
  std::function<void()> lightResetAction;
  // The latest scope frame (main loop).
  platform::Published<std::optional<color::VideoScopeFrame>> frame{std::nullopt};
  // What the stream signals and what the scopes sample (main loop).
  platform::Published<std::optional<color::ScopeSignalMode>> signal{std::nullopt};

  // Hands the current settings to the apply action, when one is set.
  void apply();

 private:
  bool enabled_ = false;
  std::int64_t count_ = 2;
};

}  // namespace qel::app

namespace qel::platform {
class RunLoop;
}

namespace qel::app {

// Wires the store to the renderer: the store's settings reach the renderer,
// the renderer's scope frames reach the store's feed on `mainLoop`; then the
// current settings are applied. Without a renderer it does nothing with one.
// Both sides are held weakly.
void wireScopes(const std::shared_ptr<PlayerScopeStore>& store, const std::shared_ptr<PlayerRenderer>& renderer,
                platform::RunLoop& mainLoop);

}  // namespace qel::app
