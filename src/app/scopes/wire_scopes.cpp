#include "app/base/player_renderer.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

void wireScopes(const std::shared_ptr<PlayerScopeStore>& store, const std::shared_ptr<PlayerRenderer>& renderer,
                platform::RunLoop& mainLoop) {
  // Both closures hold the renderer weakly: the store never keeps it alive.
  const std::weak_ptr<PlayerRenderer> weakRenderer = renderer;
  store->apply = [weakRenderer](const color::VideoScopeSettings& settings) {
    if (const auto strong = weakRenderer.lock()) strong->setScopeSettings(settings);
  };
  store->resetLight = [weakRenderer] {
    if (const auto strong = weakRenderer.lock()) strong->resetScopeLightMaximums();
  };
  if (!renderer) return;

  const std::weak_ptr<PlayerScopeStore> weakStore = store;
  renderer->setOnScopeFrame(
      [weakStore, loop = &mainLoop, loopLife = mainLoop.lifetime()](const color::VideoScopeFrame& frame) {
        // Called on the renderer's scope delivery queue: the store belongs to
        // the main loop, which may already be gone when the view model is.
        if (loopLife.expired()) return;
        loop->post([weakStore, frame] {
          const auto strong = weakStore.lock();
          // A frame measured just before every scope was hidden stays out of
          // the feed.
          if (!strong || strong->visibleKinds().empty()) return;
          strong->feed().setFrame(frame);
        });
      });
  renderer->setScopeSettings(store->currentSettings());
}

}  // namespace qel::app
