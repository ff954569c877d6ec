#include "app/player_renderer.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

void wireScopes(const std::shared_ptr<PlayerScopeStore>& store, const std::shared_ptr<PlayerRenderer>& renderer,
                platform::RunLoop& mainLoop) {
  if (renderer) {
    const std::weak_ptr<PlayerRenderer> weakRenderer = renderer;
    store->apply = [weakRenderer](const color::VideoScopeSettings& settings) {
      if (const auto strong = weakRenderer.lock()) strong->setScopeSettings(settings);
    };
    store->resetLight = [weakRenderer] {
      if (const auto strong = weakRenderer.lock()) strong->resetScopeLightMaximums();
    };
    const std::weak_ptr<PlayerScopeStore> weakStore = store;
    renderer->setOnScopeFrame(
        [weakStore, loop = &mainLoop, loopLife = mainLoop.lifetime()](const color::VideoScopeFrame& frame) {
          // Scope frames come from the renderer's threads; the feed belongs to
          // the main loop, which may already be gone when the view model is.
          if (loopLife.expired()) return;
          loop->post([weakStore, frame] {
            if (const auto strong = weakStore.lock()) strong->feed().setFrame(frame);
          });
        });
  }
  store->reapplySettings();
}

}  // namespace qel::app
