#include "app/player_scope_store.hpp"

namespace qel::app {

PlayerScopeStore::PlayerScopeStore(const platform::KeyValueStore& defaults) {
  enabled_ = defaults.getBoolean("player.scopes.enabled").value_or(false);
  const auto count = defaults.getInteger("player.scopes.count");
  count_ = count && *count >= 1 && *count <= 4 ? *count : 2;
}

color::VideoScopeSettings PlayerScopeStore::settings() const { return color::VideoScopeSettings{}; }

void PlayerScopeStore::apply() {
  if (applyAction) applyAction(settings());
}

}  // namespace qel::app

#include "app/player_renderer.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

void wireScopes(const std::shared_ptr<PlayerScopeStore>& store, const std::shared_ptr<PlayerRenderer>& renderer,
                platform::RunLoop& mainLoop) {
  if (renderer) {
    const std::weak_ptr<PlayerRenderer> weakRenderer = renderer;
    store->applyAction = [weakRenderer](const color::VideoScopeSettings& settings) {
      if (const auto strong = weakRenderer.lock()) strong->setScopeSettings(settings);
    };
    store->lightResetAction = [weakRenderer] {
      if (const auto strong = weakRenderer.lock()) strong->resetScopeLightMaximums();
    };
    const std::weak_ptr<PlayerScopeStore> weakStore = store;
    renderer->setOnScopeFrame(
        [weakStore, loop = &mainLoop, loopLife = mainLoop.lifetime()](const color::VideoScopeFrame& frame) {
          // Scope frames come from the renderer's threads; the feed belongs to
          // the main loop, which may already be gone when the view model is.
          if (loopLife.expired()) return;
          loop->post([weakStore, frame] {
            if (const auto strong = weakStore.lock()) strong->frame.set(frame);
          });
        });
  }
  store->apply();
}

}  // namespace qel::app
